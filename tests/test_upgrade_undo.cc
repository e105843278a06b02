// What undo finds in the command's folder after stops and tampering: a
// backup copy that is not exactly what was saved, a backup that never got
// its manifest, undo's own record of an undo cut short, the remains of a
// backup being removed.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace upgrade_test;

// The sample with leftover outputs, so that the backup holds copies.
void MakeBoard(const std::string& root) {
  // The tests below lean on these two files by name: one spoils the backup's copy of usergrps.dat,
  // another removes usergrps from the converted board. Keep usergrps.dat non-empty, since one case
  // cuts its copy by a byte and another flips its first byte.
  CopySample(root);
  board::WriteFile(Data(root) + "/usergrps.dat", "stale groups");
  board::WriteFile(Data(root) + "/usergrps", "stale table");
}

// Each case converts a fresh board, damages one saved copy and then expects undo to refuse with
// status 5, naming the file. Refusing before the first change matters, because a board put back
// only in part would be neither the old one nor the converted one.
TEST(UpgradeUndo, BackupCopyNotExactlyAsSavedIsRefusedAndNothingChanges) {
  struct Case {
    const char* what;
    std::function<void(const std::string& copy)> spoil;
  };
  const Case cases[] = {
      {"grown by a byte",
       [](const std::string& c) { board::WriteFile(c, board::ReadFile(c) + "x"); }},
      {"cut by a byte",
       [](const std::string& c) {
         // For the 12 bytes of "stale groups" this leaves 11, so the length alone gives the damage
         // away.
         const std::string b = board::ReadFile(c);
         board::WriteFile(c, b.substr(0, b.size() - 1));
       }},
      {"a byte changed",
       [](const std::string& c) {
         std::string b = board::ReadFile(c);
         // The length stays the same here: 's' (0x73) becomes 'r' (0x72). Only a comparison of the
         // contents can notice it, not one of sizes.
         b[0] ^= 1;
         board::WriteFile(c, b);
       }},
      {"gone", [](const std::string& c) { fs::remove(c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    MakeBoard(dir.path);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    c.spoil(Own(dir.path) + "/run-1/files/usergrps.dat");
    // Taken after the damage and before undo, so a difference found below can only come from undo
    // itself.
    const Tree spoiled = BoardTree(dir.path);
    const board::RunResult undo = Upgrade({"undo", dir.path});
    EXPECT_EQ(undo.status, 5) << undo.out;
    EXPECT_NE(undo.out.find("usergrps.dat: its copy"), std::string::npos) << undo.out;
    EXPECT_EQ(TreeDiff(spoiled, BoardTree(dir.path)), "");
  }
}

// Each case makes by hand the folder a stop would leave, then takes the same board through check,
// run and undo in that order. The order matters: run must leave the board as it was, and undo must
// still finish after it.
TEST(UpgradeUndo, LeftoversOfStopsAreKnownAndUndoFinishesTheJob) {
  struct Case {
    const char* what;
    // Turns the board after one run into the board a stop leaves.
    std::function<void(const std::string& own)> stop;
    const char* check_says;  // in check's output
    int check_status;
    int run_status;  // run from there (1: refused, nothing changed)
  };
  const Case cases[] = {
      {"a backup stopped before its manifest, then a run that worked",
       [](const std::string& own) {
         // The complete backup becomes run-2, and a run-1 holding nothing but empty directories
         // takes the earlier number. Undo has to work from run-2 and clear away run-1 too, as no
         // backup may remain at the end.
         fs::rename(own + "/run-1", own + "/run-2");
         fs::create_directories(own + "/run-1/files/ma");
       },
       "run-1 is a backup stopped before its manifest was written", 0, 0},
      {"an undo stopped after its record, before it changed anything",
       [](const std::string& own) { board::WriteFile(own + "/run-1/undo.json", "{}"); },
       "the undo of run-1 was interrupted: the board is half put back", 1, 1},
      {"an undo stopped while it removed the backup of the run it undid",
       [](const std::string& own) {
         fs::create_directories(own + "/undone-1/files");
         board::WriteFile(own + "/undone-1/files/usergrps.dat", "half");
       },
       "a run already undone left its backup behind", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir, ref;
    MakeBoard(ref.path);
    // The .12 state comes from a second board that is never converted, built by the same
    // MakeBoard.
    const Tree old_board = BoardTree(ref.path);
    MakeBoard(dir.path);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    // Snapshot before the stop is staged: the files that c.stop adds to the command's own folder
    // must not count as board changes in the comparison below.
    const Tree new_board = BoardTree(dir.path);
    c.stop(Own(dir.path));

    const board::RunResult check = Upgrade({"check", dir.path});
    EXPECT_EQ(check.status, c.check_status) << check.out;
    EXPECT_NE(check.out.find(c.check_says), std::string::npos) << check.out;
    const board::RunResult run = Upgrade({"run", dir.path});
    EXPECT_EQ(run.status, c.run_status) << run.out;
    // Holds for both outcomes: a run that ends in 0 finds the board already converted, and one
    // that ends in 1 refuses.
    EXPECT_EQ(TreeDiff(new_board, BoardTree(dir.path)), "");

    const board::RunResult undo = Upgrade({"undo", dir.path});
    EXPECT_EQ(undo.status, 0) << undo.out;
    EXPECT_EQ(TreeDiff(old_board, BoardTree(dir.path)), "") << undo.out;
    EXPECT_TRUE(Backups(dir.path).empty());
    EXPECT_FALSE(board::Exists(Own(dir.path) + "/undone-1"));
    // Status 0 is expected even where check gave 1 before, so the interrupted undo must leave no
    // trace that check still complains about.
    EXPECT_EQ(Upgrade({"check", dir.path}).status, 0);
  }
}

// The run identity the backup of the board's only run gave PELLAM.
std::string PellamRun(const std::string& data) {
  const std::string m = board::ReadFile(data + "/upgrade/run-1/manifest.json");
  const size_t at = m.find("\"pellam_run\": \"");
  return at == std::string::npos ? "" : m.substr(at + 15, 32);
}

// What the nodes do to a converted board before the sysop undoes: undo
// lists it and changes nothing, unless --discard; --dry-run says it all.
TEST(UpgradeUndo, ChangesSinceTheRunAreNeverDiscardedSilently) {
  struct Case {
    const char* what;
    std::function<void(const std::string& data)> change;
    const char* listed;  // "" when nothing changed
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, ""},
      {"a header posted",
       [](const std::string& d) {
         board::WriteFile(d + "/ma/msgs0001.hdr",
                          board::ReadFile(d + "/ma/msgs0001.hdr") + std::string(136, 'p'));
       },
       "ma/msgs0001.hdr: 1 header posted since the run"},
      {"an area edited",
       [](const std::string& d) {
         std::string b = board::ReadFile(d + "/msgbases.dat");
         b[20] ^= 0x20;
         board::WriteFile(d + "/msgbases.dat", b);
       },
       "msgbases.dat: areas edited since the run (8 then, 8 now)"},
      {"a group added",
       [](const std::string& d) {
         board::WriteFile(d + "/usergrps.dat",
                          board::ReadFile(d + "/usergrps.dat") + std::string(32, 'g'));
       },
       "usergrps.dat: groups added since the run"},
      {"a file removed", [](const std::string& d) { fs::remove(d + "/usergrps"); },
       "usergrps: removed since the run"},
      {"an area file made",
       [](const std::string& d) {
         board::WriteFile(d + "/ma/msgs0099.hdr", std::string(136, 'n'));
       },
       "ma/msgs0099.hdr: made since the run"},
      // PELLAM's journal as a power cut after the run may leave it (its
      // removal lost): empty, its first line torn, or whole with the run
      // identity the backup recorded, is the run's own. Another run's is
      // not.
      {"PELLAM's emptied journal",
       [](const std::string& d) { board::WriteFile(d + "/messages.jnl", ""); }, ""},
      {"PELLAM's journal torn in its first line",
       [](const std::string& d) {
         board::WriteFile(d + "/messages.jnl", "board " + PellamRun(d).substr(0, 9));
       },
       ""},
      {"PELLAM's journal of the run",
       [](const std::string& d) {
         board::WriteFile(d + "/messages.jnl",
                          "board " + PellamRun(d) + " 40800 0123456789abcdef\nend 1 00000000\n");
       },
       ""},
      {"a journal of another run",
       [](const std::string& d) {
         board::WriteFile(d + "/messages.jnl", "board " + std::string(32, 'f') +
                                                   " 40800 0123456789abcdef\nend 1 00000000\n");
       },
       "messages.jnl: made since the run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir, ref;
    MakeBoard(ref.path);
    const Tree old_board = BoardTree(ref.path);
    MakeBoard(dir.path);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    c.change(Data(dir.path));
    const Tree changed = BoardTree(dir.path);
    const bool any = *c.listed != '\0';

    const board::RunResult dry = Upgrade({"undo", "--dry-run", dir.path});
    EXPECT_EQ(dry.status, any ? 5 : 0) << dry.out;  // as undo itself would end
    for (const char* line : {"would:\n  remove:", "/msgbases.old -> msgbases.dat",
                             "copy back from the backup:", "Dry run: nothing was changed."}) {
      EXPECT_NE(dry.out.find(line), std::string::npos) << line << "\n" << dry.out;
    }
    EXPECT_NE(dry.out.find(any ? c.listed : "lose (changed since the run): none"),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(TreeDiff(changed, BoardTree(dir.path)), "");
    EXPECT_EQ(Backups(dir.path).size(), 1u);

    const board::RunResult undo = Upgrade({"undo", dir.path});
    if (any) {
      EXPECT_EQ(undo.status, 5) << undo.out;
      EXPECT_NE(undo.out.find(std::string("undo would lose this:\n  ") + c.listed),
                std::string::npos)
          << undo.out;
      EXPECT_EQ(TreeDiff(changed, BoardTree(dir.path)), "");
      const board::RunResult discard = Upgrade({"undo", "--discard", dir.path});
      EXPECT_EQ(discard.status, 0) << discard.out;
    } else {
      EXPECT_EQ(undo.status, 0) << undo.out;
    }
    EXPECT_EQ(TreeDiff(old_board, BoardTree(dir.path)), "");
  }
}

}  // namespace
