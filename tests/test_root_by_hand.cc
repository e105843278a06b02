// Each converter run by hand as root, the board reached through a drive
// variable that names a link on the way to it (root's own link, and one the
// owner made in a folder of the owner's): each works as the board's owner,
// leaves the board the owner's alone, writes nothing where root stands, and
// does what the owner's own run does.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/board.h"
#include "tests/support/owner.h"

namespace {

namespace fs = std::filesystem;
using Tree = board::OwnedTree;
Tree Snapshot(const std::string& dir) { return board::OwnedSnapshot(dir); }

std::string Diff(const Tree& want, const Tree& got) {
  std::string out;
  for (const auto& [path, e] : want) {
    if (!got.count(path)) out += path + " missing\n";
    else if (got.at(path) != e)
      out += path + ": " + board::Visible(got.at(path).substr(0, 60)) + "\n";
  }
  for (const auto& [path, e] : got) {
    if (!want.count(path)) out += path + " should not be there\n";
  }
  return out;
}

struct Program {
  const char* name;
  const char* path;
  std::vector<std::string> args;
  const char* drive;  // the drive letter its board is on
};

TEST(RootByHand, EachConverterThroughALinkAndADriveVariableWorksAsTheOwner) {
  board::TestUser owner;
  std::string why;
  if (!board::TestOwner(&owner, &why)) GTEST_SKIP() << why;
  board::TempDir dir;
  if (!board::LetOthersThrough(dir.path, &why)) GTEST_SKIP() << why;
  const board::RunResult reach =
      board::ShellAs(owner, std::string("test -x ") + QUORIN_PATH, dir.path);
  if (reach.status != 0) GTEST_SKIP() << "the test user cannot run the build's programs";

  const std::vector<Program> programs = {
      {"quorin", QUORIN_PATH, {}, "C"},
      {"vestor", VESTOR_PATH, {}, "C"},
      {"pellam", PELLAM_PATH, {}, "C"},
      {"replaces", REPLACES_PATH, {"D:\\config.dat"}, "D"},
  };
  struct Way {
    const char* what;
    bool owners_link;  // the link in a folder of the owner's, made by the owner
  };
  for (const Way way : {Way{"root's link", false}, Way{"the owner's link", true}}) {
    SCOPED_TRACE(way.what);
    const std::string base = dir.path + (way.owners_link ? "/o" : "/r");
    const std::string board_dir = base + "/board", owners = base + "/owners";
    const std::string roots = base + "/roots";  // where root stands
    fs::create_directories(roots);
    for (const std::string& b : {board_dir, owners}) {
      fs::create_directories(b);
      fs::copy(std::string(SAMPLE_BOARD_DIR) + "/bbs", b + "/bbs", fs::copy_options::recursive);
      board::WriteFile(b + "/config.dat", "path=C:\\BBS\\files\r\n");
      ASSERT_TRUE(board::ChownTree(b, owner.uid, owner.gid));
    }
    std::string via = base + "/via";
    if (way.owners_link) {
      fs::create_directories(base + "/mine");
      ASSERT_TRUE(board::ChownTree(base + "/mine", owner.uid, owner.gid));
      via = base + "/mine/via";
      const board::RunResult made = board::ShellAs(owner, "ln -s ../board via", base + "/mine");
      ASSERT_EQ(made.status, 0) << made.err;
    } else {
      fs::create_symlink("board", via);
    }
    ASSERT_EQ(chmod(roots.c_str(), 0700), 0);
    const Tree roots_before = Snapshot(roots);

    for (const Program& p : programs) {
      SCOPED_TRACE(p.name);
      board::RunOptions o;
      o.args = p.args;
      o.env = {{"STORMHOLD_DRIVE", p.drive}, {std::string("STORMHOLD_DRIVE_") + p.drive, via}};
      o.cwd = roots;
      const board::RunResult by_root = board::Run(p.path, o);
      board::RunOptions mine = o;
      mine.env = {{"STORMHOLD_DRIVE", p.drive},
                  {std::string("STORMHOLD_DRIVE_") + p.drive, owners}};
      mine.cwd = owners;
      const board::RunResult by_owner = board::RunAs(owner, p.path, mine);
      EXPECT_EQ(by_root.status, 0) << by_root.out << by_root.err;
      EXPECT_EQ(by_owner.status, 0) << by_owner.out << by_owner.err;
      EXPECT_EQ(by_root.out, by_owner.out);
      const std::string line = by_root.err.substr(0, by_root.err.find('\n') + 1);
      EXPECT_NE(line.find("working as the board's owner"), std::string::npos) << by_root.err;
      EXPECT_EQ(by_root.err.substr(line.size()), by_owner.err);
    }
    // The same board as the owner's own runs made, every entry the owner's.
    EXPECT_EQ(Diff(Snapshot(owners), Snapshot(board_dir)), "");
    for (const auto& [path, entry] : Snapshot(board_dir)) {
      EXPECT_EQ(board::OwnerOf(board_dir + path).uid, owner.uid) << path;
    }
    EXPECT_EQ(Diff(roots_before, Snapshot(roots)), "");
  }
}

}  // namespace
