// Files below a directory held open: no call leads through a link or above
// the directory, with the kernel's openat2 and with the step-by-step
// fallback; renames never replace where asked not to, on file systems
// without the flag too; tree removal never follows a link; long work stops
// between pieces.
#include "platform/dirfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/syscalls.h"
#include "tests/support/board.h"

namespace {

namespace fs = std::filesystem;
using namespace stormhold;

// A tree with a folder `top` to work below, and `outside` beside it that
// nothing below `top` may reach: top/a/b is a folder, top/link and
// top/a/link lead outside, top/a/file is a file.
struct Tree {
  board::TempDir dir;
  std::string top = dir.path + "/top";
  std::string outside = dir.path + "/outside";
  int fd = -1;

  Tree() {
    fs::create_directories(top + "/a/b");
    fs::create_directories(outside + "/b");
    board::WriteFile(outside + "/secret", "outside\n");
    board::WriteFile(top + "/a/file", "inside\n");
    fs::create_directory_symlink(outside, top + "/link");
    fs::create_directory_symlink(outside, top + "/a/link");
    fd = OpenDirectory(top);
  }
  ~Tree() { CloseDescriptor(fd); }
};

int FailWithNoSys(int, const char*, struct open_how*, size_t) {
  errno = ENOSYS;
  return -1;
}

class DirFiles : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) Sys().openat2 = FailWithNoSys;  // a kernel without openat2
  }
  void TearDown() override { ResetSysCalls(); }
};

TEST_P(DirFiles, FoldersBelowAreOpenedNeverThroughALinkNorAbove) {
  Tree t;
  ASSERT_GE(t.fd, 0);
  // clang-format off
  const struct {
    const char* relative;
    bool opens;
  } cases[] = {
      {"a", true}, {"a/b", true}, {"a//b/", true}, {"", true}, {".", true},
      {"link", false}, {"a/link", false}, {"link/b", false}, {"a/link/b", false},
      {"..", false}, {"a/../..", false}, {"../outside", false},
      {"a/file", false}, {"missing", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const int fd = OpenDirectoryBelow(t.fd, c.relative);
    EXPECT_EQ(fd >= 0, c.opens);
    CloseDescriptor(fd);
  }
  // Opened, the folder is the one below, whatever its name becomes.
  const int b = OpenDirectoryBelow(t.fd, "a/b");
  ASSERT_GE(b, 0);
  fs::rename(t.top + "/a", t.top + "/moved");
  fs::create_directory_symlink(t.outside, t.top + "/a");
  EXPECT_EQ(WriteNewAt(b, "new", "x"), 0);
  EXPECT_TRUE(board::Exists(t.top + "/moved/b/new"));
  EXPECT_FALSE(board::Exists(t.outside + "/b/new"));
  CloseDescriptor(b);
}

TEST_P(DirFiles, ALinkAtTheLastNameIsNeverFollowed) {
  Tree t;
  const int a = OpenDirectoryBelow(t.fd, "a");
  ASSERT_GE(a, 0);
  fs::create_symlink(t.outside + "/secret", t.top + "/a/to-secret");
  EXPECT_NE(WriteNewAt(a, "to-secret", "overwritten"), 0);
  EXPECT_NE(AppendAt(a, "to-secret", "more"), 0);
  EXPECT_NE(CutAt(a, "to-secret", 0), 0);
  EXPECT_NE(SetModeAndTimeAt(a, "to-secret", 0777, 0, 0), "");
  EXPECT_EQ(ReadSmallAt(a, "to-secret", 100), "");
  bool source_failed = false;
  EXPECT_NE(CopyAt(a, "to-secret", a, "copy", nullptr, &source_failed), 0);
  EXPECT_TRUE(source_failed);
  EXPECT_EQ(EntryAt(a, "to-secret").kind, 'l');
  // Removed, a link goes itself; what it points to stays.
  EXPECT_EQ(RemoveAt(a, "to-secret"), 0);
  EXPECT_EQ(board::ReadFile(t.outside + "/secret"), "outside\n");
  EXPECT_EQ(fs::status(t.outside + "/secret").permissions() & fs::perms::others_write,
            fs::perms::none);
  CloseDescriptor(a);
}

TEST_P(DirFiles, TreesAreRemovedByDescriptorsLeavingWhatALinkInsidePointsTo) {
  Tree t;
  EXPECT_EQ(RemoveTreeAt(t.fd, "a"), "");
  EXPECT_FALSE(board::Exists(t.top + "/a"));
  EXPECT_EQ(board::ReadFile(t.outside + "/secret"), "outside\n");
  EXPECT_TRUE(fs::is_directory(t.outside + "/b"));
  // A link in the place of the tree is removed, not followed.
  EXPECT_EQ(RemoveTreeAt(t.fd, "link"), "");
  EXPECT_FALSE(fs::is_symlink(t.top + "/link"));
  EXPECT_TRUE(fs::is_directory(t.outside + "/b"));
  EXPECT_EQ(RemoveTreeAt(t.fd, "missing"), "");
}

INSTANTIATE_TEST_SUITE_P(Kernels, DirFiles, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithOpenat2" : "StepByStep";
                         });

