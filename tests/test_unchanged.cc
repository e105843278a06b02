// What promises to change nothing changes nothing: check (its log aside),
// verify, undo --dry-run and every refusal leave the board and the
// command's folder as they were, byte for byte, with their modes, owners and
// times; with several runs on one board, every run's record counts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace upgrade_test;

// Every entry under root, the command's folder included: kind, permission
// bits, owner, size, last-write time to the nanosecond, and the bytes of a
// file or the target of a link.
using Full = std::map<std::string, std::string>;

void Walk(const std::string& base, const std::string& rel, Full* out) {
  for (const std::string& name : board::ListDir(base + rel)) {
    const std::string r = rel + "/" + name;
    struct stat st;
    if (lstat((base + r).c_str(), &st) != 0) continue;
    std::string e = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                    std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) e += " " + board::ReadFile(base + r);
    if (S_ISLNK(st.st_mode)) e += " -> " + fs::read_symlink(base + r).string();
    (*out)[r] = e;
    if (S_ISDIR(st.st_mode)) Walk(base, r, out);
  }
}

Full FullTree(const std::string& root) {
  Full f;
  Walk(root, "", &f);
  return f;
}

const std::string kOwn = "/bbs/sys_use/data/upgrade";

// "" when `after` is `before` but for what `log` allows: one new log of that
// command in the command's folder (and the folder itself, made for it), and
// with `lock` the note of the lock that run and undo take.
std::string Changes(const Full& before, Full after, const std::string& log, bool lock) {
  std::string out;
  if (lock) {
    const std::string path = kOwn + "/lock";
    if (before.count(path)) {
      after[path] = before.at(path);
    } else {
      after.erase(path);
    }
  }
  if (!log.empty()) {
    const std::regex name(kOwn + "/[0-9]{8}-[0-9]{6}-" + log + "(-[0-9]+)?\\.log");
    int logs = 0;
    for (auto it = after.begin(); it != after.end();) {
      if (!before.count(it->first) && std::regex_match(it->first, name)) {
        ++logs;
        it = after.erase(it);
      } else {
        ++it;
      }
    }
    if (logs != 1) out += std::to_string(logs) + " new " + log + " logs\n";
    // The folders the log was added to have a new time.
    for (const std::string& dir : {kOwn, std::string("/bbs/sys_use/data")}) {
      if (before.count(dir) && after.count(dir)) after[dir] = before.at(dir);
      if (dir == kOwn && !before.count(dir)) after.erase(dir);
    }
  }
  for (const auto& [path, e] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out += path + " is gone\n";
    } else if (it->second != e) {
      out += path + " changed: " + board::Visible(e.substr(0, 80)) + " -> " +
             board::Visible(it->second.substr(0, 80)) + "\n";
    }
  }
  for (const auto& [path, e] : after) {
    if (!before.count(path)) out += path + " is new\n";
  }
  return out;
}

// The sample with leftover outputs, so that the backup holds copies.
void Sample(const std::string& root) {
  CopySample(root);
  board::WriteFile(Data(root) + "/usergrps.dat", std::string(32, 's'));
  board::WriteFile(Data(root) + "/usergrps", "stale table");
}

void Converted(const std::string& root) {
  Sample(root);
  ASSERT_EQ(Upgrade({"run", root}).status, 0);
}

// Two runs: the first stopped by a failing VESTOR, the second finished;
// `between` is done to the board between them.
void TwoRuns(const std::string& root, const std::function<void()>& between) {
  Sample(root);
  board::TempDir bin_dir;
  const std::string bin = OwnBin(bin_dir.path);
  const std::string vestor = bin + "/vestor";
  fs::rename(vestor, vestor + ".real");
  Script(vestor, "exit 1\n");
  board::RunOptions o;
  o.args = {"run", root};
  ASSERT_EQ(board::Run(bin + "/stormhold-upgrade", o).status, 3);
  between();
  fs::remove(vestor);
  fs::rename(vestor + ".real", vestor);
  // A change between them may leave the second run's verify a difference.
  const int second = board::Run(bin + "/stormhold-upgrade", o).status;
  ASSERT_TRUE(second == 0 || second == 6) << second;
  ASSERT_EQ(Backups(root), (std::vector<std::string>{"run-1", "run-2"}));
}

