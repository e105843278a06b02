// QUORIN on boards that are not as they should be, and on live boards: odd
// files where its files belong, case twins, inputs too large for 32-bit
// offsets, outputs that will not go away, its command line, stop signals,
// and another node adding users while it runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/crash/driver.h"
#include "tests/support/board.h"

extern char** environ;

namespace {

using namespace std::string_literals;
using board::Field;
using board::Le16;
using board::Visible;
namespace fs = std::filesystem;

const std::string kHead = "\n\nStormhold user group update utility for .12 -> .13 conversion\n";

std::string User(const std::string& name_field, int16_t level) {
  return Field(name_field, 30) + std::string(55, '#') + Le16(level) + std::string(297, '#');
}

// Two users, one group line, one level: small enough to check by hand.
const std::string kUsers = User("Ann", 5) + User("Ben", 1);
const std::string kList = Field("Crew", 40) + Field("BEN", 30) + "\r\n";
const std::string kLevels = Le16(3) + std::string(26, '\0');
// clang-format off
const std::string kGroups =
    "\x01\x00" "Stuff not for users           "
    "\x02\x00" "Crew                          "
    "\x03\x00" "SL 3 users                    "s;
const std::string kMembers = "\x03\x00" "\xfe\xff" "\xff\xff"   // Ann, 5
                             "\xfd\xff" "\x02\x00" "\xff\xff"s;  // Ben, 1
// clang-format on
const std::string kConsole = kHead + "\nCrew...\n 3...";

using board::Board;

void PutSmallBoard(const Board& b) {
  b.Put("users.hdr", kUsers);
  b.Put("groupusr.dat", kList);
  b.Put("sl.dat", kLevels);
}

// Every name and the bytes of every regular file, to show nothing changed.
std::string Snapshot(const Board& b) {
  std::string all;
  for (const std::string& name : b.Names()) {
    const fs::path p = b.Path(name);
    all += name +
           (fs::is_symlink(p)                            ? " -> " + fs::read_symlink(p).string()
            : fs::is_regular_file(fs::symlink_status(p)) ? " = " + board::ReadFile(p)
                                                         : " (other)") +
           "\n";
  }
  return all;
}

board::RunResult RunQuorin(const std::string& root, const std::vector<std::string>& args = {}) {
  board::RunOptions options;
  options.cwd = root;
  options.args = args;
  options.env = {{"STORMHOLD_DRIVE", "C"}};
  return board::Run(QUORIN_PATH, options);
}

void ExpectCompleteSmallBoard(const Board& b, const board::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kConsole));
  EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible(kGroups));
  EXPECT_EQ(Visible(b.Get("usergrps")), Visible(kMembers));
  EXPECT_EQ(b.Get("groupusr.old"), kList);
  EXPECT_FALSE(b.Has("groupusr.dat"));
}

// --- The command line --------------------------------------------------------

TEST(QuorinHostile, CommandLineIsAnsweredWithoutTouchingTheBoard) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string out_start;  // "" when nothing at all may be printed
    bool err_empty;
  } cases[] = {
      {{"--help"}, 0, "Usage: quorin", true},
      {{"--version"}, 0, "quorin (Stormhold upgrade suite) ", true},
      {{"-x"}, 2, "", false},
      {{"groupusr.dat"}, 2, "", false},
      {{"--help", "--version"}, 2, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Board b;
    PutSmallBoard(b);
    b.Put("usergrps", "an old table");
    const std::string before = Snapshot(b);
    const board::RunResult r = RunQuorin(b.dir.path, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start);
    if (c.out_start.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err.empty(), c.err_empty) << r.err;
    EXPECT_EQ(Snapshot(b), before);
  }
}

// --- Odd files where QUORIN's files belong -----------------------------------

enum class Odd { kFifo, kDirectory, kLinkToFile, kLinkToDevice };

bool MakeOdd(const Board& b, const std::string& name, Odd odd) {
  const std::string path = b.Path(name);
  std::remove(path.c_str());
  switch (odd) {
    case Odd::kFifo:
      return mkfifo(path.c_str(), 0644) == 0;
    case Odd::kDirectory:
      return mkdir(path.c_str(), 0755) == 0;
    case Odd::kLinkToFile:
      board::WriteFile(b.dir.path + "/elsewhere", "elsewhere");
      return symlink("../../../elsewhere", path.c_str()) == 0;
    case Odd::kLinkToDevice:
      return symlink("/dev/zero", path.c_str()) == 0;
  }
  return false;
}

