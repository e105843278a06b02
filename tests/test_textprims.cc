/*
 * Checks small routines that read, search, measure and rewrite byte strings in place. Positions
 * count from 1 and results are 16-bit, so a search can return 0 for "not found" without clashing
 * with a real position. Most tests run a table of rows through one routine and print the failing
 * row. Routines that may decline to write get a marked buffer or variable first, so a stray write
 * shows. The capitals tests at the end share one table of byte pairs, read forwards for capitals
 * and backwards for small letters.
 */
#include "lib/textprims.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tests/support/board.h"

using namespace stormhold;

namespace {

using board::Visible;

// The length is passed because a string built from a plain literal would stop at its first zero
// byte, and several texts here hold one.
std::string S(const char* bytes, size_t n) { return std::string(bytes, n); }

// ---------------------------------------------------------------- access

TEST(ByteAccess, BytesAreUnsignedAndWordsSignedLittleEndian) {
  // Positions 2 and 3 hold 34 12, low byte first, which gives 0x1234. Positions 4 and 5 hold 00
  // 80, which is 0x8000 and so -32768 as a signed word.
  const std::string t = S("\xFF\x34\x12\x00\x80", 5);
  EXPECT_EQ(ByteAt(t, 1), 255);
  EXPECT_EQ(ByteAt(t, 5), 128);
  EXPECT_EQ(WordAt(t, 2), 0x1234);
  EXPECT_EQ(WordAt(t, 4), -32768);
  EXPECT_EQ(WordAt(S("\xFF\xFF", 2), 1), -1);
}

// A zero result is ambiguous: a caller cannot tell a zero byte inside the text from a position
// outside it without checking the length.
TEST(ByteAccess, OutsideTheTextGivesZero) {
  const std::string t = "AB";
  EXPECT_EQ(ByteAt(t, 0), 0);
  EXPECT_EQ(ByteAt(t, 3), 0);
  EXPECT_EQ(ByteAt(t, -1), 0);
  EXPECT_EQ(WordAt(t, 2), 0);  // its high byte would lie past the end
  EXPECT_EQ(WordAt(t, 0), 0);
  EXPECT_EQ(WordAt("", 1), 0);
}

TEST(ByteAccess, FirstAndLastCode) {
  EXPECT_EQ(FirstCode(""), 0);
  EXPECT_EQ(LastCode(""), 0);
  // 0xE9 is 233. Read through a signed char it would come out as -23, so this catches a lost
  // conversion to unsigned.
  EXPECT_EQ(FirstCode("\xE9x"), 0xE9);
  EXPECT_EQ(LastCode("x\xE9"), 0xE9);
  EXPECT_EQ(FirstCode("Q"), 'Q');
  EXPECT_EQ(LastCode("Q"), 'Q');
}

// ---------------------------------------------------------------- searches

TEST(CharSearch, OnlyTheLowByteOfTheCharacterCounts) {
  const std::string t = "xA\xC1";
  EXPECT_EQ(CharPos(t, 0x1C1), 3);
  // 0xFF41 is negative as a 16-bit value, yet its low byte is 0x41, 'A', found at position 2.
  EXPECT_EQ(CharPos(t, static_cast<int16_t>(0xFF41)), 2);
  EXPECT_EQ(LastCharPos(t, 0x141), 2);
  EXPECT_EQ(CountChar("AaA", 0x241), 2);
  EXPECT_EQ(CharPosAfter(0, t, 0x1C1), 3);
}

TEST(CharSearch, CaseIsNotFolded) {
  EXPECT_EQ(CharPos("abc", 'B'), 0);
  EXPECT_EQ(CountChar("aAa", 'a'), 2);
}

struct CharPosAfterCase {
  // The last position already passed, not the first one examined. Feeding a result back in
  // therefore steps through the occurrences: for 'A' in ABAB, 1 leads to 3 and 3 leads to 0.
  int16_t start;
  const char* text;
  char c;
  int16_t want;
};

TEST(CharSearch, CharPosAfter) {
  // clang-format off
  const CharPosAfterCase cases[] = {
      {0, "A", 'A', 1},     // start 0 searches the whole text
      {1, "A", 'A', 0},     // start equal to the length
      {1, "ABAB", 'A', 3},  // the search begins one after start
      {2, "ABAB", 'A', 3},
      {3, "ABAB", 'A', 0},
      {5, "ABAB", 'B', 0},   // beyond the end
      {-1, "ABAB", 'A', 0},  // negative start
      {0, "", 'A', 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(CharPosAfter(c.start, c.text, c.c), c.want) << c.text << " after " << c.start;
  }
}

TEST(CharSearch, FirstLastAndCount) {
  EXPECT_EQ(CharPos("A\\B\\C", '\\'), 2);
  EXPECT_EQ(LastCharPos("A\\B\\C", '\\'), 4);
  EXPECT_EQ(LastCharPos("ABC", 'A'), 1);
  EXPECT_EQ(LastCharPos("ABC", 'Z'), 0);
  EXPECT_EQ(LastCharPos("", 'Z'), 0);
  EXPECT_EQ(CharPos("", 'Z'), 0);
  EXPECT_EQ(CountChar("", 'Z'), 0);
  EXPECT_EQ(CountChar("a.b..c.", '.'), 4);
  // Zero is an ordinary code to search for; the text's length ends the search, not a zero byte.
  EXPECT_EQ(CharPos(S("ab\0c", 4), 0), 3);
}

struct FindCase {
  // The first position examined, so unlike CharPosAfter a match at start itself counts, and 0 is
  // out of range rather than "the whole text".
  int16_t start;
  const char* text;
  const char* sub;
  int16_t want;
};

// In the ABABAC row the try at 1 fails on its fourth byte, and the match at 3 overlaps bytes
// already compared. A search that resumed after the failed part would miss it.
TEST(FindText, Table) {
  // clang-format off
  const FindCase cases[] = {
      {1, "ABCABC", "CA", 3},
      {4, "ABCABC", "CA", 0},  // CA does not occur from 4 on
      {2, "ABCABC", "AB", 4},
      {1, "ABCABC", "", 0},  // empty sub-text gives 0, not start
      {0, "ABCABC", "AB", 0},
      {-3, "ABCABC", "AB", 0},
      {6, "ABCABC", "C", 6},
      {7, "ABCABC", "C", 0},  // start beyond the end
      {1, "AB", "ABC", 0},    // longer than the text
      {5, "ABCABC", "BCA", 0},  // longer than the rest
      {1, "AAB", "AB", 2},      // a failed partial match does not skip ahead
      {1, "ABABAC", "ABAC", 3},
      {1, "ABC", "ABC", 1},
      {1, "xyz", "q", 0},
      {1, "", "a", 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(FindText(c.start, c.text, c.sub), c.want)
        << c.sub << " in " << c.text << " from " << c.start;
  }
}

TEST(FindText, MatchesBinaryBytes) {
  const std::string t = S("\0\xFF\0\xFF\x01", 5);
  // The 0xFF at position 2 is followed by a zero byte, so only the one at 4 matches.
  EXPECT_EQ(FindText(1, t, S("\xFF\x01", 2)), 4);
  EXPECT_EQ(FindText(1, t, S("\0\xFF", 2)), 1);
  EXPECT_EQ(FindText(2, t, S("\0\xFF", 2)), 3);
}

TEST(FindText, FindsNearTheEndOfAFullSizeText) {
  // 32767 is the largest length a signed 16-bit position can express. Index 32765 is position
  // 32766, so a counter that steps past the end in 16 bits would overflow here.
  std::string t(32767, 'a');
  t[32765] = 'b';
  t[32766] = 'c';
  EXPECT_EQ(FindText(1, t, "bc"), 32766);
  EXPECT_EQ(CharPos(t, 'c'), 32767);
  EXPECT_EQ(LastCharPos(t, 'a'), 32765);
  EXPECT_EQ(CountChar(t, 'a'), 32765);
}

// ---------------------------------------------------------------- words, fields

struct CountWordsCase {
  const char* text;
  int16_t want;
};

// Blank, CR and LF separate words, and a run of them counts as one break, so CR LF between two
// letters gives two words, not three.
TEST(Words, CountWords) {
  const CountWordsCase cases[] = {
      {"", 0},         {"   ", 0},       {"a", 1},      {"a b", 2},
      {" a  b ", 2},   {"a\rb\nc", 3},   {"a\r\nb", 2}, {"a\tb", 1},  // tab joins
      {"\r\n\r\n", 0}, {"one, two.", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(CountWords(c.text), c.want) << Visible(c.text);
}

struct BoundsCase {
  const char* text;
  int16_t n;
  int16_t want_start;
  int16_t want_length;
};

TEST(Words, WordBounds) {
  // No valid start or length is negative, so finding this value afterwards proves that neither
  // output was written.
  constexpr int16_t kUntouched = -7;
  const BoundsCase cases[] = {
      {"  ab  cd", 2, 7, 2},
      {"  ab  cd", 1, 3, 2},
      {"  ab  cd", 3, kUntouched, kUntouched},  // fewer than n words
      {"  ab  cd", 0, kUntouched, kUntouched},
      {"  ab  cd", -1, kUntouched, kUntouched},
      {"", 1, kUntouched, kUntouched},
      {"   ", 1, kUntouched, kUntouched},
      {"a\r\nbcd", 2, 4, 3},
      {"a\tb c", 1, 1, 3},
      {"word", 1, 1, 4},
  };
  for (const auto& c : cases) {
    int16_t start = kUntouched;
    int16_t length = kUntouched;
    WordBounds(c.text, c.n, start, length);
    EXPECT_EQ(start, c.want_start) << Visible(c.text) << " n=" << c.n;
    EXPECT_EQ(length, c.want_length) << Visible(c.text) << " n=" << c.n;
  }
}

// Unlike words, fields are not merged across repeated delimiters: the commas at 2 and 3 of "A,,C"
// enclose a field with start 3 and length 0. A number out of range falls back to the last field
// instead of leaving the outputs alone.
TEST(Fields, FieldBounds) {
  // clang-format off
  const BoundsCase cases[] = {
      {"A,,C", 1, 1, 1},
      {"A,,C", 2, 3, 0},  // an empty field
      {"A,,C", 3, 4, 1},
      {"A,,C", 9, 4, 1},   // beyond the fields: the last one
      {"A,,C", 0, 4, 1},   // below 1: the last one
      {"A,,C", -2, 4, 1},
      {"A,", 2, 3, 0},  // after a final delimiter: length + 1
      {"A,", 5, 3, 0},
      {",", 1, 1, 0},
      {",", 2, 2, 0},
      {"abc", 1, 1, 3},
      {"abc", 2, 1, 3},
      {"ab,cde,f", 2, 4, 3},
  };
  // clang-format on
  for (const auto& c : cases) {
    int16_t start = -7;
    int16_t length = -7;
    FieldBounds(c.text, c.n, start, length, ',');
    EXPECT_EQ(start, c.want_start) << c.text << " n=" << c.n;
    EXPECT_EQ(length, c.want_length) << c.text << " n=" << c.n;
  }
}

TEST(Fields, EmptyTextWritesNothingAndDelimiterUsesItsLowByte) {
  int16_t start = 42;
  int16_t length = 43;
  FieldBounds("", 1, start, length, ',');
  EXPECT_EQ(start, 42);
  EXPECT_EQ(length, 43);
  // 0x13B has the low byte 0x3B, which is ';'. The second field then starts at 3, with length 2.
  FieldBounds("a;bb", 2, start, length, 0x13B);
  EXPECT_EQ(start, 3);
  EXPECT_EQ(length, 2);
}

// ---------------------------------------------------------------- lengths

struct LengthCase {
  // A std::string rather than a char pointer, so that a row can hold a zero byte and keep its full
  // length.
  std::string text;
  int16_t want;
};

// A sequence runs from ESC to the first letter, and that letter is dropped with it: in the first
// row ESC [1;33m goes and "Hi" leaves 2. The literals are split after some escapes because a hex
// escape would otherwise swallow a following A, B or C as more digits.
TEST(Lengths, EscapeFreeLength) {
  // clang-format off
  const LengthCase cases[] = {
      {"\x1b[1;33mHi", 2},
      {"Hi\x1b[", 2},  // cut short by the end: not counted at all
      {"\x1bm", 0},
      {"\x1b", 0},
      {"A\x1b", 1},
      {"plain", 5},
      {"", 0},
      {"\x1b[0m\x1b[1;37;44mX\x1b[0m", 1},
      {"\x1b\x1b" "AB", 2},  // the second ESC ends the first sequence, then A B
      {"\x1b[12;40HAB", 2},
      {"\x1b" "ABC", 2},  // no run: the letter after ESC ends it
      {"\x1b[12", 0},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(EscapeFreeLength(c.text), c.want) << Visible(c.text);
}

// Only blanks at the end are dropped; a final tab or zero byte counts, and so do blanks in front
// or between words.
TEST(Lengths, TrimmedLength) {
  const LengthCase cases[] = {
      {"AB  ", 2}, {"    ", 0}, {S("AB\0", 3), 3}, {"", 0}, {" A", 2}, {"A\t", 2}, {"A B ", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimmedLength(c.text), c.want) << Visible(c.text);
}

// ---------------------------------------------------------------- digit fields

struct DigitsCase {
  const char* text;
  int16_t p;
  int16_t want;
};

// Bytes that are not digits are computed with, not refused. 'I' is 73, less 48 is 25, times 10 is
// 250 or 0xFA; adding 9 to the low byte alone wraps it to 3 with no carry.
TEST(DigitFields, TwoDigits) {
  // clang-format off
  const DigitsCase cases[] = {
      {"X07", 2, 7},
      {"99", 1, 99},
      {"00", 1, 0},
      {"1234", 3, 34},
      {"I9", 1, 3},      // 25*10 + 9 = 259: the low byte wraps, the high one stays
      {" 5", 1, 2405},   // 240*10 = 0x960, low byte 0x60 + 5
      {"/0", 1, 2550},   // 47 - 48 is 255 as a byte
      {"5", 1, 0},       // outside the text
      {"55", 0, 0},
      {"55", 2, 0},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(TwoDigits(c.text, c.p), c.want) << c.text << "@" << c.p;
}

// The first digit times 100 is added to the two-digit result of the rest. For three 0xFF bytes
// each digit is 207: 207*10 is 0x816, adding 207 to its low byte gives 0x8E5 or 2277, and 20700 +
// 2277 is 22977.
TEST(DigitFields, ThreeDigits) {
  const DigitsCase cases[] = {
      {"123", 1, 123},
      {"007", 1, 7},
      {"x999", 2, 999},
      {"1I9", 1, 103},    // 100 + the wrapped 259
      {" 12", 1, 24012},  // 240*100 + 12
      {"\xFF\xFF\xFF", 1, 22977},
      {"12", 1, 0},  // outside the text
      {"123", 2, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ThreeDigits(c.text, c.p), c.want) << c.text << "@" << c.p;
}

// ---------------------------------------------------------------- writes

struct PutCase {
  const char* target;
  int16_t p;
  const char* source;
  const char* want;
};

// A write happens only if p is at least 1 and p + length - 1 is within the target: XYZ at 4 would
// need position 6 of a five-byte text. The target never grows.
TEST(InPlaceWrites, PutTextAllOrNothing) {
  // clang-format off
  const PutCase cases[] = {
      {"abcde", 4, "XYZ", "abcde"},  // does not fit: nothing at all is written
      {"abcde", 3, "XYZ", "abXYZ"},
      {"abcde", 1, "XYZ", "XYZde"},
      {"abcde", 5, "X", "abcdX"},
      {"abcde", 6, "X", "abcde"},
      {"abcde", 0, "X", "abcde"},
      {"abcde", -1, "X", "abcde"},
      {"abcde", 2, "", "abcde"},
      {"", 1, "X", ""},
      {"abc", 1, "WXYZ", "abc"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string t = c.target;
    PutText(t, c.p, c.source);
    EXPECT_EQ(t, c.want) << c.target << " <- " << c.source << " @" << c.p;
    std::string b = c.target;
    // The same rows must hold for the block form; strlen gives the full count because no source
    // here contains a zero byte.
    PutBlock(b, c.p, static_cast<uint16_t>(std::strlen(c.source)), c.source);
    EXPECT_EQ(b, c.want) << "block: " << c.target << " <- " << c.source << " @" << c.p;
  }
}

TEST(InPlaceWrites, PutBlockTakesOnlyCountBytes) {
  // The array has no terminating zero, so only the count can bound the copy.
  const char record[] = {'1', '2', '3', '4', '5', '6'};
  std::string t = "........";
  PutBlock(t, 2, 3, record);
  EXPECT_EQ(t, ".123....");
  PutBlock(t, 7, 3, record);
  EXPECT_EQ(t, ".123....");
}

TEST(InPlaceWrites, GetBlockLeavesTheBlockAloneWhenItDoesNotFit) {
  struct Case {
    const char* text;
    int16_t p;
    uint16_t count;
    const char* want;
  };
  const Case cases[] = {
      {"abcdef", 2, 3, "bcd#####"}, {"abcdef", 4, 3, "def#####"}, {"abcdef", 5, 3, "########"},
      {"abcdef", 0, 1, "########"}, {"", 1, 1, "########"},       {"abcdef", 1, 0, "########"},
  };
  for (const auto& c : cases) {
    std::array<char, 8> block;
    // The filler shows both that a refused read writes nothing and that a good one stops after
    // count bytes.
    block.fill('#');
    GetBlock(c.text, c.p, c.count, block.data());
    EXPECT_EQ(std::string(block.data(), block.size()), c.want) << c.text << " @" << c.p;
  }
}

TEST(InPlaceWrites, PutByte) {
  std::string t = "abc";
  PutByte(t, 0, 'X');
  PutByte(t, 4, 'X');
  PutByte(t, -1, 'X');
  EXPECT_EQ(t, "abc");
  PutByte(t, 3, 0x158);  // low byte only: 'X'
  PutByte(t, 1, 0xE9);
  // clang-format off
  EXPECT_EQ(t, "\xE9" "bX");
  // clang-format on
  std::string empty;
  // Position 1 of an empty text is already past its end, so nothing is appended.
  PutByte(empty, 1, 'X');
  EXPECT_EQ(empty, "");
}

TEST(InPlaceWrites, ReplaceChar) {
  std::string t = "c:\\bbs\\sys_use";
  ReplaceChar(t, '\\', '/');
  EXPECT_EQ(t, "c:/bbs/sys_use");
  std::string u = "a_b_c";
  ReplaceChar(u, 0x15F, 0x120);  // '_' to ' ' through the low bytes
  EXPECT_EQ(u, "a b c");
  std::string z = S("a\0b", 3);
  // Replacing goes by the text's length, so a zero byte is replaced like any other and does not
  // end the pass.
  ReplaceChar(z, 0, 0xFF);
  // clang-format off
  EXPECT_EQ(z, "a\xFF" "b");
  // clang-format on
}

// ---------------------------------------------------------------- capitals

struct CapitaliseCase {
  std::string text;
  std::string want;
};

// The letter after a blank or at the start is raised and the other letters A to Z are lowered, so
// a hyphen or apostrophe does not begin a new word: "ann-lee" becomes "Ann-lee".
TEST(CapitaliseWords, Table) {
  // clang-format off
  const CapitaliseCase cases[] = {
      {"ANNA o'NEIL", "Anna O'neil"},
      {"mARY  ann-lee", "Mary  Ann-lee"},
      {"1st PLACE", "1st Place"},  // a word that begins with a digit stays small
      {"'TIS", "'tis"},
      {"a\tb", "A\tb"},  // only the blank separates words here
      {"ab\ncd", "Ab\ncd"},
      {"x ", "X "},
      {" ", " "},
      {"", ""},
      {"\x8E" "BC \x84x", "\x8E" "bc \x84x"},  // accented letters are left alone
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string t = c.text;
    CapitaliseWords(t);
    EXPECT_EQ(t, c.want) << Visible(c.text);
  }
}

// The board's capitals for its accented small letters.
constexpr std::array<std::array<uint8_t, 2>, 32> kBoardCapitals = {{
    {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0xB6}, {0x84, 0x8E}, {0x85, 0xB7}, {0x86, 0x8F},
    {0x87, 0x80}, {0x88, 0xD2}, {0x89, 0xD3}, {0x8A, 0xD4}, {0x8B, 0xD8}, {0x8C, 0xD7},
    {0x8D, 0xDE}, {0x91, 0x92}, {0x93, 0xE2}, {0x94, 0x99}, {0x95, 0xE3}, {0x96, 0xEA},
    {0x97, 0xEB}, {0x98, 0x59}, {0x9B, 0x9D}, {0xA0, 0xB5}, {0xA1, 0xD6}, {0xA2, 0xE0},
    {0xA3, 0xE9}, {0xA4, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F}, {0xC6, 0xC7}, {0xE4, 0xE5},
    {0xE7, 0xE8}, {0xEC, 0xED},
}};

TEST(Capitals, EveryByteFollowsTheBoardTable) {
  std::array<int, 256> want;
  // Every byte starts as its own capital, then a to z and the table's pairs override that. Bytes
  // outside both must therefore come back unchanged.
  for (int c = 0; c < 256; ++c) want[c] = c;
  for (int c = 'a'; c <= 'z'; ++c) want[c] = c - 32;
  for (const auto& pair : kBoardCapitals) want[pair[0]] = pair[1];
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(CapitalOf(static_cast<uint8_t>(c)), want[c]) << "byte 0x" << std::hex << c;
  }
}

TEST(Capitals, TextAndBlockForms) {
  std::string t = "Ren\x82 \x98ves, \xA6z\xA7";
  ToCapitals(t);
  // 0x98, 0xA6 and 0xA7 become the plain letters Y, A and O, so the accent is lost and small
  // letters cannot bring it back.
  EXPECT_EQ(t, "REN\x90 YVES, AZO");
  char block[] = {'a', '\x81', 'b', 'c'};
  ToCapitals(block, 3);  // only the first three
  // clang-format off
  EXPECT_EQ(std::string(block, 4), "A\x9A" "Bc");
  // clang-format on
}

TEST(SmallLetters, ReverseOfTheAccentedPairsAndAToZ) {
  for (const auto& pair : kBoardCapitals) {
    if (pair[1] < 0x80) continue;  // Y, A and O go back to y, a and o
    EXPECT_EQ(SmallOf(pair[1]), pair[0]) << "capital 0x" << std::hex << int{pair[1]};
  }
  EXPECT_EQ(SmallOf('A'), 'a');
  EXPECT_EQ(SmallOf('Y'), 'y');
  EXPECT_EQ(SmallOf('O'), 'o');
  EXPECT_EQ(SmallOf('a'), 'a');
  EXPECT_EQ(SmallOf(0x81), 0x81);  // already small
  EXPECT_EQ(SmallOf(0xFF), 0xFF);
  int changed = 0;
  for (int c = 0; c < 256; ++c) changed += SmallOf(static_cast<uint8_t>(c)) != c;
  // The 26 letters A to Z, plus the table's 32 pairs less the three whose capital is a plain
  // letter. The count catches any extra byte that changes.
  EXPECT_EQ(changed, 26 + 29);

  std::string t = "REN\x90 YVES";
  ToSmallLetters(t);
  EXPECT_EQ(t, "ren\x82 yves");
}

}  // namespace
