#include "lib/colourcodes.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/board.h"

using namespace stormhold;

namespace {

using board::Visible;

// Writes "ESC" in a case's text for the byte 27, so the tables read like
// the screen codes they describe.
std::string E(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "ESC") == 0) {
      out += '\x1b';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct TranslateCase {
  const char* text;
  const char* want;  // ESC stands for byte 27
};

// Every test here starts and ends with the option word clear.
class ColourCodes : public ::testing::Test {
 protected:
  void SetUp() override { OptionFlags = 0; }
  void TearDown() override { OptionFlags = 0; }
};

TEST_F(ColourCodes, AtForms) {
  const TranslateCase cases[] = {
      {"@X1F", "ESC[1;37;44m"},
      {"@07@", "ESC[0;37;40m"},
      {"@X07", "ESC[0;37;40m"},
      {"@X00", "ESC[0;30;40m"},
      {"@X7A", "ESC[1;32;47m"},
      {"@0F@", "ESC[1;37;40m"},
      {"@X8F", "@X8F"},  // background 8 or 9 is no code
      {"@X9F", "@X9F"},
      {"@x1F", "@x1F"},  // small x
      {"@X1f", "@X1f"},  // small hex digit
      {"@X0:", "@X0:"},
      {"@1f@", "@1f@"},
      {"@X1F@", "ESC[1;37;44m@"},  // the X form comes first, the "@" stays
      {"@X1@@", "@X1@@"},          // X is never read as a closed code's background
      {"ab@X1", "ab@X1"},          // cut short by the end
      {"@X", "@X"},
      {"@@X1F", "@ESC[1;37;44m"},
      {"@1F@2E@", "ESC[1;37;44m2E@"},  // the closing "@" of a code starts nothing
      {"x@X1Fy@X4Cz", "xESC[1;37;44myESC[1;31;41mz"},
      {"@XX1F", "@XX1F"},
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    TranslateColourCodes(t);
    EXPECT_EQ(Visible(t), Visible(E(c.want))) << c.text;
  }
}

TEST_F(ColourCodes, PipeForms) {
  const TranslateCase cases[] = {
      {"|04", "ESC[0;31m"},
      {"|08", "ESC[1;30m"},
      {"|12", "ESC[1;31m"},
      {"|15", "ESC[1;37m"},
      {"|16", "ESC[40m"},
      {"|17", "ESC[44m"},
      {"|23", "ESC[47m"},
      {"|24", "|24"},
      {"|30", "|30"},
      {"|99", "|99"},
      {"|0A", "|0A"},
      {"|1-", "|1-"},
      {"ab|1", "ab|1"},  // a final |1
      {"|0", "|0"},
      {"|00", "ESC[0;30m"},
      {"||05", "||05"},  // the second bar is skipped by the pipe pass
      {"||04", "||04"},
      {"||00", "|ESC[0;30m"},    // the black pass finds it
      {"|x|04", "|xESC[0;31m"},  // a bar two further on is still seen
      {"|00|04", "ESC[0;30mESC[0;31m"},
      {"|07|12Hi", "ESC[0;37mESC[1;31mHi"},
      {"|04|0", "ESC[0;31m|0"},
      {"a|b", "a|b"},
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    TranslateColourCodes(t);
    EXPECT_EQ(Visible(t), Visible(E(c.want))) << c.text;
  }
}

TEST_F(ColourCodes, BothFamiliesInOneCall) {
  std::string t = "@X1F|05";
  TranslateColourCodes(t);
  EXPECT_EQ(Visible(t), Visible(E("ESC[1;37;44mESC[0;35m")));
  std::string u = "|@X1F";
  TranslateColourCodes(u);
  EXPECT_EQ(Visible(u), Visible(E("|ESC[1;37;44m")));
}

TEST_F(ColourCodes, ATextThatGrowsPastTheLongestTextIsTranslatedWhole) {
  std::string t;
  std::string want;
  for (int i = 0; i < 8000; ++i) {
    t += (i % 2 == 0) ? "|04" : "@X1F";
    want += (i % 2 == 0) ? "\x1b[0;31m" : "\x1b[1;37;44m";
  }
  ASSERT_LE(t.size(), 32767u);
  TranslateColourCodes(t);
  ASSERT_GT(t.size(), 32767u);
  EXPECT_TRUE(t == want);
}

TEST_F(ColourCodes, OptionBitFourSwitchesTranslationOff) {
  OptionFlags = 16;
  std::string t = "@X1F|05|00";
  TranslateColourCodes(t);
  EXPECT_EQ(t, "@X1F|05|00");
  EXPECT_EQ(VisibleWidth("@X1FAB"), 6);
  EXPECT_EQ(FitToWidth("@X1FAB", 4), "@X1F");

  OptionFlags = static_cast<int16_t>(0xFFEF);  // every other bit
  EXPECT_EQ(VisibleWidth("@X1FAB"), 2);
  OptionFlags = 0;
  EXPECT_EQ(VisibleWidth("@X1FAB"), 2);
}

TEST_F(ColourCodes, VisibleWidth) {
  struct Case {
    const char* text;
    int16_t want;
  };
  const Case cases[] = {
      {"@X1FAB", 2}, {"|04Hi|00", 2}, {"plain", 5}, {"", 0}, {"@X1", 3}, {"||05", 4}, {"|17 x", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleWidth(c.text), c.want) << c.text;
}

struct FitCase {
  const char* text;
  int16_t width;
  std::string want;  // ESC stands for byte 27
};

TEST_F(ColourCodes, FitToWidth) {
  const FitCase cases[] = {
      {"Stuff not for users", 40, "Stuff not for users" + std::string(21, ' ')},
      {"@X1FHi", 5, "@X1FHi   "},           // widened: the code stays untranslated
      {"@X1FHi", 2, "@X1FHi"},              // exact width: unchanged
      {"@X1FHello", 3, "ESC[1;37;44mHel"},  // cut: translated
      {"Hello", 3, "Hel"},
      {"AB|04CD", 2, "ABESC[0;31m"},  // a sequence right after the last kept one
      {"Hello", 0, "Hello"},
      {"Hello", -3, "Hello"},
      {"@X1F", 0, "@X1F"},
      {"", 3, "   "},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Visible(FitToWidth(c.text, c.width)), Visible(E(c.want)))
        << c.text << " to " << c.width;
  }
}

TEST_F(ColourCodes, FitToWidthLeavesItsArgumentAlone) {
  const std::string t = "@X1FHello";
  const std::string got = FitToWidth(t, 3);
  EXPECT_EQ(got.size(), 13u);
  EXPECT_EQ(t, "@X1FHello");
}

TEST_F(ColourCodes, CutToWidth) {
  const FitCase cases[] = {
      {"ABESC[0mC", 2, "ABESC[0m"},
      {"ABESC[0mC", 3, "ABESC[0mC"},
      {"ABESC[0mCESC[1m", 3, "ABESC[0mCESC[1m"},
      {"ESC[2;3HAB", 1, "ESC[2;3HA"},  // any ender: H ends the cursor sequence
      {"AESC[12", 1, "AESC[12"},       // a sequence cut short by the end is kept
      {"@X1FHi", 5, "ESC[1;37;44mHi"},
      {"@X1FHello", 3, "ESC[1;37;44mHel"},
      {"Hello", 0, ""},
      {"ESC[0mA", 0, "ESC[0m"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    std::string t = E(c.text);
    EXPECT_EQ(Visible(CutToWidth(t, c.width)), Visible(E(c.want))) << c.text << " to " << c.width;
  }
}

TEST_F(ColourCodes, CutToWidthTranslatesTheCallersTextOnlyWhenLongEnough) {
  std::string long_enough = "@X1FHello";
  CutToWidth(long_enough, 3);
  EXPECT_EQ(Visible(long_enough), Visible(E("ESC[1;37;44mHello")));

  std::string too_short = "@X1F";  // 4 characters, width 10
  EXPECT_EQ(CutToWidth(too_short, 10), "@X1F");
  EXPECT_EQ(too_short, "@X1F");
}

// ---------------------------------------------------------------- building blocks

struct ReplaceAtCase {
  const char* text;
  int16_t p;
  const char* replacement;
  int16_t n;
  const char* want;
};

TEST(ReplaceAt, Table) {
  const ReplaceAtCase cases[] = {
      {"abcdef", 2, "XY", 3, "aXYef"},
      {"abcdef", 1, "Z", 1, "Zbcdef"},
      {"abcdef", 1, "", 0, "abcdef"},
      {"abcdef", 6, "XYZ", 1, "abcdeXYZ"},
      {"abc", 3, "", 5, "ab"},  // p + n beyond the end: nothing after
      {"abc", 4, "X", 0, "abcX"},
      {"abc", 9, "X", 2, "abcX"},  // p beyond the end: appended
      {"", 1, "X", 2, "X"},
      {"abc", 2, "", 1, "ac"},
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    ReplaceAt(t, c.p, c.replacement, c.n);
    EXPECT_EQ(t, c.want) << c.text << " p=" << c.p << " n=" << c.n;
  }
}

TEST(ReplaceAtDeathTest, CallerErrorsStopWithRunTimeError5) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string t = "abc";
  EXPECT_EXIT(ReplaceAt(t, 0, "x", 0), ::testing::ExitedWithCode(255), "Error 00005 occurred");
  EXPECT_EXIT(ReplaceAt(t, -4, "x", 9), ::testing::ExitedWithCode(255), "Error 00005 occurred");
  EXPECT_EXIT(ReplaceAt(t, 1, "x", -1), ::testing::ExitedWithCode(255), "Error 00005 occurred");
}

struct ReplaceAllCase {
  const char* text;
  const char* find;
  const char* replacement;
  const char* want;
};

TEST(ReplaceAll, Table) {
  const ReplaceAllCase cases[] = {
      {"aaa", "aa", "b", "ba"},  // left to right, never overlapping
      {"abc", "", "x", "abc"},
      {"aXbXc", "X", "YY", "aYYbYYc"},
      {"aaaa", "a", "aa", "aaaaaaaa"},  // inserted text is not searched again
      {"abab", "ab", "", ""},
      {"aaa", "a", "", ""},
      {"abc", "abc", "xyz", "xyz"},
      {"C:\\BBS\\x C:\\BBS", "C:\\BBS", "D:\\BBS", "D:\\BBS\\x D:\\BBS"},
      {"xyz", "q", "r", "xyz"},
      {"", "a", "b", ""},
      {"abcabc", "bc", "b", "abab"},
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    ReplaceAll(t, c.find, c.replacement);
    EXPECT_EQ(t, c.want) << c.find << " -> " << c.replacement << " in " << c.text;
  }
}

TEST(HexValue, Table) {
  struct Case {
    const char* text;
    int16_t want;
  };
  // clang-format off
  const Case cases[] = {
      {"1fh", 31},
      {"1FH", 31},
      {"12345", 0x2345},  // only the last four characters count
      {"", 0},
      {"G", -1},
      {"0G", -1},
      {"G0", -16},
      {"FFFF", -1},
      {"8000", -32768},
      {"7fff", 32767},
      {"H", 0},
      {"hh", -1},  // one H dropped, the other is no digit
      {"00000010", 16},
      {"\xA6", 10},  // the board's capitals turn this accented a into A
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(HexValue(c.text), c.want) << Visible(c.text);
}

TEST(DropLast, Table) {
  std::string t = "ab";
  DropLast(t);
  EXPECT_EQ(t, "a");
  DropLast(t);
  EXPECT_EQ(t, "");
  DropLast(t);
  EXPECT_EQ(t, "");
}

}  // namespace
