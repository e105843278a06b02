/*
 * Treats signed 16-bit words as raw bit patterns: flags are set and tested, words rotated and
 * shifted, and calendar fields packed into them. Inputs are widened through Bits, worked on
 * without a sign, then cut back to 16 bits, so a result with the top bit set comes out negative.
 * Nothing is kept between calls; only WeekdayToday depends on anything but its arguments, as it
 * asks the platform clock.
 */
#include "lib/flagsdates.h"

#include "platform/clock.h"

namespace stormhold {

namespace {

int16_t Narrow(int32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// Widening an int16_t directly would copy its sign bit upwards, and right shifts would then bring
// ones in from the top.
uint16_t Bits(int16_t value) { return static_cast<uint16_t>(value); }

int16_t Truth(bool b) { return b ? -1 : 0; }

// Flag n (from 1) as a mask; n above 16 wraps round, so 17 is bit 0.
uint16_t FlagMask(int16_t n) { return static_cast<uint16_t>(1u << ((n - 1) % 16)); }

int16_t TestBit(int16_t flags, int k) { return Truth((Bits(flags) >> k) & 1u); }

// Counts behave like the processor's shift count register: only the low five
// bits are looked at, so -1 counts as 31.
int CountMod32(int16_t count) { return static_cast<int>(Bits(count) & 31u); }

// Missing characters read as "0", so a short text cannot run past its end.
int32_t DigitPair(const std::string& text, size_t at) {
  auto digit = [&](size_t i) -> int32_t {
    return i < text.size() ? static_cast<int32_t>(static_cast<uint8_t>(text[i])) - 48 : 0;
  };
  return digit(at) * 10 + digit(at + 1);
}

}  // namespace

void FlagSet(int16_t& flags, int16_t n) {
  // Below 1, FlagMask would shift by a negative count, which C++ leaves undefined; each flag
  // function therefore stops here first.
  if (n < 1) return;
  flags = static_cast<int16_t>(Bits(flags) | FlagMask(n));
}

void FlagClear(int16_t& flags, int16_t n) {
  if (n < 1) return;
  flags = static_cast<int16_t>(Bits(flags) & static_cast<uint16_t>(~FlagMask(n)));
}

void FlagToggle(int16_t& flags, int16_t n) {
  if (n < 1) return;
  flags = static_cast<int16_t>(Bits(flags) ^ FlagMask(n));
}

int16_t FlagTest(int16_t flags, int16_t n) {
  if (n < 1) return 0;
  return Truth((Bits(flags) & FlagMask(n)) != 0);
}

// These count bits from 0, so TestBit0 answers the same as FlagTest with n = 1.
int16_t TestBit0(int16_t flags) { return TestBit(flags, 0); }
int16_t TestBit1(int16_t flags) { return TestBit(flags, 1); }
int16_t TestBit2(int16_t flags) { return TestBit(flags, 2); }
int16_t TestBit3(int16_t flags) { return TestBit(flags, 3); }
int16_t TestBit4(int16_t flags) { return TestBit(flags, 4); }
int16_t TestBit5(int16_t flags) { return TestBit(flags, 5); }
int16_t TestBit6(int16_t flags) { return TestBit(flags, 6); }
int16_t TestBit7(int16_t flags) { return TestBit(flags, 7); }
int16_t TestBit8(int16_t flags) { return TestBit(flags, 8); }
int16_t TestBit9(int16_t flags) { return TestBit(flags, 9); }
int16_t TestBit10(int16_t flags) { return TestBit(flags, 10); }
int16_t TestBit11(int16_t flags) { return TestBit(flags, 11); }
int16_t TestBit12(int16_t flags) { return TestBit(flags, 12); }
int16_t TestBit13(int16_t flags) { return TestBit(flags, 13); }
int16_t TestBit14(int16_t flags) { return TestBit(flags, 14); }
int16_t TestBit15(int16_t flags) { return TestBit(flags, 15); }

// Bits pushed out at the top return at the bottom: 0x8001 by 1 gives 0x10002 | 1, cut to 0x0003. A
// count of -1 becomes 31, then 15, which equals one step right.
int16_t RotateLeft(int16_t value, int16_t count) {
  const int c = CountMod32(count) % 16;
  const uint32_t v = Bits(value);
  return Narrow(static_cast<int32_t>((v << c) | (v >> ((16 - c) % 16))));
}

int16_t RotateRight(int16_t value, int16_t count) {
  const int c = CountMod32(count) % 16;
  const uint32_t v = Bits(value);
  return Narrow(static_cast<int32_t>((v >> c) | (v << ((16 - c) % 16))));
}

int16_t ShiftLeft(int16_t value, int16_t count) {
  const int c = CountMod32(count);
  // Counts 16 to 31 empty the word, while 32 has already become 0 and leaves it unchanged.
  if (c >= 16) return 0;
  return Narrow(static_cast<int32_t>(static_cast<uint32_t>(Bits(value)) << c));
}

int16_t ShiftRight(int16_t value, int16_t count) {
  const int c = CountMod32(count);
  if (c >= 16) return 0;
  return Narrow(static_cast<int32_t>(Bits(value) >> c));
}

int16_t PackDate(int16_t day, int16_t month, int16_t year) {
  int32_t y = year;
  // 1996 and 96 pack alike. With 17 May, (96 * 16 + 5) * 32 + 17 = 49329, returned as -16207.
  if (y >= 1900) y -= 1900;
  // Fields are not masked: an oversized month or day spills into the next.
  return Narrow((y * 16 + month) * 32 + day);
}

void UnpackDate(int16_t packed, int16_t& day, int16_t& month, int16_t& year) {
  const uint16_t bits = Bits(packed);
  day = static_cast<int16_t>(bits & 31u);
  month = static_cast<int16_t>((bits >> 5) & 15u);
  // The year stays an offset from 1900, 0 to 127: 49329 >> 9 gives 96, not 1996.
  year = static_cast<int16_t>(bits >> 9);
}

int16_t PackTimeText(const std::string& text) {
  const int32_t hours = DigitPair(text, 0);
  const int32_t minutes = DigitPair(text, 3);
  const int32_t seconds = DigitPair(text, 6);
  // Seconds are stored in steps of two, so an odd one is lost: "13:45:31" gives 26624 + 1440 + 15
  // = 28079. The separators are skipped unchecked.
  return Narrow(hours * 2048 + minutes * 32 + seconds / 2);
}

int16_t WeekdayToday() { return static_cast<int16_t>(TodayDate().weekday); }

}  // namespace stormhold
