// One stormhold-upgrade at a time per board: a run or undo that finds the
// board's lock held refuses at once and changes nothing; two started
// together end as if one had run after the other.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/upgrade.h"

namespace {

using namespace upgrade_test;

std::vector<std::string> OwnFolderNames(const std::string& root) {
  return board::ListDir(Own(root));
}

TEST(UpgradeLock, HeldLockRefusesRunAndUndoAtOnceAndCheckAndVerifySayIt) {
  struct Case {
    const char* command;
    bool converted_first;  // the board after a run, for undo
    std::string note;
    std::string named;  // how the refusal names the holder
  };
  const std::string self = std::to_string(getpid());  // a live process stands for the holder
  const Case cases[] = {
      {"run", false, "pid " + self + "\ncommand run\nstarted 2026-12-21 10:00:00\n",
       "process " + self + " (stormhold-upgrade run, started 2026-12-21 10:00:00) is at work"},
      {"undo", true, "pid " + self + "\ncommand undo\nstarted 2026-12-21 10:00:01\n",
       "process " + self + " (stormhold-upgrade undo, started 2026-12-21 10:00:01) is at work"},
      // The note is the board owner's file: nothing of it reaches the terminal raw.
      {"run", false, "pid 1\x1b[2J\ncommand rm -rf\nstarted \x1b]0;x\x07\n",
       "another stormhold-upgrade (it does not say which) is at work"},
      // A holder killed while its converter runs on.
      {"undo", true, "pid 999999999\ncommand run\nstarted 2026-12-21 10:00:02\n",
       "process 999999999 (stormhold-upgrade run, started 2026-12-21 10:00:02), which has ended "
       "while a "
       "converter it started still runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    board::TempDir dir;
    CopySample(dir.path);
    if (c.converted_first) {
      ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    }
    // Another command at work: the board's lock held, with its note.
    board::LockHolder holder;
    mkdir(Own(dir.path).c_str(), 0700);
    ASSERT_TRUE(holder.Hold(Own(dir.path) + "/lock", 0, 0, true, c.note));
    const Tree before = BoardTree(dir.path);
    const std::vector<std::string> own_before = OwnFolderNames(dir.path);

    const board::RunResult r = Upgrade({c.command, dir.path});
    EXPECT_EQ(r.status, 7) << r.out;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;  // a refusal is an error
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
    EXPECT_EQ(OwnFolderNames(dir.path), own_before) << "no log, no backup";

    const board::RunResult json = Upgrade({c.command, "--json", dir.path});
    EXPECT_EQ(json.status, 7);
    EXPECT_NE(json.out.find("\"in_progress\""), std::string::npos) << json.out;

    const board::RunResult check = Upgrade({"check", dir.path});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("a run or undo is in progress: " +
                             c.named.substr(0, c.named.find(" is at work"))),
              std::string::npos)
        << check.out;
    const board::RunResult verify = Upgrade({"verify", dir.path});
    EXPECT_NE(verify.out.find("Note: "), std::string::npos) << verify.out;

    // Once the holder has gone, its lock file with its note is no obstacle.
    holder.Release();
    EXPECT_EQ(Upgrade({c.command, dir.path}).status, 0);
    EXPECT_EQ(Upgrade({"check", dir.path}).out.find("in progress"), std::string::npos);
  }
}

TEST(UpgradeLock, LockFolderOrFileThatIsNotOursIsRefused) {
  struct Case {
    const char* what;
    void (*make)(const std::string& own);
    const char* said;
  };
  const Case cases[] = {
      {"folder a link", [](const std::string& own) { symlink("/tmp", own.c_str()); },
       "symbolic link"},
      {"folder a file", [](const std::string& own) { board::WriteFile(own, "x"); },
       "a file, not a directory"},
      {"lock a link",
       [](const std::string& own) {
         mkdir(own.c_str(), 0700);
         symlink("/etc/hostname", (own + "/lock").c_str());
       },
       "lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    CopySample(dir.path);
    c.make(Own(dir.path));
    const Tree before = BoardTree(dir.path);
    for (const char* command : {"run", "undo"}) {
      const board::RunResult r = Upgrade({command, dir.path});
      EXPECT_EQ(r.status, std::string(command) == "run" ? 1 : 5) << r.out;
      EXPECT_NE(r.err.find("the board's lock could not be taken"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
    }
  }
}

// Two commands started together: each either works or refuses with 7 and
// changes nothing, and the board ends as the two in some order leave it.
TEST(UpgradeLock, TwoCommandsStartedTogetherEndAsOneAfterTheOther) {
  board::TempDir ref;
  CopySample(ref.path);
  const Tree old_board = BoardTree(ref.path);
  ASSERT_EQ(Upgrade({"run", ref.path}).status, 0);
  const Tree new_board = BoardTree(ref.path);

  struct Pair {
    const char* first;
    const char* second;
    bool converted_first;
  };
  const Pair pairs[] = {{"run", "run", false}, {"run", "undo", true}, {"undo", "undo", true}};
  const int rounds = 30;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.first) + " and " + p.second);
    int refusals = 0;
    for (int round = 0; round < rounds; ++round) {
      board::TempDir dir;
      CopySample(dir.path);
      if (p.converted_first) {
        ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
      }
      board::RunResult a, b;
      std::latch start(2);
      std::thread ta([&] {
        start.arrive_and_wait();
        a = Upgrade({p.first, dir.path});
      });
      std::thread tb([&] {
        start.arrive_and_wait();
        b = Upgrade({p.second, dir.path});
      });
      ta.join();
      tb.join();
      const Tree after = BoardTree(dir.path);
      const std::string runs = std::to_string(Backups(dir.path).size());
      const bool a_refused = a.status == 7, b_refused = b.status == 7;
      ASSERT_FALSE(a_refused && b_refused) << a.out << b.out;
      if (a_refused || b_refused) {
        ++refusals;
        const board::RunResult& loser = a_refused ? a : b;
        EXPECT_NE(loser.err.find("(stormhold-upgrade "), std::string::npos) << loser.err;
      }
      const std::string key = std::string(p.first) + p.second;
      if (key == "runrun") {
        // One converts; the other refused, or found nothing left to do.
        EXPECT_EQ(a.status, a_refused ? 7 : 0) << a.out;
        EXPECT_EQ(b.status, b_refused ? 7 : 0) << b.out;
        EXPECT_EQ(TreeDiff(new_board, after), "");
        EXPECT_EQ(runs, "1");
      } else if (key == "runundo") {
        // Undo first: the run (if not refused) converts again; run first: it
        // has nothing to do, and undo (if not refused) gives the .12 board.
        const Tree& want = b_refused   ? new_board
                           : a_refused ? old_board
                                       : (runs == "1" ? new_board : old_board);
        EXPECT_TRUE(a.status == 0 || a_refused) << a.out;
        EXPECT_TRUE(b.status == 0 || b_refused) << b.out;
        EXPECT_EQ(TreeDiff(want, after), "");
      } else {
        // One undoes the run; the other refuses, or finds nothing left to undo.
        const bool a_undid = a.out.find("Undid the run") != std::string::npos;
        const bool b_undid = b.out.find("Undid the run") != std::string::npos;
        EXPECT_NE(a_undid, b_undid) << a.out << b.out;
        for (const board::RunResult* r : {&a, &b}) {
          const bool undid = r->out.find("Undid the run") != std::string::npos;
          EXPECT_TRUE(
              r->status == 7 ||
              (r->status == 0 && (undid || r->out.find("Nothing to undo") != std::string::npos)))
              << r->out;
        }
        EXPECT_EQ(TreeDiff(old_board, after), "");
        EXPECT_EQ(runs, "0");
      }
    }
    // Started together, they do meet.
    EXPECT_GT(refusals, 0);
  }
}

}  // namespace
