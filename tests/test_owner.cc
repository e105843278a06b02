// Root on a board its owner controls. The switch itself against a faked
// system (any user may run those), then every program as a real process,
// started by root on a board that belongs to the test user, who plants
// links and setuid copies first: root's stand-in files outside the board
// must come through untouched, and everything in the board stays the
// owner's.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/boardowner.h"
#include "platform/identity.h"
#include "platform/syscalls.h"
#include "tests/support/board.h"
#include "tests/support/owner.h"

using namespace stormhold;

namespace {

namespace fs = std::filesystem;

// --- the switch, against a faked system ---------------------------------------

// What the faked process is, and what it was asked to do.
struct FakeProcess {
  uid_t uid[3] = {0, 0, 0};
  gid_t gid[3] = {0, 0, 0};
  int groups = 1;
  bool has_entry = true;  // the user database knows uid 1234
  bool initgroups_fails = false;
  bool setresuid_fails = false;
  bool root_comes_back = false;  // a kernel that lets setresuid(0) through
  bool saved_uid_stays = false;  // setresuid that leaves the saved uid alone
  std::string calls;
};
FakeProcess g_fake;

constexpr uid_t kUid = 1234;
constexpr gid_t kEntryGid = 500;
constexpr gid_t kDirGid = 777;

void FakeSystem() {
  Sys().geteuid = [] { return g_fake.uid[1]; };
  Sys().getpwuid_r = [](uid_t uid, struct passwd* e, char* buf, size_t, struct passwd** found) {
    *found = nullptr;
    if (uid != kUid || !g_fake.has_entry) return 0;
    std::strcpy(buf, "bbs");
    *e = passwd{};
    e->pw_name = buf;
    e->pw_uid = kUid;
    e->pw_gid = kEntryGid;
    *found = e;
    return 0;
  };
  Sys().initgroups = [](const char* name, gid_t gid) {
    g_fake.calls += std::string("initgroups(") + name + "," + std::to_string(gid) + ") ";
    if (g_fake.initgroups_fails) {
      errno = EPERM;
      return -1;
    }
    g_fake.groups = 3;
    return 0;
  };
  Sys().setgroups = [](size_t n, const gid_t*) {
    g_fake.calls += "setgroups(" + std::to_string(n) + ") ";
    g_fake.groups = static_cast<int>(n);
    return 0;
  };
  Sys().setresgid = [](gid_t r, gid_t e, gid_t s) {
    g_fake.calls += "setresgid(" + std::to_string(e) + ") ";
    if (g_fake.uid[1] != 0) {
      errno = EPERM;
      return -1;
    }
    g_fake.gid[0] = r;
    g_fake.gid[1] = e;
    g_fake.gid[2] = s;
    return 0;
  };
  Sys().setresuid = [](uid_t r, uid_t e, uid_t s) {
    g_fake.calls += "setresuid(" + std::to_string(e) + ") ";
    const bool privileged = g_fake.uid[1] == 0 || (g_fake.root_comes_back && r == 0);
    if (!privileged || (g_fake.setresuid_fails && r != 0)) {
      errno = EPERM;
      return -1;
    }
    g_fake.uid[0] = r;
    g_fake.uid[1] = e;
    if (!g_fake.saved_uid_stays) g_fake.uid[2] = s;
    return 0;
  };
  Sys().getresuid = [](uid_t* r, uid_t* e, uid_t* s) {
    *r = g_fake.uid[0];
    *e = g_fake.uid[1];
    *s = g_fake.uid[2];
    return 0;
  };
  Sys().getresgid = [](gid_t* r, gid_t* e, gid_t* s) {
    *r = g_fake.gid[0];
    *e = g_fake.gid[1];
    *s = g_fake.gid[2];
    return 0;
  };
  Sys().getgroups = [](int, gid_t*) { return g_fake.groups; };
}

class Switch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeProcess{};
    FakeSystem();
  }
  void TearDown() override { ResetSysCalls(); }
};

