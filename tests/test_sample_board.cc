// The committed sample board under examples/board must be exactly what the
// generator writes, and must consist of whole records, so that the demo runs
// the converters on a board that can be rebuilt and that they accept.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace {

const std::string kCommittedData = std::string(SAMPLE_BOARD_DIR) + "/bbs/sys_use/data";

struct BoardFile {
  const char* name;
  int64_t record_length;  // 0 for the text file
};

const BoardFile kFiles[] = {
    {"echos.dat", 32},     {"groupusr.dat", 0}, {"messages.hdr", 136},
    {"msgbases.dat", 108}, {"sl.dat", 28},      {"users.hdr", 384},
};

// Where two byte strings first differ, for a failure message that does not
// print 40 KB.
std::string FirstDifference(const std::string& want, const std::string& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  if (i == want.size() && i == got.size()) return "";
  return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size()) +
         ", first difference at offset " + std::to_string(i) + ": committed \"" +
         board::Visible(want.substr(i, 16)) + "\", generated \"" +
         board::Visible(got.substr(i, 16)) + "\"";
}

TEST(SampleBoard, RegeneratingGivesTheCommittedFilesByteForByte) {
  board::TempDir dir;
  board::RunOptions options;
  options.args = {dir.path};
  const board::RunResult run = board::Run(MAKEBOARD_PATH, options);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string generated = dir.path + "/bbs/sys_use/data";
  std::vector<std::string> names;
  for (const BoardFile& f : kFiles) names.push_back(f.name);
  EXPECT_EQ(board::ListDir(generated), names);
  // Nothing else may lie in the committed data directory: a converter's
  // output left there by hand would change what the demo shows.
  EXPECT_EQ(board::ListDir(kCommittedData), names);

  for (const BoardFile& f : kFiles) {
    const std::string committed = board::ReadFile(kCommittedData + "/" + f.name);
    const std::string fresh = board::ReadFile(generated + "/" + f.name);
    EXPECT_FALSE(fresh.empty()) << f.name;
    EXPECT_EQ(FirstDifference(committed, fresh), "")
        << f.name << " differs; rebuild it with the sample-board target";
  }
}

// --help answers; what the generator does not take is refused before it
// writes anything, so an option never becomes a folder's name.
TEST(SampleBoard, GeneratorAnswersHelpAndRefusesOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {{{"--help"}, 0}, {{"--bogus"}, 2}, {{"-x"}, 2},
                        {{}, 2},         {{"a", "b"}, 2},  {{""}, 2}};
  for (const Case& c : cases) {
    board::TempDir dir;
    board::RunOptions options;
    options.args = c.args;
    options.cwd = dir.path;
    const board::RunResult run = board::Run(MAKEBOARD_PATH, options);
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_EQ(board::ListDir(dir.path), std::vector<std::string>{}) << shown;
    if (c.status == 0)
      EXPECT_NE(run.out.find("usage: makeboard BOARD-ROOT"), std::string::npos) << run.out;
    else EXPECT_NE(run.err.find("usage: makeboard BOARD-ROOT"), std::string::npos) << shown;
  }
}

TEST(SampleBoard, RecordFilesHoldWholeRecords) {
  for (const BoardFile& f : kFiles) {
    if (f.record_length == 0) continue;
    const int64_t size = board::FileSize(kCommittedData + "/" + f.name);
    EXPECT_GT(size, 0) << f.name;
    EXPECT_EQ(size % f.record_length, 0) << f.name << " is " << size << " bytes";
  }
}

// Every line of the group list ends in CR LF, and a line that defines a
// group is its 40-column description followed by whole 30-byte name slots.
TEST(SampleBoard, GroupListHasWholeLinesAndSlots) {
  const std::string text = board::ReadFile(kCommittedData + "/groupusr.dat");
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  int groups = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "unterminated line at offset " << start;
    const std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos)
        << "lone line end in: " << board::Visible(line);
    if (line.size() > 40) {
      ++groups;
      EXPECT_EQ((line.size() - 40) % 30, 0u) << board::Visible(line);
    }
    start = end + 2;
  }
  EXPECT_GE(groups, 2);
}

}  // namespace