// An input that is no regular file would be read as empty (or forever) and
// then renamed away: refused, with the reason, before anything changes.
TEST(QuorinHostile, InputThatIsNoRegularFileIsRefused) {
  const struct {
    const char* what;
    Odd odd;
  } odds[] = {{"FIFO", Odd::kFifo},
              {"directory", Odd::kDirectory},
              {"link to a file", Odd::kLinkToFile},
              {"link to a device", Odd::kLinkToDevice}};
  for (const char* input : {"users.hdr", "groupusr.dat", "sl.dat"}) {
    for (const auto& o : odds) {
      SCOPED_TRACE(std::string(input) + " is a " + o.what);
      Board b;
      PutSmallBoard(b);
      b.Put("usergrps.dat", "previous groups");
      ASSERT_TRUE(MakeOdd(b, input, o.odd));
      const std::string before = Snapshot(b);
      const board::RunResult r = RunQuorin(b.dir.path);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(Visible(r.out), Visible(kHead));
      EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\"s + input + " exists but cannot be opened"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("bbs/sys_use/data/"s + input + ": "), std::string::npos) << r.err;
      EXPECT_EQ(Snapshot(b), before);
      EXPECT_EQ(board::ReadFile(b.dir.path + "/elsewhere"),
                o.odd == Odd::kLinkToFile ? "elsewhere" : "");
    }
  }
}

// A link left where an output goes is removed with the old output, never
// written through; the outputs are new regular files.
TEST(QuorinHostile, LinkWhereAnOutputGoesIsNotWrittenThrough) {
  for (const char* output : {"usergrps", "usergrps.dat"}) {
    SCOPED_TRACE(output);
    Board b;
    PutSmallBoard(b);
    b.Put("victim", "not QUORIN's");
    ASSERT_EQ(symlink("victim", b.Path(output).c_str()), 0);
    const board::RunResult r = RunQuorin(b.dir.path);
    ExpectCompleteSmallBoard(b, r);
    EXPECT_FALSE(fs::is_symlink(b.Path(output)));
    EXPECT_EQ(b.Get("victim"), "not QUORIN's");
  }
}

// An old output that cannot be erased would be written over and keep its
// stale bytes behind the new ones: the run stops first, naming it.
TEST(QuorinHostile, OutputThatCannotBeErasedStopsTheRun) {
  for (const char* output : {"usergrps", "usergrps.dat"}) {
    SCOPED_TRACE(output);
    Board b;
    PutSmallBoard(b);
    ASSERT_EQ(mkdir(b.Path(output).c_str(), 0755), 0);
    b.Put(std::string(output) + "/stale", "stale");
    const board::RunResult r = RunQuorin(b.dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Visible(r.out), Visible(kHead));
    EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\"s + output + " could not be erased"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(b.Get("groupusr.dat"), kList);
    EXPECT_FALSE(b.Has("groupusr.old"));
    EXPECT_EQ(b.Get(std::string(output) + "/stale"), "stale");
    // Nothing was written into the other output either.
    EXPECT_LE(board::FileSize(b.Path(output == "usergrps"s ? "usergrps.dat" : "usergrps")), 0);
  }
}

