// Text utilities: decimal text, trimming, name case, path parts, words and
// pieces, in-place insertion and deletion, flag letters.
#include "lib/textutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/board.h"

using namespace stormhold;

namespace {

using board::Visible;

// The death tests at the end look for this text in the stderr of the stopped child. EXPECT_EXIT
// searches for it as a regular expression, so other text may stand before or after it.
const char kCallerError[] = "Error 00005 occurred";

TEST(DecimalText, IntAndLongTextHaveNoLeadingBlank) {
  struct Case {
    int16_t n;
    const char* text;
  };
  // Both ends of int16_t are in the list because -32768 has no positive counterpart in that type:
  // code that negates first and then writes digits would fail on it.
  for (const Case& c :
       std::vector<Case>{{0, "0"}, {7, "7"}, {-1, "-1"}, {32767, "32767"}, {-32768, "-32768"}}) {
    EXPECT_EQ(IntText(c.n), c.text);
  }
  struct LongCase {
    int32_t n;
    const char* text;
  };
  // INT32_MIN is the same edge for 32 bits, and 100000 is past what int16_t can hold.
  for (const LongCase& c : std::vector<LongCase>{{0, "0"},
                                                 {-5, "-5"},
                                                 {100000, "100000"},
                                                 {2147483647, "2147483647"},
                                                 {INT32_MIN, "-2147483648"}}) {
    EXPECT_EQ(LongText(c.n), c.text);
  }
}

TEST(DecimalText, GroupThousandsPutsCommasBetweenGroupsOfThree) {
  struct Case {
    int32_t n;
    const char* text;
  };
  // The sign must not count as a digit when groups are formed. A text of "-100" has four
  // characters but three digits, so it gets no comma, and -123456 must not become "-,123,456".
  for (const Case& c : std::vector<Case>{{0, "0"},
                                         {999, "999"},
                                         {1000, "1,000"},
                                         {-100, "-100"},
                                         {-999, "-999"},
                                         {-1234, "-1,234"},
                                         {999999, "999,999"},
                                         {-123456, "-123,456"},
                                         {1000000, "1,000,000"},
                                         {1234567, "1,234,567"},
                                         {123456789, "123,456,789"},
                                         {1234567890, "1,234,567,890"},
                                         {2147483647, "2,147,483,647"},
                                         {INT32_MIN, "-2,147,483,648"}}) {
    EXPECT_EQ(GroupThousands(c.n), c.text) << c.n;
  }
}

// The two numbers go into the sequence in the order given and without any clamping: -1 and 0 are
// written as they are.
TEST(DecimalText, CursorToBuildsThePositioningSequence) {
  EXPECT_EQ(CursorTo(5, 10), "\x1b[5;10f");
  EXPECT_EQ(CursorTo(1, 1), "\x1b[1;1f");
  EXPECT_EQ(CursorTo(-1, 0), "\x1b[-1;0f");
}

TEST(Trimming, TrimBlanksRemovesOnlyBlanksAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  // A blank here is the space character alone. In "\tab\t " the last space goes and both tabs
  // stay. The NUL case needs explicit lengths, since a std::string made from a bare literal would
  // end at the NUL: four bytes go in, and "a" with its NUL comes out.
  for (const Case& c : std::vector<Case>{{"  ab c  ", "ab c"},
                                         {"ab", "ab"},
                                         {"    ", ""},
                                         {"", ""},
                                         {"\tab\t ", "\tab\t"},
                                         {std::string(" a\0 ", 4), std::string("a\0", 2)}}) {
    EXPECT_EQ(TrimBlanks(c.in), c.out) << Visible(c.in);
  }
}

// A capital is made from the first byte and from a byte right after a space; other letters go to
// lower case. In "(anna" the bracket takes the first place, so the a stays small. Leading and
// inner runs of spaces are kept, and only trailing ones are dropped. The literal "\x9a" "BER" is
// split because B and E would otherwise be read as more hex digits.
TEST(Trimming, NameCaseDropsTrailingBlanksAndCapitalisesWords) {
  struct Case {
    std::string in, out;
  };
  // clang-format off
  for (const Case& c : std::vector<Case>{
           {"ANNA SMITH-JONES  ", "Anna Smith-jones"},  // a hyphen does not start a word
           {"mARY  ann-lee", "Mary  Ann-lee"},
           {"(anna", "(anna"},
           {"o'brien", "O'brien"},
           {"  lead blanks", "  Lead Blanks"},
           {"a\tb", "A\tb"},  // a tab does not start a word either
           {"\x9a" "BER", "\x9a" "ber"},  // accented letters are left alone
           {"   ", ""},
           {"", ""}}) {
    // clang-format on
    EXPECT_EQ(NameCase(c.in), c.out) << Visible(c.in);
  }
}

// Both functions drop trailing blanks and turn the path into capitals before the split shows. A
// backslash takes precedence over a slash: "a\\b/c" splits after "a\\" and leaves "B/C" as the
// name, while "a/b/c" has no backslash and splits at its last slash.
TEST(PathParts, FileNamePartAndDirPartSplitAtTheLastSeparator) {
  struct Case {
    std::string path, name, dir;
  };
  // clang-format off
  for (const Case& c : std::vector<Case>{
           {"c:\\data\\file.dat", "FILE.DAT", "C:\\DATA\\"},
           {"a/b\\c", "C", "A/B\\"},
           {"a\\b/c", "B/C", "A\\"},  // "/" counts only without any backslash
           {"a/b/c", "C", "A/B/"},
           {"name.txt", "NAME.TXT", ""},
           {"c:\\data\\file.dat  ", "FILE.DAT", "C:\\DATA\\"},
           {"dir \\x ", "X", "DIR \\"},
           {"c:\\data\\", "", "C:\\DATA\\"},
           {"c:\\d\\\x81" "ber", "\x9a" "BER", "C:\\D\\"},  // the board's capitals
           {"", "", ""}}) {
    // clang-format on
    EXPECT_EQ(FileNamePart(c.path), c.name) << Visible(c.path);
    // The directory part keeps its separator, so directory plus name gives the whole path in
    // capitals, and an empty directory means that no separator was found.
    EXPECT_EQ(DirPart(c.path), c.dir) << Visible(c.path);
  }
}

// The separator itself is left out of the result, and a text without it comes back whole.
TEST(Pieces, TextBeforeStopsAtTheFirstOccurrence) {
  EXPECT_EQ(TextBefore("a=b=c", '='), "a");
  EXPECT_EQ(TextBefore("=b", '='), "");
  EXPECT_EQ(TextBefore("abc", 'x'), "abc");
  EXPECT_EQ(TextBefore("", '='), "");
  EXPECT_EQ(TextBefore("a=b", 0x100 + '='), "a");  // low 8 bits only
}

// Positions count from 1, and 0 means not found. In a\b\c the backslashes are at 2 and 4, so n = 3
// sees just the first of them and gives 2. An n past the end, such as 100, searches the whole
// text.
TEST(Pieces, LastCharBeforeSearchesOnlyTheFirstNBytes) {
  struct Case {
    int16_t n;
    int16_t position;
  };
  for (const Case& c : std::vector<Case>{{5, 4}, {4, 4}, {3, 2}, {1, 0}, {0, 0}, {100, 4}}) {
    // 99 is no possible answer here, so an expected 0 shows that the function really wrote its
    // output.
    int16_t position = 99;
    LastCharBefore("a\\b\\c", c.n, '\\', position);
    EXPECT_EQ(position, c.position) << "n = " << c.n;
  }
  int16_t position = 99;
  LastCharBefore("abc", 3, 'x', position);
  EXPECT_EQ(position, 0);
}

// Spaces, carriage returns and line feeds separate words, and a run of them counts as one
// separator. Words and start positions count from 1: in this text "one" starts at 3, the return is
// byte 6, "two" starts at 7, and the two line feeds and the space put "three" at 13.
TEST(Pieces, NthWordSkipsSeparatorRunsAndGivesZeroWhenMissing) {
  const std::string text = "  one\rtwo\n\n three";
  struct Case {
    int16_t k;
    const char* word;
    int16_t start;
  };
  for (const Case& c : std::vector<Case>{
           {1, "one", 3}, {2, "two", 7}, {3, "three", 13}, {4, "", 0}, {0, "", 0}, {-1, "", 0}}) {
    int16_t start = 99;
    EXPECT_EQ(NthWord(text, c.k, start), c.word) << "k = " << c.k;
    EXPECT_EQ(start, c.start) << "k = " << c.k;
  }
  int16_t start = 99;
  EXPECT_EQ(NthWord("  one\rtwo", 2, start), "two");
  EXPECT_EQ(start, 7);
  // The variable still holds 7 from the call before, so 0 shows that a missing word resets it.
  EXPECT_EQ(NthWord("  one\rtwo", 3, start), "");
  EXPECT_EQ(start, 0);
  start = 99;
  EXPECT_EQ(NthWord("", 1, start), "");
  EXPECT_EQ(start, 0);
  EXPECT_EQ(NthWord("a\tb c", 1, start), "a\tb");  // a tab is part of a word
  EXPECT_EQ(start, 1);
}

TEST(Pieces, LeftPartCopiesAtMostNBytes) {
  struct Case {
    int16_t n;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{{2, "ab"}, {0, ""}, {3, "abc"}, {10, "abc"}}) {
    // The old contents are longer than the results, so a copy that failed to replace them would
    // leave a visible tail.
    std::string result = "old contents";
    LeftPart("abc", c.n, result);
    EXPECT_EQ(result, c.out) << "n = " << c.n;
  }
}

TEST(InPlace, InsertAfterPutsTheInsertionAfterTheFirstPBytes) {
  struct Case {
    std::string text;
    int16_t p;
    std::string insertion, out;
  };
  // Here p is a count of bytes that stay in front, so 0 inserts at the start. A p past the end,
  // such as 5 for "abc", appends.
  for (const Case& c : std::vector<Case>{{"abc", 0, "X", "Xabc"},
                                         {"abc", 1, "XY", "aXYbc"},
                                         {"abc", 3, "X", "abcX"},
                                         {"abc", 5, "X", "abcX"},
                                         {"abc", 2, "", "abc"},
                                         {"", 0, "X", "X"}}) {
    std::string text = c.text;
    InsertAfter(text, c.p, c.insertion);
    EXPECT_EQ(text, c.out) << c.text << " p = " << c.p;
  }
}

TEST(InPlace, DeleteAtRemovesUpToNBytes) {
  struct Case {
    int16_t p, n;
    const char* out;
  };
  // Here p is a position counted from 1: p = 2 with n = 2 takes "bc" out of "abcdef". A p past the
  // end changes nothing, and too large an n stops at the end. For p = 2 and n = 32767 the sum is
  // 32769, which does not fit in int16_t, so it has to be formed in a wider type.
  for (const Case& c : std::vector<Case>{{5, 9, "abcd"},
                                         {2, 2, "adef"},
                                         {1, 6, ""},
                                         {6, 1, "abcde"},
                                         {7, 1, "abcdef"},
                                         {40, 3, "abcdef"},
                                         {3, 0, "abcdef"},
                                         {5, -2, "abcdef"},  // p + n still 1 or more
                                         {2, 32767, "a"}}) {
    std::string text = "abcdef";
    DeleteAt(text, c.p, c.n);
    EXPECT_EQ(text, c.out) << "p = " << c.p << " n = " << c.n;
  }
}

TEST(InPlace, DropFrontKeepsTheBytesFromP) {
  struct Case {
    int16_t p;
    const char* out;
  };
  // The position counts from 1, so p = 1 drops nothing, and p = 4 is already past the last byte of
  // "abc".
  for (const Case& c : std::vector<Case>{{1, "abc"}, {3, "c"}, {4, ""}, {9, ""}}) {
    std::string text = "abc";
    DropFront(text, c.p);
    EXPECT_EQ(text, c.out) << "p = " << c.p;
  }
}

TEST(InPlace, IncrementCharAtWrapsAndIgnoresPositionsOutside) {
  // clang-format off
  std::string text = "A\xff" "C";
  // clang-format on
  IncrementCharAt(text, 1);
  // Byte 0xFF plus one becomes 0 without a carry into its neighbours. The expected text needs its
  // length of 3 because of the NUL.
  IncrementCharAt(text, 2);
  EXPECT_EQ(text, std::string("B\0C", 3));
  // For three bytes the valid positions are 1 to 3; the positions 0, 4 and -1 must leave the text
  // as it is.
  IncrementCharAt(text, 0);
  IncrementCharAt(text, 4);
  IncrementCharAt(text, -1);
  EXPECT_EQ(text, std::string("B\0C", 3));
  std::string empty;
  IncrementCharAt(empty, 1);
  EXPECT_EQ(empty, "");
}

TEST(FlagLettersTest, FlagMaskSetsTheBitOfEveryLetterFound) {
  struct Case {
    std::string text;
    int16_t mask;
  };
  // The letters stand for bits 0 to 15 in the order 1 to 9, 0, A to F. So "1aB" gives 1 + 1024 +
  // 2048 = 3073, and F is the sign bit, which makes -32768. Bits are set and not added up: "11" is
  // still 1.
  for (const Case& c : std::vector<Case>{{"1aB", 3073},
                                         {"", 0},
                                         {"xyz ghij", 0},
                                         {"11", 1},
                                         {"9", 256},
                                         {"0", 512},
                                         {"f", -32768},
                                         {"FEDCBA0987654321", -1},
                                         {"\xa6", 1024}}) {  // the board's capitals make it A
    EXPECT_EQ(FlagMask(c.text), c.mask) << c.text;
  }
}

TEST(FlagLettersTest, FlagLettersBlanksTheClearBits) {
  struct Case {
    int16_t flags;
    std::string letters;
  };
  // The result has 16 columns, one for each bit, with a blank where the bit is clear. 768 is 256 +
  // 512, bits 8 and 9, so 9 and 0 appear in columns 9 and 10.
  for (const Case& c : std::vector<Case>{{3073, "1         AB    "},
                                         {0, std::string(16, ' ')},
                                         {-1, "1234567890ABCDEF"},
                                         {-32768, std::string(15, ' ') + "F"},
                                         {768, "        90      "}}) {
    EXPECT_EQ(FlagLetters(c.flags), c.letters) << c.flags;
  }
  // Round trip: the letters a text holds, in flag-letter order.
  EXPECT_EQ(FlagLetters(FlagMask("fed cba 0 9 x")), "        90ABCDEF");
}

// EXPECT_EXIT runs its statement in a child process, so one failing call neither ends the test nor
// changes the variables that the next call uses.
TEST(TextUtilDeathTest, CallerErrorsStopWithRunTimeError5) {
  std::string text = "abc";
  std::string result;
  int16_t position = 0;
  EXPECT_EXIT(LastCharBefore(text, -1, 'a', position), testing::ExitedWithCode(255), kCallerError);
  EXPECT_EXIT(LeftPart(text, -1, result), testing::ExitedWithCode(255), kCallerError);
  EXPECT_EXIT(InsertAfter(text, -1, "X"), testing::ExitedWithCode(255), kCallerError);
  // Positions count from 1 here, so 0 is an error, while InsertAfter takes 0 as a count.
  EXPECT_EXIT(DeleteAt(text, 0, 1), testing::ExitedWithCode(255), kCallerError);
  // 3 + -3 is 0, below the first position; the earlier case of 5 and -2 adds up to 3 and is
  // accepted.
  EXPECT_EXIT(DeleteAt(text, 3, -3), testing::ExitedWithCode(255), kCallerError);
  EXPECT_EXIT(DropFront(text, 0), testing::ExitedWithCode(255), kCallerError);
  EXPECT_EXIT(DropFront(text, -5), testing::ExitedWithCode(255), kCallerError);
}

}  // namespace
