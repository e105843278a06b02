// REPLACES' windowed replacement against one pass over the whole content,
// for every window size down to the text's own length, and the command line
// as it reaches the replacement.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replaces/replacing.h"
#include "tests/support/board.h"

using namespace stormhold;

namespace {

using board::Visible;

// Seeded contents made of the text's own bytes in their other cases (the
// capitals table's third spellings among them), so that partial matches
// crowd every window edge; each replaced in windows of several sizes.
TEST(ReplacesCore, EveryWindowSizeGivesTheOnePassResult) {
  std::mt19937 random(7411);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Groups of bytes that share one capital.
  const std::vector<std::string> same = {"aA\xA6", "bB", "yY\x98", "\x82\x90", " ", "oO\xA7"};
  for (int run = 0; run < 300; ++run) {
    std::vector<std::string> groups;
    for (size_t n = 1 + pick(3); groups.size() < n;) groups.push_back(same[pick(same.size())]);
    auto spell = [&](char capital_group) {
      const std::string& g = groups[static_cast<size_t>(capital_group)];
      return g[pick(g.size())];
    };
    const size_t length = 1 + pick(run < 150 ? 4 : 40);
    std::string pattern;  // group numbers
    for (size_t i = 0; i < length; ++i) pattern += static_cast<char>(pick(groups.size()));
    std::string old_text, new_text;
    for (char g : pattern) old_text += spell(g);
    for (size_t i = 0; i < length; ++i) new_text += "XyZ\x82 "[pick(5)];
    // Now and then a new text that spells the old one again from its second
    // byte: a search that went back into a replacement would find it.
    if (length > 1 && pick(3) == 0) {
      new_text = "#";
      for (size_t i = 0; i + 1 < length; ++i) new_text += spell(pattern[i]);
    }
    std::string content(pick(run % 10 == 0 ? 3000 : 400), ' ');
    const size_t period = 1 + pick(length + 2);
    std::string base;
    for (size_t i = 0; i < period; ++i) base += static_cast<char>(pick(groups.size()));
    for (size_t i = 0; i < content.size(); ++i) content[i] = spell(base[i % period]);
    for (size_t n = pick(8); n > 0 && content.size() >= length; --n) {
      const size_t at = pick(content.size() - length + 1);
      for (size_t i = 0; i < length; ++i) content[at + i] = spell(pattern[i]);
    }

    std::string want = content;
    const int64_t want_count = ReplacesOnePass(want, old_text, new_text);
    const ReplacesSearch s = ReplacesPrepare(old_text, new_text);
    for (size_t window :
         {size_t{1}, length, length + 1, 2 * length + 1, size_t{64}, size_t{65535}}) {
      std::string got = content;
      const int64_t count = ReplacesWindowed(got, s, window);
      ASSERT_EQ(Visible(got), Visible(want))
          << "run " << run << " window " << window << " old " << Visible(old_text) << " new "
          << Visible(new_text) << " content " << Visible(content.substr(0, 120));
      ASSERT_EQ(count, want_count) << "run " << run << " window " << window;
    }
  }
}

// A text that almost matches everywhere: the scan stays exact (and does not
// go back over the bytes for every candidate).
TEST(ReplacesCore, ATextThatAlmostMatchesEverywhere) {
  const struct {
    std::string old_text, fill;
  } cases[] = {
      {std::string(300, 'A') + "B", std::string(20000, 'a')},
      {"ABABAC", "ababababababac"},
      {"AAB", "aaaaaaaaaaaaab"},
      // Every sixth byte can be its B, and each such candidate matches for
      // sixty bytes before it fails.
      {[] {
         std::string t;
         for (int i = 0; i < 10; ++i) t += "AAAAAB";
         return t + "C";
       }(),
       [] {
         std::string t;
         for (int i = 0; i < 210; ++i) t += "aaaaab";
         return t + "c";
       }()},
  };
  for (const auto& c : cases) {
    std::string content;
    while (content.size() < 30000) content += c.fill + "b";
    std::string want = content;
    const std::string new_text(c.old_text.size(), '-');
    const int64_t want_count = ReplacesOnePass(want, c.old_text, new_text);
    ASSERT_GT(want_count, 0) << c.old_text.substr(0, 10);
    std::string got = content;
    const ReplacesSearch s = ReplacesPrepare(c.old_text, new_text);
    EXPECT_EQ(ReplacesWindowed(got, s, 4096), want_count) << c.old_text.substr(0, 10);
    EXPECT_TRUE(got == want) << c.old_text.substr(0, 10);
  }
}

// What a window gives back is enough to restore it.
TEST(ReplacesCore, AWindowCanBePutBack) {
  const ReplacesSearch s = ReplacesPrepare("C:\\BBS", "D:\\BBS");
  const std::string before = "c:\\bbs C:\\Bbs c:\\bb c:\\BBS";
  std::string window = before;
  const ReplacesWindowResult r = ReplacesInWindow(s, window.data(), window.size(), true);
  EXPECT_EQ(window, "D:\\BBS D:\\BBS c:\\bb D:\\BBS");
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.after_last, before.size());
  ReplacesPutBack(r, window.data(), 6);
  EXPECT_EQ(window, before);
}

