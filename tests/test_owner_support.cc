// The test user that stands for the board's owner: tests that act as it
// prove nothing unless it really is unprivileged and cannot get root back.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/board.h"
#include "tests/support/owner.h"

namespace {

class TestOwnerSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!board::TestOwner(&owner_, &why)) GTEST_SKIP() << why;
    if (!board::LetOthersThrough(dir_.path, &why)) GTEST_SKIP() << why;
  }
  board::TestUser owner_;
  board::TempDir dir_;
};

TEST_F(TestOwnerSupport, ChildRunsWithTheUsersIdentityAndCannotGetRootBack) {
  ASSERT_NE(owner_.uid, 0u);
  ASSERT_GE(owner_.groups.size(), 2u) << "primary and extra group";
  board::RunResult r = board::ShellAs(owner_, "id -u; id -g; id -G | wc -w", dir_.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(owner_.uid) + "\n" + std::to_string(owner_.gid) + "\n" +
                       std::to_string(owner_.groups.size()) + "\n");

  // A root-only file stays closed to it, and so does root's directory.
  const std::string secret = dir_.path + "/secret";
  board::WriteFile(secret, "root only\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  r = board::ShellAs(owner_, "cat secret; echo x > secret; touch new", dir_.path);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(board::ReadFile(secret), "root only\n");
  EXPECT_FALSE(board::Exists(dir_.path + "/new"));
}

TEST_F(TestOwnerSupport, ChownTreeGivesEveryEntryLinksIncludedAndFollowsNone) {
  const std::string outside = dir_.path + "/outside";
  board::WriteFile(outside, "stand-in\n");
  const std::string tree = dir_.path + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
  board::WriteFile(tree + "/sub/file", "x");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
  ASSERT_EQ(symlink(dir_.path.c_str(), (tree + "/sub/up").c_str()), 0);

  ASSERT_TRUE(board::ChownTree(tree, owner_.uid, owner_.gid));
  for (const char* rel : {"", "/sub", "/sub/file", "/link", "/sub/up"}) {
    const board::Owner o = board::OwnerOf(tree + rel);
    EXPECT_EQ(o.uid, owner_.uid) << rel;
    EXPECT_EQ(o.gid, owner_.gid) << rel;
  }
  EXPECT_EQ(board::OwnerOf(outside).uid, 0u);
  EXPECT_EQ(board::OwnerOf(dir_.path).uid, 0u);

  // Given the tree, the owner may change it; a child racing in the
  // background is stopped and reaped.
  board::RunResult r = board::ShellAs(owner_, "echo mine > tree/sub/file", dir_.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(board::ReadFile(tree + "/sub/file"), "mine\n");
  const pid_t racer = board::StartShellAs(owner_, "while :; do touch tree/raced; done", dir_.path);
  ASSERT_GT(racer, 0);
  while (!board::Exists(tree + "/raced")) usleep(1000);
  board::StopShell(racer);
  EXPECT_EQ(board::OwnerOf(tree + "/raced").uid, owner_.uid);
}

TEST(TestOwnerNumbers, UnnamedIdsAreFreeOfEntries) {
  EXPECT_NE(board::UnnamedUid(), 0u);
  EXPECT_NE(board::UnnamedGid(), 0u);
}

}  // namespace