TEST_F(Switch, TakesGroupsBeforeTheGroupAndTheUserLastThenProvesRootIsGone) {
  struct Case {
    const char* name;
    void (*setup)();
    const char* calls;
    const char* failure;  // part of the failure, "" for a clean switch
    gid_t gid;
    int groups;
  };
  const Case cases[] = {
      {"a user with an entry", [] {},
       "initgroups(bbs,500) setresgid(500) setresuid(1234) setresuid(0) ", "", kEntryGid, 3},
      {"a uid without an entry: the directory's group, no others", [] { g_fake.has_entry = false; },
       "setgroups(0) setresgid(777) setresuid(1234) setresuid(0) ", "", kDirGid, 0},
      {"groups refused: the identity stays untouched", [] { g_fake.initgroups_fails = true; },
       "initgroups(bbs,500) ", "setting the groups", kEntryGid, 1},
      {"the user refused", [] { g_fake.setresuid_fails = true; },
       "initgroups(bbs,500) setresgid(500) setresuid(1234) ", "setting the user", kEntryGid, 3},
      {"root can be had back", [] { g_fake.root_comes_back = true; },
       "initgroups(bbs,500) setresgid(500) setresuid(1234) setresuid(0) ",
       "root could be taken back", kEntryGid, 3},
      {"the saved uid is still root", [] { g_fake.saved_uid_stays = true; },
       "initgroups(bbs,500) setresgid(500) setresuid(1234) setresuid(0) ", "not wholly that user",
       kEntryGid, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_fake = FakeProcess{};
    c.setup();
    const SwitchOutcome o = BecomeUser(kUid, kDirGid);
    EXPECT_EQ(g_fake.calls, c.calls);
    EXPECT_NE(o.failure.find(c.failure), std::string::npos) << o.failure;
    EXPECT_EQ(o.failure.empty(), c.failure[0] == '\0') << o.failure;
    EXPECT_EQ(o.gid, c.gid);
    if (c.failure[0] == '\0') {
      EXPECT_EQ(o.groups, c.groups);
      EXPECT_EQ(g_fake.uid[2], kUid);
      EXPECT_EQ(g_fake.gid[2], c.gid);
    }
  }
}

TEST_F(Switch, NotRootTouchesNoIdentity) {
  g_fake.uid[0] = g_fake.uid[1] = g_fake.uid[2] = kUid;
  board::TempDir dir;
  DirectoryWalk walk;
  ASSERT_TRUE(walk.Start(dir.path));
  const OwnerResult r = WorkAsOwnerOf(walk, dir.path, {{"", 0}});
  EXPECT_EQ(r.outcome, OwnerOutcome::kAsIs);
  EXPECT_EQ(r.line, "");
  EXPECT_EQ(g_fake.calls, "");
}

// --- every program, as root on the owner's board ------------------------------

using Tree = board::OwnedTree;
Tree Snapshot(const std::string& dir) { return board::OwnedSnapshot(dir); }

// The first entry of `dir` not owned by `uid`, or "".
std::string NotOwnedBy(const std::string& dir, uid_t uid) {
  for (const auto& [path, entry] : Snapshot(dir)) {
    if (board::OwnerOf(dir + path).uid != uid) return path + " (" + entry.substr(0, 20) + ")";
  }
  return "";
}

struct Step {
  const char* program;  // quorin, vestor, pellam, replaces, upgrade
  std::vector<std::string> args;
  std::string exe = "";  // another copy of the program
};

std::string PathOf(const std::string& program) {
  if (program == "quorin") return QUORIN_PATH;
  if (program == "vestor") return VESTOR_PATH;
  if (program == "pellam") return PELLAM_PATH;
  if (program == "replaces") return REPLACES_PATH;
  return UPGRADE_PATH;
}

// The board's owner, a temporary directory others may pass through, the
// board in board/ (the sample, given to the owner) and root's stand-ins in
// outside/: a 0600 "shadow", a "passwd" and a "shell", and a "config.dat"
// that holds the install path.
class AsRootOnOwnersBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!board::TestOwner(&owner_, &why)) GTEST_SKIP() << why;
    if (!board::LetOthersThrough(board::TempDir().path, &why)) GTEST_SKIP() << why;
    FreshBoard();
  }

  // A new temporary directory, the old one removed.
  void FreshBoard() {
    dir_.reset();
    dir_ = std::make_unique<board::TempDir>();
    std::string why;
    ASSERT_TRUE(board::LetOthersThrough(dir_->path, &why)) << why;
    root_ = dir_->path + "/board";
    out_ = dir_->path + "/outside";
    fs::create_directories(out_);
    fs::create_directories(root_);
    fs::copy(std::string(SAMPLE_BOARD_DIR) + "/bbs", root_ + "/bbs", fs::copy_options::recursive);
    board::WriteFile(root_ + "/config.dat", "path=C:\\BBS\\files\r\n");
    board::WriteFile(out_ + "/shadow", "root:secret:19000::::::\n");
    board::WriteFile(out_ + "/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    board::WriteFile(out_ + "/shell", "#!/bin/sh\necho stand-in shell\n");
    board::WriteFile(out_ + "/config.dat", "path=C:\\BBS\\files\r\n");
    chmod((out_ + "/shadow").c_str(), 0600);
    chmod((out_ + "/shell").c_str(), 0755);
    ASSERT_TRUE(board::ChownTree(root_, owner_.uid, owner_.gid));
    outside_before_ = Snapshot(out_);
  }

  std::string Data() const { return root_ + "/bbs/sys_use/data"; }

  board::RunResult RunAsRoot(const Step& s, const board::RunOptions& base = {}) {
    board::RunOptions o = base;
    o.cwd = root_;
    o.args = s.args;
    if (o.timeout_seconds == board::RunOptions{}.timeout_seconds) o.timeout_seconds = 120;
    if (std::string(s.program) == "upgrade") o.args.push_back(root_);
    if (std::string(s.program) == "replaces") o.env.push_back({"STORMHOLD_DRIVE", "D"});
    return board::Run(s.exe.empty() ? PathOf(s.program) : s.exe, o);
  }

  // Runs `script` as the owner in the board's root; $OUT is root's folder.
  void Plant(const std::string& script) {
    const board::RunResult r = board::ShellAs(owner_, "OUT='" + out_ + "'; " + script, root_);
    ASSERT_EQ(r.status, 0) << script << ": " << r.err;
  }

  void ExpectOutsideUntouched() {
    const Tree after = Snapshot(out_);
    EXPECT_EQ(after, outside_before_);
  }

  board::TestUser owner_;
  std::unique_ptr<board::TempDir> dir_;
  std::string root_, out_;
  Tree outside_before_;
};

// The owner plants links at names the programs write, or a setuid copy at
// a name the run replaces. Whatever each program then makes of it, root's
// files keep their bytes, modes and owners, and the board holds nothing
// but the owner's.
TEST_F(AsRootOnOwnersBoard, PlantedLinksAndSetuidCopiesReachNothingOfRoots) {
  struct Case {
    const char* name;
    const char* plant;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"QUORIN's outputs are links to root's files",
       "ln -s $OUT/shadow bbs/sys_use/data/usergrps.dat; ln -s $OUT/passwd "
       "bbs/sys_use/data/usergrps",
       {{"quorin", {}}}},
      {"VESTOR's new and old names are links",
       "ln -s $OUT/shadow bbs/sys_use/data/msgbases.new; ln -s $OUT/passwd "
       "bbs/sys_use/data/echos.old",
       {{"vestor", {}}}},
      {"ma/ is a link to root's folder", "ln -s $OUT bbs/sys_use/data/ma", {{"pellam", {}}}},
      {"an area file and messages.old are links",
       "mkdir bbs/sys_use/data/ma; ln -s $OUT/shadow bbs/sys_use/data/ma/msgs0001.hdr; "
       "ln -s $OUT/passwd bbs/sys_use/data/messages.old",
       {{"pellam", {}}}},
      {"REPLACES' file is a link",
       "rm config.dat; ln -s $OUT/config.dat config.dat",
       {{"replaces", {"config.dat"}}}},
      {"the command's folder is a link to root's folder",
       "ln -s $OUT bbs/sys_use/data/upgrade",
       {{"upgrade", {"check"}}, {"upgrade", {"run"}}}},
      {"a setuid copy where the run writes, then run and undo",
       "cp $OUT/shell bbs/sys_use/data/usergrps.dat; chmod 4755 bbs/sys_use/data/usergrps.dat; "
       "cp $OUT/shell bbs/sys_use/data/msgbases.new; chmod 6755 bbs/sys_use/data/msgbases.new",
       {{"upgrade", {"run"}}, {"upgrade", {"undo"}}}},
      {"the data directory is a link the owner set up",
       "mv bbs/sys_use/data bbs/sys_use/real; "
       "ln -s real bbs/sys_use/data",
       {{"quorin", {}}, {"vestor", {}}, {"pellam", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshBoard();
    Plant(c.plant);
    for (const Step& s : c.steps) {
      const board::RunResult r = RunAsRoot(s);
      EXPECT_NE(r.err.find(": working as the board's owner " + owner_.name + " (uid " +
                           std::to_string(owner_.uid) + ", gid " + std::to_string(owner_.gid)),
                std::string::npos)
          << s.program << " said: " << r.err;
    }
    ExpectOutsideUntouched();
    EXPECT_EQ(NotOwnedBy(root_, owner_.uid), "");
  }
}

// The owner swaps ma/ for a link to root's folder and back, as fast as it
// can, while root runs PELLAM: every area file lands in the board or
// nowhere.
TEST_F(AsRootOnOwnersBoard, AFolderFlippedDuringTheRunReachesNothingOfRoots) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    FreshBoard();
    const pid_t flipper =
        board::StartShellAs(owner_,
                            "cd bbs/sys_use/data; while :; do rm -rf ma; ln -s '" + out_ +
                                "' ma; rm ma; mkdir ma 2>/dev/null; done",
                            root_);
    ASSERT_GT(flipper, 0);
    const board::RunResult r = RunAsRoot({"pellam", {}});
    board::StopShell(flipper);
    EXPECT_NE(r.err.find("PELLAM: working as the board's owner"), std::string::npos) << r.err;
    ExpectOutsideUntouched();
    EXPECT_EQ(NotOwnedBy(root_, owner_.uid), "");
  }
}

