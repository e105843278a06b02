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
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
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
  const OwnerResult r = WorkAsOwnerOf(dir.path, {{dir.path, 0}});
  EXPECT_EQ(r.outcome, OwnerOutcome::kAsIs);
  EXPECT_EQ(r.line, "");
  EXPECT_EQ(g_fake.calls, "");
}

// --- every program, as root on the owner's board ------------------------------

// Each entry under a directory, by relative path: owner, group, mode and
// bytes (a link by its target), so that a comparison sees any change.
using Tree = std::map<std::string, std::string>;

void Walk(const std::string& base, const std::string& rel, Tree* tree) {
  for (const std::string& name : board::ListDir(base + rel)) {
    const std::string r = rel + "/" + name;
    struct stat st;
    if (lstat((base + r).c_str(), &st) != 0) continue;
    std::string e = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                    std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) e += board::ReadFile(base + r);
    if (S_ISLNK(st.st_mode)) e += fs::read_symlink(base + r).string();
    (*tree)[r] = e;
    if (S_ISDIR(st.st_mode)) Walk(base, r, tree);
  }
}

Tree Snapshot(const std::string& dir) {
  Tree t;
  Walk(dir, "", &t);
  return t;
}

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

  board::RunResult RunAsRoot(const Step& s) {
    board::RunOptions o;
    o.cwd = root_;
    o.args = s.args;
    o.timeout_seconds = 120;
    if (std::string(s.program) == "upgrade") o.args.push_back(root_);
    if (std::string(s.program) == "replaces") o.env = {{"STORMHOLD_DRIVE", "D"}};
    return board::Run(PathOf(s.program), o);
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

}  // namespace
