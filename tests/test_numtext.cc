// Number, hex and date text.
#include "lib/numtext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace stormhold;

namespace {

// Pins down how the text helpers turn loosely formatted strings into numbers and packed dates, and
// how numbers and dates go back to text. The tests walk tables of input and expected result, and
// since they use EXPECT rather than ASSERT, one bad row does not hide the rows after it. This row
// type serves the decimal, binary and hex readers alike, while the tests with 16-bit results or
// text output declare their own. The tests share no state and can run in any order; the last one
// also feeds the date reader's result into the date writer.
struct LongCase {
  std::string text;
  int32_t value;
};

// The number is taken from the end of the text: trailing blanks are passed over, then digits are
// gathered leftwards, and a minus directly before them negates. Hence "4-2" gives -2, while "5-"
// gives 0 because its last character is no digit. A tenth digit counts only if it is 0 or 1, so no
// result exceeds 1999999999 in size and int32_t cannot overflow.
TEST(DecimalReading, LongValueReadsTheLastRunOfDigits) {
  for (const LongCase& c : std::vector<LongCase>{
           {"  -42  ", -42},
           {"abc", 0},
           {"", 0},
           {"    ", 0},
           {"7", 7},
           {"12abc34", 34},
           {"4-2", -2},
           {"12-25-95", -95},
           {"x-7", -7},
           {"--7", -7},
           {"1 2", 2},
           {"5-", 0},
           {"-0", 0},
           {"1999999999", 1999999999},
           {"-1999999999", -1999999999},  // a sign before ten digits still counts
           {"-1000000000", -1000000000},
           {"12345678901", 345678901},   // a tenth digit above 1 ends the reading
           {"-12345678901", 345678901},  // ... and is no minus sign
           {"2147483647", 147483647},
           {"-2147483648", 147483648},
           {"11999999999", 1999999999},  // at most ten digits
           {"0000000000042", 42},
       }) {
    // The quotes around the text keep empty and all-blank inputs visible in a failure message.
    EXPECT_EQ(LongValue(c.text), c.value) << '"' << c.text << '"';
  }
}

// The limit applies to the size without the sign, so -32768 gives 0 although int16_t could hold
// it.
TEST(DecimalReading, IntValueDropsTheSignAndRefusesLargeValues) {
  struct Case {
    std::string text;
    int16_t value;
  };
  for (const Case& c : std::vector<Case>{{"40000", 0},
                                         {"12-25-95", 95},
                                         {"-5", 5},
                                         {"32767", 32767},
                                         {"-32767", 32767},
                                         {"32768", 0},
                                         {"-32768", 0},
                                         {"", 0}}) {
    EXPECT_EQ(IntValue(c.text), c.value) << '"' << c.text << '"';
  }
}

// Blanks do not end the leading stretch, but the last number in it wins: "12 34x" gives 34, not
// 12. A minus does end it, so "-5" has nothing to read and "42-7" stops at 42.
TEST(DecimalReading, LeadingNumberReadsOnlyTheLeadingDigitsAndBlanks) {
  for (const LongCase& c : std::vector<LongCase>{{" 7 apples", 7},
                                                 {"12 34x", 34},
                                                 {"123", 123},
                                                 {"-5", 0},
                                                 {"abc", 0},
                                                 {"", 0},
                                                 {"  ", 0},
                                                 {"42-7", 42}}) {
    EXPECT_EQ(LeadingNumber(c.text), c.value) << '"' << c.text << '"';
  }
}

// The sixteen digits are read as a two's complement 16-bit value, so a leading 1 makes the result
// negative: a 1 and fifteen zeros is -32768. Seventeen digits lose their first, which is why
// "10000000000000001" gives 1.
TEST(DecimalReading, BinaryOrDecimalNeedsSixteenBinaryDigits) {
  for (const LongCase& c :
       std::vector<LongCase>{{"0000000000000101", 5},
                             {"1111111111111111", -1},
                             {"1000000000000000", -32768},
                             {"0111111111111111", 32767},
                             {"x0000000000000101  ", 5},  // the last sixteen before trailing blanks
                             {"10000000000000001", 1},
                             {"101", 101},  // shorter: decimal
                             {"000000000000011", 11},
                             {"0000000000000201", 201},  // not all binary: decimal
                             {"-0000000000000011", 3},   // binary carries no sign
                             {"", 0},
                             {"   ", 0}}) {
    EXPECT_EQ(BinaryOrDecimal(c.text), c.value) << '"' << c.text << '"';
  }
}

// Bad characters still take a place and weigh -1 there: "1fH" is 1*256 + 15*16 - 1 = 495, and " 1"
// is -16 + 1 = -15. Seven bad ones sum to -(16^7 - 1)/15, the quotient written in the table.
TEST(HexTextTest, HexValueLongWeighsUpToSevenDigits) {
  for (const LongCase& c :
       std::vector<LongCase>{{"1A", 26},
                             {"ff", 255},
                             {"FFFFFFF", 268435455},
                             {"1G", 15},  // a non-digit counts as -1
                             {"G", -1},
                             {"1fH", 495},  // no "H" suffix
                             {" 1", -15},   // nor trimming
                             {"", 0},
                             {"0", 0},
                             {"12345678", 0x2345678},  // only the last seven count
                             {"FFFFFFFF", 268435455},
                             {"GGGGGGGG", -268435455 / 15},
                             {"\xa6", 10}}) {  // the board's capitals make it A
    EXPECT_EQ(HexValueLong(c.text), c.value) << '"' << c.text << '"';
  }
}

// Negative values show their 16-bit two's complement pattern, so -1 is FFFF and never carries a
// sign.
TEST(HexTextTest, HexTextGivesFourCapitalDigits) {
  struct Case {
    int16_t value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{255, "00FF"},
                                         {-1, "FFFF"},
                                         {0, "0000"},
                                         {-32768, "8000"},
                                         {0x1234, "1234"},
                                         {0x0ABC, "0ABC"}}) {
    EXPECT_EQ(HexText(c.value), c.text) << c.value;
  }
}