// The owner swaps one name of the board with a link (one rename of two
// names, as often as the kernel lets it) until it is killed.
pid_t StartFlipper(const board::TestUser& owner, const std::string& dir, const std::string& name,
                   const std::string& target) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (setgroups(owner.groups.size(), owner.groups.data()) != 0 || setgid(owner.gid) != 0 ||
      setuid(owner.uid) != 0 || chdir(dir.c_str()) != 0) {
    _exit(1);
  }
  const std::string link = name + ".flip";
  unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) != 0) _exit(1);
  for (;;) renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
}

void StopFlipper(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

// While root's check, run, verify and undo work, the owner flips ma/, the
// command's folder or a file name with a link, to root's folder or to a
// folder of its own outside the board (another board's, say, which the
// owner may write but the command must never reach). Root's stand-ins and
// the owner's other folder keep every byte, mode and owner; the board
// holds nothing of root's.
TEST_F(AsRootOnOwnersBoard, NamesFlippedWithLinksWhileTheCommandWorksReachNothingOutside) {
  struct Case {
    const char* name;
    const char* flipped;  // in the data directory
    bool to_root;         // the link leads to root's folder, else to the owner's other one
    const char* target;   // below that folder ("" the folder itself)
    bool run_first;       // a run before the flipping starts
    std::vector<std::string> commands;
  };
  // clang-format off
  const Case cases[] = {
      {"ma/ and a link to the owner's other folder", "ma", false, "", true, {"check", "verify", "undo"}},
      {"ma/ and a link to root's folder during the run", "ma", true, "", false, {"run", "verify"}},
      {"upgrade/ and a link to the owner's other folder", "upgrade", false, "", true,
       {"check", "verify", "undo", "run"}},
      {"usergrps.dat and a link to the owner's other file", "usergrps.dat", false, "/usergrps.dat", false,
       {"run", "verify", "undo"}},
      {"messages.hdr and a link to root's 0600 file", "messages.hdr", true, "/shadow", false, {"check", "run"}},
  };
  // clang-format on
#if defined(__SANITIZE_ADDRESS__)
  const int rounds = 1;
#else
  const int rounds = 2;
#endif
  for (const Case& c : cases) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      FreshBoard();
      const std::string other = dir_->path + "/other";
      fs::create_directories(other);
      board::WriteFile(other + "/usergrps.dat", "another board's groups\n");
      board::WriteFile(other + "/msgs0001.hdr", std::string(136, 'o'));
      board::WriteFile(other + "/manifest.json", "{}\n");
      ASSERT_TRUE(board::ChownTree(other, owner_.uid, owner_.gid));
      const Tree other_before = Snapshot(other);
      if (c.run_first) {
        ASSERT_EQ(RunAsRoot({"upgrade", {"run"}}).status, 0);
      }
      if (std::string(c.flipped) == "ma" && !fs::exists(Data() + "/ma"))
        Plant("mkdir bbs/sys_use/data/ma");
      const pid_t flipper =
          StartFlipper(owner_, Data(), c.flipped, (c.to_root ? out_ : other) + c.target);
      ASSERT_GT(flipper, 0);
      for (const std::string& command : c.commands) RunAsRoot({"upgrade", {command}});
      StopFlipper(flipper);
      ExpectOutsideUntouched();
      EXPECT_EQ(Snapshot(other), other_before);
      EXPECT_EQ(NotOwnedBy(root_, owner_.uid), "");
      for (const auto& [path, entry] : Snapshot(root_)) {
        EXPECT_EQ(entry.find("root:secret"), std::string::npos) << path;
      }
    }
  }
}

