// QUORIN's line reader, driven directly on files of a temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/fileaccess.h"
#include "quorin/groupfiles.h"
#include "tests/support/board.h"

using namespace stormhold;

namespace {

using namespace std::string_literals;
using board::Visible;

// Files are opened by a name relative to the working directory, which the
// fixture points at a fresh directory.
class ReadTextLineTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = board::WorkInAsDriveC(dir_.path);
    ASSERT_NE(saved_cwd_, "");
  }
  void TearDown() override {
    for (int16_t h : handles_) FileClose(h);
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
  }

  int16_t Open(const std::string& content) {
    const std::string name = "lines" + std::to_string(handles_.size()) + ".txt";
    board::WriteFile(dir_.path + "/" + name, content);
    const int16_t h = FileOpen(name, kOpenSharedReadWrite);
    EXPECT_GT(h, 0);
    handles_.push_back(h);
    return h;
  }

  // Every line the program's loop would take, the empty text of a first
  // call that finds nothing included.
  std::vector<std::string> Lines(const std::string& content) {
    int16_t h = Open(content);
    std::vector<std::string> lines;
    int32_t position = 0;
    do {
      lines.push_back(ReadTextLine(h, position));
    } while (position != -1 && lines.size() < 100);
    return lines;
  }

  // The same loop over the list read in large requests.
  std::vector<std::string> SourceLines(const std::string& content) {
    LineSource source(Open(content));
    std::vector<std::string> lines;
    int32_t position = 0;
    do {
      lines.push_back(source.Next(position));
    } while (position != -1 && lines.size() < 100);
    return lines;
  }

  board::TempDir dir_;
  std::string saved_cwd_;
  std::vector<int16_t> handles_;
};

std::vector<std::string> Shown(const std::vector<std::string>& lines) {
  std::vector<std::string> shown;
  for (const std::string& line : lines) shown.push_back(Visible(line));
  return shown;
}

struct LineCase {
  const char* what;
  std::string content;
  std::vector<std::string> lines;
};

