// Files below a directory held open: no call leads through a link or above
// the directory, with the kernel's openat2 and with the step-by-step
// fallback; renames never replace where asked not to, on file systems
// without the flag too; tree removal never follows a link; long work stops
// between pieces.
#include "platform/dirfiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

int DeclineClone(int, int) {
  errno = EOPNOTSUPP;
  return -1;
}

ssize_t DeclineKernelCopy(int, off_t*, int, off_t*, size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

// The copy stops between two pieces whichever way it is made: read and
// written, or copied by the kernel.
TEST(DirFilesLongWork, StopsBetweenTwoPiecesNotAtTheEnd) {
  for (const bool by_kernel : {false, true}) {
    SCOPED_TRACE(by_kernel ? "copied by the kernel" : "read and written");
    board::TempDir dir;
    const int fd = OpenDirectory(dir.path);
    const size_t piece = by_kernel ? kKernelCopyBytes : kPieceBytes;
    board::WriteFile(dir.path + "/large", std::string(5 * piece + 7, 'x'));
    Sys().ioctl_clone = DeclineClone;
    if (!by_kernel) Sys().copy_file_range = DeclineKernelCopy;
    g_pieces = 0;
    bool source_failed = false;
    EXPECT_EQ(CopyAt(fd, "large", fd, "copy", StopAfterTwoPieces, &source_failed), ECANCELED);
    EXPECT_EQ(board::FileSize(dir.path + "/copy"), static_cast<int64_t>(2 * piece));
    ResetSysCalls();
    CloseDescriptor(fd);
  }
  board::TempDir dir;
  const int fd = OpenDirectory(dir.path);
  board::WriteFile(dir.path + "/large", std::string(5 * kPieceBytes + 7, 'x'));
  board::WriteFile(dir.path + "/copy", "what a stopped copy left");
  bool source_failed = true;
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

// The kernel copies where it can (a clone, else an in-kernel copy) and the
// plain copy takes over only where the kernel says "not this way"; a real
// failure of either is told, never papered over by a second copy.
int g_reads = 0;
int g_kernel_copies = 0;
int g_fail_kernel_copy_at = 0;  // the n-th call fails with g_errno; 0: never
int g_clone_errno = 0;          // 0: the real clone
int g_errno = 0;

ssize_t CountedRead(int fd, void* buf, size_t count) {
  ++g_reads;
  return ::read(fd, buf, count);
}

int Clone(int to, int from) {
  if (g_clone_errno == 0) return ::ioctl(to, FICLONE, from);
  errno = g_clone_errno;
  return -1;
}

ssize_t KernelCopy(int in, off_t* in_at, int out, off_t* out_at, size_t count, unsigned flags) {
  if (++g_kernel_copies == g_fail_kernel_copy_at) {
    errno = g_errno;
    return -1;
  }
  return ::copy_file_range(in, in_at, out, out_at, count, flags);
}

TEST(DirFilesCopy, TheKernelCopiesWhereItCanAndThePlainCopyTakesOverCleanly) {
  struct Case {
    const char* what;
    int clone_errno;
    int fail_kernel_copy_at, fail_errno;
    int want;  // CopyAt's result
    bool read_by_us;
  };
  const Case cases[] = {
      {"no clone here: copied in the kernel", EOPNOTSUPP, 0, 0, 0, false},
      {"no clone, no in-kernel copy: read and written", ENOTTY, 1, ENOSYS, 0, true},
      {"the in-kernel copy refused across file systems", EXDEV, 1, EXDEV, 0, true},
      {"the in-kernel copy refused for these files", EINVAL, 1, EOPNOTSUPP, 0, true},
      {"the clone fails for real", EIO, 0, 0, EIO, false},
      {"the in-kernel copy fails at once for real", EOPNOTSUPP, 1, ENOSPC, ENOSPC, false},
      {"the in-kernel copy fails part way", EOPNOTSUPP, 2, EXDEV, EXDEV, false},
  };
  const std::string bytes = [] {
    std::string b;
    for (size_t i = 0; b.size() < 3 * kKernelCopyBytes / 2; ++i) b += std::to_string(i) + ",";
    return b;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    const int fd = OpenDirectory(dir.path);
    board::WriteFile(dir.path + "/from", bytes);
    g_reads = g_kernel_copies = 0;
    g_clone_errno = c.clone_errno;
    g_fail_kernel_copy_at = c.fail_kernel_copy_at;
    g_errno = c.fail_errno;
    Sys().read = CountedRead;
    Sys().ioctl_clone = Clone;
    Sys().copy_file_range = KernelCopy;
    bool source_failed = true;
    EXPECT_EQ(CopyAt(fd, "from", fd, "to", nullptr, &source_failed), c.want);
    ResetSysCalls();
    EXPECT_EQ(g_reads > 0, c.read_by_us) << g_reads << " reads";
    if (c.want == 0) {
      EXPECT_EQ(board::ReadFile(dir.path + "/to"), bytes);
    } else {
      EXPECT_FALSE(source_failed) << "the copy's side failed";
    }
    CloseDescriptor(fd);
  }
}

// On file systems that share extents, the copy is a clone: the drive's free
// space hardly moves, the bytes are the same, and a later change to the
// original leaves the copy as it was.
TEST(DirFilesCopy, AFileSystemWithSharedExtentsClones) {
  if (!board::IsRoot()) GTEST_SKIP() << "making and mounting file systems needs root";
  for (const char* kind : {"xfs", "btrfs"}) {
    SCOPED_TRACE(kind);
    const std::string mkfs = std::string("/usr/sbin/mkfs.") + kind;
    if (access(mkfs.c_str(), X_OK) != 0) {
      std::printf("no %s: not tried\n", mkfs.c_str());
      continue;
    }
    board::TempDir dir;
    const std::string image = dir.path + "/image", top = dir.path + "/mnt";
    fs::create_directory(top);
    board::WriteFile(image, "");
    fs::resize_file(image, 400LL << 20);
    if (std::system((mkfs + " -q " + image + " >/dev/null 2>&1 && mount -o loop " + image + " " +
                     top + " >/dev/null 2>&1")
                        .c_str()) != 0) {
      GTEST_SKIP() << "no loop device could be mounted with " << kind;
    }
    const std::string bytes(32u << 20, 'c');
    board::WriteFile(top + "/from", bytes);
    sync();
    struct statvfs before {
    }, after{};
    ASSERT_EQ(statvfs(top.c_str(), &before), 0);
    const int fd = OpenDirectory(top);
    g_reads = 0;
    Sys().read = CountedRead;
    bool source_failed = false;
    EXPECT_EQ(CopyAt(fd, "from", fd, "to", nullptr, &source_failed), 0);
    ResetSysCalls();
    sync();
    ASSERT_EQ(statvfs(top.c_str(), &after), 0);
    EXPECT_EQ(g_reads, 0);
    EXPECT_LT((before.f_bfree - after.f_bfree) * before.f_frsize, 4u << 20)
        << "32 MiB copied, not shared";
    EXPECT_EQ(board::ReadFile(top + "/to"), bytes);
    board::WriteFile(top + "/from", "changed");
    EXPECT_EQ(board::ReadFile(top + "/to"), bytes);
    CloseDescriptor(fd);
    board::Unmount(top);
  }
}

}  // namespace
