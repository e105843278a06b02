// stormhold-upgrade's command line as a Debian command's: where each line
// goes, what a mistyped word gets, the options in either place, -q and -v,
// and the bash completion shipped with it. Real processes on real boards.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/board.h"
#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using upgrade_test::CopySample;
using upgrade_test::Data;
using upgrade_test::Upgrade;

const char* const kBoard = "@board";  // replaced by the test's board

size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(UpgradeCommandLine, ConventionsOfADebianCommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // in standard output ("" : nothing asked of it; "-": empty)
    const char* err;  // in standard error (likewise)
  };
  // clang-format off
  const Case cases[] = {
      {{"chek", kBoard}, 2, "-", "did you mean `check`?"},
      {{"Run", kBoard}, 2, "-", "did you mean `run`?"},
      {{"undoo"}, 2, "-", "did you mean `undo`?"},
      {{"frobnicate"}, 2, "-", "`frobnicate` is no subcommand."},
      {{}, 2, "-", "a subcommand is required"},
      {{"-v"}, 2, "-", "a subcommand is required"},
      {{"help"}, 0, "6  verify found differences", "-"},
      {{"help", "undo"}, 0, "--dry-run", "-"},
      {{"help", "verif"}, 2, "-", "did you mean `verify`?"},
      {{"-V"}, 0, "stormhold-upgrade (Stormhold upgrade suite) " STORMHOLD_VERSION "\n", "-"},
      {{"check", "--version"}, 0, "stormhold-upgrade (Stormhold upgrade suite)", "-"},
      {{"undo", "-V"}, 0, "stormhold-upgrade (Stormhold upgrade suite)", "-"},
      {{"--json", "check", kBoard}, 0, "\"command\": \"check\"", "-"},
      {{"check", kBoard, "--json"}, 0, "\"command\": \"check\"", "-"},
      {{"-q", "check", kBoard}, 0, "The run can go ahead: stormhold-upgrade run ", "-"},
      {{"check", "-v", kBoard}, 0, "  log: stormhold-upgrade " STORMHOLD_VERSION " check", "-"},
      {{"check", ""}, 2, "-", "may not be an empty word"},
      {{"undo", ""}, 2, "-", "may not be an empty word"},
      {{"-q", "-v", "check", kBoard}, 2, "-", "exclude each other"},
      {{"verify", "/nonexistent/board"}, 1, "-", "No board to verify at /nonexistent/board"},
      {{"undo", "/nonexistent/board"}, 5, "-", "No board to undo at /nonexistent/board"},
      {{"check", "--bogus"}, 2, "-", "--bogus"},
  };
  // clang-format on
  board::TempDir dir;
  CopySample(dir.path);
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::string shown;
    for (std::string& a : args) {
      if (a == kBoard) a = dir.path;
      shown += "[" + a + "] ";
    }
    SCOPED_TRACE(shown);
    const board::RunResult r = Upgrade(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& [stream, want] : {std::pair{&r.out, c.out}, std::pair{&r.err, c.err}}) {
      if (std::string(want) == "-") {
        EXPECT_EQ(*stream, "");
      } else {
        EXPECT_NE(stream->find(want), std::string::npos) << *stream;
      }
    }
    // -q: nothing but the one line.
    if (!args.empty() && args[0] == "-q" && c.status == 0) {
      EXPECT_EQ(Lines(r.out), 1u) << r.out;
    }
  }
}

// The bench's helper answers --help as a Debian command does.
TEST(UpgradeCommandLine, BenchfloorHelpIsAnAnswer) {
  board::RunOptions o;
  o.args = {"--help"};
  const board::RunResult help = board::Run(BENCHFLOOR_PATH, o);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: benchfloor"), std::string::npos) << help.out;
  o.args = {"--bogus"};
  const board::RunResult wrong = board::Run(BENCHFLOOR_PATH, o);
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
}

// The status table is printed once, by the command's help; each
// subcommand's help has its own line of statuses. A run with -q says only
// its result.
TEST(UpgradeCommandLine, QuietRunSaysOnlyItsLastLineAndErrorsStillShow) {
  board::TempDir dir;
  CopySample(dir.path);
  const board::RunResult run = Upgrade({"run", "-q", dir.path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out), 1u) << run.out;
  EXPECT_NE(run.out.find("stormhold-upgrade undo " + dir.path), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
  const board::RunResult again = Upgrade({"-q", "undo", dir.path});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("The board is back"), std::string::npos) << again.out;
  EXPECT_EQ(Lines(again.out), 1u) << again.out;
  const board::RunResult missing = Upgrade({"-q", "verify", dir.path + "/nothing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("No board to verify"), std::string::npos) << missing.err;
}

// The completion script, sourced by bash, offers the subcommands, each
// one's options, and folders for the board.
TEST(UpgradeCommandLine, BashCompletionOffersSubcommandsOptionsAndFolders) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  board::TempDir dir;
  fs::create_directories(dir.path + "/boards/north/bbs");
  fs::create_directories(dir.path + "/boards/nowhere");
  board::WriteFile(dir.path + "/boards/notes.txt", "not a board\n");
  struct Case {
    std::string line;  // as typed, up to the cursor
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  };
  const std::vector<Case> cases = {
      {"stormhold-upgrade ", {"check", "run", "verify", "undo", "help"}, {}},
      {"stormhold-upgrade ch", {"check"}, {"run"}},
      {"stormhold-upgrade --json ve", {"verify"}, {}},
      {"stormhold-upgrade undo --d", {"--discard", "--dry-run"}, {"--live"}},
      {"stormhold-upgrade verify --", {"--json", "--help"}, {"--live", "--discard"}},
      {"stormhold-upgrade help ", {"check", "run", "verify", "undo"}, {"help"}},
      {"stormhold-upgrade check boards/no",
       {"boards/north/", "boards/nowhere/"},
       {"boards/notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string script = dir.path + "/complete.sh";
    board::WriteFile(script,
                     "source " + std::string(COMPLETION_PATH) + "\n" + "cd " + dir.path + "\n" +
                         "COMP_LINE='" + c.line + "'\nCOMP_POINT=${#COMP_LINE}\n" +
                         "read -ra COMP_WORDS <<< \"$COMP_LINE\"\n" +
                         "[[ \"$COMP_LINE\" == *' ' ]] && COMP_WORDS+=('')\n" +
                         "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n" +
                         "_stormhold_upgrade stormhold-upgrade \"${COMP_WORDS[COMP_CWORD]}\"\n" +
                         "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
    board::RunOptions o;
    o.args = {"--norc", "--noprofile", script};
    const board::RunResult r = board::Run("/bin/bash", o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got;
    for (size_t at = 0, nl; at < r.out.size(); at = nl + 1) {
      nl = r.out.find('\n', at);
      if (nl == std::string::npos) nl = r.out.size();
      got.push_back(r.out.substr(at, nl - at));
    }
    for (const std::string& w : c.want)
      EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w << "\n" << r.out;
    for (const std::string& w : c.not_want)
      EXPECT_EQ(std::find(got.begin(), got.end(), w), got.end()) << w << "\n" << r.out;
  }
}

}  // namespace