// A file that only Linux tells apart from QUORIN's by the case of its name.
TEST(QuorinHostile, CaseTwinsStopTheRunNamingBoth) {
  const struct {
    const char* name;
    const char* twin;
  } cases[] = {{"users.hdr", "USERS.HDR"},
               {"groupusr.dat", "GroupUsr.Dat"},
               {"sl.dat", "SL.DAT"},
               {"usergrps", "UserGrps"},
               {"usergrps.dat", "USERGRPS.DAT"},
               {"groupusr.old", "GROUPUSR.OLD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.twin);
    Board b;
    PutSmallBoard(b);
    b.Put(c.name, b.Has(c.name) ? b.Get(c.name) : "mine");
    b.Put(c.twin, "twin");
    const std::string before = Snapshot(b);
    const board::RunResult r = RunQuorin(b.dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Visible(r.out), Visible(kHead));
    EXPECT_NE(r.err.find("bbs/sys_use/data/"s + c.name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bbs/sys_use/data/"s + c.twin), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(b), before);
  }
}

// Beyond 32-bit offsets a length reads as 0: the source would pass for an
// empty one. Sparse files, so the test writes next to nothing.
TEST(QuorinHostile, InputOfTwoGibibytesIsRefused) {
  for (const char* input : {"users.hdr", "groupusr.dat", "sl.dat"}) {
    SCOPED_TRACE(input);
    Board b;
    PutSmallBoard(b);
    b.Put("usergrps", "an old table");
    ASSERT_EQ(truncate(b.Path(input).c_str(), int64_t{1} << 31), 0);
    const board::RunResult r = RunQuorin(b.dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Visible(r.out), Visible(kHead));
    EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\"s + input + " is 2 GiB or larger"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(b.Get("usergrps"), "an old table");
    EXPECT_FALSE(b.Has("usergrps.dat"));
    EXPECT_TRUE(b.Has("groupusr.dat"));
    EXPECT_FALSE(b.Has("groupusr.old"));
    EXPECT_EQ(board::FileSize(b.Path(input)), int64_t{1} << 31);
  }
}

// The failed rename keeps its described report; one more line says why.
TEST(QuorinHostile, FailedRenameNamesTheLinuxPathAndReason) {
  Board b;
  PutSmallBoard(b);
  b.Put("groupusr.old", "an earlier list");
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kConsole));
  EXPECT_NE(r.err.find("Error 00058 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bbs/sys_use/data/groupusr."), std::string::npos) << r.err;
  EXPECT_EQ(b.Get("groupusr.dat"), kList);
  EXPECT_EQ(b.Get("groupusr.old"), "an earlier list");
}

// A read that fails must not be taken for data: the run stops with the
// device error's report before it writes what it read, and the list keeps
// its name. A fault in the group list shows before anything is erased.
TEST(QuorinHostile, FailedReadStopsWithTheReportAndTheRerunCompletes) {
  const struct {
    const char* file;
    bool board_untouched;
  } cases[] = {{"groupusr.dat", true}, {"users.hdr", false}, {"sl.dat", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Board b;
    PutSmallBoard(b);
    b.Put("usergrps", "an old table");
    const std::string before = Snapshot(b);
    board::RunOptions options;
    options.cwd = b.dir.path;
    options.env = {{"STORMHOLD_DRIVE", "C"}};
    crash::Plan plan;  // every read of the file fails
    plan.fail_call = "read";
    plan.fail_at = 1;
    plan.fail_sticky = true;
    plan.fail_errno = "eio";
    plan.fail_file = "/bbs/sys_use/data/"s + c.file;
    const board::RunResult r = crash::RunUnder(QUORIN_PATH, options, b.dir.path, plan).run;
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Error 00057 occurred in QUORIN, reading"), std::string::npos) << r.err;
    EXPECT_EQ(b.Get("groupusr.dat"), kList);
    EXPECT_FALSE(b.Has("groupusr.old"));
    if (c.board_untouched) {
      EXPECT_EQ(Snapshot(b), before);
    }
    ExpectCompleteSmallBoard(b, RunQuorin(b.dir.path));
    EXPECT_EQ(b.Get("users.hdr"), kUsers);
    EXPECT_EQ(b.Get("sl.dat"), kLevels);
  }
}

// --- Runs with another node at work -------------------------------------------

// QUORIN started in the background, its output in files beside the board.
struct Background {
  pid_t pid = -1;
  std::string out;
  std::string err;
  int keys = -1;  // QUORIN's standard input, when asked for
};

// The test's environment for QUORIN: drive C, no other STORMHOLD_ setting,
// no terminal type.
std::vector<std::string> ChildEnv() {
  std::vector<std::string> env = {"STORMHOLD_DRIVE=C"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "STORMHOLD_", 10) != 0 && std::strncmp(*e, "TERM=", 5) != 0) {
      env.emplace_back(*e);
    }
  }
  return env;
}