// The packed form is (years since 1980 * 16 + month) * 32 + day: 12-25-95 is (15 * 16 + 12) * 32 +
// 25 = 8089.
TEST(DateTextTest, PackedDateFromTextReadsMonthDayYear) {
  struct Case {
    std::string text;
    // Years from 2044 on set the top bit, so their packed values are negative here; 12-31-2107 is
    // 65439 unsigned, or -97.
    int16_t packed;
  };
  for (const Case& c : std::vector<Case>{
           {"12-25-95", 8089},
           {"12/25/1995", 8089},
           {"01-01-80", 33},
           {"01/01/1980", 33},
           {"12-31-2107", -97},  // the last date the year field holds
           {"06.15.99", static_cast<int16_t>((19 * 16 + 6) * 32 + 15)},
           // Two-digit years below 80 are 2000 to 2079.
           {"01-01-00", (20 * 16 + 1) * 32 + 1},
           {"01-01-05", (25 * 16 + 1) * 32 + 1},
           {"02-29-2004", (24 * 16 + 2) * 32 + 29},
           {"12-25", (45 * 16 + 12) * 32 + 25},  // five characters: the day is the year too
           // Too short for a month and a day: no date.
           {"", 0},
           {"1-1", 0},
           {"12-2", 0}}) {
    EXPECT_EQ(PackedDateFromText(c.text), c.packed) << '"' << c.text << '"';
  }
}

// The fields are written as they stand, with no check of their range: -1 has all bits set and
// gives month 15, day 31. The century is lost, so 2107 shows as 07 just as 2007 would.
TEST(DateTextTest, DateTextWritesMonthDayAndTwoDigitYear) {
  struct Case {
    int16_t packed;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{8089, "12/25/95"},
                                         {0, "00/00/80"},
                                         {33, "01/01/80"},
                                         {(15 * 16 + 6) * 32 + 15, "06/15/95"},
                                         {-16689, "06/15/75"},  // year field 95: 2075
                                         {(25 * 16 + 1) * 32 + 1, "01/01/05"},
                                         {-97, "12/31/07"},
                                         {-1, "15/31/07"}}) {
    EXPECT_EQ(DateText(c.packed), c.text) << c.packed;
  }
  // A round trip keeps the date but shortens a four-digit year to two digits.
  EXPECT_EQ(DateText(PackedDateFromText("06-15-2024")), "06/15/24");
  EXPECT_EQ(DateText(PackedDateFromText("11-05-03")), "11/05/03");
}

}  // namespace
