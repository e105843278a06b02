// Plain and aligned text: escape stripping, the front cut to a visible
// width, right alignment and centring.
#include "lib/plaintext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/board.h"

using namespace stormhold;

namespace {

using board::Visible;

// Test texts write ESC as "~".
std::string Esc(std::string text) {
  for (char& c : text) {
    if (c == '~') c = 27;
  }
  return text;
}

struct StripCase {
  int16_t mode;
  const char* in;
  const char* out;
};

TEST(StripEscapesTest, RemovesSequencesAndTranslatedColourCodes) {
  for (const StripCase& c : std::vector<StripCase>{
           {1, "@X1FHi|05!", "Hi!"},
           {1, "~[0mHi", "Hi"},
           {1, "plain", "plain"},
           {1, "", ""},
           {1, "~xHello", "ello"},     // the byte after ESC and the one after it
           {1, "~~AB", "B"},           // the byte after ESC is taken whatever it is
           {1, "~[1m~[2mX~[0m", "X"},  // back-to-back sequences
           {1, "ab~", "ab"},           // tails cut short by the end of the text
           {1, "ab~x", "ab"},
           {1, "ab~[12", "ab"},
           {1, "~[12;5", ""},
           {1, "~[5CHi", "Hi"},
           {0, "~[5CHi", "Hi"},
           {3, "~[5CHi", "Hi"},
           {2, "~[5CHi", "~[5CHi"},  // cursor-forward moves stay in mode 2
           {2, "~[0;31mHi~[2CThere", "Hi~[2CThere"},
           {2, "~[3C~[0mX~[1C", "~[3CX~[1C"},
           {2, "|04A", "A"},
           {2, "ab~[5", "ab"},  // no final byte, so not a forward move
           {2, "~CX", ""},      // the byte after ESC is never the final one
       }) {
    const std::string in = Esc(c.in);
    const std::string text = in;
    std::string result = "old";
    StripEscapes(c.mode, text, result);
    EXPECT_EQ(result, Esc(c.out)) << "mode " << c.mode << ": " << Visible(in);
    EXPECT_EQ(text, in);  // the argument is left alone
  }
}

TEST(StripEscapesTest, PlainTextAndKeepForwardAreModesOneAndTwo) {
  EXPECT_EQ(PlainText(Esc("@X1FHi|05!")), "Hi!");
  EXPECT_EQ(PlainText(Esc("~[0mHi")), "Hi");
  EXPECT_EQ(PlainText(Esc("~[5CHi")), "Hi");
  EXPECT_EQ(PlainTextKeepForward(Esc("~[5CHi")), Esc("~[5CHi"));
  EXPECT_EQ(PlainTextKeepForward(Esc("~[0;31mHi~[2CThere")), Esc("Hi~[2CThere"));
}

struct WidthCase {
  const char* in;
  int16_t width;
  const char* out;
};

void ExpectWidthCases(std::string (*operation)(const std::string&, int16_t),
                      const std::vector<WidthCase>& cases) {
  for (const WidthCase& c : cases) {
    const std::string in = Esc(c.in);
    EXPECT_EQ(Visible(operation(in, c.width)), Visible(Esc(c.out)))
        << Visible(in) << " width " << c.width;
  }
}

TEST(CutFrontToWidthTest, KeepsTheLastVisibleCharacters) {
  // clang-format off
  ExpectWidthCases(CutFrontToWidth, {
      {"ABCD", 2, "CD"},
      {"ABCD", 4, "ABCD"},
      {"ABCD", 10, "ABCD"},
      {"ABCD", 0, ""},
      {"", 3, ""},
      {"~[31mABCD", 2, "CD"},         // a leading sequence goes as one unit
      {"AB|04CD", 2, "~[0;31mCD"},    // the sequence before the kept characters stays
      {"@X1FHello", 3, "llo"},
      {"@X1FHi", 5, "~[1;37;44mHi"},  // translated even when nothing is cut
      {"~[12;xyz", 1, ""},            // no sequence ender: the rest of the text goes
      {"~sAB", 1, "B"},
  });
  // clang-format on
}

TEST(CutFrontToWidthTest, RemovesBracePairsWhole) {
  // clang-format off
  ExpectWidthCases(CutFrontToWidth, {
      {"}5AB", 2, "AB"},
      {"}5AB", 3, "AB"},   // one narrower than asked for
      {"}5AB", 4, "}5AB"},  // both brace characters count as visible
      {"}AB", 2, "AB"},
      {"}AB", 3, "}AB"},
      {"}0AB", 2, "AB"},   // "}0" is no pair: "}" then "0" go one at a time
      {"}0AB", 3, "0AB"},
  });
  // clang-format on
}

TEST(CutFrontToWidthTest, TranslatesAgainAfterEveryCut) {
  // "||05": the second bar is not examined while the first stands before it.
  // clang-format off
  ExpectWidthCases(CutFrontToWidth, {
      {"||05AB", 2, "~[0;35mAB"},
      {"||05AB", 6, "||05AB"},
  });
  // clang-format on
}

TEST(AlignRightTest, StandsTheTextAtTheRightOfTheField) {
  // clang-format off
  ExpectWidthCases(AlignRight, {
      {"ab", 5, "   ab"},
      {"ab", 2, "ab"},
      {"abcdef", 3, "def"},
      {"ab", 0, ""},
      {"", 3, "   "},
      {"|04ab", 4, "  ~[0;31mab"},
  });
  // clang-format on
}

TEST(CentreTextTest, PutsTheOddBlankOnTheRight) {
  // clang-format off
  ExpectWidthCases(CentreText, {
      {"ab", 5, " ab  "},
      {"  ab  ", 6, "  ab  "},
      {"abc", 6, " abc  "},
      {"abcdef", 3, "def"},
      {"", 3, "   "},
      {" ab ", 0, "ab"},
      {" ab ", -3, "ab"},
      {"|04ab", 0, "|04ab"},          // no width: trimmed, not translated
      {"|04ab", 4, " ~[0;31mab "},    // codes take no room
  });
  // clang-format on
}

TEST(AlignRightTest, TheWidestFieldIsCountedInFull) {
  // The blanks and the text together pass 32767 bytes on the way. Compared
  // by size first, so that a failure does not print 32767 blanks.
  struct Case {
    std::string got, want;
  };
  for (const Case& c : std::vector<Case>{
           {AlignRight("ab", 32767), std::string(32765, ' ') + "ab"},
           {AlignRight(std::string(32767, 'x'), 32767), std::string(32767, 'x')},
           {CentreText("ab", 32767), std::string(16382, ' ') + "ab" + std::string(16383, ' ')}}) {
    EXPECT_EQ(c.got.size(), c.want.size());
    EXPECT_TRUE(c.got == c.want);
  }
}

TEST(PlainTextDeathTest, NegativeWidthStopsWithRunTimeError5) {
  EXPECT_EXIT(CutFrontToWidth("abc", -1), testing::ExitedWithCode(255), "Error 00005 occurred");
  EXPECT_EXIT(AlignRight("abc", -1), testing::ExitedWithCode(255), "Error 00005 occurred");
}

}  // namespace
