// stormhold-upgrade's command line as a Debian command's: where each line
// goes, what a mistyped word gets, the options in either place, -q and -v,
// and the bash completion shipped with it. Real processes on real boards.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/driver.h"
#include "tests/support/board.h"
#include "tests/support/owner.h"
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

// The lines after "Result:": what the run says is so and what to do.
std::string Advice(const std::string& out) {
  const size_t at = out.rfind("Result: ");
  return at == std::string::npos ? "" : out.substr(at);
}

// After each stop and failure of a run, the advice fits the board's state
// and every command in it is complete with the board's path. The stops
// are SIGTERM sent to the command by its own read (the crash interposer's
// hook) or by a converter's stand-in, so they land in the phase named.
TEST(UpgradeAdvice, FitsTheStateAfterEachStopAndFailure) {
  struct Case {
    const char* name;
    const char* hook_read;  // the command sends itself SIGTERM at this file's read ...
    int hook_after_check;   // ... the n-th after the check's reads (-1: at the check's 2nd)
    const char* pellam;     // else a stand-in PELLAM
    int status;
    std::vector<std::string> says;  // "@" is the board's path
    std::vector<std::string> never;
  };
  const Case cases[] = {
      {"stopped in the check",
       "/messages.hdr",
       -1,
       "",
       4,
       {"Nothing was changed", "stormhold-upgrade run @ again"},
       {"undo"}},
      {"stopped in the backup",
       "/msgbases.dat",
       2,
       "",
       4,
       {"Nothing was changed", "stormhold-upgrade run @ again"},
       {"undo"}},
      {"stopped in PELLAM",
       "",
       0,
       "kill -TERM $PPID\nexec sleep 60\n",
       4,
       {"PELLAM stopped by SIGTERM (the command ended it:", "stormhold-upgrade run @ again",
        "stormhold-upgrade undo @"},
       {"PELLAM stopped (stopped by"}},
      {"stopped in the verification",
       "messages.old",
       0,
       "",
       4,
       {"only the verification was stopped", "stormhold-upgrade verify @",
        "stormhold-upgrade undo @"},
       {"run @ again"}},
      {"PELLAM failed",
       "",
       0,
       "echo broken >&2\nexit 1\n",
       3,
       {"fix the cause and give stormhold-upgrade run @ again", "stormhold-upgrade undo @"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board::TempDir dir;
    CopySample(dir.path);
    // Headers and areas of several pieces, so that the check's and the
    // backup's reads of them can be told apart.
    for (const char* name : {"messages.hdr", "msgbases.dat"}) {
      const std::string records = board::ReadFile(Data(dir.path) + "/" + name);
      std::string large;
      while (large.size() < (size_t{3} << 20)) large += records;
      board::WriteFile(Data(dir.path) + "/" + name, large);
    }
    board::RunResult run;
    if (*c.pellam) {
      const std::string bin = upgrade_test::OwnBin(dir.path);
      upgrade_test::Script(bin + "/pellam", c.pellam);
      board::RunOptions o;
      o.args = {"run", dir.path};
      run = board::Run(bin + "/stormhold-upgrade", o);
    } else {
      uint64_t at = 1;
      if (c.hook_after_check != 0) {
        // The reads of messages.hdr before the backup's first are the check's.
        crash::Plan count;
        count.self_only = true;
        count.hook_read = c.hook_read;
        count.hook_at = 1000000;
        count.hook = "true";
        board::RunOptions o;
        o.args = {"check", dir.path};
        const uint64_t check_reads = crash::RunUnder(UPGRADE_PATH, o, dir.path, count).hooked_reads;
        // Check reads the headers; the areas it only looks at.
        if (std::string(c.hook_read) == "/messages.hdr") {
          ASSERT_GT(check_reads, 1u);
        }
        at = c.hook_after_check < 0 ? 2 : check_reads + static_cast<uint64_t>(c.hook_after_check);
      }
      crash::Plan plan;
      plan.self_only = true;
      plan.hook_read = c.hook_read;
      plan.hook_at = at;
      plan.hook = "kill -TERM $PPID; sleep 1";
      board::RunOptions o;
      o.args = {"run", dir.path};
      run = crash::RunUnder(UPGRADE_PATH, o, dir.path, plan).run;
    }
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string advice = Advice(run.out);
    for (std::string want : c.says) {
      const size_t at = want.find('@');
      if (at != std::string::npos) want.replace(at, 1, dir.path);
      EXPECT_NE(run.out.find(want), std::string::npos) << want << "\n" << run.out;
    }
    for (std::string never : c.never) {
      const size_t at = never.find('@');
      if (at != std::string::npos) never.replace(at, 1, dir.path);
      EXPECT_EQ(advice.find(never), std::string::npos) << never << "\n" << advice;
    }
  }
}

// A data directory its owner may not write is named read-only, never "run
// as the board's owner" (as root the command is its owner already).
TEST(UpgradeAdvice, AReadOnlyDataDirectoryIsNamedSo) {
  board::TempDir dir;
  CopySample(dir.path);
  board::TestUser owner;
  std::string why;
  const bool root = geteuid() == 0;
  if (root) {
    if (!board::TestOwner(&owner, &why)) GTEST_SKIP() << why;
    if (!board::LetOthersThrough(dir.path, &why)) GTEST_SKIP() << why;
    chmod(dir.path.c_str(), 0755);  // bbs/ is found case-blind: its folder is read
    ASSERT_TRUE(board::ChownTree(dir.path + "/bbs", owner.uid, owner.gid));
  }
  ASSERT_EQ(chmod(Data(dir.path).c_str(), 0555), 0);
  const board::RunResult check = Upgrade({"check", dir.path});
  chmod(Data(dir.path).c_str(), 0755);
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find(Data(dir.path) + " is read-only (mode 0555)"), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("chmod u+w " + Data(dir.path)), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("run as the board's owner"), std::string::npos) << check.out;
}

// The sample board on a tmpfs of its own under `dir` (root only), unmounted
// at the end.
struct SampleOnTmpfs {
  std::string mnt, root, why_not;
  SampleOnTmpfs(const std::string& dir, const char* options)
      : mnt(dir + "/mnt"), root(mnt + "/board") {
    fs::create_directories(mnt);
    if (mount("none", mnt.c_str(), "tmpfs", 0, options) != 0) {
      why_not = std::string("no tmpfs could be mounted: ") + std::strerror(errno);
      return;
    }
    fs::create_directories(root);
    CopySample(root);
  }
  ~SampleOnTmpfs() {
    if (why_not.empty()) umount2(mnt.c_str(), MNT_DETACH);
  }
};

// A converted board on a file system mounted read-only: run and undo say
// so; undo --dry-run reads only and tells what undo would do.
TEST(UpgradeAdvice, AReadOnlyFileSystemIsNamedAndTheDryRunStillWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  board::TempDir dir;
  const SampleOnTmpfs tmpfs(dir.path, "size=64m");
  if (!tmpfs.why_not.empty()) GTEST_SKIP() << tmpfs.why_not;
  const std::string& mnt = tmpfs.mnt;
  const std::string& root = tmpfs.root;
  ASSERT_EQ(Upgrade({"run", root}).status, 0);
  ASSERT_EQ(mount("none", mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const board::RunResult undo = Upgrade({"undo", root});
  EXPECT_EQ(undo.status, 5) << undo.out << undo.err;
  EXPECT_NE((undo.out + undo.err).find("is on a read-only file system"), std::string::npos)
      << undo.out << undo.err;
  EXPECT_EQ((undo.out + undo.err).find("lock could not be taken"), std::string::npos) << undo.err;
  const board::RunResult dry = Upgrade({"undo", "--dry-run", root});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("Dry run: nothing was changed."), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find("Log:"), std::string::npos) << dry.out;
}

// On a full disk the log is made but nothing goes into it: the output says
// it is incomplete (and why, on standard error), never names it as if whole.
TEST(UpgradeAdvice, ALogOnAFullDiskIsToldIncomplete) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  board::TempDir dir;
  const SampleOnTmpfs tmpfs(dir.path, "size=4m");
  if (!tmpfs.why_not.empty()) GTEST_SKIP() << tmpfs.why_not;
  const std::string& mnt = tmpfs.mnt;
  const std::string& root = tmpfs.root;
  fs::create_directories(Data(root) + "/upgrade");
  // Every block taken; a new empty file still gets an inode.
  ASSERT_NE(std::system(("dd if=/dev/zero of=" + mnt + "/fill bs=64k 2>/dev/null").c_str()), -1);
  const board::RunResult check = Upgrade({"check", root});
  EXPECT_NE(check.out.find("(incomplete: "), std::string::npos) << check.out;
  EXPECT_NE(check.err.find("could not be written on"), std::string::npos) << check.err;
}

// undo --dry-run reads only: beside a run at work it names the run and
// ends with the status undo would give (7), and the run's own processes
// are no "other processes" to check; after a posted header it ends with 5
// as undo does.
TEST(UpgradeAdvice, DryRunBesideARunAndAfterAPostEndsAsUndoWould) {
  board::TempDir dir;
  CopySample(dir.path);
  ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
  // A header posted since: undo refuses, and so says its dry run.
  const std::string area = Data(dir.path) + "/ma/msgs0001.hdr";
  board::WriteFile(area, board::ReadFile(area) + std::string(136, 'p'));
  const board::RunResult refused = Upgrade({"undo", dir.path});
  EXPECT_EQ(refused.status, 5) << refused.out;
  const board::RunResult dry = Upgrade({"undo", "--dry-run", dir.path});
  EXPECT_EQ(dry.status, 5) << dry.out;
  EXPECT_NE(dry.out.find("Undo would refuse"), std::string::npos) << dry.out;
  ASSERT_EQ(Upgrade({"undo", "--discard", dir.path}).status, 0);

  // A run held in PELLAM, in the background.
  const std::string bin = upgrade_test::OwnBin(dir.path);
  const std::string in_pellam_mark = dir.path + "/in-pellam";
  upgrade_test::Script(bin + "/pellam", ": > " + in_pellam_mark + "\nexec sleep 60\n");
  const std::string pid_file = dir.path + "/run.pid";
  ASSERT_EQ(std::system(("cd " + dir.path + " && (" + bin + "/stormhold-upgrade run " + dir.path +
                         " </dev/null >/dev/null 2>&1 & echo $! > " + pid_file + ")")
                            .c_str()),
            0);
  const pid_t run_pid = std::atoi(board::ReadFile(pid_file).c_str());
  ASSERT_GT(run_pid, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } stop{run_pid};
  for (int i = 0; i < 200 && !board::Exists(in_pellam_mark); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(board::Exists(in_pellam_mark)) << "the run never reached PELLAM";
  const board::RunResult beside = Upgrade({"undo", "--dry-run", dir.path});
  EXPECT_EQ(beside.status, 7) << beside.out << beside.err;
  EXPECT_NE(beside.out.find("is at work on this board"), std::string::npos) << beside.out;
  const board::RunResult check = Upgrade({"check", dir.path});
  EXPECT_NE(check.out.find("Checking other commands"), std::string::npos) << check.out;
  for (const std::string& line : {std::string("Checking other processes")}) {
    const size_t at = check.out.find(line);
    ASSERT_NE(at, std::string::npos) << check.out;
    const std::string row = check.out.substr(at, check.out.find('\n', at) - at);
    EXPECT_NE(row.find(" ok "), std::string::npos) << "the run's own processes counted: " << row;
  }
}

}  // namespace
