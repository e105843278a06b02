// The DOS services on POSIX: drives and case-blind names, the error
// numbers, locks between open file descriptions, rename without replace,
// the console and keyboard on a terminal and off it, and process start and
// end. Whatever must run in a process of its own runs in a forked child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/syscalls.h"
#include "tests/support/board.h"

using namespace stormhold;

// A forked child shares the heap of the test process. Leak checking it when
// it calls exit() is the parent's business (the parent is checked at its own
// end); in the child it only adds a stop-the-world scan of the inherited
// heap whose verdict can change the child's exit status, and whose report is
// lost when the child has put /dev/null on descriptor 2.
namespace {
bool g_forked_child = false;
}  // namespace
extern "C" int __lsan_is_turned_off() { return g_forked_child ? 1 : 0; }

namespace {

// The errno the next hooked call fails with.
int g_errno = 0;
int g_calls = 0;

class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSysCalls();
    g_errno = 0;
    g_calls = 0;
    ::unsetenv("STORMHOLD_DRIVE");
    ::setenv("STORMHOLD_DRIVE_C", dir.path.c_str(), 1);
  }
  void TearDown() override {
    ResetSysCalls();
    for (int16_t h : handles) DosClose(h);
    for (const char* v : {"STORMHOLD_DRIVE", "STORMHOLD_DRIVE_C", "STORMHOLD_DRIVE_D"})
      ::unsetenv(v);
  }
  std::string At(const std::string& relative) const { return dir.path + "/" + relative; }
  void Make(const std::string& relative, const std::string& bytes = "") {
    std::filesystem::path p(At(relative));
    std::filesystem::create_directories(p.parent_path());
    board::WriteFile(p.string(), bytes);
  }
  int16_t Opened(const std::string& dos_name, uint8_t mode = 0xC2) {
    int16_t h = -1;
    EXPECT_EQ(DosOpen(dos_name, mode, &h), 0) << dos_name;
    if (h > 0) handles.push_back(h);
    return h;
  }

  board::TempDir dir;
  std::vector<int16_t> handles;
};

// ---------------------------------------------------------------- drives

// The kernel's flags for the mapping that holds `at`, from smaps ("hg":
// large pages advised).
std::string MappingFlags(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto where = reinterpret_cast<uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    // A mapping's first line: its range, then fields; the others "Name: ...".
    const size_t colon = line.find(':'), blank = line.find(' ');
    if (blank < colon && std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      inside = where >= from && where < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

// A block is zero until written and holds what is written, on large pages
// where asked (the split's block) and on small ones where not (its carry).
TEST(PlatformMemory, ABlockOnLargeOrSmallPages) {
  for (const bool large : {true, false}) {
    const size_t bytes = size_t{3} << 20;
    char* block = stormhold::MemoryBlockAllocate(bytes, large);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (size_t{2} << 20), 0u);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[bytes - 1], 0);
    block[bytes - 1] = 'x';
    EXPECT_EQ(block[bytes - 1], 'x');
    const std::string flags = MappingFlags(block);
    ASSERT_NE(flags, "");
    EXPECT_EQ(flags.find(" hg") != std::string::npos, large) << flags;
    stormhold::MemoryBlockFree(block, bytes);
  }
}

