/*
 * Checks arithmetic on signed 16-bit words against expected values worked out by hand: numbered
 * flags, rotates and shifts, packed dates and times, and the current weekday. Most tests walk a
 * table of cases, and unsigned bit patterns pass through one small cast so that they can be
 * written in hex. Round trips and bit-by-bit sweeps cover what the tables only sample. The weekday
 * test alone touches process-wide state, the TZ variable and the system-call table, and it has to
 * put both back before it ends.
 */
#include "lib/flagsdates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/syscalls.h"

using namespace stormhold;

namespace {

// Keeps the 16 bits and changes only how they are read, so 0xFFFF becomes -1. Patterns from 0x8000
// up do not fit an int16_t as plain numbers.
int16_t W(uint16_t bits) { return static_cast<int16_t>(bits); }

// ---------------------------------------------------------------- flags

struct FlagCase {
  // The operation changes its first argument in place, so each case needs a fresh copy of the
  // starting word.
  void (*op)(int16_t&, int16_t);
  const char* name;
  uint16_t before;
  // Flags count from 1: n selects bit n - 1, so 9 is mask 0x0100. Above 16 the count wraps, and
  // below 1 the word stays as it was.
  int16_t n;
  uint16_t after;
};

TEST(Flags, SetClearToggle) {
  const FlagCase cases[] = {
      {FlagSet, "set", 0x0000, 16, 0x8000},  // -32768
      {FlagSet, "set", 0x0000, 1, 0x0001},
      {FlagSet, "set", 0x0000, 17, 0x0001},  // n = 17 acts on bit 0
      {FlagSet, "set", 0x0000, 32, 0x8000},
      {FlagSet, "set", 0x0004, 3, 0x0004},
      {FlagSet, "set", 0x0005, 0, 0x0005},  // below 1: nothing
      {FlagSet, "set", 0x0005, -3, 0x0005},
      {FlagClear, "clear", 0xFFFF, 16, 0x7FFF},
      {FlagClear, "clear", 0xFFFF, 1, 0xFFFE},
      {FlagClear, "clear", 0x1234, 0, 0x1234},
      {FlagClear, "clear", 0x0001, 17, 0x0000},
      {FlagClear, "clear", 0x0002, 1, 0x0002},
      {FlagToggle, "toggle", 0x0000, 9, 0x0100},
      {FlagToggle, "toggle", 0x0100, 9, 0x0000},
      {FlagToggle, "toggle", 0x8000, 16, 0x0000},
      {FlagToggle, "toggle", 0x00FF, -1, 0x00FF},
  };
  for (const auto& c : cases) {
    int16_t flags = W(c.before);
    c.op(flags, c.n);
    EXPECT_EQ(flags, W(c.after)) << c.name << " 0x" << std::hex << c.before << std::dec
                                 << " n=" << c.n;
  }
}

// Flags 2, 3, 9 and 16 are bits 1, 2, 8 and 15, together 0x8106, and 0xFFFF without them is
// 0x7EF9. The TestBit functions count from 0, one less than the flag number.
TEST(Flags, TheFourBitsAMessageAreaLoses) {
  int16_t flags = W(0xFFFF);
  for (int16_t n : {2, 3, 9, 16}) FlagClear(flags, n);
  EXPECT_EQ(flags, W(0x7EF9));
  EXPECT_EQ(TestBit1(flags), 0);
  EXPECT_EQ(TestBit2(flags), 0);
  EXPECT_EQ(TestBit8(flags), 0);
  EXPECT_EQ(TestBit15(flags), 0);
  EXPECT_EQ(TestBit0(flags), -1);
  EXPECT_EQ(TestBit14(flags), -1);
}

// A set flag reads as -1, all bits on, and not as 1. Asking for 8 and 10 beside the set flag 9
// would expose a count that is off by one.
TEST(Flags, FlagTest) {
  EXPECT_EQ(FlagTest(0x0100, 9), -1);
  EXPECT_EQ(FlagTest(0x0100, 8), 0);
  EXPECT_EQ(FlagTest(0x0100, 10), 0);
  EXPECT_EQ(FlagTest(W(0x8000), 16), -1);
  EXPECT_EQ(FlagTest(1, 1), -1);
  // Outside 1 to 16: below 1 is never set, above 16 wraps like FlagSet.
  EXPECT_EQ(FlagTest(-1, 0), 0);
  // With every bit of the word set, a result of 0 can only come from the rule for n below 1.
  EXPECT_EQ(FlagTest(-1, -5), 0);
  EXPECT_EQ(FlagTest(1, 17), -1);
  EXPECT_EQ(FlagTest(2, 17), 0);
}

TEST(Flags, EachTestBitSeesOnlyItsOwnBit) {
  // The index must equal the bit number, since the loops below use j both to pick the function and
  // to predict its answer.
  int16_t (*const tests[16])(int16_t) = {
      TestBit0, TestBit1, TestBit2,  TestBit3,  TestBit4,  TestBit5,  TestBit6,  TestBit7,
      TestBit8, TestBit9, TestBit10, TestBit11, TestBit12, TestBit13, TestBit14, TestBit15};
  for (int k = 0; k < 16; ++k) {
    const uint16_t bit = static_cast<uint16_t>(1u << k);
    for (int j = 0; j < 16; ++j) {
      EXPECT_EQ(tests[j](W(bit)), j == k ? -1 : 0) << "TestBit" << j << " of bit " << k;
      // The complement shows that the other fifteen bits cannot make a test answer -1 when its own
      // is clear.
      EXPECT_EQ(tests[j](W(static_cast<uint16_t>(~bit))), j == k ? 0 : -1)
          << "TestBit" << j << " of all but bit " << k;
    }
    EXPECT_EQ(FlagTest(W(bit), static_cast<int16_t>(k + 1)), -1);
  }
}

// ---------------------------------------------------------------- rotates, shifts

struct BitOpCase {
  int16_t (*op)(int16_t, int16_t);
  const char* name;
  uint16_t value;
  int16_t count;
  uint16_t want;
};

// Counts are first taken modulo 32. A rotate then repeats every 16, while a shift by 16 to 31
// pushes out every bit and gives 0. That is why a shift by 32 returns the value unchanged and a
// shift by -1, which counts as 31, returns 0.
TEST(RotatesAndShifts, Table) {
  const BitOpCase cases[] = {
      {RotateLeft, "rol", 0x8001, 1, 0x0003},
      {RotateLeft, "rol", 0x1234, 4, 0x2341},
      {RotateLeft, "rol", 0x1234, 0, 0x1234},
      {RotateLeft, "rol", 0x1234, 16, 0x1234},
      {RotateLeft, "rol", 0x8001, 17, 0x0003},
      {RotateLeft, "rol", 0x1234, 32, 0x1234},  // modulo 32 first
      {RotateLeft, "rol", 0x8001, 33, 0x0003},
      {RotateLeft, "rol", 0x0003, -1, 0x8001},  // -1 counts as 31, i.e. 15
      {RotateRight, "ror", 0x0003, 1, 0x8001},
      {RotateRight, "ror", 0x1234, 4, 0x4123},
      {RotateRight, "ror", 0x1234, 20, 0x4123},
      {RotateRight, "ror", 0x0001, 15, 0x0002},
      {ShiftLeft, "shl", 0x0001, 15, 0x8000},
      {ShiftLeft, "shl", 0x0001, 16, 0x0000},
      {ShiftLeft, "shl", 0xFFFF, 31, 0x0000},
      {ShiftLeft, "shl", 0x0001, 33, 0x0002},
      {ShiftLeft, "shl", 0xC001, 1, 0x8002},
      {ShiftRight, "shr", 0x8000, 15, 0x0001},
      {ShiftRight, "shr", 0x8000, 16, 0x0000},
      {ShiftRight, "shr", 0x8000, 31, 0x0000},
      {ShiftRight, "shr", 0x8000, 32, 0x8000},
      {ShiftRight, "shr", 0xFFFF, 1, 0x7FFF},  // logical: a zero comes in
      {ShiftRight, "shr", 0xFFFF, -1, 0x0000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(W(c.value), c.count), W(c.want))
        << c.name << " 0x" << std::hex << c.value << std::dec << " by " << c.count;
  }
}

// ---------------------------------------------------------------- dates

struct PackCase {
  int16_t day;
  int16_t month;
  int16_t year;
  int16_t want;
};

// The word is year * 512 + month * 32 + day, with 1900 taken off a year of 1900 or more. For 15
// June 1995 that is 48640 + 192 + 15 = 48847, which reads as -16689 when signed.
TEST(PackedDates, PackDate) {
  // clang-format off
  const PackCase cases[] = {
      {15, 6, 1995, -16689},  // 48847 as a signed word
      {15, 6, 95, -16689},
      {1, 1, 14, 7201},  // the DOS date of 1 January 1994
      {1, 1, 1900, 33},
      {1, 1, 0, 33},
      {31, 12, 127, -97},  // 65439
      {31, 12, 2027, -97},
      {31, 15, 127, -1},
      {1, 1, 128, 33},         // a year field above 127 is lost above bit 15
      {0, 16, 0, 512},         // the month runs into the year field
      {32, 0, 0, 32},          // the day runs into the month field
      {1, 1, 1899, -10719},    // below 1900 is used as it is, and wraps
      {1, 1, -1, -479},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(PackDate(c.day, c.month, c.year), c.want) << c.day << "." << c.month << "." << c.year;
  }
}

TEST(PackedDates, UnpackDate) {
  int16_t day = 0;
  int16_t month = 0;
  int16_t year = 0;
  UnpackDate(-16689, day, month, year);
  EXPECT_EQ(day, 15);
  EXPECT_EQ(month, 6);
  EXPECT_EQ(year, 95);
  UnpackDate(-1, day, month, year);  // the year comes out unsigned
  EXPECT_EQ(day, 31);
  EXPECT_EQ(month, 15);
  EXPECT_EQ(year, 127);
  // The variables still hold 31, 15 and 127 from the call before, so zeros here prove that all
  // three outputs are written.
  UnpackDate(0, day, month, year);
  EXPECT_EQ(day, 0);
  EXPECT_EQ(month, 0);
  EXPECT_EQ(year, 0);
}

// Years 0 to 127 are all that the seven-bit field can hold. Each month runs to day 31, so dates
// such as 31 February must survive too: packing does not check the calendar.
TEST(PackedDates, EveryValidDateComesBack) {
  for (int16_t year = 0; year < 128; ++year) {
    for (int16_t month = 1; month <= 12; ++month) {
      for (int16_t day = 1; day <= 31; ++day) {
        int16_t d = 0;
        int16_t m = 0;
        int16_t y = 0;
        UnpackDate(PackDate(day, month, year), d, m, y);
        ASSERT_TRUE(d == day && m == month && y == year) << day << "." << month << "." << year;
      }
    }
  }
}

struct TimeCase {
  const char* text;
  int16_t want;
};

// The word is hours * 2048 + minutes * 32 + seconds / 2. Times from 16:00:00 on exceed 32767 and
// come out negative, hence the cast on the 23:59:59 row. A lone "1" is read as "10", ten hours.
TEST(PackedTimes, PackTimeText) {
  const TimeCase cases[] = {
      {"12:34:56", 12 * 2048 + 34 * 32 + 28},
      {"00:00:01", 0},  // whole seconds are halved
      {"00:00:03", 1},
      {"07.05.09", 7 * 2048 + 5 * 32 + 4},  // characters 3 and 6 are skipped
      {"23:59:59", W(23 * 2048 + 59 * 32 + 29)},
      {"12:30:00 extra", 12 * 2048 + 30 * 32},
      // A shorter text reads its missing digits as 0.
      {"12:30", 12 * 2048 + 30 * 32},
      {"1", 10 * 2048},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PackTimeText(c.text), c.want) << c.text;
}

// ---------------------------------------------------------------- weekday

// The wall clock stands at fixed instants, set through the table; the
// weekday is the local one, in the zone TZ names.
struct timespec g_instant {};

TEST(Weekday, TodayFromTheLocalClock) {
  struct Case {
    const char* zone;
    int64_t seconds;
    int16_t weekday;  // 0 = Sunday
  };
  // In TZ strings a positive offset lies west of UTC. EST5 turns 01:00 on Wednesday into 20:00 on
  // Tuesday, and XST-10 turns 23:00 on Friday into 09:00 on Saturday.
  const Case cases[] = {
      {"UTC0", 0, 4},                  // Thursday 1 January 1970
      {"UTC0", 951782400, 2},          // Tuesday 29 February 2000
      {"EST5", 951872400, 2},          // Wednesday already in UTC
      {"XST-10", 1798844400, 6},       // Saturday here, Friday in UTC
      {"UTC0", 1798844400 + 3600, 6},  // Saturday 2 January 2027
      {"UTC0", 4102444799, 4},         // Thursday 31 December 2099
  };
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv. Afterwards the
  // pointer only tells an unset TZ from an empty one.
  const std::string saved_zone = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    g_instant.tv_sec = static_cast<time_t>(c.seconds);
    // A lambda without captures converts to the plain function pointer that the table holds, so
    // the instant has to travel through a global.
    Sys().clock_gettime = [](clockid_t, struct timespec* now) {
      *now = g_instant;
      return 0;
    };
    // A failed expectation does not leave the test, so the clock and the zone are still restored
    // below.
    EXPECT_EQ(WeekdayToday(), c.weekday) << c.zone << " " << c.seconds;
  }
  ResetSysCalls();
  if (saved != nullptr) {
    ::setenv("TZ", saved_zone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