TEST(ReplacesCore, TheCommandLineAsTheReplacementTakesIt) {
  const struct {
    std::vector<std::string> args;
    int16_t drive;
    std::string file, old_text, new_text;
    size_t padding;
    bool defaults, nothing;
  } cases[] = {
      {{"config.dat"}, 3, "CONFIG.DAT", "C:\\BBS", "D:\\BBS", 0, true, false},
      {{"config.dat"}, 2, "CONFIG.DAT", "C:\\BBS", "C:\\BBS", 0, true, true},
      {{}, 3, "", "C:\\BBS", "D:\\BBS", 0, true, false},
      {{"f", "c:\\bbs", "e:\\board"}, 3, "F", "C:\\BBS  ", "E:\\BOARD", 2, false, false},
      {{"f", "c:\\board", "e:\\bbs"}, 3, "F", "C:\\BOARD", "E:\\BBS  ", 0, false, false},
      {{"f", "old_name", "a_b"}, 3, "F", "OLD NAME", "A B     ", 0, false, false},
      {{"f", "", "ab"}, 3, "F", "AB", "  ", 0, false, false},  // the empty word is one more blank
      {{"f", "x", "", "ab"}, 3, "F", "X ", "AB", 1, false, false},
      {{"f", "secret"}, 3, "F", "SECRET", "      ", 0, false, false},
      {{"  f\tg", "a\nb"}, 3, "F\tG", "A", "B", 0, false, false},
      {{"f", "ab\rcd", "x"}, 3, "F", "AB", "  ", 0, false, false},
      {{"f", std::string("a\0b", 3), "x"}, 3, "F", "A", " ", 0, false, false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.args.empty() ? "(none)" : Visible(c.args.back());
    const ReplacesCommand got = ReplacesReadLine(ReplacesCommandTail(c.args), c.drive);
    EXPECT_FALSE(got.line_too_long) << shown;
    EXPECT_EQ(got.file_name, c.file) << shown;
    EXPECT_EQ(got.defaults, c.defaults) << shown;
    EXPECT_EQ(got.nothing_to_do, c.nothing) << shown;
    if (c.nothing) continue;
    EXPECT_EQ(Visible(got.old_text), Visible(c.old_text)) << shown;
    EXPECT_EQ(Visible(got.new_text), Visible(c.new_text)) << shown;
    EXPECT_EQ(got.old_padding, c.padding) << shown;
  }
  EXPECT_FALSE(ReplacesReadLine(std::string(32767, 'x'), 3).line_too_long);
  EXPECT_TRUE(ReplacesReadLine(std::string(32768, 'x'), 3).line_too_long);
}

}  // namespace