TEST_F(ReadTextLineTest, Table) {
  const std::string a82(82, 'a');
  const std::string x50(50, 'x');
  const LineCase cases[] = {
      {"CR LF", "AB\r\nCD\r\n", {"AB", "CD"}},
      {"lone CR", "AB\rCD\r", {"AB", "CD"}},
      {"lone LF", "AB\nCD\n", {"AB", "CD"}},
      {"empty lines are lines", "AB\r\n\r\nCD\r\n", {"AB", "", "CD"}},
      {"final 50 characters without terminator", "AB\r\n" + x50, {"AB", x50}},
      {"last line of two characters not read", "AB\r\nXY", {"AB"}},
      {"last line of one character not read", "AB\r\nX", {"AB"}},
      {"last line of three characters read", "AB\r\nXYZ", {"AB", "XYZ"}},
      {"empty file", "", {""}},
      {"two bytes", "AB", {""}},
      {"a lone CR LF", "\r\n", {""}},
      {"three bytes", "ABC", {"ABC"}},
      {"a CR wins over an earlier LF", "AB\nCD\rEF\r\n", {"AB\nCD", "EF"}},
      {"LF CR is no pair", "AB\n\rCD\r\n", {"AB\n", "CD"}},
      {"NUL mid-file is ordinary", "A\0B\r\nCD\r\n"s, {"A\0B"s, "CD"}},
      {"NUL near the end ends a line", "AB\r\nC\0D"s, {"AB", "C"}},
      {"LF wins over NUL near the end", "A\0B\nCD\n"s, {"A\0B"s, "CD"}},
      {"NUL in a window short of the end is ordinary",
       "x\0"s + std::string(98, 'y') + "\r\n" + std::string(100, 'z') + "\r\n",
       {"x\0"s + std::string(98, 'y'), std::string(100, 'z')}},
      // 83 bytes then CR LF: the first window ends exactly at size - 2, so
      // it does not yet count as reaching the end.
      {"window ending at the limit widens",
       std::string(9, 'x') + '\0' + std::string(73, 'y') + "\r\n",
       {std::string(9, 'x') + '\0' + std::string(73, 'y')}},
      // 82 bytes then CR LF: the CR closes a full window, which reaches the
      // end, so the NUL ends the line.
      {"window reaching the end takes the NUL",
       std::string(9, 'x') + '\0' + std::string(72, 'y') + "\r\n",
       {std::string(9, 'x'), std::string(72, 'y')}},
      {"CR LF across the first window's end", a82 + "\r\nnext\r\n", {a82, "next"}},
      {"CR closing the first window, LF earlier",
       "AB\n" + std::string(79, 'c') + "\r\nnext\r\n",
       {"AB\n" + std::string(79, 'c'), "next"}},
      // The CR closes a full window at the end of the file and stays.
      {"lone CR closing a file of one window", a82 + "\r", {a82 + "\r"}},
      {"CR LF just behind a file's first window", a82 + "\r\n", {a82 + "\r"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Shown(Lines(c.content)), Shown(c.lines));
    EXPECT_EQ(Shown(SourceLines(c.content)), Shown(c.lines));
  }
}

TEST_F(ReadTextLineTest, PositionsMoveToTheNextLineThenMinusOne) {
  int16_t h = Open("AB\r\nCD\rEF\n");
  int32_t position = 0;
  EXPECT_EQ(ReadTextLine(h, position), "AB");
  EXPECT_EQ(position, 4);
  EXPECT_EQ(ReadTextLine(h, position), "CD");
  EXPECT_EQ(position, 7);
  EXPECT_EQ(ReadTextLine(h, position), "EF");
  EXPECT_EQ(position, -1);
  EXPECT_EQ(ReadTextLine(h, position), "");
  EXPECT_EQ(position, -1);
  position = -5;
  EXPECT_EQ(ReadTextLine(h, position), "");
  EXPECT_EQ(position, -1);
}

TEST_F(ReadTextLineTest, LongLines) {
  const std::string l5310(5310, 'p');
  const std::string l5311(5311, 'q');
  const std::string l6000(6000, 'r');
  const LineCase cases[] = {
      {"5310 characters are read whole", l5310 + "\r\nnext\r\n", {l5310, "next"}},
      // The largest window ends in the CR, which it keeps; the next read
      // starts at the LF, and the next CR wins over it.
      {"5311 characters", l5311 + "\r\nnext\r\n", {l5311 + "\r", "\nnext"}},
      {"longer lines are cut into largest windows",
       l6000 + "\r\nnext\r\n",
       {l6000.substr(0, 5312), l6000.substr(5312), "next"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Lines(c.content), c.lines);
    EXPECT_EQ(SourceLines(c.content), c.lines);
  }

  int16_t h = Open(l6000 + "\r\nnext\r\n");
  int32_t position = 0;
  EXPECT_EQ(ReadTextLine(h, position).size(), 5312u);
  EXPECT_EQ(position, 5312);
}

TEST_F(ReadTextLineTest, HandleOfZeroOrLessIsNegatedAndReadsWiderWindows) {
  const std::string l6000(6000, 'r');
  const int16_t real = Open(l6000 + "\r\nnext\r\n");
  int16_t h = static_cast<int16_t>(-real);
  int32_t position = 0;
  EXPECT_EQ(ReadTextLine(h, position), l6000);
  EXPECT_EQ(h, real);
  EXPECT_EQ(position, 6002);
  EXPECT_EQ(ReadTextLine(h, position), "next");
  EXPECT_EQ(position, -1);
}

// A list of many requests' length, its lines of every length up to past
// the largest window and with every end, the ends often placed at a
// window's or a request's edge: the large requests give the same lines at
// the same positions as the reader's own windows.
TEST_F(ReadTextLineTest, LargeRequestsGiveTheReadersLines) {
  std::mt19937 random(7);
  // Mostly CR LF: a CR anywhere in a window wins over the other ends.
  const std::string ends[] = {"\r\n", "\r\n", "\r\n", "\r\n", "\r", "\n", "", "\0"s};
  const int32_t edges[] = {81, 82, 83, 165, 166, 331, 332, 5310, 5311, 5312, 6000};
  for (int file = 0; file < 6; ++file) {
    std::string content;
    while (content.size() < 200000) {
      // Some lines end right at the next 64 KiB boundary.
      const size_t to_edge = 65536 - content.size() % 65536;
      const size_t length =
          random() % 4 == 0 && to_edge < 7000
              ? to_edge - 1
              : static_cast<size_t>(random() % 3 == 0 ? edges[random() % 11] : random() % 200);
      content += std::string(length, static_cast<char>('a' + random() % 26));
      content += ends[random() % 8];
    }
    content.resize(content.size() - random() % 3);
    SCOPED_TRACE("file " + std::to_string(file));
    int16_t h = Open(content);
    LineSource source(Open(content));
    int32_t by_windows = 0;
    int32_t by_requests = 0;
    int lines = 0;
    do {
      const std::string want = ReadTextLine(h, by_windows);
      ASSERT_EQ(Visible(source.Next(by_requests)), Visible(want)) << "line " << lines;
      ASSERT_EQ(by_requests, by_windows) << "line " << lines;
      ++lines;
    } while (by_windows != -1);
    EXPECT_GT(lines, 100);
  }

  // A long line whose every window ends just before, at or just after the
  // end of the first request.
  for (const int32_t w : {83, 166, 332, 664, 1328, 2656, 5312}) {
    for (const int32_t past : {-1, 0, 1, 2}) {
      const int32_t start = 65536 + past - w;
      std::string content;
      while (static_cast<int32_t>(content.size()) + 4100 < start) {
        content += std::string(3998, 'f') + "\r\n";
      }
      content += std::string(static_cast<size_t>(start) - content.size() - 2, 'g') + "\r\n";
      content += std::string(6000, 'L') + "\r\nnext\r\n";
      SCOPED_TRACE("window " + std::to_string(w) + ", " + std::to_string(past) + " past");
      EXPECT_EQ(SourceLines(content), Lines(content));
    }
  }
}

}  // namespace