int NoReplaceFlag(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (flags != 0) {
    errno = EINVAL;  // a file system without RENAME_NOREPLACE
    return -1;
  }
  return ::renameat2(from_dir, from, to_dir, to, 0);
}

TEST(DirFilesRename, NeverReplacesWhereAskedNotToEvenWithoutTheFlag) {
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "with RENAME_NOREPLACE" : "without it");
    if (!flag) Sys().renameat2 = NoReplaceFlag;
    board::TempDir dir;
    const int fd = OpenDirectory(dir.path);
    board::WriteFile(dir.path + "/from", "new");
    board::WriteFile(dir.path + "/to", "old");
    EXPECT_EQ(RenameAt(fd, "from", fd, "to", false), EEXIST);
    EXPECT_EQ(board::ReadFile(dir.path + "/to"), "old");
    EXPECT_EQ(board::ReadFile(dir.path + "/from"), "new");
    EXPECT_EQ(RenameAt(fd, "from", fd, "free", false), 0);
    EXPECT_FALSE(board::Exists(dir.path + "/from"));
    EXPECT_EQ(board::ReadFile(dir.path + "/free"), "new");
    EXPECT_EQ(RenameAt(fd, "free", fd, "to", true), 0);
    EXPECT_EQ(board::ReadFile(dir.path + "/to"), "new");
    CloseDescriptor(fd);
    ResetSysCalls();
  }
}

int g_pieces = 0;
bool StopAfterTwoPieces(int64_t bytes) {
  EXPECT_GT(bytes, 0);
  return ++g_pieces == 2;
}

TEST(DirFilesLongWork, StopsBetweenTwoPiecesNotAtTheEnd) {
  board::TempDir dir;
  const int fd = OpenDirectory(dir.path);
  board::WriteFile(dir.path + "/large", std::string(5 * kPieceBytes + 7, 'x'));
  g_pieces = 0;
  bool source_failed = false;
  EXPECT_EQ(CopyAt(fd, "large", fd, "copy", StopAfterTwoPieces, &source_failed), ECANCELED);
  EXPECT_EQ(board::FileSize(dir.path + "/copy"), static_cast<int64_t>(2 * kPieceBytes));
  g_pieces = 0;
  int64_t read = 0;
  EXPECT_EQ(ReadPiecesAt(
                fd, "large", -1,
                [](const char*, size_t size, void* c) { *static_cast<int64_t*>(c) += size; }, &read,
                StopAfterTwoPieces),
            ECANCELED);
  EXPECT_EQ(read, static_cast<int64_t>(2 * kPieceBytes));
  // Unstopped, the whole file; a copy never goes over a file that is there.
  EXPECT_EQ(CopyAt(fd, "large", fd, "copy", nullptr, &source_failed), EEXIST);
  EXPECT_FALSE(source_failed);
  EXPECT_EQ(RemoveAt(fd, "copy"), 0);
  EXPECT_EQ(CopyAt(fd, "large", fd, "copy", nullptr, &source_failed), 0);
  EXPECT_EQ(board::ReadFile(dir.path + "/copy"), board::ReadFile(dir.path + "/large"));
  struct stat st;
  ASSERT_EQ(stat((dir.path + "/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CloseDescriptor(fd);
}

}  // namespace
