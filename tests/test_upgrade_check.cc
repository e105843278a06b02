// check foresees what makes run refuse or fail: the command's own folder,
// free inodes, a conversion that ESC left short. Each such board: check
// names the problem and ends with 1, and run refuses with nothing changed.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace upgrade_test;

// Runs the converter itself, not through the upgrade command, with the board's root as its working
// directory. The command therefore has no run of its own to undo, and check's advice differs from
// the case that goes through run.
void ConvertVestorByHand(const std::string& root) {
  board::RunOptions o;
  o.cwd = root;
  ASSERT_EQ(board::Run(VESTOR_PATH, o).status, 0);
}

// Keeps the first 194 bytes, which check then counts as 1 area against the 8 in msgbases.old. Call
// it only after a conversion, since the expected message compares the two files.
void CutMsgbasesToOneArea(const std::string& root) {
  const std::string d = Data(root);
  board::WriteFile(d + "/msgbases.dat", board::ReadFile(d + "/msgbases.dat").substr(0, 194));
}

TEST(UpgradeCheck, CheckNamesWhatRunWouldRefuseOrFailOn) {
  struct Case {
    const char* what;
    bool needs_root;
    bool needs_non_root;
    std::function<bool(const std::string& root, const std::string& elsewhere)> make;  // false: skip
    // Looked for in check's output only; run is held to its status and an unchanged board. Where
    // the text spans a line break, it also ties the advice to the problem just above it.
    const char* named;
  };
  const Case cases[] = {
      {"the command's folder a link", false, false,
       [](const std::string& root, const std::string& elsewhere) {
         // The link leads to a real, empty directory, so anything written through it would show up
         // there.
         return symlink(elsewhere.c_str(), Own(root).c_str()) == 0;
       },
       "upgrade is a symbolic link, not a directory"},
      {"the command's folder a file", false, false,
       [](const std::string& root, const std::string&) {
         board::WriteFile(Own(root), "notes");
         return true;
       },
       "upgrade is a file, not a directory"},
      {"the command's folder not writable", false, true,
       [](const std::string& root, const std::string&) {
         // Mode 0500 lets the owner list and enter the folder but create nothing in it.
         return mkdir(Own(root).c_str(), 0500) == 0;
       },
       "upgrade: no permission to create files there"},
      {"VESTOR stopped by ESC, by hand", false, false,
       [](const std::string& root, const std::string&) {
         ConvertVestorByHand(root);
         CutMsgbasesToOneArea(root);
         return true;
       },
       "short, msgbases.dat holds 1 of the 8 areas of msgbases.old (VESTOR stopped by ESC)\n"
       "    what to do: VESTOR was stopped part way"},
      {"VESTOR stopped by ESC after a run", false, false,
       [](const std::string& root, const std::string&) {
         if (Upgrade({"run", root}).status != 0) return false;
         CutMsgbasesToOneArea(root);
         return true;
       },
       "(VESTOR stopped by ESC)\n    what to do: give `stormhold-upgrade undo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_non_root && board::IsRoot()) continue;  // permission bits do not stop root
    board::TempDir dir, elsewhere;
    CopySample(dir.path);
    ASSERT_TRUE(c.make(dir.path, elsewhere.path));
    // Taken after make, so the damage it did counts as the starting state.
    const Tree before = BoardTree(dir.path);
    const board::RunResult check = Upgrade({"check", dir.path});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(c.named), std::string::npos) << check.out;
    const board::RunResult run = Upgrade({"run", dir.path});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
    EXPECT_TRUE(board::ListDir(elsewhere.path).empty()) << "nothing through the link";
    chmod(Own(dir.path).c_str(), 0700);
  }
}

// Sparse files of gigabytes where msgbases.dat and msgbases.old belong:
// check judges them by their sizes and reads neither.
TEST(UpgradeCheck, HugeSparseAreaFilesAreJudgedWithoutReadingThem) {
  board::TempDir dir;
  CopySample(dir.path);
  const std::string d = Data(dir.path);
  // Growing a file this way writes no data. The LL matters: 3 << 30 is 3221225472, too big for a
  // 32-bit int.
  fs::resize_file(d + "/msgbases.dat", 3LL << 30);
  // resize_file needs an existing file, so an empty one is made first.
  board::WriteFile(d + "/msgbases.old", "");
  fs::resize_file(d + "/msgbases.old", 1LL << 30);
  const board::RunResult check = Upgrade({"check", dir.path});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("msgbases.old is in the way of msgbases.dat"), std::string::npos)
      << check.out;
}

// The sample takes 10 inodes and a run 19 more.
TEST(UpgradeCheck, TooFewFreeInodesIsAProblem) {
  if (!board::IsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  board::TempDir dir;
  // Mounted before the sample is copied, so the copy uses up its inodes: 20 less 10 leaves 10,
  // short of the 19 a run needs.
  ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=8m,nr_inodes=20"), 0);
  CopySample(dir.path);
  const board::RunResult check = Upgrade({"check", dir.path});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find("Checking free files"), std::string::npos) << check.out;
  const Tree before = BoardTree(dir.path);
  EXPECT_EQ(Upgrade({"run", dir.path}).status, 1);
  EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
  // Must come before TempDir goes, as a mount point cannot be removed. The checks after the mount
  // are EXPECT, which carry on after a failure; a failing ASSERT there would return with the tmpfs
  // still mounted.
  board::Unmount(dir.path);
}

}  // namespace