void TwoRunsPlain(const std::string& root) {
  TwoRuns(root, [] {});
}

struct Case {
  const char* board;
  std::function<void(const std::string& root)> make;
  std::vector<std::string> args;  // the board's path comes last
  int status;
  const char* log;  // the command whose log may be new, or ""
  bool lock;        // the lock's note may be new
  bool locked = false;
};

TEST(Unchanged, ChecksVerifiesDryRunsAndRefusalsLeaveEverythingAsItWas) {
  const auto posted = [](const std::string& root) {
    Converted(root);
    const std::string area = Data(root) + "/ma/msgs0001.hdr";
    board::WriteFile(area, board::ReadFile(area) + std::string(136, 'p'));
  };
  const auto undo_cut = [](const std::string& root) {
    Converted(root);
    board::WriteFile(Own(root) + "/run-1/undo.json", "{}");
  };
  const auto journal_dir = [](const std::string& root) {
    Sample(root);
    fs::create_directory(Data(root) + "/messages.jnl");
  };
  const auto bad_manifest = [](const std::string& root) {
    Converted(root);
    const std::string m = Own(root) + "/run-1/manifest.json";
    std::string text = board::ReadFile(m);
    const size_t at = text.find("\"usergrps\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 10, "\"../usergrps\"");
    board::WriteFile(m, text);
  };
  const auto spoiled_copy = [](const std::string& root) {
    Converted(root);
    board::WriteFile(Own(root) + "/run-1/files/usergrps.dat", std::string(32, 'x'));
  };
  // An undo stopped while it removed the backup of the run it had undone.
  const auto undone_left = [](const std::string& root) {
    Converted(root);
    fs::create_directories(Own(root) + "/undone-7/files");
    board::WriteFile(Own(root) + "/undone-7/files/usergrps.dat", "half");
  };
  const auto fresh_own = [](const std::string& root) {
    Sample(root);
    ASSERT_EQ(Upgrade({"check", root}).status, 0);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {".12", Sample, {"check"}, 0, "check", false},
      {".12", Sample, {"verify"}, 6, "", false},
      {".12", Sample, {"undo", "--dry-run"}, 0, "", false},
      {".12 with its folder", fresh_own, {"verify"}, 6, "", false},
      {".13", Converted, {"check"}, 0, "check", false},
      {".13", Converted, {"check", "--json"}, 0, "check", false},
      {".13", Converted, {"verify"}, 0, "", false},
      {".13", Converted, {"verify", "--json"}, 0, "", false},
      {".13", Converted, {"undo", "--dry-run"}, 0, "", false},
      {".13", Converted, {"undo", "--dry-run", "--json"}, 0, "", false},
      {"two runs", TwoRunsPlain, {"check"}, 0, "check", false},
      {"two runs", TwoRunsPlain, {"verify"}, 0, "", false},
      {"two runs", TwoRunsPlain, {"undo", "--dry-run"}, 0, "", false},
      {"posted since", posted, {"undo"}, 5, "undo", true},
      {"posted since", posted, {"verify"}, 6, "", false},
      {"undo cut short", undo_cut, {"check"}, 1, "check", false},
      {"undo cut short", undo_cut, {"run"}, 1, "run", true},
      {"undo cut short", undo_cut, {"verify"}, 0, "", false},
      {"undo cut short", undo_cut, {"undo", "--dry-run"}, 0, "", false},
      {"a journal folder", journal_dir, {"check"}, 1, "check", false},
      {"a journal folder", journal_dir, {"run"}, 1, "run", true},
      {"a journal folder", journal_dir, {"verify"}, 6, "", false},
      {"a manifest it did not write", bad_manifest, {"undo"}, 5, "undo", true},
      {"a manifest it did not write", bad_manifest, {"undo", "--dry-run"}, 5, "", false},
      {"a spoiled copy", spoiled_copy, {"undo"}, 5, "undo", true},
      {"a spoiled copy", spoiled_copy, {"undo", "--dry-run"}, 5, "", false},
      {"an undone run's leftovers", undone_left, {"undo", "--dry-run"}, 0, "", false},
      {"an undone run's leftovers", undone_left, {"check"}, 0, "check", false},
      {"an undone run's leftovers", undone_left, {"verify"}, 0, "", false},
      {"locked", Converted, {"undo"}, 7, "", false, true},
      {"locked", Converted, {"undo", "--json"}, 7, "", false, true},
      {"locked", Converted, {"run"}, 7, "", false, true},
      {"locked", Converted, {"verify"}, 0, "", false, true},
      {"locked", Converted, {"check"}, 1, "check", false, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string what = std::string(c.board) + ":";
    for (const std::string& a : c.args) what += " " + a;
    SCOPED_TRACE(what);
    board::TempDir dir;
    c.make(dir.path);
    if (HasFatalFailure()) return;
    // The board's lock held as a command at work would hold it.
    board::LockHolder holder;
    if (c.locked) {
      ASSERT_TRUE(holder.Hold(Own(dir.path) + "/lock"));
    }
    const Full before = FullTree(dir.path);
    std::vector<std::string> args = c.args;
    args.push_back(dir.path);
    const board::RunResult r = Upgrade(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(Changes(before, FullTree(dir.path), c.log, c.lock), "") << r.out;
  }
}

// A node changes what the first run made before the second run: the second
// run's record does not know it, the first's does. Undo puts the second run
// back, then refuses the first with the list, leaves it whole and does not
// claim that nothing was changed; --discard then goes back before both.
TEST(Unchanged, EveryRunsRecordCountsNotOnlyTheNewest) {
  struct Change {
    const char* what;
    std::function<void(const std::string& data)> make;
    const char* told;
  };
  const Change changes[] = {
      {"a group record edited",
       [](const std::string& d) {
         std::string g = board::ReadFile(d + "/usergrps.dat");
         g[1] ^= 0x20;
         board::WriteFile(d + "/usergrps.dat", g);
       },
       "usergrps.dat: groups added or edited since the run"},
      {"the group table removed", [](const std::string& d) { fs::remove(d + "/usergrps"); },
       "usergrps"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    board::TempDir dir, ref;
    Sample(ref.path);
    const Tree old_board = BoardTree(ref.path);
    Tree between;
    TwoRuns(dir.path, [&] {
      c.make(Data(dir.path));
      between = BoardTree(dir.path);
    });
    if (HasFatalFailure()) return;

    const board::RunResult dry = Upgrade({"undo", "--dry-run", dir.path});
    EXPECT_NE(dry.out.find("Then 1 older run(s) would be undone"), std::string::npos) << dry.out;
    const board::RunResult undo = Upgrade({"undo", dir.path});
    EXPECT_EQ(undo.status, 5) << undo.out;
    EXPECT_NE(undo.out.find(c.told), std::string::npos) << undo.out;
    EXPECT_EQ(undo.out.find("Nothing was changed"), std::string::npos) << undo.out;
    EXPECT_NE(undo.out.find("Nothing of this run was changed; the 1 newer run(s) before it were "
                            "undone."),
              std::string::npos)
        << undo.out;
    EXPECT_EQ(TreeDiff(between, BoardTree(dir.path)), "") << undo.out;
    EXPECT_EQ(Backups(dir.path), std::vector<std::string>{"run-1"});

    const board::RunResult discard = Upgrade({"undo", "--discard", dir.path});
    EXPECT_EQ(discard.status, 0) << discard.out;
    EXPECT_EQ(TreeDiff(old_board, BoardTree(dir.path)), "") << discard.out;
  }
}

}  // namespace