TEST_F(Platform, CurrentDriveComesFromTheDriveVariable) {
  struct Case {
    const char* value;
    int want;
  };
  const Case cases[] = {{nullptr, 2}, {"c", 2}, {"D", 3},  {"d:", 3}, {"a", 0},
                        {"z", 25},    {"", 2},  {"DE", 2}, {"1", 2}};
  for (const Case& c : cases) {
    if (c.value) ::setenv("STORMHOLD_DRIVE", c.value, 1);
    else ::unsetenv("STORMHOLD_DRIVE");
    EXPECT_EQ(CurrentDriveNumber(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(Platform, DriveRootsComeFromTheirVariablesOrTheWorkingDirectory) {
  std::string root;
  ASSERT_TRUE(DriveRoot(2, &root));
  EXPECT_EQ(root, dir.path);
  EXPECT_FALSE(DriveRoot(3, &root)) << "D has no variable and is not current";
  EXPECT_FALSE(DriveRoot(-1, &root));
  EXPECT_FALSE(DriveRoot(26, &root));

  ::unsetenv("STORMHOLD_DRIVE_C");
  ::setenv("STORMHOLD_DRIVE", "d", 1);
  ASSERT_TRUE(DriveRoot(3, &root));
  EXPECT_EQ(root, std::filesystem::current_path().string());
  EXPECT_FALSE(DriveRoot(2, &root)) << "C is no longer current";

  ::setenv("STORMHOLD_DRIVE_D", (dir.path + "//").c_str(), 1);
  ASSERT_TRUE(DriveRoot(3, &root));
  EXPECT_EQ(root, dir.path);
}

TEST_F(Platform, PathDriveIsTheLetterOrTheCurrentDrive) {
  EXPECT_EQ(PathDrive("D:\\x"), 3);
  EXPECT_EQ(PathDrive("a:"), 0);
  EXPECT_EQ(PathDrive("\\x"), 2);
  EXPECT_EQ(PathDrive("x.dat"), 2);
  EXPECT_EQ(PathDrive("1:\\x"), 2);
}

TEST_F(Platform, NamesAreLookedUpCaseBlindWithTheExactNameFirst) {
  Make("bbs/Sys_Use/data/config.dat", "c");
  Make("bbs/Sys_Use/data/USERS.DAT", "U");
  Make("bbs/Sys_Use/data/users.dat", "u");
  Make("bbs/Sys_Use/data/caf\xe9.txt", "e");
  Make("plain.dat", "p");
  struct Case {
    const char* dos;
    int result;
    const char* linux_path;  // under the drive root; "" when not checked
    bool exists;
    bool is_directory;
  };
  const Case cases[] = {
      {"C:\\BBS\\SYS_USE\\DATA\\CONFIG.DAT", 0, "bbs/Sys_Use/data/config.dat", true, false},
      {"C:\\bbs\\Sys_Use\\data\\USERS.DAT", 0, "bbs/Sys_Use/data/USERS.DAT", true, false},
      {"C:\\bbs\\Sys_Use\\data\\users.dat", 0, "bbs/Sys_Use/data/users.dat", true, false},
      {"C:/bbs/sys_use/data/Config.Dat", 0, "bbs/Sys_Use/data/config.dat", true, false},
      {"C:\\bbs\\sys_use\\DATA\\New.Dat", 0, "bbs/Sys_Use/data/New.Dat", false, false},
      {"C:\\bbs\\sys_use\\data\\", 0, "bbs/Sys_Use/data", true, true},
      {"C:\\bbs\\sys_use\\data", 0, "bbs/Sys_Use/data", true, true},
      // Only a-z fold: the capital of a code page letter is another name.
      {"C:\\bbs\\sys_use\\data\\CAF\xc9.TXT", 0, "bbs/Sys_Use/data/CAF\xc9.TXT", false, false},
      {"C:\\bbs\\sys_use\\data\\CAF\xe9.TXT", 0, "bbs/Sys_Use/data/caf\xe9.txt", true, false},
      {"C:\\bbs\\nodir\\x.dat", 3, "", false, false},
      {"C:\\bbs\\nodir\\", 3, "", false, false},
      {"C:\\plain.dat\\x.dat", 3, "", false, false},  // a file on the way
      {"D:\\x.dat", 3, "", false, false},             // no such drive
      {"C:\\\\bbs\\\\\\sys_use\\config.dat", 0, "bbs/Sys_Use/config.dat", false, false},
  };
  for (const Case& c : cases) {
    ResolvedPath r;
    ASSERT_EQ(ResolveDosPath(c.dos, &r), c.result) << board::Visible(c.dos);
    EXPECT_EQ(r.drive, PathDrive(c.dos)) << board::Visible(c.dos);
    if (c.result != 0) continue;
    EXPECT_EQ(std::filesystem::path(r.linux_path).lexically_normal(),
              std::filesystem::path(At(c.linux_path)).lexically_normal())
        << board::Visible(c.dos);
    EXPECT_EQ(r.exists, c.exists) << board::Visible(c.dos);
    EXPECT_EQ(r.is_directory, c.is_directory) << board::Visible(c.dos);
  }
}

TEST_F(Platform, ACaseBlindNameWithoutAnExactOneFindsSomeSpelling) {
  Make("d/Users.Dat", "1");
  Make("d/USERS.dat", "2");
  ResolvedPath r;
  ASSERT_EQ(ResolveDosPath("C:\\d\\users.dat", &r), 0);
  EXPECT_TRUE(r.exists);
  std::string name = std::filesystem::path(r.linux_path).filename().string();
  EXPECT_TRUE(name == "Users.Dat" || name == "USERS.dat") << name;
}

TEST_F(Platform, PathsWithoutADriveStartAtTheRootOrTheWorkingDirectory) {
  Make("top.dat", "root");
  Make("sub/top.dat", "sub");
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(At("sub"));
  struct Case {
    const char* dos;
    const char* contents;
  };
  const Case cases[] = {{"\\TOP.DAT", "root"},  {"/top.dat", "root"}, {"C:\\top.dat", "root"},
                        {"TOP.DAT", "sub"},     {"C:top.dat", "sub"}, {".\\top.dat", "sub"},
                        {"..\\top.dat", "root"}};
  for (const Case& c : cases) {
    ResolvedPath r;
    ASSERT_EQ(ResolveDosPath(c.dos, &r), 0) << c.dos;
    EXPECT_EQ(board::ReadFile(r.linux_path), c.contents) << c.dos;
  }
  // The current drive without a variable is rooted at the working directory.
  ::unsetenv("STORMHOLD_DRIVE_C");
  ResolvedPath r;
  ASSERT_EQ(ResolveDosPath("C:\\top.dat", &r), 0);
  EXPECT_EQ(board::ReadFile(r.linux_path), "sub");
  std::filesystem::current_path(before);
}

// A DOS path never climbs above its drive's root: ".." there stays at the
// root, whatever the spelling.
TEST_F(Platform, DotDotStaysAtTheDriveRoot) {
  Make("outside.txt", "outside");
  Make("d/inside.txt", "inside");
  Make("d/sub/deep.txt", "deep");
  ::setenv("STORMHOLD_DRIVE_D", At("d").c_str(), 1);
  struct Case {
    const char* dos;
    const char* linux_path;  // under the temporary directory
    bool exists;
  };
  const Case cases[] = {
      {"D:\\..\\outside.txt", "d/outside.txt", false},
      {"D:\\..\\..\\inside.txt", "d/inside.txt", true},
      {"D:\\sub\\..\\..\\inside.txt", "d/inside.txt", true},
      {"D:\\sub\\.\\..\\sub\\deep.txt", "d/sub/deep.txt", true},
      {"D:..\\inside.txt", "d/inside.txt", true},
      {"D:\\..", "d", true},
      {"D:\\sub\\..\\", "d", true},
  };
  for (const Case& c : cases) {
    ResolvedPath r;
    ASSERT_EQ(ResolveDosPath(c.dos, &r), 0) << c.dos;
    EXPECT_EQ(std::filesystem::path(r.linux_path).lexically_normal(),
              std::filesystem::path(At(c.linux_path)).lexically_normal())
        << c.dos;
    EXPECT_EQ(r.exists, c.exists) << c.dos;
  }
  // Relative to a working directory under the current drive's root: up to
  // the root and no further.
  ::setenv("STORMHOLD_DRIVE_C", At("d").c_str(), 1);
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(At("d/sub"));
  ResolvedPath r;
  ASSERT_EQ(ResolveDosPath("..\\..\\..\\outside.txt", &r), 0);
  EXPECT_FALSE(r.exists);
  EXPECT_EQ(std::filesystem::path(r.linux_path).lexically_normal(),
            std::filesystem::path(At("d/outside.txt")).lexically_normal());
  ASSERT_EQ(ResolveDosPath("..\\inside.txt", &r), 0);
  EXPECT_TRUE(r.exists);
  // The current drive rooted at the working directory: ".." stays there.
  ::unsetenv("STORMHOLD_DRIVE_C");
  ASSERT_EQ(ResolveDosPath("..\\inside.txt", &r), 0);
  EXPECT_FALSE(r.exists);
  ASSERT_EQ(ResolveDosPath("C:\\..\\deep.txt", &r), 0);
  EXPECT_TRUE(r.exists);
  std::filesystem::current_path(before);
  EXPECT_EQ(board::ReadFile(At("outside.txt")), "outside");
}

// ---------------------------------------------------------------- files

TEST_F(Platform, OpenAndCreateReportDosErrors) {
  Make("here/file.dat", "x");
  int16_t h = -1;
  EXPECT_EQ(DosOpen("C:\\here\\missing.dat", 0xC2, &h), 2);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(DosOpen("C:\\gone\\missing.dat", 0xC2, &h), 3);
  EXPECT_EQ(DosOpen("C:\\here", 0xC2, &h), 5) << "a directory is not a file";
  EXPECT_EQ(DosOpen("C:\\here\\file.dat", 0xC3, &h), 12) << "no such access code";
  EXPECT_EQ(DosCreate("C:\\gone\\new.dat", &h), 3);
  EXPECT_EQ(DosCreate("C:\\here", &h), 5);
  EXPECT_FALSE(board::Exists(At("gone")));
}

TEST_F(Platform, ErrnoBecomesTheDosErrorNumber) {
  Make("file.dat", "x");
  struct Case {
    int error;
    int open_want;
    int write_want;
  };
  const Case cases[] = {
      {ENOENT, 2, 2},   {ENOTDIR, 3, 3}, {EMFILE, 4, 4},   {ENFILE, 4, 4}, {EACCES, 5, 5},
      {EPERM, 5, 5},    {EROFS, 5, 5},   {ETXTBSY, 5, 5},  {EBUSY, 5, 5},  {ENOSPC, 31, 39},
      {EDQUOT, 31, 39}, {EIO, 31, 31},   {EINVAL, 31, 31},
  };
  int16_t h = Opened("C:\\file.dat");
  for (const Case& c : cases) {
    g_errno = c.error;
    Sys().open = [](const char*, int, mode_t) {
      errno = g_errno;
      return -1;
    };
    Sys().write = [](int, const void*, size_t) -> ssize_t {
      errno = g_errno;
      return -1;
    };
    Sys().ftruncate = [](int, off_t) {
      errno = g_errno;
      return -1;
    };
    int16_t other = -1;
    EXPECT_EQ(DosOpen("C:\\file.dat", 0xC2, &other), c.open_want) << std::strerror(c.error);
    uint16_t done = 7;
    EXPECT_EQ(DosWrite(h, "ab", 2, &done), c.write_want) << std::strerror(c.error);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(DosWrite(h, "", 0, &done), c.write_want)
        << "set end of file, " << std::strerror(c.error);
  }
}

TEST_F(Platform, OpenModeGivesAccessAndCloseOnExec) {
  Make("m.dat", "abc");
  int16_t shared = Opened("C:\\m.dat", 0xC2);
  EXPECT_NE(::fcntl(shared, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(shared, F_GETFL) & O_ACCMODE, O_RDWR);
  int16_t inherited = Opened("C:\\m.dat", 0x42);
  EXPECT_EQ(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);
  int16_t reader = Opened("C:\\m.dat", 0x40);
  EXPECT_EQ(::fcntl(reader, F_GETFL) & O_ACCMODE, O_RDONLY);
  uint16_t done = 0;
  EXPECT_NE(DosWrite(reader, "x", 1, &done), 0);
  int16_t writer = Opened("C:\\m.dat", 0x11);
  EXPECT_EQ(::fcntl(writer, F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(DosHandleName(writer), "C:\\m.dat");
}

TEST_F(Platform, CreateSpellsANewNameAsGivenAndTruncatesAnOldOneFoundCaseBlind) {
  Make("Old.Dat", "old contents");
  int16_t h = -1;
  ASSERT_EQ(DosCreate("C:\\OLD.DAT", &h), 0);
  handles.push_back(h);
  ASSERT_EQ(DosCreate("C:\\NewFile.Dat", &h), 0);
  handles.push_back(h);
  EXPECT_EQ(board::ListDir(dir.path), (std::vector<std::string>{"NewFile.Dat", "Old.Dat"}));
  EXPECT_EQ(board::FileSize(At("Old.Dat")), 0);
  struct stat st {};
  ::stat(At("NewFile.Dat").c_str(), &st);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Platform, ReadWriteSeekAndTheEndOfFile) {
  int16_t h = -1;
  ASSERT_EQ(DosCreate("C:\\rw.dat", &h), 0);
  handles.push_back(h);
  uint16_t done = 0;
  ASSERT_EQ(DosWrite(h, "0123456789", 10, &done), 0);
  EXPECT_EQ(done, 10);
  int32_t at = -1;
  ASSERT_EQ(DosSeek(h, -4, 2, &at), 0);
  EXPECT_EQ(at, 6);
  char buf[8] = {};
  ASSERT_EQ(DosRead(h, buf, 8, &done), 0);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  ASSERT_EQ(DosSeek(h, 3, 0, &at), 0);
  ASSERT_EQ(DosSeek(h, 2, 1, &at), 0);
  EXPECT_EQ(at, 5);
  EXPECT_EQ(DosWrite(h, nullptr, 0, &done), 0);
  EXPECT_EQ(board::FileSize(At("rw.dat")), 5);
  ASSERT_EQ(DosSeek(h, 20, 0, &at), 0);
  EXPECT_EQ(DosWrite(h, nullptr, 0, &done), 0);
  EXPECT_EQ(board::ReadFile(At("rw.dat")), std::string("01234") + std::string(15, '\0'));
  EXPECT_NE(DosSeek(h, -1, 0, &at), 0);
  EXPECT_NE(DosSeek(h, 0, 3, &at), 0);
  // A short count is handed back as it is, not completed behind the caller.
  Sys().write = [](int fd, const void* b, size_t) { return ::write(fd, b, 3); };
  ASSERT_EQ(DosWrite(h, "abcdef", 6, &done), 0);
  EXPECT_EQ(done, 3);
}

TEST_F(Platform, LocksConflictBetweenOpenFileDescriptionsOnly) {
  Make("lock.dat", std::string(100, '.'));
  int16_t mine = Opened("C:\\lock.dat");
  int16_t other_node = Opened("C:\\LOCK.DAT");
  int16_t reader = Opened("C:\\lock.dat", 0x40);
  ASSERT_EQ(DosLock(mine, 10, 20), 0);
  EXPECT_EQ(DosLock(mine, 15, 5), 0) << "the same description may lock again";
  EXPECT_EQ(DosLock(other_node, 29, 2), 33);
  EXPECT_EQ(DosLock(reader, 0, 11), 33) << "a read-only handle is excluded too";
  EXPECT_EQ(DosLock(other_node, 30, 10), 0) << "ranges that do not overlap";
  EXPECT_EQ(DosLock(other_node, 0, 0), 0) << "an empty range locks nothing";
  EXPECT_EQ(DosLock(mine, 50, 1), 0);
  ASSERT_EQ(DosUnlock(mine, 10, 20), 0);
  EXPECT_EQ(DosLock(other_node, 10, 20), 0);
  EXPECT_EQ(DosLock(reader, 35, 1), 33);
  EXPECT_EQ(DosLock(reader, 60, 5), 0);
  EXPECT_EQ(DosLock(mine, 61, 1), 33) << "a read-only handle's lock keeps writers out";
}

TEST_F(Platform, LockRefusalsBecomeDosErrors) {
  Make("lock.dat", "x");
  int16_t h = Opened("C:\\lock.dat");
  struct Case {
    int error;
    int want;
  };
  const Case cases[] = {{EAGAIN, 33}, {EACCES, 33}, {ENOLCK, 1}, {EOPNOTSUPP, 1}, {EIO, 31}};
  for (const Case& c : cases) {
    g_errno = c.error;
    Sys().fcntl_lock = [](int, int, struct flock*) {
      errno = g_errno;
      return -1;
    };
    EXPECT_EQ(DosLock(h, 0, 1), c.want) << std::strerror(c.error);
  }
  // Description locks refused as such: classic locks, and where those are
  // refused too, no locking at all.
  Sys().fcntl_lock = [](int fd, int cmd, struct flock* l) {
    ++g_calls;
    if (cmd == F_OFD_SETLK) {
      errno = EINVAL;
      return -1;
    }
    return ::fcntl(fd, cmd, l);
  };
  EXPECT_EQ(DosLock(h, 0, 1), 0);
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(DosUnlock(h, 0, 1), 0);
  Sys().fcntl_lock = [](int, int, struct flock*) {
    errno = EINVAL;
    return -1;
  };
  EXPECT_EQ(DosLock(h, 0, 1), 1);
}

TEST_F(Platform, DeleteAttributesAndMakeDir) {
  Make("d/file.dat", "x");
  EXPECT_EQ(DosSetAttributes("C:\\D\\FILE.DAT", 0x01), 0);
  struct stat st {};
  ::stat(At("d/file.dat").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(DosSetAttributes("C:\\d\\file.dat", 0x20), 0);
  ::stat(At("d/file.dat").c_str(), &st);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(DosSetAttributes("C:\\d\\none.dat", 0), 2);

  EXPECT_EQ(DosMakeDir("C:\\d\\New"), 0);
  EXPECT_EQ(DosMakeDir("C:\\D\\NEW"), 5) << "exists, whatever the case";
  EXPECT_EQ(DosMakeDir("C:\\d\\file.dat"), 5);
  EXPECT_EQ(DosMakeDir("C:\\x\\y"), 3);
  EXPECT_EQ(board::ListDir(At("d")), (std::vector<std::string>{"New", "file.dat"}));

  EXPECT_EQ(DosDelete("C:\\d\\none.dat"), 2);
  EXPECT_EQ(DosDelete("C:\\x\\none.dat"), 3);
  EXPECT_EQ(DosDelete("C:\\d\\new"), 5);
  EXPECT_EQ(DosDelete("C:\\d\\FILE.dat"), 0);
  EXPECT_EQ(board::ListDir(At("d")), std::vector<std::string>{"New"});
}

// A name in a directory whose names are kept is answered by one stat of
// the name as spelled, plus one for each other spelling the kept names
// hold: no level above it is looked at. Files this program makes there and
// files another program makes, spelled exactly, are both found; a
// directory spelled another way is still found by the walk.
TEST_F(Platform, ANameInAKeptDirectoryCostsNoWalk) {
  Make("bbs/data/ma/msgs0001.hdr", "1");
  Make("bbs/data/ma/Mixed.Hdr", "m");
  ResolvedPath dir_r;
  ASSERT_EQ(ResolveDosPath("C:\\bbs\\data\\ma\\", &dir_r), 0);
  CacheDirectoryNames(dir_r.linux_path);
  int16_t made = -1;
  ASSERT_EQ(DosCreateNew("C:\\bbs\\data\\ma\\msgs0002.hdr", &made), 0);
  handles.push_back(made);
  Make("bbs/data/ma/outside.hdr", "o");
  Sys().stat = [](const char* p, struct stat* st) {
    ++g_calls;
    return ::stat(p, st);
  };
  struct Case {
    const char* dos;
    bool exists;
    const char* linux_tail;
    int stats;
  };
  const Case cases[] = {
      {"C:\\bbs\\data\\ma\\msgs0001.hdr", true, "/bbs/data/ma/msgs0001.hdr", 1},
      {"C:\\bbs\\data\\ma\\MSGS0002.HDR", true, "/bbs/data/ma/msgs0002.hdr", 2},
      {"C:\\bbs\\data\\ma\\mixed.hdr", true, "/bbs/data/ma/Mixed.Hdr", 2},
      {"C:\\bbs\\data\\ma\\outside.hdr", true, "/bbs/data/ma/outside.hdr", 1},
      {"C:\\bbs\\data\\ma\\msgs0003.hdr", false, "/bbs/data/ma/msgs0003.hdr", 1},
      {"C:\\BBS\\data\\ma\\Mixed.hdr", true, "/bbs/data/ma/Mixed.Hdr", 6},
  };
  for (const Case& c : cases) {
    g_calls = 0;
    ResolvedPath r;
    ASSERT_EQ(ResolveDosPath(c.dos, &r), 0) << c.dos;
    EXPECT_EQ(r.exists, c.exists) << c.dos;
    EXPECT_EQ(r.linux_path, dir.path + c.linux_tail) << c.dos;
    EXPECT_EQ(g_calls, c.stats) << c.dos;
  }
  ResetSysCalls();
  ForgetCachedNames();
}

// Makes every name ending in `suffix` invisible to the layer's own lookups
// (stat and directory listing), so that only the kernel's refusal of an
// existing target is left to stop a rename.
void HideFromLookups(const char* suffix) {
  static std::string hidden;
  hidden = suffix;
  Sys().stat = [](const char* p, struct stat* st) {
    std::string s = p;
    if (s.size() >= hidden.size() &&
        s.compare(s.size() - hidden.size(), hidden.size(), hidden) == 0) {
      errno = ENOENT;
      return -1;
    }
    return ::stat(p, st);
  };
  Sys().opendir = [](const char*) -> DIR* {
    errno = ENOENT;
    return nullptr;
  };
}

TEST_F(Platform, RenameFallsBackToLinkAndUnlinkWhereRefused) {
  for (int refusal : {EINVAL, ENOSYS}) {
    Make("a.dat", "a");
    Make("b.dat", "b");
    g_errno = refusal;
    g_calls = 0;
    Sys().rename_noreplace = [](const char*, const char*) {
      errno = g_errno;
      return -1;
    };
    Sys().link = [](const char* from, const char* to) {
      ++g_calls;
      return ::link(from, to);
    };
    EXPECT_EQ(DosRename("C:\\A.DAT", "C:\\c.dat"), 0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(board::ListDir(dir.path), (std::vector<std::string>{"b.dat", "c.dat"}));
    EXPECT_EQ(DosRename("C:\\c.dat", "C:\\B.DAT"), 58);
    EXPECT_EQ(board::ReadFile(At("b.dat")), "b");
    // A target that appears between the look and the link is not replaced.
    HideFromLookups("b.dat");
    EXPECT_EQ(DosRename("C:\\c.dat", "C:\\b.dat"), 58);
    EXPECT_EQ(board::ReadFile(At("b.dat")), "b");
    EXPECT_EQ(board::ReadFile(At("c.dat")), "a");
    ResetSysCalls();
    ::unlink(At("c.dat").c_str());
    ::unlink(At("b.dat").c_str());
  }
}

// Where renameat2 is refused, a directory is moved too, never onto
// anything that is already there.
TEST_F(Platform, RenameFallbackMovesADirectoryWithoutReplacing) {
  Make("old/file.dat", "f");
  Make("taken/keep.dat", "k");
  Sys().rename_noreplace = [](const char*, const char*) {
    errno = EINVAL;
    return -1;
  };
  EXPECT_EQ(DosRename("C:\\OLD", "C:\\new"), 0);
  EXPECT_EQ(board::ReadFile(At("new/file.dat")), "f");
  EXPECT_FALSE(board::Exists(At("old")));
  EXPECT_EQ(DosRename("C:\\new", "C:\\TAKEN"), 58);
  // A target that appears between the look and the move is not replaced.
  HideFromLookups("taken");
  Sys().rename_noreplace = [](const char*, const char*) {
    errno = ENOSYS;
    return -1;
  };
  EXPECT_EQ(DosRename("C:\\new", "C:\\taken"), 58);
  EXPECT_EQ(board::ReadFile(At("taken/keep.dat")), "k");
  EXPECT_EQ(board::ReadFile(At("new/file.dat")), "f");
  ResetSysCalls();
  EXPECT_EQ(board::ListDir(dir.path), (std::vector<std::string>{"new", "taken"}));
}

TEST_F(Platform, RenameRacesAndFileSystemsAreReported) {
  Make("a.dat", "a");
  Make("b.dat", "b");
  // The kernel's own refusal of an existing target.
  HideFromLookups("b.dat");
  EXPECT_EQ(DosRename("C:\\a.dat", "C:\\b.dat"), 58);
  EXPECT_EQ(board::ReadFile(At("b.dat")), "b");
  ResetSysCalls();
  EXPECT_EQ(DosRename("", "C:\\x.dat"), 53);
  EXPECT_EQ(DosRename("C:\\a.dat", ""), 76);

  // One drive over two file systems: the kernel refuses, 74.
  std::filesystem::create_directories(At("mnt"));
  if (!board::MountTmpfs(At("mnt"), 65536)) GTEST_SKIP() << "no tmpfs mount here";
  EXPECT_EQ(DosRename("C:\\a.dat", "C:\\mnt\\a.dat"), 74);
  EXPECT_EQ(board::ReadFile(At("a.dat")), "a");
  board::Unmount(At("mnt"));
}

TEST_F(Platform, ExistsAndFreeBytes) {
  Make("Here.Dat");
  EXPECT_TRUE(DosExists("C:\\HERE.DAT"));
  EXPECT_TRUE(DosExists("C:\\"));
  EXPECT_FALSE(DosExists("C:\\there.dat"));
  EXPECT_FALSE(DosExists(""));
  EXPECT_FALSE(DosExists("D:\\here.dat"));

  EXPECT_GT(DosFreeBytes(2), 0);
  EXPECT_EQ(DosFreeBytes(3), -1);
  EXPECT_EQ(DosFreeBytes(-1), -1);
  Sys().statvfs = [](const char*, struct statvfs* st) {
    *st = {};
    st->f_bavail = 3;
    st->f_frsize = 512;
    st->f_bsize = 4096;  // the fragment size counts, not the block size
    return 0;
  };
  EXPECT_EQ(DosFreeBytes(2), 1536);
  Sys().statvfs = [](const char*, struct statvfs* st) {
    *st = {};
    st->f_bavail = 524288;
    st->f_frsize = 4096;  // exactly 2 GiB: one more than fits
    return 0;
  };
  EXPECT_EQ(DosFreeBytes(2), 2147483647);
  EXPECT_EQ(DosFreeBytesWide(2), 2147483648) << "the cap is the 32-bit count's alone";
  Sys().statvfs = [](const char*, struct statvfs*) {
    errno = ENOENT;
    return -1;
  };
  EXPECT_EQ(DosFreeBytes(2), -1);
}

TEST_F(Platform, HandleNamesAreForgottenOnClose) {
  Make("n.dat");
  int16_t h = -1;
  ASSERT_EQ(DosOpen("C:\\N.DAT", 0xC2, &h), 0);
  EXPECT_EQ(DosHandleName(h), "C:\\N.DAT");
  EXPECT_EQ(DosClose(h), 0);
  EXPECT_EQ(DosHandleName(h), "");
  EXPECT_EQ(DosHandleName(-1), "");
  EXPECT_NE(DosClose(h), 0);
}

// ---------------------------------------------------------------- children

struct Child {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

std::string DrainFd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs `body` in a forked child with standard output and error captured
// (standard output on `out_fd` instead when that is given).
Child RunChild(const std::function<void()>& body, int out_fd = -1) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    g_forked_child = true;
    ::dup2(out_fd >= 0 ? out_fd : out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    body();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  Child c;
  c.err = DrainFd(err[0]);
  c.out = DrainFd(out[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return c;
}

struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool ok() const { return slave >= 0; }
  std::string ReadAvailable() const {
    std::string s;
    char buf[256];
    struct pollfd p = {master, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
    }
    return s;
  }
  int master = -1;
  int slave = -1;
};

void ConsoleScript() {
  ConsoleClearScreen();
  ConsoleWrite("title");
  ConsoleCursorTo(3, 7);
  ConsoleWriteLine("line");
  ConsoleWriteLine("");
  ConsoleBeep();
  ConsoleFlush();
}

TEST(Console, ScreenSequencesOnlyOnATerminal) {
  Child file = RunChild(ConsoleScript);
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out, "titleline\n\n\a");

  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pty";
  struct termios t {};
  ::tcgetattr(pty.slave, &t);
  t.c_oflag &= static_cast<tcflag_t>(~OPOST);  // the bytes as written
  ::tcsetattr(pty.slave, TCSANOW, &t);
  // A terminal that takes escape sequences, and two that do not (TERM=dumb,
  // or no TERM at all): those get the plain texts, as a file does.
  struct Case {
    const char* term;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {"xterm", "\x1b[2J\x1b[Htitle\x1b[3;7Hline\n\n\a"},
      {"dumb", "titleline\n\n\a"},
      {nullptr, "titleline\n\n\a"},
      {"", "titleline\n\n\a"},
  };
  for (const Case& c : cases) {
    Child term = RunChild(
        [&c] {
          if (c.term == nullptr) ::unsetenv("TERM");
          else ::setenv("TERM", c.term, 1);
          std::printf("%d", ConsoleIsTerminal() ? 1 : 0);
          std::fflush(stdout);
          ConsoleScript();
        },
        pty.slave);
    EXPECT_EQ(term.status, 0);
    EXPECT_EQ(board::Visible(pty.ReadAvailable()),
              board::Visible((c.want.size() > 16 ? "1" : "0") + c.want))
        << (c.term == nullptr ? "unset" : c.term);
  }
}

// Console output goes out in large blocks through a loop that finishes
// short writes and makes interrupted ones again: nothing is lost or doubled.
TEST(Console, InterruptedAndShortWritesLoseNothing) {
  Child c = RunChild([] {
    Sys().write = [](int fd, const void* b, size_t n) -> ssize_t {
      static int calls = 0;
      if (fd == 1 && ++calls % 3 == 1) {
        errno = EINTR;
        return -1;
      }
      return ::write(fd, b, fd == 1 ? std::min<size_t>(n, 7) : n);
    };
    for (int i = 0; i < 2000; ++i) ConsoleWriteLine(" " + std::to_string(i) + "  of  2000 ");
    ConsoleFlush();
  });
  std::string want;
  for (int i = 0; i < 2000; ++i) want += " " + std::to_string(i) + "  of  2000 \n";
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, want);

  Child counted = RunChild([] {
    static int writes = 0;
    Sys().write = [](int fd, const void* b, size_t n) -> ssize_t {
      if (fd == 1) ++writes;
      return ::write(fd, b, n);
    };
    for (int i = 0; i < 2000; ++i) ConsoleWriteLine("progress");
    ConsoleFlush();
    std::fprintf(stderr, "%d", writes);
  });
  EXPECT_EQ(counted.out.size(), 2000u * 9u);
  EXPECT_LE(std::stoi(counted.err), 2) << "large blocks, not a write a line";
}

TEST(Process, RunTimeErrorFlushesTheConsoleAndEndsWith255) {
  Child c = RunChild([] {
    ConsoleWrite("half a line");
    RunTimeError(58, "RENAME msgbases.dat");
  });
  EXPECT_EQ(c.status, 255);
  EXPECT_EQ(c.out, "half a line");
  EXPECT_EQ(c.err, "\nError 00058 occurred in RENAME msgbases.dat\n");

  c = RunChild([] { RunTimeError(5, "x"); });
  EXPECT_EQ(c.err, "\nError 00005 occurred in x\n");
}

TEST(Process, ProgramEndFlushesAndEndsWithZero) {
  Child c = RunChild([] {
    ConsoleWrite("program is done");
    ProgramEnd();
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "program is done");
  EXPECT_EQ(c.err, "");
}

// The child ends through RunChild's flush and _exit, not ProgramEnd's
// exit(): that would run the sanitizers' exit-time leak check in the child,
// whose report goes to the /dev/null this test puts on descriptor 2.
// ProgramEnd has its own test above.
TEST(Process, StartOpensMissingStandardDescriptorsOnDevNull) {
  Child c = RunChild([] {
    ::close(0);
    ::close(2);
    ProgramStart();
    struct stat null_st {};
    ::stat("/dev/null", &null_st);
    bool ok = true;
    for (int fd : {0, 2}) {
      struct stat st {};
      ok = ok && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
    }
    // The first file a program opens is not handle 0, 1 or 2.
    int next = ::open("/dev/null", O_RDONLY);
    std::printf("%s %s", ok ? "null" : "not null", next > 2 ? "beyond" : "standard");
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "null beyond");
}

bool RawMode(int fd) {
  struct termios t {};
  ::tcgetattr(fd, &t);
  return (t.c_lflag & (ICANON | ECHO)) == 0 && (t.c_iflag & ICRNL) == 0;
}

// How a child on a terminal ends, and what it is sent.
enum class Way { kEnd, kError, kStop, kFatal, kSecondStop };

struct TerminalRun {
  bool raw_during_run = false;
  bool restored = false;
  int status = 0;  // as waitpid gives it
  std::string err;
};

// Runs a child with the pty as standard input, lets it take the terminal,
// sends `signal` (0: none) and lets it go on to end by `way`.
TerminalRun RunOnTerminal(Way way, int signal, const std::function<void()>& before_start = {}) {
  TerminalRun run;
  Pty pty;
  if (!pty.ok()) return run;
  struct termios cooked {};
  ::tcgetattr(pty.slave, &cooked);
  cooked.c_lflag |= ICANON | ECHO;
  cooked.c_iflag |= ICRNL;
  ::tcsetattr(pty.slave, TCSANOW, &cooked);
  int ready[2], go[2], err[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(err) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    g_forked_child = true;
    ::dup2(pty.slave, 0);
    ::dup2(err[1], 2);
    if (before_start) before_start();
    ProgramStart();
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    if (way == Way::kSecondStop) {
      // Says when the first stop is recorded, so the second cannot merge
      // with it while both are pending.
      while (StopSignal() == 0) ::usleep(1000);
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    if (way == Way::kEnd) ProgramEnd();
    if (way == Way::kError) RunTimeError(5, "test");
    if (way == Way::kStop) {
      while (StopSignal() == 0) ::usleep(1000);
      ProgramStopped("stopped by " + SignalName(StopSignal()));
    }
    for (;;) ::pause();
  }
  for (int fd : {err[1], ready[1], go[0]}) ::close(fd);
  char byte = 0;
  if (::read(ready[0], &byte, 1) == 1) {
    run.raw_during_run = RawMode(pty.slave);
    if (signal != 0) ::kill(pid, signal);
    if (way == Way::kSecondStop && ::read(ready[0], &byte, 1) == 1) ::kill(pid, signal);
    // A child that a signal ended reads nothing more.
    if (way != Way::kFatal && way != Way::kSecondStop && ::write(go[1], &byte, 1) != 1)
      std::abort();
  }
  run.err = DrainFd(err[0]);
  ::waitpid(pid, &run.status, 0);
  struct termios after {};
  ::tcgetattr(pty.slave, &after);
  run.restored = after.c_lflag == cooked.c_lflag && after.c_iflag == cooked.c_iflag;
  for (int fd : {ready[0], go[1], err[0]}) ::close(fd);
  return run;
}

bool EndedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(Process, TerminalSettingsComeBackOnEveryWayOut) {
  if (!Pty().ok()) GTEST_SKIP() << "no pty";
  TerminalRun end = RunOnTerminal(Way::kEnd, 0);
  EXPECT_TRUE(end.raw_during_run) << "line buffering and echo off for the run";
  EXPECT_TRUE(end.restored);
  EXPECT_TRUE(ExitedWith(end.status, 0));
  TerminalRun error = RunOnTerminal(Way::kError, 0);
  EXPECT_TRUE(error.restored);
  EXPECT_TRUE(ExitedWith(error.status, 255));
}

// The stop signals are only recorded; the program ends through
// ProgramStopped with 128 + the signal, terminal restored.
TEST(Process, StopSignalsAreRecordedAndEndThroughProgramStopped) {
  if (!Pty().ok()) GTEST_SKIP() << "no pty";
  struct Case {
    int signal;
    const char* name;
  };
  const Case cases[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}};
  for (const Case& c : cases) {
    TerminalRun run = RunOnTerminal(Way::kStop, c.signal);
    EXPECT_TRUE(run.restored) << c.name;
    EXPECT_TRUE(ExitedWith(run.status, 128 + c.signal)) << c.name << " " << run.status;
    EXPECT_EQ(run.err, std::string("stopped by ") + c.name + "\n");
  }
}

// A second Ctrl-C (or SIGTERM, SIGHUP) while the first is being acted on
// ends the process at once, as the signal does by default.
TEST(Process, ASecondStopSignalEndsAtOnce) {
  if (!Pty().ok()) GTEST_SKIP() << "no pty";
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    TerminalRun run = RunOnTerminal(Way::kSecondStop, signal);
    EXPECT_TRUE(run.restored) << signal;
    EXPECT_TRUE(EndedBy(run.status, signal)) << signal << " " << run.status;
  }
  // A broken pipe answers every later write again: that is no second stop.
  Child c = RunChild([] {
    ProgramStart();
    ::raise(SIGTERM);
    ::raise(SIGPIPE);
    ::raise(SIGPIPE);
    std::printf("%s", SignalName(StopSignal()).c_str());
  });
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "SIGTERM");
}

// Every other signal that ends the process puts the terminal back first,
// and still ends it the way the signal does.
TEST(Process, EveryFatalSignalRestoresTheTerminal) {
  if (!Pty().ok()) GTEST_SKIP() << "no pty";
  const int signals[] = {SIGQUIT,   SIGABRT, SIGALRM,  SIGUSR1,      SIGUSR2, SIGXCPU, SIGXFSZ,
                         SIGVTALRM, SIGSEGV, SIGBUS,   SIGFPE,       SIGILL,  SIGSYS,  SIGPROF,
                         SIGIO,     SIGPWR,  SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
  for (int signal : signals) {
    TerminalRun run = RunOnTerminal(Way::kFatal, signal);
    EXPECT_TRUE(run.raw_during_run) << SignalName(signal);
    EXPECT_TRUE(run.restored) << SignalName(signal);
    EXPECT_TRUE(EndedBy(run.status, signal)) << SignalName(signal) << " " << run.status;
  }
}

// A signal that comes right after the terminal was switched, before the
// switch could be noted, still finds it noted.
TEST(Process, ASignalInTheWindowOfTheSwitchStillRestores) {
  if (!Pty().ok()) GTEST_SKIP() << "no pty";
  TerminalRun run = RunOnTerminal(Way::kFatal, 0, [] {
    Sys().tcsetattr = [](int fd, int when, const struct termios* t) {
      int result = ::tcsetattr(fd, when, t);
      static bool once = false;
      if (!once) {
        once = true;
        ::raise(SIGUSR1);
      }
      return result;
    };
  });
  EXPECT_TRUE(run.restored);
  EXPECT_TRUE(EndedBy(run.status, SIGUSR1)) << run.status;
}

TEST(Process, SignalNamesForMessages) {
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(SignalName(SIGPIPE), "SIGPIPE");
  EXPECT_EQ(SignalName(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(SignalName(0), "signal 0");
}

// Off a terminal the stop signals are caught all the same, and an
// interrupted call goes on, not fails.
TEST(Process, StopSignalsAreCaughtWithoutATerminalAndRestartCalls) {
  Child c = RunChild([] {
    int p[2];
    if (::pipe(p) != 0) ::_exit(1);
    ::dup2(p[0], 0);
    ProgramStart();
    struct sigaction a {};
    ::sigaction(SIGTERM, nullptr, &a);
    std::printf("%s %s ", (a.sa_flags & SA_RESTART) != 0 ? "restarting" : "interrupting",
                SignalName(StopSignal()).c_str());
    std::fflush(stdout);
    ::raise(SIGHUP);
    ::raise(SIGINT);  // a second stop: the default end
    std::printf("still here");
  });
  EXPECT_EQ(c.out, "restarting signal 0 ");
  EXPECT_EQ(c.status, 128 + SIGINT);
}

// Output to a reader that went away is dropped quietly; the broken pipe is
// the recorded stop.
TEST(Process, ConsoleOutputAfterABrokenPipeIsDropped) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  Child c = RunChild(
      [] {
        ProgramStart();
        for (int i = 0; i < 1000; ++i) ConsoleWriteLine("progress line");
        ConsoleFlush();
        ConsoleWriteLine("more");
        ConsoleFlush();
        std::fprintf(stderr, "%s", SignalName(StopSignal()).c_str());
        ::_exit(0);
      },
      p[1]);
  ::close(p[1]);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.err, "SIGPIPE");
}

// A program started with a signal ignored (a background job of a script
// ignores Ctrl-C) keeps it ignored when it takes the terminal.
TEST(Process, StartKeepsIgnoredSignalsIgnored) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pty";
  Child c = RunChild([&pty] {
    for (int s : {SIGINT, SIGPIPE, SIGTSTP}) ::signal(s, SIG_IGN);
    ::dup2(pty.slave, 0);
    ProgramStart();
    for (int s : {SIGINT, SIGPIPE, SIGTSTP, SIGTERM}) {
      struct sigaction a {};
      ::sigaction(s, nullptr, &a);
      std::printf("%s ", a.sa_handler == SIG_IGN ? "ignored" : "handled");
    }
  });
  EXPECT_EQ(c.out, "ignored ignored ignored handled ");
}

TEST(Process, StartLeavesAStandardInputThatIsNoTerminalAlone) {
  Child c = RunChild([] {
    int p[2];
    if (::pipe(p) != 0) ::_exit(1);
    ::dup2(p[0], 0);
    ProgramStart();
    struct sigaction a {};
    ::sigaction(SIGUSR1, nullptr, &a);  // not SIGSEGV: a sanitizer keeps one there
    std::printf("%s", a.sa_handler == SIG_DFL ? "default" : "handled");
    ProgramEnd();
  });
  EXPECT_EQ(c.out, "default");
}

// The calls the layer makes for the process, the keyboard, the terminal and
// the clock go through the table too, so a fault test reaches them.
TEST(Process, TheTableReachesProcessKeyboardAndClockCalls) {
  Child c = RunChild([] {
    static std::map<std::string, int> seen;
    // clang-format off
    Sys().fcntl_int = [](int fd, int cmd, int arg) { ++seen["fcntl"]; return ::fcntl(fd, cmd, arg); };
    Sys().dup2 = [](int from, int to) { ++seen["dup2"]; return ::dup2(from, to); };
    Sys().isatty = [](int fd) { ++seen["isatty"]; return ::isatty(fd); };
    Sys().poll = [](struct pollfd* f, nfds_t n, int t) { ++seen["poll"]; return ::poll(f, n, t); };
    Sys().getcwd = [](char* b, size_t n) { ++seen["getcwd"]; return ::getcwd(b, n); };
    // clang-format on
    Sys().clock_gettime = [](clockid_t k, struct timespec* t) {
      ++seen["clock"];
      return ::clock_gettime(k, t);
    };
    Sys().nanosleep = [](const struct timespec* p, struct timespec* l) {
      ++seen["sleep"];
      return ::nanosleep(p, l);
    };
    // A /dev/null that does not land on the missing descriptor by itself.
    Sys().open = [](const char* p, int f, mode_t m) {
      int fd = ::open(p, f, m);
      int high = ::fcntl(fd, F_DUPFD, 10);
      ::close(fd);
      return high;
    };
    ::close(0);
    ProgramStart();
    KeyWaiting();
    std::string root;
    ::unsetenv("STORMHOLD_DRIVE_C");
    DriveRoot(CurrentDriveNumber(), &root);
    TickCount();
    MonotonicMillis();
    TodayDate();
    ReleaseTimeSlice();
    for (const auto& [call, count] : seen)
      std::printf("%s%s", call.c_str(), count > 0 ? " " : "? ");
  });
  EXPECT_EQ(c.out, "clock dup2 fcntl getcwd isatty poll sleep ");
}

// ---------------------------------------------------------------- keyboard

TEST(Keyboard, TerminalSequencesGiveDosScanCodes) {
  struct Case {
    const char* sequence;
    int want;
  };
  const Case cases[] = {
      {"OP", 59},    {"OQ", 60},     {"OR", 61},      {"OS", 62},    {"[11~", 59}, {"[12~", 60},
      {"[13~", 61},  {"[14~", 62},   {"[15~", 63},    {"[17~", 64},  {"[18~", 65}, {"[19~", 66},
      {"[20~", 67},  {"[21~", 68},   {"[23~", 133},   {"[24~", 134}, {"[[A", 59},  {"[[E", 63},
      {"[A", 72},    {"[B", 80},     {"[C", 77},      {"[D", 75},    {"OA", 72},   {"[H", 71},
      {"[F", 79},    {"OH", 71},     {"OF", 79},      {"[1~", 71},   {"[7~", 71},  {"[4~", 79},
      {"[8~", 79},   {"[5~", 73},    {"[6~", 81},     {"[2~", 82},   {"[3~", 83},  {"[1;5A", 72},
      {"[1;2P", 59}, {"[15;2~", 63}, {"[99~", 0},     {"[Z", 0},     {"x", 0},     {"", 0},
      {"[", 0},      {"[[Z", 0},     {"[123456~", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalKeyScanCode(c.sequence), c.want) << c.sequence;
}

TEST(Keyboard, NothingWaitsOnAnEmptyOrClosedInput) {
  Child c = RunChild([] {
    int p[2];
    if (::pipe(p) != 0) ::_exit(1);
    ::dup2(p[0], 0);
    bool open_pipe = KeyWaiting();  // writer still open, nothing written
    ::close(p[1]);
    bool at_end = KeyWaiting();
    ::close(0);
    bool closed = KeyWaiting();
    std::printf("%d%d%d", open_pipe, at_end, closed);
  });
  EXPECT_EQ(c.out, "000");
}

// ---------------------------------------------------------------- clock

// The clocks stand at fixed instants, set through the table: what the
// layer makes of each is compared with the values worked out once, by hand.
struct timespec g_instant {};

void ClockStandsAt(int64_t seconds, long nanoseconds) {
  g_instant.tv_sec = static_cast<time_t>(seconds);
  g_instant.tv_nsec = nanoseconds;
  Sys().clock_gettime = [](clockid_t, struct timespec* now) {
    *now = g_instant;
    return 0;
  };
}

TEST(Clock, TicksAre18Point2065ASecondAndWrapLikeTheBiosWord) {
  struct Case {
    int64_t seconds;
    long nanoseconds;
    uint16_t ticks;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 54000000, 0},  // the first tick is 54.9 ms in
      {0, 55000000, 1},
      {0, 500000000, 9},
      {1, 0, 18},
      {10, 0, 182},
      {3599, 0, 65525},
      {3600, 0, 7},  // 65543 ticks: past the word's end
      {100000000, 0, 59920},
      {100000000, 60000000, 59921},  // no overflow after years of uptime
  };
  for (const Case& c : cases) {
    ClockStandsAt(c.seconds, c.nanoseconds);
    EXPECT_EQ(TickCount(), c.ticks) << c.seconds << " s " << c.nanoseconds << " ns";
  }
  ResetSysCalls();
}

TEST(Clock, MonotonicMillisecondsAreWholeOnes) {
  struct Case {
    int64_t seconds;
    long nanoseconds;
    int64_t millis;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 999999, 0},
      {5, 999999999, 5999},
      {86400, 1000000, 86400001},
  };
  for (const Case& c : cases) {
    ClockStandsAt(c.seconds, c.nanoseconds);
    EXPECT_EQ(MonotonicMillis(), c.millis) << c.seconds << " s " << c.nanoseconds << " ns";
  }
  ResetSysCalls();
}

// One short sleep, not a busy wait and not a long one.
TEST(Clock, ReleaseTimeSliceIsOneShortSleep) {
  static std::vector<struct timespec> asked;
  asked.clear();
  Sys().nanosleep = [](const struct timespec* pause, struct timespec*) {
    asked.push_back(*pause);
    return 0;
  };
  ReleaseTimeSlice();
  ResetSysCalls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].tv_sec, 0);
  EXPECT_GE(asked[0].tv_nsec, 1000000);
  EXPECT_LE(asked[0].tv_nsec, 10000000);
}

// The date is the local one, in the zone TZ names, at the wall clock's
// instant (not the monotonic clock's).
TEST(Clock, TodayIsTheLocalDateOfTheWallClock) {
  struct Case {
    const char* zone;
    int64_t seconds;
    DosDate want;
  };
  const Case cases[] = {
      {"UTC0", 0, {1970, 1, 1, 4}},
      {"UTC0", 951782400, {2000, 2, 29, 2}},    // a leap day
      {"EST5", 951872400, {2000, 2, 29, 2}},    // 1 March already in UTC
      {"UTC0", 4102444799, {2099, 12, 31, 4}},  // the last second of the century
      {"XST-10", 1798844400, {2027, 1, 2, 6}},  // 1 January still in UTC
  };
  const char* saved = std::getenv("TZ");
  const std::string saved_zone = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    g_instant.tv_sec = static_cast<time_t>(c.seconds);
    g_instant.tv_nsec = 0;
    Sys().clock_gettime = [](clockid_t clock, struct timespec* now) {
      if (clock != CLOCK_REALTIME) return ::clock_gettime(clock, now);
      *now = g_instant;
      return 0;
    };
    const DosDate d = TodayDate();
    const std::string what = std::string(c.zone) + " " + std::to_string(c.seconds);
    EXPECT_EQ(d.year, c.want.year) << what;
    EXPECT_EQ(d.month, c.want.month) << what;
    EXPECT_EQ(d.day, c.want.day) << what;
    EXPECT_EQ(d.weekday, c.want.weekday) << what;
  }
  ResetSysCalls();
  if (saved != nullptr) {
    ::setenv("TZ", saved_zone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// ---------------------------------------------------------------- a second reader, other writers

TEST_F(Platform, ReadAtLeavesThePositionAndFallsShortOnlyAtTheEnd) {
  Make("r.dat", "0123456789");
  const int16_t h = Opened("C:\\r.dat");
  int32_t at = 0;
  ASSERT_EQ(DosSeek(h, 2, 0, &at), 0);
  struct Case {
    int64_t offset;
    size_t count;
    std::string got;
  };
  for (const Case& c : std::vector<Case>{{3, 4, "3456"}, {8, 5, "89"}, {10, 1, ""}, {0, 0, ""}}) {
    std::string buffer(c.count, '.');
    size_t done = 99;
    EXPECT_EQ(DosReadAt(h, c.offset, buffer.data(), c.count, &done), 0);
    EXPECT_EQ(buffer.substr(0, done), c.got) << c.offset;
  }
  ASSERT_EQ(DosSeek(h, 0, 1, &at), 0);
  EXPECT_EQ(at, 2) << "the position stays where the handle's user left it";
  char byte = 0;
  size_t done = 0;
  EXPECT_NE(DosReadAt(999, 0, &byte, 1, &done), 0) << "no such handle";
}

// A lease left on the file would hold up every open of it by another
// descriptor: one that may not wait fails at once.
void ExpectNoLeaseLeft(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << "an open waits on a lease: " << std::strerror(errno);
  if (fd >= 0) ::close(fd);
}

TEST_F(Platform, OtherWritersAreTheProcessesThatHoldTheFileOpenForWriting) {
  Make("w.dat", "areas");
  const int16_t h = Opened("C:\\w.dat");
  struct Case {
    const char* what;
    int flags;    // the other process's open, -1 for none
    bool closes;  // it closes the file again before the look
    bool writer;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"open nowhere else",          -1,       false, false},
      {"another reader",             O_RDONLY, false, false},
      {"another writer",             O_WRONLY, false, true},
      {"another reader and writer",  O_RDWR,   false, true},
      {"a writer that closed again", O_RDWR,   true,  false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_forked_child = true;
      ::close(h);  // a node opens the file itself; it inherits no handle of ours
      int fd = c.flags < 0 ? -1 : ::open(At("w.dat").c_str(), c.flags | O_NONBLOCK);
      if (c.closes && fd >= 0) ::close(fd);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1 || ::read(done[0], &byte, 1) < 0) ::_exit(2);
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const std::vector<int> writers = DosOtherWriters(h);
    EXPECT_EQ(writers, c.writer ? std::vector<int>{pid} : std::vector<int>{});
    ExpectNoLeaseLeft(At("w.dat"));
    ASSERT_EQ(::write(done[1], &byte, 1), 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  }
  // This process's own second descriptor is no other writer.
  const int16_t again = Opened("C:\\w.dat");
  EXPECT_TRUE(DosOtherWriters(h).empty());
  DosClose(again);
  handles.pop_back();
  ExpectNoLeaseLeft(At("w.dat"));
}

}  // namespace