// As root on root's board, as the owner on the owner's board, and as root
// on the owner's board: the same output and the same files, the owner's
// where the owner has the board; the one line more goes to standard error.
TEST_F(AsRootOnOwnersBoard, TheSameRunWhoeverStartsIt) {
  const board::RunResult reach =
      board::ShellAs(owner_, std::string("test -x ") + QUORIN_PATH, root_);
  if (reach.status != 0) GTEST_SKIP() << "the test user cannot run the build's programs";

  const std::string roots = dir_->path + "/roots";
  const std::string owners = dir_->path + "/owners";
  for (const std::string& b : {roots, owners}) {
    fs::copy(root_, b, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ASSERT_TRUE(board::ChownTree(roots, 0, 0));
  ASSERT_TRUE(board::ChownTree(owners, owner_.uid, owner_.gid));
  for (const char* program : {"quorin", "vestor", "pellam", "replaces"}) {
    SCOPED_TRACE(program);
    board::RunOptions o;
    if (std::string(program) == "replaces") {
      o.args = {"config.dat"};
      o.env = {{"STORMHOLD_DRIVE", "D"}};
    }
    o.cwd = roots;
    const board::RunResult by_root = board::Run(PathOf(program), o);
    o.cwd = owners;
    const board::RunResult by_owner = board::RunAs(owner_, PathOf(program), o);
    o.cwd = root_;
    const board::RunResult switched = board::Run(PathOf(program), o);
    EXPECT_EQ(by_root.status, 0) << by_root.err;
    EXPECT_EQ(by_owner.out, by_root.out);
    EXPECT_EQ(switched.out, by_root.out);
    EXPECT_EQ(by_owner.err, by_root.err);
    EXPECT_EQ(by_root.err.find("working as"), std::string::npos);
    const std::string line = switched.err.substr(0, switched.err.find('\n') + 1);
    EXPECT_NE(line.find("working as the board's owner"), std::string::npos) << switched.err;
    EXPECT_EQ(switched.err.substr(line.size()), by_root.err);
  }
  EXPECT_EQ(board::ReadFile(root_ + "/config.dat"), "path=D:\\BBS\\files\r\n");
  Tree want = Snapshot(owners);
  EXPECT_EQ(Snapshot(root_), want);
  EXPECT_EQ(NotOwnedBy(roots, 0), "");
  EXPECT_EQ(NotOwnedBy(owners, owner_.uid), "");
}

// A board that belongs to a uid without an entry: the directory's group
// and no supplementary groups, the uid named by number.
TEST_F(AsRootOnOwnersBoard, AnOwnerWithoutAnEntryIsTakenByNumber) {
  const uid_t uid = board::UnnamedUid();
  const gid_t gid = board::UnnamedGid();
  ASSERT_TRUE(board::ChownTree(root_, uid, gid));
  board::RunOptions o;
  o.cwd = root_;
  const board::RunResult r = board::Run(QUORIN_PATH, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.err.find("QUORIN: working as the board's owner uid " + std::to_string(uid) + " (uid " +
                 std::to_string(uid) + ", gid " + std::to_string(gid) + ", 0 groups)"),
      std::string::npos)
      << r.err;
  ASSERT_TRUE(board::Exists(Data() + "/usergrps.dat"));
  for (const char* made : {"/usergrps.dat", "/usergrps", "/groupusr.old"}) {
    EXPECT_EQ(board::OwnerOf(Data() + made).uid, uid) << made;
    EXPECT_EQ(board::OwnerOf(Data() + made).gid, gid) << made;
  }
}

// A tree that mixes owners is refused before anything changes: status 1,
// the file and its owner named, the chown to run given, nothing written.
TEST_F(AsRootOnOwnersBoard, AMixedBoardIsRefusedWithNothingChanged) {
  struct Case {
    const char* name;
    const char* file;   // under the board's root, given to `stranger`
    bool stranger;      // else root
    const char* chown;  // the folder the advice names, under the root
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a stranger's input",
       "/bbs/sys_use/data/users.hdr",
       true,
       "/bbs/sys_use/data",
       {{"quorin", {}},
        {"vestor", {}},
        {"pellam", {}},
        {"upgrade", {"check"}},
        {"upgrade", {"run"}}}},
      {"root's area file from an earlier run",
       "/bbs/sys_use/data/ma/msgs0001.hdr",
       false,
       "/bbs/sys_use/data",
       {{"pellam", {}}, {"quorin", {}}, {"upgrade", {"run"}}}},
      {"root's file in the command's folder",
       "/bbs/sys_use/data/upgrade/run-1/usergrps.dat",
       false,
       "/bbs/sys_use/data",
       {{"upgrade", {"run"}}, {"upgrade", {"undo"}}}},
      {"REPLACES' file is root's", "/config.dat", false, "", {{"replaces", {"config.dat"}}}},
      {"the data directory is root's, in the owner's tree",
       "/bbs/sys_use/data",
       false,
       "/bbs/sys_use/data",
       {{"vestor", {}}, {"upgrade", {"verify"}}}},
  };
  const uid_t stranger = board::UnnamedUid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshBoard();
    const std::string path = root_ + c.file;
    if (!board::Exists(path)) {
      fs::create_directories(fs::path(path).parent_path());
      board::WriteFile(path, "left by an earlier run\n");
      ASSERT_TRUE(board::ChownTree(root_, owner_.uid, owner_.gid));
    }
    ASSERT_EQ(lchown(path.c_str(), c.stranger ? stranger : 0, 0), 0);
    const Tree before = Snapshot(root_);
    const std::string who = c.stranger ? "uid " + std::to_string(stranger) : "root";
    for (const Step& s : c.steps) {
      const board::RunResult r = RunAsRoot(s);
      EXPECT_EQ(r.status, 1) << s.program << ": " << r.err;
      EXPECT_EQ(r.out, "") << s.program;
      EXPECT_NE(r.err.find(std::string(c.file).substr(1) + " belongs to " + who +
                           ", not to the board's owner " + owner_.name + "; nothing was changed."),
                std::string::npos)
          << s.program << ": " << r.err;
      EXPECT_NE(r.err.find("chown -R " + owner_.name + ": '" + root_ + c.chown + "'"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(Snapshot(root_), before);
    ExpectOutsideUntouched();
  }
}

// --- what root hands the board's owner -----------------------------------------

// Set up in root's command between fork and exec (async-signal-safe).
struct ChildSetup {
  const char* tty = nullptr;  // made its controlling terminal and standard input
  int pid_pipe = -1;          // its pid is written here
  bool umask_zero = false;
};

bool SetUpChild(const void* arg) {
  const auto* s = static_cast<const ChildSetup*>(arg);
  if (s->umask_zero) umask(0);
  if (s->tty != nullptr) {
    if (setsid() < 0) return false;
    const int fd = open(s->tty, O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0 || dup2(fd, 0) != 0) return false;
    if (fd > 2) close(fd);
  }
  if (s->pid_pipe >= 0) {
    const pid_t pid = getpid();
    if (write(s->pid_pipe, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) return false;
  }
  return true;
}

board::RunOptions WithSetup(const ChildSetup* setup) {
  board::RunOptions o;
  o.in_child = SetUpChild;
  o.in_child_arg = setup;
  return o;
}

// Root's terminal: the test holds both ends, to see what reaches its input.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string name;
  bool Open() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    name = ptsname(master);
    slave = open(name.c_str(), O_RDWR | O_NOCTTY);
    return slave >= 0;
  }
  int Pending() const {
    int n = 0;
    return ioctl(slave, FIONREAD, &n) == 0 ? n : -1;
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// A process of `uid` working in `cwd` whose command line holds `part`,
// waited for; -1 when none came within `seconds`.
pid_t WaitForProcess(uid_t uid, const std::string& cwd, const std::string& part, int seconds = 60) {
  const std::string where = fs::canonical(cwd).string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat st;
      if (stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
      std::string cmdline = board::ReadFile(e.path().string() + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      std::error_code ec;
      if (cmdline.find(part) != std::string::npos &&
          fs::read_symlink(e.path() / "cwd", ec) == where)
        return std::stoi(name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// The injector's findings: "env" names, "fd" targets by number, and the
// other lines by their first word.
struct Findings {
  std::vector<std::string> env;
  std::map<int, std::string> fds;
  std::map<std::string, std::vector<long>> numbers;  // tty, sid, attach, open-tty, tiocsti
  std::string text;
};

Findings Inject(const board::TestUser& owner, pid_t pid) {
  board::RunOptions o;
  o.args = {std::to_string(pid)};
  Findings f;
  f.text = board::RunAs(owner, INJECTOR_PATH, o).out;
  std::istringstream lines(f.text);
  std::string word;
  while (lines >> word) {
    std::string rest;
    std::getline(lines, rest);
    std::istringstream r(rest);
    if (word == "env") {
      r >> rest;
      f.env.push_back(rest);
    } else if (word == "fd") {
      int fd;
      std::string target;
      r >> fd >> target;
      f.fds[fd] = target;
    } else {
      long n;
      while (r >> n) f.numbers[word].push_back(n);
    }
  }
  return f;
}

// What a process the owner may trace must not give: root's terminal (as a
// descriptor, as its controlling terminal, or through TIOCSTI), root's
// session, and any variable of root's environment beyond the locale, the
// PATH and the suite's own.
void ExpectNothingOfRoots(const Findings& f, pid_t pid, const std::string& what) {
  SCOPED_TRACE(what + "\n" + f.text);
  EXPECT_EQ(f.numbers.count("attach"), 0u) << "the owner may trace its own process";
  for (const std::string& name : f.env) {
    const bool allowed = name == "PATH" || name == "LANG" || name.rfind("LC_", 0) == 0 ||
                         name.rfind("STORMHOLD_", 0) == 0;
    EXPECT_TRUE(allowed) << name;
  }
  for (int fd : {0, 1, 2})
    EXPECT_EQ(f.fds.count(fd) ? f.fds.at(fd).rfind("pipe:", 0) : 1u, 0u) << fd;
  for (const auto& [fd, target] : f.fds) {
    EXPECT_EQ(target.rfind("/dev/pts", 0), std::string::npos) << fd;
    EXPECT_EQ(target.rfind("/dev/tty", 0), std::string::npos) << fd;
  }
  const auto number = [&](const char* key) {
    return f.numbers.count(key) && !f.numbers.at(key).empty() ? f.numbers.at(key)[0] : -999;
  };
  EXPECT_EQ(number("tty"), 0) << "a controlling terminal";
  EXPECT_EQ(number("sid"), pid) << "a session of its own";
  EXPECT_LT(number("open-tty"), 0) << "/dev/tty opened inside it";
  ASSERT_TRUE(f.numbers.count("tiocsti"));
  const std::vector<long>& t = f.numbers.at("tiocsti");
  for (size_t i = 1; i < t.size(); i += 2) EXPECT_LT(t[i], 0) << "TIOCSTI on " << t[i - 1];
}

// A copy of the command beside converters that wait, before they exec the
// real one, for go-<name> in their working directory (the board's root):
// the process `run` starts for each, caught in the state it hands over.
std::string BinWithHeldConverters(const std::string& dir) {
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  chmod(bin.c_str(), 0755);
  fs::copy_file(UPGRADE_PATH, bin + "/stormhold-upgrade");
  for (const char* exe : {QUORIN_PATH, VESTOR_PATH, PELLAM_PATH}) {
    const std::string name = fs::path(exe).filename().string();
    board::WriteFile(bin + "/" + name, "#!/bin/sh\nwhile [ ! -e go-" + name +
                                           " ]; do sleep 0.01; done\nexec '" + exe + "'\n");
    chmod((bin + "/" + name).c_str(), 0755);
  }
  return bin;
}

// Holds a write lock on the whole file as another node would, until the
// object goes.
struct NodeLock {
  pid_t pid = -1;
  explicit NodeLock(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid = fork();
    if (pid == 0) {
      const int fd = open(path.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      const char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? '1' : '0';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = '0';
    if (read(ready[0], &ok, 1) != 1 || ok != '1') Release();
    close(ready[0]);
  }
  void Release() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~NodeLock() { Release(); }
};

// Every converter `run` starts, traced by the owner with root's terminal
// open in root's session: no terminal, no descriptor of root's, none of
// root's variables, and nothing pushed into the terminal's input. First
// through converters held before their exec, then the real PELLAM held by
// another node's lock on an area file.
TEST_F(AsRootOnOwnersBoard, TheConvertersRunStartsHoldNothingOfRootsSession) {
  const board::RunResult reach =
      board::ShellAs(owner_, std::string("test -x ") + QUORIN_PATH + " && test -x /bin/sh", root_);
  if (reach.status != 0) GTEST_SKIP() << "the test user cannot run the build's programs";
  Pty pty;
  ASSERT_TRUE(pty.Open());
  ChildSetup setup;
  setup.tty = pty.name.c_str();
  board::RunOptions o = WithSetup(&setup);
  o.env = {{"HOME", "/root"},
           {"SSH_AUTH_SOCK", "/run/root-agent.sock"},
           {"ROOT_TOKEN", "not-for-the-owner"},
           {"TERM", "xterm"},
           {"LANG", "C.UTF-8"}};
  const std::string bin = BinWithHeldConverters(dir_->path);
  board::RunResult result;
  std::thread run([&] { result = RunAsRoot({"upgrade", {"run"}, bin + "/stormhold-upgrade"}, o); });
  for (const char* name : {"quorin", "vestor", "pellam"}) {
    const pid_t pid = WaitForProcess(owner_.uid, root_, bin + "/" + name);
    EXPECT_GT(pid, 0) << name;
    if (pid > 0) ExpectNothingOfRoots(Inject(owner_, pid), pid, name);
    board::WriteFile(root_ + "/go-" + name, "");
  }
  run.join();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(pty.Pending(), 0) << "bytes pushed into root's terminal";

  FreshBoard();
  Plant("mkdir bbs/sys_use/data/ma && : > bbs/sys_use/data/ma/msgs0003.hdr");
  NodeLock node(Data() + "/ma/msgs0003.hdr");
  ASSERT_GT(node.pid, 0);
  std::thread live([&] { result = RunAsRoot({"upgrade", {"run", "--live"}}, o); });
  const pid_t pellam = WaitForProcess(owner_.uid, root_, PELLAM_PATH);
  EXPECT_GT(pellam, 0);
  // Waiting on the lock, past its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (pellam > 0) ExpectNothingOfRoots(Inject(owner_, pellam), pellam, "PELLAM itself");
  node.Release();
  live.join();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(pty.Pending(), 0) << "bytes pushed into root's terminal";
}

// A converter run by hand as root from root's terminal goes on, as the
// owner, in a session of its own without a terminal; the process that stays
// root only relays. The owner gets no hold on it either way.
TEST_F(AsRootOnOwnersBoard, AConverterRunByHandLeavesRootsSessionBeforeItBecomesTheOwner) {
  Pty pty;
  ASSERT_TRUE(pty.Open());
  ChildSetup setup;
  setup.tty = pty.name.c_str();
  board::RunOptions o = WithSetup(&setup);
  o.env = {{"ROOT_TOKEN", "not-for-the-owner"}};
  Plant("mkdir bbs/sys_use/data/ma && : > bbs/sys_use/data/ma/msgs0003.hdr");
  NodeLock node(Data() + "/ma/msgs0003.hdr");
  ASSERT_GT(node.pid, 0);
  board::RunResult result;
  std::thread by_hand([&] { result = RunAsRoot({"pellam", {}}, o); });
  const pid_t pid = WaitForProcess(owner_.uid, root_, PELLAM_PATH);
  if (pid <= 0) {
    node.Release();
    by_hand.join();
    FAIL() << "no PELLAM of the owner's: " << result.err;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Findings f = Inject(owner_, pid);
  // Changed from root, it cannot be traced at all; were it, it would have
  // no terminal to give.
  if (!f.numbers.count("attach")) {
    EXPECT_LT(f.numbers.count("open-tty") ? f.numbers.at("open-tty")[0] : -1, 0) << f.text;
  }
  // As root sees it.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0;
  rest >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(tty, 0);
  EXPECT_EQ(session, pid);
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd))
                  .string()
                  .rfind("pipe:", 0),
              0u)
        << fd;
  }
  node.Release();
  by_hand.join();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("PELLAM: working as the board's owner"), std::string::npos)
      << result.err;
  EXPECT_NE(result.out.find("program is done"), std::string::npos) << result.out;
  EXPECT_EQ(pty.Pending(), 0);
}

// What the owner's board makes a converter run by hand as root print (a
// group's name holding a terminal's title sequence and a UTF-8 C1 control)
// reaches root's terminal as text: every control byte but a line's (and
// the bell) shown as "?".
TEST_F(AsRootOnOwnersBoard, AConverterRunByHandAsRootShowsTheOwnersControlBytesAsText) {
  std::string groups = board::ReadFile(Data() + "/groupusr.dat");
  groups.replace(0, 10,
                 "\x1b]0;X\x07"
                 "\xc2\x9b"
                 "2J");
  board::WriteFile(Data() + "/groupusr.dat", groups);
  ASSERT_TRUE(board::ChownTree(root_, owner_.uid, owner_.gid));
  const board::RunResult r = RunAsRoot({"quorin", {}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << board::Visible(r.out);
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << board::Visible(r.out);
  EXPECT_NE(r.out.find("?]0;X\x07?2J"), std::string::npos) << board::Visible(r.out);
}

// Root's umask 000: what the converters and the command make is 0644 and
// 0755; the command's folder, logs and backups stay private.
TEST_F(AsRootOnOwnersBoard, RootsUmaskReachesNothingTheSuiteMakes) {
  ChildSetup setup;
  setup.umask_zero = true;
  const board::RunOptions o = WithSetup(&setup);
  ASSERT_EQ(RunAsRoot({"upgrade", {"run"}}, o).status, 0);
  const auto mode = [](const std::string& path) { return board::OwnerOf(path).mode & 07777; };
  for (const char* made : {"/usergrps.dat", "/usergrps", "/msgbases.dat", "/ma/msgs0003.hdr"})
    EXPECT_EQ(mode(Data() + made), 0644u) << made;
  EXPECT_EQ(mode(Data() + "/ma"), 0755u);
  EXPECT_EQ(mode(Data() + "/upgrade"), 0700u);
  for (const auto& [path, entry] : Snapshot(Data() + "/upgrade")) {
    const bool dir = fs::is_directory(Data() + "/upgrade" + path);
    EXPECT_EQ(mode(Data() + "/upgrade" + path) & 077, 0u) << path;
    (void)dir;
  }
  FreshBoard();
  ASSERT_EQ(RunAsRoot({"quorin", {}}, o).status, 0);
  EXPECT_EQ(mode(Data() + "/usergrps.dat"), 0644u);
}

// Whoever besides root and the owner could change the way to the data
// directory, ma/ or upgrade/ could steer root or the owner's work: such a
// board is refused before anything is done, naming the folder and the fix.
TEST_F(AsRootOnOwnersBoard, ABoardAnotherUserCouldSteerIsRefused) {
  const uid_t stranger = board::UnnamedUid();
  const std::string n = std::to_string(stranger);
  gid_t extra = 0;
  for (gid_t g : owner_.groups)
    if (g != owner_.gid) extra = g;
  const auto owners_folder = [&](const std::string& path, mode_t mode) {
    fs::create_directory(path);
    lchown(path.c_str(), owner_.uid, owner_.gid);
    chmod(path.c_str(), mode);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& dir)> setup;
    // In the refusal, "{root}" and "{dir}" standing for the board's root
    // and the folder that holds it.
    std::string said;
    std::string fix;
    bool converters;  // QUORIN and PELLAM by hand refuse too
  };
  const std::vector<Case> cases = {
      {"root's board, its data directory group-writable",
       [&](const std::string& r, const std::string&) {
         board::ChownTree(r, 0, 0);
         lchown((r + "/bbs/sys_use/data").c_str(), 0, extra);
         chmod((r + "/bbs/sys_use/data").c_str(), 0775);
       },
       "{root}/bbs/sys_use/data may be written by its group (mode 0775), not only by root:",
       "chmod go-w '{root}/bbs/sys_use/data'", true},
      {"the owner's board, a folder on the way world-writable",
       [&](const std::string& r, const std::string&) { chmod((r + "/bbs").c_str(), 0777); },
       "{root}/bbs may be written by everyone (mode 0777), not only by " + owner_.name +
           " and root:",
       "chmod go-w '{root}/bbs'", true},
      {"a third user's board, its data directory world-writable",
       [&](const std::string& r, const std::string&) {
         board::ChownTree(r, stranger, stranger);
         chmod((r + "/bbs/sys_use/data").c_str(), 0777);
       },
       "{root}/bbs/sys_use/data may be written by everyone (mode 0777)",
       "chmod go-w '{root}/bbs/sys_use/data'", true},
      {"a third user's folder on the way",
       [&](const std::string& r, const std::string&) {
         lchown((r + "/bbs/sys_use").c_str(), stranger, stranger);
       },
       "{root}/bbs/sys_use belongs to uid " + n + ", who could put another folder in its place",
       "chown " + owner_.name + ": '{root}/bbs/sys_use'", true},
      {"bbs the owner's link to a third user's board",
       [&](const std::string& r, const std::string& d) {
         fs::create_directories(d + "/strangers/bbs");
         fs::copy(r + "/bbs", d + "/strangers/bbs", fs::copy_options::recursive);
         board::ChownTree(d + "/strangers", stranger, stranger);
         fs::remove_all(r + "/bbs");
         fs::create_directory_symlink(d + "/strangers/bbs", r + "/bbs");
         lchown((r + "/bbs").c_str(), owner_.uid, owner_.gid);
       },
       "{root} belongs to " + owner_.name +
           ", who could put another folder in its place (the "
           "board is uid " +
           n + "'s)",
       "chown " + n + ":" + n + " '{root}'", true},
      {"bbs the owner's link to root's own board",
       [&](const std::string& r, const std::string& d) {
         fs::create_directories(d + "/roots/bbs");
         fs::copy(r + "/bbs", d + "/roots/bbs", fs::copy_options::recursive);
         board::ChownTree(d + "/roots", 0, 0);
         fs::remove_all(r + "/bbs");
         fs::create_directory_symlink(d + "/roots/bbs", r + "/bbs");
         lchown((r + "/bbs").c_str(), owner_.uid, owner_.gid);
       },
       "{root}/bbs is a link to {dir}/roots/bbs, which belongs to root, not to the board's owner " +
           owner_.name,
       "chown -R " + owner_.name + ": '{dir}/roots/bbs'", true},
      {"ma/ world-writable, sticky too",
       [&](const std::string& r, const std::string&) {
         owners_folder(r + "/bbs/sys_use/data/ma", 01777);
       },
       "{root}/bbs/sys_use/data/ma may be written by everyone (mode 1777)",
       "chmod go-w '{root}/bbs/sys_use/data/ma'", true},
      {"the data directory missing from the owner's board",
       [&](const std::string& r, const std::string&) { fs::remove_all(r + "/bbs/sys_use/data"); },
       "{root}/bbs/sys_use/data: No such file or directory; " + owner_.name +
           " could put it back while root worked on it",
       "nothing was changed", true},
      {"upgrade/ group-writable",
       [&](const std::string& r, const std::string&) {
         owners_folder(r + "/bbs/sys_use/data/upgrade", 0770);
       },
       "{root}/bbs/sys_use/data/upgrade may be written by its group (mode 0770)",
       "chmod go-w '{root}/bbs/sys_use/data/upgrade'", false},
  };
  const auto filled = [&](std::string text) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"{root}", root_}, {"{dir}", dir_->path}}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshBoard();
    c.setup(root_, dir_->path);
    const Tree before = Snapshot(dir_->path);
    std::vector<Step> steps = {{"upgrade", {"check"}}, {"upgrade", {"run"}}, {"upgrade", {"undo"}}};
    if (c.converters) steps.insert(steps.end(), {{"quorin", {}}, {"pellam", {}}});
    for (const Step& s : steps) {
      const board::RunResult r = RunAsRoot(s);
      EXPECT_EQ(r.status, 1) << s.program << ": " << r.err << r.out;
      EXPECT_EQ(r.out, "") << s.program;
      EXPECT_NE(r.err.find(filled(c.said)), std::string::npos) << s.program << ": " << r.err;
      EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << s.program << ": " << r.err;
      EXPECT_NE(r.err.find(filled(c.fix)), std::string::npos) << s.program << ": " << r.err;
      EXPECT_EQ(r.err.find("working as"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Snapshot(dir_->path), before);
  }
}

// The sticky folders a board may sit in (a shared /srv/boards of mode
// 1777, say) let no one else take the owner's entry away: such a board is
// the owner's to work on.
TEST_F(AsRootOnOwnersBoard, AStickyFolderAboveTheBoardIsNoHindrance) {
  ASSERT_EQ(chmod(dir_->path.c_str(), 01777), 0);
  const board::RunResult r = RunAsRoot({"upgrade", {"run"}});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.err.find("working as the board's owner " + owner_.name), std::string::npos) << r.err;
  chmod(dir_->path.c_str(), 0711);
  EXPECT_EQ(NotOwnedBy(root_, owner_.uid), "");
}

// The owner running the command on their own board below a folder they
// may only pass through (0711): the walk holds such a folder for the
// lookups below it, as a path lookup would pass it.
TEST_F(AsRootOnOwnersBoard, TheOwnerRunsTheCommandThroughAFolderTheyMayOnlyPass) {
  const board::RunResult reach =
      board::ShellAs(owner_, std::string("test -x ") + UPGRADE_PATH, root_);
  if (reach.status != 0) GTEST_SKIP() << "the test user cannot run the build's programs";
  board::RunOptions o;
  o.args = {"run", root_};
  o.cwd = root_;
  const board::RunResult r = board::RunAs(owner_, UPGRADE_PATH, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(NotOwnedBy(root_, owner_.uid), "");
}

// The owner, told by inotify of each look root's command takes at the
// board's folders, takes the data directory away at the n-th (renamed, or
// swapped for a link to root's own second board) and puts it back at the
// next. Whatever step that falls between, for check, run, verify and
// undo: nothing of root's in the board, root's folder and root's second
// board as they were.
pid_t StartRacer(const board::TestUser& owner, const std::string& root, int at,
                 const std::string& link_to, int* ready_fd) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    *ready_fd = ready[0];
    return pid;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (setgroups(owner.groups.size(), owner.groups.data()) != 0 || setgid(owner.gid) != 0 ||
      setuid(owner.uid) != 0)
    _exit(1);
  const std::string sys_use = root + "/bbs/sys_use";
  const std::string data = sys_use + "/data";
  const std::string aside = sys_use + "/data.aside";
  const int in = inotify_init1(IN_CLOEXEC);
  for (const std::string& d :
       {root, root + "/bbs", sys_use, data, data + "/ma", data + "/upgrade"}) {
    inotify_add_watch(in, d.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE | IN_CREATE);
  }
  if (!link_to.empty() && symlink(link_to.c_str(), aside.c_str()) != 0) _exit(1);
  const char ok = '1';
  if (write(ready[1], &ok, 1) != 1) _exit(1);
  auto take = [&] {
    if (link_to.empty()) return rename(data.c_str(), aside.c_str()) == 0;
    return renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) == 0;
  };
  auto give_back = [&] {
    if (link_to.empty()) {
      rename(aside.c_str(), data.c_str());
    } else {
      renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE);
    }
  };
  int seen = 0;
  bool taken = false;
  char buf[64 * 1024];
  for (;;) {
    struct pollfd p {
      in, POLLIN, 0
    };
    // Given back at the next look, or soon without one.
    const int r = poll(&p, 1, taken ? 20 : -1);
    if (r > 0) {
      const ssize_t n = read(in, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof *e + e->len);
        ++seen;
      }
    }
    if (taken) {
      give_back();
      _exit(0);
    }
    if (seen >= at) taken = take();
  }
}

TEST_F(AsRootOnOwnersBoard, TheDataDirectoryTakenAwayBetweenRootsStepsLeavesNothingOfRoots) {
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<int> looks = {1, 2, 3, 5, 8, 13, 21};
#else
  const std::vector<int> looks = {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 19, 24, 30};
#endif
  for (const char* command : {"check", "run", "verify", "undo"}) {
    for (const bool to_link : {false, true}) {
      for (const int at : looks) {
        SCOPED_TRACE(std::string(command) + (to_link ? ", swapped for a link" : ", renamed away") +
                     " at look " + std::to_string(at));
        FreshBoard();
        const std::string roots = dir_->path + "/roots";
        fs::copy(root_, roots, fs::copy_options::recursive);
        ASSERT_TRUE(board::ChownTree(roots, 0, 0));
        const Tree roots_before = Snapshot(roots);
        if (std::string(command) == "verify" || std::string(command) == "undo") {
          ASSERT_EQ(RunAsRoot({"upgrade", {"run"}}).status, 0);
        }
        int ready = -1;
        const pid_t racer =
            StartRacer(owner_, root_, at, to_link ? roots + "/bbs/sys_use/data" : "", &ready);
        ASSERT_GT(racer, 0);
        char ok = 0;
        ASSERT_EQ(read(ready, &ok, 1), 1);
        close(ready);
        const board::RunResult r = RunAsRoot({"upgrade", {command}});
        StopFlipper(racer);
        EXPECT_EQ(r.err.find("working as root"), std::string::npos);
        EXPECT_EQ(NotOwnedBy(root_, owner_.uid), "") << r.err << r.out;
        EXPECT_EQ(Snapshot(roots), roots_before) << r.err << r.out;
        ExpectOutsideUntouched();
        fs::remove_all(roots);
      }
    }
  }
}

// A FIFO put at the run log's name once the log is made: no open waits on
// it, and SIGTERM ends the command within a second.
TEST_F(AsRootOnOwnersBoard, AFifoAtTheLogsNameEndsOnSigtermWithinASecond) {
  Plant(
      "mkdir -m 700 bbs/sys_use/data/upgrade bbs/sys_use/data/ma && "
      ": > bbs/sys_use/data/ma/msgs0003.hdr");
  NodeLock node(Data() + "/ma/msgs0003.hdr");
  ASSERT_GT(node.pid, 0);
  const std::string folder = Data() + "/upgrade";
  const pid_t planter = board::StartShellAs(
      owner_,
      "cd '" + folder +
          "' && while :; do for f in *-run.log; do [ -f \"$f\" ] && mkfifo x && mv x \"$f\" && "
          "exit 0; done; done",
      root_);
  ASSERT_GT(planter, 0);
  int pids[2];
  ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
  ChildSetup setup;
  setup.pid_pipe = pids[1];
  board::RunOptions o = WithSetup(&setup);
  o.timeout_seconds = 20;
  board::RunResult result;
  std::chrono::steady_clock::time_point ended;
  std::thread run([&] {
    result = RunAsRoot({"upgrade", {"run", "--live"}}, o);
    ended = std::chrono::steady_clock::now();
  });
  pid_t command = -1;
  EXPECT_EQ(read(pids[0], &command, sizeof command), static_cast<ssize_t>(sizeof command));
  close(pids[0]);
  close(pids[1]);
  int status = 0;
  EXPECT_EQ(waitpid(planter, &status, 0), planter);
  // The command goes on past its next log line: PELLAM waits on the lock.
  EXPECT_GT(WaitForProcess(owner_.uid, root_, PELLAM_PATH, 10), 0);
  const auto signalled = std::chrono::steady_clock::now();
  if (command > 0) kill(command, SIGTERM);
  run.join();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(ended - signalled).count();
  EXPECT_LT(millis, 1000) << result.out << result.err;
  EXPECT_EQ(result.status, 4) << result.out << result.err;
  EXPECT_EQ(NotOwnedBy(root_, owner_.uid), "");
}

}  // namespace