Background StartQuorin(const Board& b, bool with_keys = false) {
  Background q;
  int keys[2] = {-1, -1};
  if (with_keys && pipe(keys) != 0) return q;
  q.out = b.dir.path + "/quorin.out";
  q.err = b.dir.path + "/quorin.err";
  std::vector<std::string> env = ChildEnv();
  q.pid = fork();
  if (q.pid == 0) {
    const int in = with_keys ? keys[0] : open("/dev/null", O_RDONLY);
    if (with_keys) close(keys[1]);
    const int out = open(q.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(q.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(b.dir.path.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execle(QUORIN_PATH, "quorin", static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  if (with_keys) {
    close(keys[0]);
    q.keys = keys[1];
  }
  return q;
}

// Exit status, or 128 + the signal that ended it; killed after 30 s.
int Finish(pid_t pid) {
  for (int waited = 0;; ++waited) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (waited == 30000) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits until the file has `size` bytes: the run got that far.
bool WaitForSize(const std::string& path, int64_t size) {
  for (int i = 0; i < 20000; ++i) {
    if (board::FileSize(path) == size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A node process: locks the range of users.hdr behind its end that `added`
// will fill, as a node does before it appends, says so on `ready`, and on a
// byte from `go` writes `added` there and lets go.
struct Node {
  pid_t pid = -1;
  int go = -1;
};

Node StartNode(const std::string& users_path, const std::string& added) {
  int ready[2];
  int go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return {};
  Node node;
  node.pid = fork();
  if (node.pid == 0) {
    close(ready[0]);
    close(go[1]);
    const int fd = open(users_path.c_str(), O_RDWR);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) _exit(1);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = st.st_size;
    lock.l_len = static_cast<off_t>(added.size());
    if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) _exit(2);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
    if (pwrite(fd, added.data(), added.size(), st.st_size) != static_cast<ssize_t>(added.size())) {
      _exit(4);
    }
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  char c;
  if (read(ready[0], &c, 1) != 1) node.pid = -1;
  close(ready[0]);
  node.go = go[1];
  return node;
}

int LetNodeGo(Node& node) {
  const char c = 'g';
  EXPECT_EQ(write(node.go, &c, 1), 1);
  close(node.go);
  int status = 0;
  waitpid(node.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Users a node adds while QUORIN runs get their entries as if they had
// been there from the start; so does a short last record the node
// completes. The node's append waits for QUORIN's lock, never the other way.
TEST(QuorinLive, UsersAddedDuringTheRunGetTheirEntries) {
  const struct {
    const char* what;
    std::string users;  // before the run
    std::string added;  // by the node, while QUORIN waits for its lock
    std::string members;
  } cases[] = {
      // clang-format off
      {"two users appended", kUsers, User("Cid", 4) + User("BEN", 9),
       kMembers + "\x03\x00" "\xfe\xff" "\xff\xff"  // Cid, 4
                  "\x03\x00" "\x02\x00" "\xff\xff"s},  // BEN, 9: the slot is in capitals
      {"a short last record completed", kUsers + User("Ben", 0).substr(0, 40),
       User("Ben", 7).substr(40),
       kMembers + "\x03\x00" "\x02\x00" "\xff\xff"s},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    PutSmallBoard(b);
    b.Put("users.hdr", c.users);
    Node node = StartNode(b.Path("users.hdr"), c.added);
    ASSERT_GT(node.pid, 0);
    Background q = StartQuorin(b);
    // The group list is written just before QUORIN takes its lock.
    const bool waiting = WaitForSize(b.Path("usergrps.dat"), static_cast<int64_t>(kGroups.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(LetNodeGo(node), 0);
    const int status = Finish(q.pid);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(status, 0) << board::ReadFile(q.err);
    EXPECT_EQ(board::ReadFile(q.err), "");
    EXPECT_EQ(Visible(board::ReadFile(q.out)), Visible(kConsole));
    EXPECT_EQ(b.Get("users.hdr"), c.users + c.added);
    EXPECT_EQ(Visible(b.Get("usergrps")), Visible(c.members));
    EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible(kGroups));
    EXPECT_EQ(b.Get("groupusr.old"), kList);
  }
}

// A node that never lets go of users.hdr: after five seconds QUORIN says
// what it waits for, and ESC then ends the run as ESC does, nothing renamed.
TEST(QuorinLive, WaitForANodeIsToldAndAnsweredByEsc) {
  Board b;
  PutSmallBoard(b);
  Node node = StartNode(b.Path("users.hdr"), "");
  ASSERT_GT(node.pid, 0);
  Background q = StartQuorin(b, true);
  ASSERT_GE(q.keys, 0);
  bool told = false;
  for (int i = 0; i < 30000 && !told; ++i) {
    told = board::ReadFile(q.err).find("Waiting for another node to release") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(write(q.keys, "\x1b", 1), 1);
  close(q.keys);
  const int status = Finish(q.pid);
  EXPECT_EQ(LetNodeGo(node), 0);
  EXPECT_TRUE(told);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(board::ReadFile(q.err),
            "Waiting for another node to release C:\\bbs\\sys_use\\data\\users.hdr\n");
  EXPECT_EQ(Visible(board::ReadFile(q.out)), Visible(kConsole));
  EXPECT_EQ(b.Get("groupusr.dat"), kList);
  EXPECT_FALSE(b.Has("groupusr.old"));
}

// A stop signal is a failed write: nothing renamed, one line that says what
// happened, status 128 + the signal; the next run gives the whole board.
TEST(QuorinLive, StopSignalLeavesTheListForTheNextRun) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(signal);
    Board b;
    PutSmallBoard(b);
    // The node's lock holds QUORIN just before its rename.
    Node node = StartNode(b.Path("users.hdr"), "");
    ASSERT_GT(node.pid, 0);
    Background q = StartQuorin(b);
    const bool waiting = WaitForSize(b.Path("usergrps.dat"), static_cast<int64_t>(kGroups.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(q.pid, signal);
    const int status = Finish(q.pid);
    EXPECT_EQ(LetNodeGo(node), 0);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(status, 128 + signal);
    const std::string err = board::ReadFile(q.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("QUORIN stopped by SIG"), std::string::npos) << err;
    EXPECT_NE(err.find("Run QUORIN again"), std::string::npos) << err;
    EXPECT_EQ(Visible(board::ReadFile(q.out)), Visible(kConsole));
    EXPECT_EQ(b.Get("groupusr.dat"), kList);
    EXPECT_FALSE(b.Has("groupusr.old"));

    ExpectCompleteSmallBoard(b, RunQuorin(b.dir.path));
  }
}

// --- On a terminal ---------------------------------------------------------

// QUORIN on a pseudo-terminal, `keys` typed before it starts (echo off, so
// that only QUORIN's output comes back). Gives what the terminal showed.
std::string RunOnTerminal(const Board& b, const std::string& keys, int* status) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no terminal";
  termios mode{};
  tcgetattr(slave, &mode);
  mode.c_lflag &= static_cast<tcflag_t>(~ECHO);
  tcsetattr(slave, TCSANOW, &mode);
  if (!keys.empty() && write(master, keys.data(), keys.size()) < 0) return "no keys";
  std::vector<std::string> env = ChildEnv();
  env.emplace_back("TERM=xterm");
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    if (chdir(b.dir.path.c_str()) != 0) _exit(126);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execle(QUORIN_PATH, "quorin", static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  close(slave);
  std::string shown;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
    shown.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  *status = Finish(pid);
  return shown;
}

const std::string kClear = "\x1b[2J\x1b[H";

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? "\r\n" : std::string(1, c);
  return out;
}

// Flushed a few times a second instead of per text, the terminal still ends
// up showing every text, the last one included.
TEST(QuorinTerminal, ShowsEveryTextToTheLast) {
  Board b;
  PutSmallBoard(b);
  int status = -1;
  const std::string shown = RunOnTerminal(b, "", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Visible(shown), Visible(kClear + WithCrLf(kConsole)));
  ExpectCompleteSmallBoard(b, board::RunResult{status, kConsole, ""});
}

TEST(QuorinTerminal, EscTypedOnTheTerminalStopsTheRun) {
  Board b;
  PutSmallBoard(b);
  int status = -1;
  const std::string shown = RunOnTerminal(b, "\x1b", &status);
  EXPECT_EQ(status, 0);
  // The title, the empty line of group 1 not yet: ESC came at its first user.
  EXPECT_EQ(Visible(shown), Visible(kClear + WithCrLf(kHead)));
  EXPECT_EQ(Visible(b.Get("usergrps")), Visible("\xff\xff"s));
  EXPECT_EQ(b.Get("groupusr.dat"), kList);
  EXPECT_FALSE(b.Has("groupusr.old"));
}

}  // namespace
