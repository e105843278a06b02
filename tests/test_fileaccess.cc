// The file access primitives on a drive rooted in a temporary directory.
// Faults are made through the system-call table; "another node" is a
// second open file description of the same file.
#include "lib/fileaccess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/process.h"
#include "platform/syscalls.h"
#include "tests/support/board.h"

using namespace stormhold;

namespace {

// What the hooks below count and how they misbehave. Reset per test.
struct Hooks {
  int opens = 0;
  int stats = 0;
  int opendirs = 0;
  int writes = 0;
  int reads = 0;
  int locks = 0;
  int unlinks = 0;
  int chmods = 0;
  int mkdirs = 0;
  int links = 0;

  int open_denials = 0;           // the next n opens fail with EACCES
  int read_denials = 0;           // the next n reads fail with EACCES
  int write_denials = 0;          // the next n writes fail with EACCES (-1: all)
  int unlink_denials = 0;         // the next n unlinks fail with EACCES
  int write_fail_at = 0;          // the k-th write (1-based) misbehaves ...
  int write_fail_errno = 0;       // ... with this errno, or
  bool write_fail_short = false;  // ... writes half of what it was asked
  int truncate_errno = 0;         // every ftruncate fails with this
  int lock_conflicts = 0;         // the next n write locks are held elsewhere
  int lock_errno = 0;             // every lock request fails with this
  mode_t last_chmod = 0;
  std::vector<size_t> write_sizes;  // every write's count, in order

  struct Lock {
    int cmd;
    short type;
    off_t start;
    off_t len;
  };
  std::vector<Lock> lock_log;
};
Hooks g;
int g_read_errno = 0;

int CountingOpen(const char* path, int flags, mode_t mode) {
  ++g.opens;
  if (g.open_denials > 0) {
    --g.open_denials;
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

int CountingStat(const char* path, struct stat* st) {
  ++g.stats;
  return ::stat(path, st);
}

DIR* CountingOpendir(const char* path) {
  ++g.opendirs;
  return ::opendir(path);
}

ssize_t FaultyWrite(int fd, const void* buf, size_t count) {
  ++g.writes;
  g.write_sizes.push_back(count);
  if (g.write_denials != 0) {
    if (g.write_denials > 0) --g.write_denials;
    errno = EACCES;
    return -1;
  }
  if (g.writes == g.write_fail_at) {
    if (g.write_fail_short) return ::write(fd, buf, count / 2);
    errno = g.write_fail_errno;
    return -1;
  }
  return ::write(fd, buf, count);
}

ssize_t FaultyRead(int fd, void* buf, size_t count) {
  ++g.reads;
  if (g.read_denials > 0) {
    --g.read_denials;
    errno = EACCES;
    return -1;
  }
  return ::read(fd, buf, count);
}

int FaultyTruncate(int fd, off_t length) {
  if (g.truncate_errno != 0) {
    errno = g.truncate_errno;
    return -1;
  }
  return ::ftruncate(fd, length);
}

int LoggingLock(int fd, int cmd, struct flock* lock) {
  ++g.locks;
  g.lock_log.push_back({cmd, lock->l_type, lock->l_start, lock->l_len});
  if (g.lock_errno != 0) {
    errno = g.lock_errno;
    return -1;
  }
  if (lock->l_type == F_WRLCK && g.lock_conflicts > 0) {
    --g.lock_conflicts;
    errno = EAGAIN;
    return -1;
  }
  return ::fcntl(fd, cmd, lock);
}

int FaultyUnlink(const char* path) {
  ++g.unlinks;
  if (g.unlink_denials > 0) {
    --g.unlink_denials;
    errno = EACCES;
    return -1;
  }
  return ::unlink(path);
}

int CountingChmod(const char* path, mode_t mode) {
  ++g.chmods;
  g.last_chmod = mode;
  return ::chmod(path, mode);
}

int CountingMkdir(const char* path, mode_t mode) {
  ++g.mkdirs;
  return ::mkdir(path, mode);
}

int CountingLink(const char* from, const char* to) {
  ++g.links;
  return ::link(from, to);
}

void InstallHooks() {
  SysCallTable& t = Sys();
  t.open = CountingOpen;
  t.stat = CountingStat;
  t.opendir = CountingOpendir;
  t.write = FaultyWrite;
  t.read = FaultyRead;
  t.ftruncate = FaultyTruncate;
  t.fcntl_lock = LoggingLock;
  t.unlink = FaultyUnlink;
  t.chmod = CountingChmod;
  t.mkdir = CountingMkdir;
  t.link = CountingLink;
}

// A clock that runs 50 ms on at every look, and sleeps that take no time:
// minutes of waiting pass in moments. `g_at_time` sees each new reading.
int64_t g_fake_ns = 0;
std::function<void(int64_t)> g_at_time;

void UseFastClock() {
  g_fake_ns = int64_t{1000} * 1000000000;
  Sys().clock_gettime = [](clockid_t clock, struct timespec* now) {
    if (clock != CLOCK_MONOTONIC) return ::clock_gettime(clock, now);
    g_fake_ns += 50000000;
    now->tv_sec = static_cast<time_t>(g_fake_ns / 1000000000);
    now->tv_nsec = static_cast<long>(g_fake_ns % 1000000000);
    if (g_at_time) g_at_time(g_fake_ns / 1000000);
    return 0;
  };
  Sys().nanosleep = [](const struct timespec*, struct timespec*) { return 0; };
}

// A clock that moves only when the program sleeps, by what it asked for,
// and by 10 us at every look (so that a pause that never sleeps still ends):
// how long a wait takes is then the same on any machine, however loaded.
// `g_at_time` sees each new reading, as with the fast clock.
void UseSleepClock() {
  g_fake_ns = int64_t{1000} * 1000000000;
  Sys().clock_gettime = [](clockid_t clock, struct timespec* now) {
    if (clock != CLOCK_MONOTONIC) return ::clock_gettime(clock, now);
    g_fake_ns += 10000;
    now->tv_sec = static_cast<time_t>(g_fake_ns / 1000000000);
    now->tv_nsec = static_cast<long>(g_fake_ns % 1000000000);
    if (g_at_time) g_at_time(g_fake_ns / 1000000);
    return 0;
  };
  Sys().nanosleep = [](const struct timespec* pause, struct timespec*) {
    g_fake_ns += int64_t{pause->tv_sec} * 1000000000 + pause->tv_nsec;
    return 0;
  };
}

// Seconds that `work` takes on the sleep clock; the clock calls are then as
// they were.
template <typename F>
double Seconds(F work) {
  SysCallTable& t = Sys();
  const auto clock = t.clock_gettime;
  const auto sleep = t.nanosleep;
  UseSleepClock();
  const int64_t start = g_fake_ns;
  work();
  const int64_t took = g_fake_ns - start;
  t.clock_gettime = clock;
  t.nanosleep = sleep;
  return static_cast<double>(took) / 1e9;
}

// Everything written to descriptor `fd` while `work` runs.
template <typename F>
std::string Capture(int fd, F work) {
  ConsoleFlush();
  std::fflush(stderr);
  char name[] = "/tmp/stormhold-capture-XXXXXX";
  int sink = ::mkstemp(name);
  ::unlink(name);
  int saved = ::dup(fd);
  ::dup2(sink, fd);
  work();
  ConsoleFlush();
  std::fflush(stderr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  ::lseek(sink, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(sink, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(sink);
  return out;
}

struct PipedStdin {
  explicit PipedStdin(const std::string& bytes) {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    if (!bytes.empty() &&
        ::write(p[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
    ::close(p[1]);
    saved = ::dup(0);
    ::dup2(p[0], 0);
    ::close(p[0]);
    KeyInputReset();
  }
  ~PipedStdin() {
    ::dup2(saved, 0);
    ::close(saved);
    KeyInputReset();
  }
  int saved;
};

class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("STORMHOLD_DRIVE");
    ::setenv("STORMHOLD_DRIVE_C", dir.path.c_str(), 1);
    g = Hooks{};
    ResetSysCalls();
    InstallHooks();
    FileWriteFaultClear();
    YieldRedetect();
  }
  void TearDown() override {
    ResetSysCalls();
    for (int16_t h : handles) FileClose(h);
    ::unsetenv("STORMHOLD_DRIVE_C");
    ::unsetenv("STORMHOLD_DRIVE_D");
    ::unsetenv("STORMHOLD_DRIVE");
  }

  std::string At(const std::string& relative) const { return dir.path + "/" + relative; }

  // Puts `bytes` in the file and opens it the way the programs do.
  int16_t Open(const std::string& relative, const std::string& bytes) {
    board::WriteFile(At(relative), bytes);
    return OpenDos("C:\\" + relative);
  }
  int16_t OpenDos(const std::string& dos_name) {
    int16_t h = FileOpen(dos_name, kOpenSharedReadWrite);
    if (h > 0) handles.push_back(h);
    return h;
  }
  std::string Contents(const std::string& relative) const { return board::ReadFile(At(relative)); }

  board::TempDir dir;
  std::vector<int16_t> handles;
};

// ---------------------------------------------------------------- open

TEST_F(FileAccess, OpenCreatesAMissingFileEmpty) {
  int16_t h = OpenDos("C:\\new.dat");
  ASSERT_GT(h, 2);
  EXPECT_EQ(board::FileSize(At("new.dat")), 0);
  // The handle reads and writes.
  FileWriteText(h, 0, "abc");
  EXPECT_EQ(Contents("new.dat"), "abc");
}

TEST_F(FileAccess, OpenInAMissingDirectoryFailsAndCreatesNothing) {
  EXPECT_EQ(OpenDos("C:\\nodir\\new.dat"), -1);
  EXPECT_EQ(OpenDos("C:\\nodir\\deeper\\new.dat"), -1);
  EXPECT_EQ(OpenDos("Q:\\new.dat"), -1);  // no such drive
  EXPECT_TRUE(board::ListDir(dir.path).empty());
}

TEST_F(FileAccess, OpenOfAnEmptyNameMakesNoSystemCall) {
  for (const std::string& name : {std::string(), std::string("\0C:\\x.dat", 9)}) {
    g = Hooks{};
    EXPECT_EQ(FileOpen(name, kOpenSharedReadWrite), -1);
    EXPECT_EQ(g.opens + g.stats + g.opendirs + g.mkdirs, 0);
  }
  EXPECT_TRUE(board::ListDir(dir.path).empty());
}

TEST_F(FileAccess, OpenFindsAnExistingFileWhateverTheCase) {
  std::filesystem::create_directories(At("bbs/sys_use/data"));
  int16_t h = Open("bbs/sys_use/data/config.dat", "0123456789");
  ASSERT_GT(h, 0);
  FileClose(h);
  handles.clear();
  h = OpenDos("C:\\BBS\\Sys_Use\\DATA\\CONFIG.DAT");
  ASSERT_GT(h, 0);
  std::string text(4, ' ');
  FileReadText(h, 3, text);
  EXPECT_EQ(text, "3456");
  EXPECT_EQ(board::ListDir(At("bbs/sys_use/data")), std::vector<std::string>{"config.dat"});
}

TEST_F(FileAccess, OpenUsesAtMost63CharactersOfTheName) {
  // "C:\" and 60 characters make 63; whatever follows never reaches DOS.
  std::string kept(60, 'n');
  int16_t h = OpenDos("C:\\" + kept + "tail.dat");
  ASSERT_GT(h, 0);
  EXPECT_EQ(board::ListDir(dir.path), std::vector<std::string>{kept});
}

TEST_F(FileAccess, OpenWaitsOutAPassingDenial) {
  board::WriteFile(At("busy.dat"), "x");
  g.open_denials = 2;
  int16_t h = -1;
  double took = Seconds([&] { h = OpenDos("C:\\busy.dat"); });
  EXPECT_GT(h, 0);
  EXPECT_EQ(g.opens, 3);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 3.5);
}

TEST_F(FileAccess, OpenDeniedForeverGivesUpAfterTheBound) {
  // A read-only file system refuses every open for writing; without root,
  // the table plays it.
  bool real = false;
  std::filesystem::create_directories(At("ro"));
  if (board::MountTmpfs(At("ro"), 65536)) {
    board::WriteFile(At("ro/locked.dat"), "x");
    real = board::RemountTmpfs(At("ro"), true);
  }
  if (!real) {
    board::WriteFile(At("ro/locked.dat"), "x");
    g.open_denials = 1000;
  }
  int16_t h = 0;
  double took = Seconds([&] { h = OpenDos("C:\\ro\\locked.dat"); });
  EXPECT_EQ(h, -1);
  EXPECT_EQ(g.opens, 1 + kDeniedRetryLimit);
  EXPECT_GE(took, kDeniedRetryLimit - 0.1);
  EXPECT_LT(took, kDeniedRetryLimit + 1.5);
  EXPECT_EQ(board::ReadFile(At("ro/locked.dat")), "x");
  if (real) board::Unmount(At("ro"));
}

// Another node creates and writes the same new file between our open
// finding it missing and our create: its bytes stay.
TEST_F(FileAccess, OpenCreatesWithoutCuttingAFileThatAppearedMeanwhile) {
  Sys().open = [](const char* path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0) {
      int other = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (other >= 0) {
        if (::write(other, "other node", 10) != 10) std::abort();
        ::close(other);
      }
    }
    return ::open(path, flags, mode);
  };
  int16_t h = OpenDos("C:\\race.dat");
  ASSERT_GT(h, 0);
  EXPECT_EQ(Contents("race.dat"), "other node");
  FileAppendText(h, "+mine");
  EXPECT_EQ(Contents("race.dat"), "other node+mine");
}

// What stands in a file's place that is no file the board may write: the
// open is refused at once (no waiting), nothing is read or changed, and the
// reason names the path and what is there.
TEST_F(FileAccess, OpenRefusesLinksAndAnythingButARegularFile) {
  board::WriteFile(At("real.dat"), "real");
  ASSERT_EQ(::symlink("real.dat", At("link.dat").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.dat", At("dangling.dat").c_str()), 0);
  ASSERT_EQ(::mkfifo(At("fifo.dat").c_str(), 0666), 0);
  std::filesystem::create_directories(At("dir.dat"));
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", At("sock.dat").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  ::setenv("STORMHOLD_DRIVE_D", "/dev", 1);
  struct Case {
    const char* dos;
    std::string reason;
  };
  const Case cases[] = {
      {"C:\\LINK.DAT", At("link.dat") + ": a symbolic link"},
      {"C:\\dangling.dat", At("dangling.dat") + ": a symbolic link"},
      {"C:\\fifo.dat", At("fifo.dat") + ": not a regular file (a FIFO)"},
      {"C:\\dir.dat", At("dir.dat") + ": not a regular file (a directory)"},
      {"C:\\sock.dat", At("sock.dat") + ": not a regular file (a socket)"},
      {"D:\\null", "/dev/null: not a regular file (a character device)"},
  };
  ::alarm(30);  // a FIFO opened for reading would wait here for a writer
  for (const Case& c : cases) {
    g.opens = 0;
    EXPECT_EQ(OpenDos(c.dos), -1) << c.dos;
    EXPECT_LE(g.opens, 1) << c.dos << ": refused, not waited out";
    EXPECT_EQ(FileFailureReason(), c.reason);
  }
  ::alarm(0);
  ::close(sock);
  EXPECT_EQ(Contents("real.dat"), "real");
  EXPECT_FALSE(board::Exists(At("nowhere.dat"))) << "a dangling link creates nothing";
  struct stat st {};
  ASSERT_EQ(::lstat(At("fifo.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A regular file opens as before; the last failure's reason stays.
  EXPECT_GT(OpenDos("C:\\real.dat"), 0);
  EXPECT_EQ(FileFailureReason(), "/dev/null: not a regular file (a character device)");
}

// The reason beside a failed open, erase or rename: the Linux path and the
// system's own words. A missing file that an open creates is no failure.
TEST_F(FileAccess, FailureReasonsNameThePathAndTheSystemsCause) {
  board::WriteFile(At("a.dat"), "a");
  board::WriteFile(At("b.dat"), "b");
  Sys().open = [](const char* path, int flags, mode_t mode) {
    if (std::strstr(path, "many.dat") != nullptr) {
      errno = EMFILE;
      return -1;
    }
    return ::open(path, flags, mode);
  };
  g.unlink_denials = 1000;
  Sys().unlink = FaultyUnlink;
  struct Case {
    std::function<void()> run;
    std::string reason;
  };
  const Case cases[] = {
      {[this] { EXPECT_EQ(OpenDos("C:\\many.dat"), -1); },
       At("many.dat") + ": Too many open files"},
      {[this] { EXPECT_EQ(FileRename("C:\\a.dat", "C:\\B.DAT"), 58); },
       At("b.dat") + ": File exists"},
      {[this] { EXPECT_EQ(FileRename("C:\\none.dat", "C:\\c.dat"), 53); },
       At("none.dat") + ": No such file or directory"},
      {[] { FileErase("C:\\a.dat"); }, At("a.dat") + ": Permission denied"},
  };
  for (const Case& c : cases) {
    c.run();
    EXPECT_EQ(FileFailureReason(), c.reason);
  }
  EXPECT_GT(OpenDos("C:\\fresh.dat"), 0);
  EXPECT_EQ(FileFailureReason(), At("a.dat") + ": Permission denied");
}

// ---------------------------------------------------------------- close

TEST_F(FileAccess, CloseOfHandleZeroBeepsTwiceAndClosesNothing) {
  std::string out = Capture(1, [] { FileClose(0); });
  EXPECT_EQ(out, "\a\a");
  EXPECT_NE(::fcntl(0, F_GETFD), -1);
}

TEST_F(FileAccess, CloseReleasesTheHandle) {
  int16_t h = Open("a.dat", "abc");
  FileClose(h);
  handles.clear();
  EXPECT_EQ(::fcntl(h, F_GETFD), -1);
  EXPECT_EQ(FileLength(h, 1), 0);  // not open: a small non-negative length
}

// ---------------------------------------------------------------- length

TEST_F(FileAccess, LengthInBytesAndInRecords) {
  struct Case {
    uint16_t record_length;
    int32_t want;
  };
  const Case cases[] = {{1, 1000}, {108, 9}, {100, 10}, {1000, 1}, {1001, 0}, {65535, 0}};
  int16_t h = Open("len.dat", std::string(1000, 'x'));
  for (const Case& c : cases) {
    ::lseek(h, 3, SEEK_SET);
    EXPECT_EQ(FileLength(h, c.record_length), c.want) << "record length " << c.record_length;
    EXPECT_EQ(::lseek(h, 0, SEEK_CUR), 1000) << "position left at the end";
  }
}

TEST_F(FileAccess, LengthOfAHandleThatIsNotOpenIsZero) {
  EXPECT_EQ(FileLength(-1, 1), 0);
  EXPECT_EQ(FileLength(-1, 108), 0);
  EXPECT_EQ(FileLength(999, 194), 0);
}

TEST_F(FileAccess, LengthInRecordsOfLengthZeroIsACallerError) {
  int16_t h = Open("zero.dat", "abc");
  EXPECT_EXIT(FileLength(h, 0), ::testing::ExitedWithCode(255), "Error 00005 occurred");
}

// ---------------------------------------------------------------- reads

TEST_F(FileAccess, ReadsFillOnlyWhatTheFileHas) {
  int16_t h = Open("r.dat", "0123456789ABCDEFGHIJ");  // 20 bytes
  struct Case {
    int32_t offset;
    size_t size;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      {0, 5, "01234"},
      {16, 10, "GHIJ......"},  // 4 before the end: the other 6 keep their bytes
      {20, 4, "...."},         // at the end: nothing changes
      {100, 3, "..."},
      {-5, 3, "..."},          // no such offset: nothing is read
  };
  // clang-format on
  for (const Case& c : cases) {
    std::string text(c.size, '.');
    FileReadText(h, c.offset, text);
    EXPECT_EQ(text, c.want) << "text at " << c.offset;
    std::string block(c.size, '.');
    FileReadBlock(h, c.offset, static_cast<uint16_t>(c.size), block.data());
    EXPECT_EQ(block, c.want) << "block at " << c.offset;
  }
  // An empty text reads nothing, but the position still moves to the offset.
  std::string empty;
  g.reads = 0;
  FileReadText(h, 7, empty);
  EXPECT_EQ(g.reads, 0);
  EXPECT_EQ(::lseek(h, 0, SEEK_CUR), 7);
}

TEST_F(FileAccess, RecordsStartAtRecordNumberLessOneTimesLength) {
  int16_t h = Open("rec.dat", "");
  std::string record(194, 'R');
  FileWriteRecord(h, 3, 194, record.data());
  std::string bytes = Contents("rec.dat");
  ASSERT_EQ(bytes.size(), 388u + 194u);
  EXPECT_EQ(bytes.substr(0, 388), std::string(388, '\0'));
  EXPECT_EQ(bytes.substr(388), record);

  std::string back(194, '.');
  FileReadRecord(h, 3, 194, back.data());
  EXPECT_EQ(back, record);
  std::string second(194, '.');
  FileReadRecord(h, 2, 194, second.data());
  EXPECT_EQ(second, std::string(194, '\0'));
  std::string beyond(194, '.');
  FileReadRecord(h, 4, 194, beyond.data());
  EXPECT_EQ(beyond, std::string(194, '.'));
}

TEST_F(FileAccess, ReadDeniedIsWaitedOut) {
  int16_t h = Open("d.dat", "abcdef");
  g.read_denials = 1;
  std::string text(3, '.');
  double took = Seconds([&] { FileReadText(h, 2, text); });
  EXPECT_EQ(text, "cde");
  EXPECT_GE(took, 0.9);
}

// A read that fails (not the end of the file) leaves the buffer as it was
// and is remembered as fault 57 until cleared; the end of the file is none.
TEST_F(FileAccess, AFailedReadIsAStickyFaultNotData) {
  int16_t h = Open("rf.dat", "0123456789");
  FileReadFaultClear();
  std::string text(4, '.');
  FileReadText(h, 8, text);
  EXPECT_EQ(text, "89..");
  EXPECT_EQ(FileReadFault(), 0) << "the end of the file";
  for (int error : {EIO, ENXIO, EINVAL}) {
    g_read_errno = error;
    Sys().read = [](int, void*, size_t) -> ssize_t {
      errno = g_read_errno;
      return -1;
    };
    std::string block(4, '.');
    FileReadBlock(h, 0, 4, block.data());
    EXPECT_EQ(block, "....") << std::strerror(error);
    EXPECT_EQ(FileReadFault(), 57) << std::strerror(error);
    Sys().read = FaultyRead;
    FileReadText(h, 0, text);
    EXPECT_EQ(text, "0123");
    EXPECT_EQ(FileReadFault(), 57) << "kept until cleared";
    FileReadFaultClear();
    EXPECT_EQ(FileReadFault(), 0);
  }
  // A handle that is not open reads nothing: a fault too.
  std::string none(3, '.');
  FileReadText(-1, 0, none);
  EXPECT_EQ(FileReadFault(), 57);
  FileReadFaultClear();
  EXPECT_EQ(FileWriteFault(), 0) << "a read fault is not a write fault";
}

// A signal that interrupts a call (Ctrl-Z and fg, a stop being recorded)
// never turns it into a failure: the call is made again.
TEST_F(FileAccess, InterruptedCallsAreMadeAgain) {
  board::WriteFile(At("i.dat"), "0123456789");
  struct Case {
    const char* call;
    std::function<void()> interrupt;  // makes the next such call give EINTR once
  };
  static int interrupts = 0;
  // clang-format off
  const Case cases[] = {
      {"open", [] { Sys().open = [](const char* p, int f, mode_t m) {
                      if (interrupts-- > 0) { errno = EINTR; return -1; }
                      return ::open(p, f, m); }; }},
      {"read", [] { Sys().read = [](int fd, void* b, size_t n) -> ssize_t {
                      if (interrupts-- > 0) { errno = EINTR; return -1; }
                      return ::read(fd, b, n); }; }},
      {"write", [] { Sys().write = [](int fd, const void* b, size_t n) -> ssize_t {
                       if (interrupts-- > 0) { errno = EINTR; return -1; }
                       return ::write(fd, b, n); }; }},
      {"lock", [] { Sys().fcntl_lock = [](int fd, int cmd, struct flock* l) {
                      ++g.locks;
                      if (interrupts-- > 0) { errno = EINTR; return -1; }
                      return ::fcntl(fd, cmd, l); }; }},
      {"fsync", [] { Sys().fsync = [](int fd) {
                       if (interrupts-- > 0) { errno = EINTR; return -1; }
                       return ::fsync(fd); }; }},
  };
  // clang-format on
  for (const Case& c : cases) {
    ResetSysCalls();
    FileWriteFaultClear();
    FileReadFaultClear();
    g.locks = 0;
    c.interrupt();
    interrupts = 1;
    int16_t h = FileOpen("C:\\i.dat", kOpenSharedReadWrite);
    ASSERT_GT(h, 0) << c.call;
    std::string text(3, '.');
    FileReadText(h, 2, text);
    EXPECT_EQ(text, "234") << c.call;
    FileWriteText(h, 0, "ab");
    FileCommit(h);
    FileClose(h);
    EXPECT_EQ(Contents("i.dat").substr(0, 2), "ab") << c.call;
    EXPECT_EQ(FileWriteFault(), 0) << c.call;
    EXPECT_EQ(FileReadFault(), 0) << c.call;
    EXPECT_LT(interrupts, 0) << c.call << ": the interruption came";
    if (std::string(c.call) == "lock") {
      EXPECT_EQ(g.locks, 3) << "locked, then unlocked";
    }
    board::WriteFile(At("i.dat"), "0123456789");
  }
}

// The commits flush through the table; what fails is a write fault.
TEST_F(FileAccess, CommitsFlushAndNoteWhatFails) {
  std::filesystem::create_directories(At("data/ma"));
  int16_t h = Open("data/c.dat", "c");
  static std::vector<std::string> calls;
  static int fail_with = 0;
  calls.clear();
  Sys().fsync = [](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    calls.push_back(S_ISDIR(st.st_mode) ? "fsync dir" : "fsync file");
    if (fail_with != 0) {
      errno = fail_with;
      return -1;
    }
    return ::fsync(fd);
  };
  Sys().syncfs = [](int fd) {
    calls.push_back("syncfs");
    if (fail_with != 0) {
      errno = fail_with;
      return -1;
    }
    return ::syncfs(fd);
  };
  FileCommit(h);
  DirCommit("C:\\data\\ma\\");
  DirCommit("C:\\DATA");
  DriveCommit("C:\\data\\ma\\msgs0001.hdr");
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync file", "fsync dir", "fsync dir", "syncfs"}));
  EXPECT_EQ(FileWriteFault(), 0);
  struct Case {
    int error;
    int16_t fault;
  };
  const Case cases[] = {{EIO, 57}, {ENOSPC, 61}, {EDQUOT, 61}, {EINVAL, 0}, {EROFS, 0}};
  for (const Case& c : cases) {
    fail_with = c.error;
    for (const std::function<void()>& commit :
         std::vector<std::function<void()>>{[h] { FileCommit(h); }, [] { DirCommit("C:\\data"); },
                                            [] { DriveCommit("C:\\data"); }}) {
      FileWriteFaultClear();
      commit();
      EXPECT_EQ(FileWriteFault(), c.fault) << std::strerror(c.error);
    }
  }
  fail_with = 0;
  FileWriteFaultClear();
  DirCommit("C:\\no such dir");
  EXPECT_EQ(FileWriteFault(), 57);
  FileWriteFaultClear();
}

// Starting the write-out asks the system to begin writing the file's
// cached bytes and waits for nothing; it flushes nothing by itself, so a
// failure is no fault.
TEST_F(FileAccess, StartingTheWriteOutOnlyStartsIt) {
  int16_t h = Open("s.dat", std::string(10000, 's'));
  struct Call {
    off_t offset;
    off_t count;
    unsigned int flags;
  };
  static std::vector<Call> calls;
  static int fail_with = 0;
  calls.clear();
  Sys().sync_file_range = [](int fd, off_t offset, off_t count, unsigned int flags) {
    calls.push_back({offset, count, flags});
    if (fail_with != 0) {
      errno = fail_with;
      return -1;
    }
    return ::sync_file_range(fd, offset, count, flags);
  };
  Sys().fsync = [](int) {
    ADD_FAILURE() << "the start of the write-out waits for it";
    return 0;
  };
  DosStartWriteOut(h);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].offset, 0);
  EXPECT_EQ(calls[0].count, 0);  // to the end of the file
  EXPECT_EQ(calls[0].flags, static_cast<unsigned int>(SYNC_FILE_RANGE_WRITE));
  for (int error : {EIO, ENOSPC, ESPIPE, EINVAL}) {
    fail_with = error;
    DosStartWriteOut(h);
    EXPECT_EQ(FileWriteFault(), 0) << std::strerror(error);
  }
  fail_with = 0;
  EXPECT_EQ(Contents("s.dat"), std::string(10000, 's'));
}

// ---------------------------------------------------------------- writes

TEST_F(FileAccess, WriteBlockOfLengthZeroSetsTheEndOfFile) {
  struct Case {
    size_t size_before;
    int32_t offset;
  };
  const Case cases[] = {{1000, 500}, {100, 500}, {1000, 0}, {10, 10}};
  for (const Case& c : cases) {
    int16_t h = Open("cut.dat", std::string(c.size_before, 'x'));
    g.locks = 0;
    FileWriteBlock(h, c.offset, 0, nullptr);
    std::string bytes = Contents("cut.dat");
    EXPECT_EQ(bytes.size(), static_cast<size_t>(c.offset))
        << c.size_before << " cut at " << c.offset;
    size_t kept = std::min(c.size_before, static_cast<size_t>(c.offset));
    EXPECT_EQ(bytes.substr(0, kept), std::string(kept, 'x'));
    EXPECT_EQ(bytes.substr(kept), std::string(bytes.size() - kept, '\0'));
    EXPECT_EQ(g.locks, 0) << "no lock for a length of 0";
    FileClose(h);
    handles.pop_back();
  }
  EXPECT_EQ(FileWriteFault(), 0);
}

TEST_F(FileAccess, PositionedWritesLockExactlyTheirRange) {
  int16_t h = Open("lock.dat", "");
  std::string record(194, 'R');
  FileWriteRecord(h, 3, 194, record.data());
  FileWriteText(h, 7, "hello");
  FileWriteBlock(h, 1000, 4, "abcd");
  using L = Hooks::Lock;
  const std::vector<std::pair<short, std::pair<off_t, off_t>>> want = {
      {F_WRLCK, {388, 194}}, {F_UNLCK, {388, 194}}, {F_WRLCK, {7, 5}},
      {F_UNLCK, {7, 5}},     {F_WRLCK, {1000, 4}},  {F_UNLCK, {1000, 4}}};
  ASSERT_EQ(g.lock_log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const L& got = g.lock_log[i];
    EXPECT_EQ(got.cmd, F_OFD_SETLK) << i;
    EXPECT_EQ(got.type, want[i].first) << i;
    EXPECT_EQ(got.start, want[i].second.first) << i;
    EXPECT_EQ(got.len, want[i].second.second) << i;
  }
  EXPECT_EQ(Contents("lock.dat").substr(7, 5), "hello");
  EXPECT_EQ(Contents("lock.dat").substr(1000), "abcd");
}

// A large text goes out under one lock on its whole range, in requests
// that end on the file's 256 KiB boundaries; a failed or short request is
// noted as any write's is.
TEST_F(FileAccess, LargeTextsGoOutInAlignedRequestsUnderOneLock) {
  std::string text(700000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  struct Case {
    const char* what;
    int32_t offset;
    std::vector<size_t> requests;
  };
  const Case cases[] = {
      {"from the start", 0, {262144, 262144, 175712}},
      {"from inside the first", 100000, {162144, 262144, 262144, 13568}},
      {"from a boundary", 262144, {262144, 262144, 175712}},
      {"one byte short of one", 262143, {1, 262144, 262144, 175711}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::WriteFile(At("big.dat"), "");
    const int16_t h = OpenDos("C:\\big.dat");
    g = Hooks{};
    FileWriteLargeText(h, c.offset, text);
    EXPECT_EQ(g.write_sizes, c.requests);
    ASSERT_EQ(g.lock_log.size(), 2u);
    EXPECT_EQ(g.lock_log[0].type, F_WRLCK);
    EXPECT_EQ(g.lock_log[0].start, c.offset);
    EXPECT_EQ(g.lock_log[0].len, 700000);
    EXPECT_EQ(g.lock_log[1].type, F_UNLCK);
    EXPECT_EQ(Contents("big.dat"), std::string(static_cast<size_t>(c.offset), '\0') + text);
    EXPECT_EQ(FileWriteFault(), 0);
  }

  struct Fault {
    const char* what;
    int err;
    bool short_write;
    int16_t fault;
  };
  const Fault faults[] = {{"a short request is a full disk", 0, true, kErrorDiskFull},
                          {"no room", ENOSPC, false, kErrorDiskFull},
                          {"a device error", EIO, false, kErrorDevice}};
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    FileWriteFaultClear();
    board::WriteFile(At("big.dat"), "");
    const int16_t h = OpenDos("C:\\big.dat");
    g = Hooks{};
    g.write_fail_at = 2;
    g.write_fail_errno = f.err;
    g.write_fail_short = f.short_write;
    FileWriteLargeText(h, 5, text);
    EXPECT_EQ(FileWriteFault(), f.fault);
    EXPECT_EQ(g.lock_log.size(), 2u);
  }
  FileWriteFaultClear();
}

TEST_F(FileAccess, EmptyWritesAndAppendsTakeNoLock) {
  int16_t h = Open("e.dat", "abc");
  FileWriteText(h, 1, "");
  FileWriteRecord(h, 2, 0, "");
  FileAppendText(h, "");
  FileAppendText(h, "def");
  EXPECT_EQ(g.locks, 0);
  EXPECT_EQ(g.writes, 1);
  EXPECT_EQ(Contents("e.dat"), "abcdef");
}

TEST_F(FileAccess, AppendGoesToTheEndWhateverThePosition) {
  int16_t h = Open("app.dat", "12345");
  ::lseek(h, 1, SEEK_SET);
  FileAppendText(h, "67");
  FileAppendText(h, "89");
  EXPECT_EQ(Contents("app.dat"), "123456789");
  EXPECT_EQ(::lseek(h, 0, SEEK_CUR), 9);
}

// Another node appends between the look at the end and the lock: the
// length taken again under the lock moves the block past its bytes, and a
// node that held the old end's range is never written over.
TEST_F(FileAccess, AppendBlockGoesToTheEndFoundUnderTheLock) {
  int16_t h = Open("area.hdr", "old.");
  static std::string path;
  path = At("area.hdr");
  g.lock_errno = 0;
  Sys().fcntl_lock = [](int fd, int cmd, struct flock* lock) {
    g.lock_log.push_back({cmd, lock->l_type, lock->l_start, lock->l_len});
    if (lock->l_type == F_WRLCK && g.lock_log.size() == 1) {
      const int node = ::open(path.c_str(), O_WRONLY | O_APPEND);
      if (node < 0 || ::write(node, "node", 4) != 4) std::abort();
      ::close(node);
    }
    return ::fcntl(fd, cmd, lock);
  };
  uint16_t written = 0;
  EXPECT_EQ(FileAppendBlock(h, 3, "pel", &written), 8);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(Contents("area.hdr"), "old.nodepel");
  ASSERT_EQ(g.lock_log.size(), 4u);
  EXPECT_EQ(g.lock_log[0].start, 4);  // the end it looked at, given up
  EXPECT_EQ(g.lock_log[1].type, F_UNLCK);
  EXPECT_EQ(g.lock_log[2].start, 8);
  EXPECT_EQ(g.lock_log[3].type, F_UNLCK);
  EXPECT_EQ(FileWriteFault(), 0);
}

// What an append reports written is what its one request wrote, at the end
// it found: a short or failed request is a fault, and never counts bytes
// that are not its own.
TEST_F(FileAccess, AppendBlockReportsWhatItsRequestWrote) {
  struct Case {
    const char* what;
    int err;
    bool short_write;
    uint16_t written;
    int16_t fault;
    const char* contents;
  };
  const Case cases[] = {{"whole", 0, false, 6, 0, "old.header"},
                        {"short: a full disk", 0, true, 3, kErrorDiskFull, "old.hea"},
                        {"no room", ENOSPC, false, 0, kErrorDiskFull, "old."},
                        {"a device error", EIO, false, 0, kErrorDevice, "old."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileWriteFaultClear();
    const int16_t h = Open("area.hdr", "old.");
    g = Hooks{};
    g.write_fail_at = c.err != 0 || c.short_write ? 1 : 0;
    g.write_fail_errno = c.err;
    g.write_fail_short = c.short_write;
    uint16_t written = 9;
    EXPECT_EQ(FileAppendBlock(h, 6, "header", &written), 4);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(FileWriteFault(), c.fault);
    EXPECT_EQ(g.writes, 1);
    EXPECT_EQ(Contents("area.hdr"), c.contents);
    ASSERT_EQ(g.lock_log.size(), 2u);
    EXPECT_EQ(g.lock_log[1].type, F_UNLCK) << "the lock is given back after a fault too";
  }
  FileWriteFaultClear();
}

TEST_F(FileAccess, AppendBlockThatWouldPass32BitOffsetsIsNotMade) {
  int16_t h = Open("big.hdr", "");
  ASSERT_EQ(::ftruncate(h, INT32_MAX - 2), 0);
  uint16_t written = 9;
  EXPECT_EQ(FileAppendBlock(h, 3, "pel", &written), -2);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(board::FileSize(At("big.hdr")), INT32_MAX - 2);
  EXPECT_EQ(g.writes, 0);
}

TEST_F(FileAccess, LockThatCannotBeHadForAnotherReasonWritesUnlocked) {
  for (int e : {ENOLCK, EOPNOTSUPP}) {
    g.lock_errno = e;
    g.lock_log.clear();
    int16_t h = Open("nolock.dat", "....");
    double took = Seconds([&] { FileWriteText(h, 1, "ab"); });
    EXPECT_EQ(Contents("nolock.dat"), ".ab.") << e;
    EXPECT_LT(took, 0.5);
    // Only the lock request: no unlock of a range never locked.
    EXPECT_EQ(g.lock_log.size(), 1u) << e;
    EXPECT_EQ(FileLock(h, 0, 4), kFileLockNone) << e;
  }
  EXPECT_EQ(FileWriteFault(), 0);
}

TEST_F(FileAccess, ClassicLocksWhereDescriptionLocksAreRefused) {
  g.lock_errno = 0;
  Sys().fcntl_lock = [](int fd, int cmd, struct flock* lock) {
    g.lock_log.push_back({cmd, lock->l_type, lock->l_start, lock->l_len});
    if (cmd == F_OFD_SETLK) {
      errno = EINVAL;
      return -1;
    }
    return ::fcntl(fd, cmd, lock);
  };
  int16_t h = Open("classic.dat", "");
  FileWriteBlock(h, 10, 2, "zz");
  ASSERT_EQ(g.lock_log.size(), 4u);
  EXPECT_EQ(g.lock_log[0].cmd, F_OFD_SETLK);
  EXPECT_EQ(g.lock_log[1].cmd, F_SETLK);
  EXPECT_EQ(g.lock_log[1].type, F_WRLCK);
  EXPECT_EQ(g.lock_log[3].cmd, F_SETLK);
  EXPECT_EQ(g.lock_log[3].type, F_UNLCK);
  EXPECT_EQ(board::FileSize(At("classic.dat")), 12);
}

TEST_F(FileAccess, AnotherNodesLockIsWaitedOut) {
  int16_t h = Open("shared.dat", std::string(200, '.'));
  // Another node: its own open file description, holding bytes 100-149.
  int other = ::open(At("shared.dat").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  held.l_start = 100;
  held.l_len = 50;
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &held), 0);
  // The other node lets go 1.5 s into the wait.
  int64_t first = 0;
  g_at_time = [&](int64_t millis) {
    if (first == 0) first = millis;
    if (millis - first >= 1500 && other >= 0) {
      struct flock off = held;
      off.l_type = F_UNLCK;
      ::fcntl(other, F_OFD_SETLK, &off);
      ::close(other);
      other = -1;
    }
  };
  std::string err;
  double took = 0;
  err = Capture(
      2, [&] { took = Seconds([&] { FileWriteBlock(h, 140, 20, std::string(20, 'W').data()); }); });
  g_at_time = nullptr;
  ASSERT_EQ(other, -1);
  // Two pauses: the lock is looked for again after each.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 2.2);
  EXPECT_EQ(Contents("shared.dat").substr(140, 20), std::string(20, 'W'));
  EXPECT_EQ(err, "") << "no notice for a short wait";
  EXPECT_EQ(FileWriteFault(), 0);

  // A range that does not overlap the other node's goes through at once.
  other = ::open(At("shared.dat").c_str(), O_RDWR);
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &held), 0);
  took = Seconds([&] { FileWriteBlock(h, 0, 100, std::string(100, 'A').data()); });
  EXPECT_LT(took, 0.5);
  ::close(other);
}

TEST_F(FileAccess, LongWaitForALockIsToldOnceWithTheFileName) {
  int16_t h = Open("long.dat", "");
  g.lock_conflicts = kLockWaitNoticeSeconds + 2;
  std::string out;
  std::string err = Capture(2, [&] { out = Capture(1, [&] { FileWriteText(h, 0, "done"); }); });
  EXPECT_EQ(Contents("long.dat"), "done");
  EXPECT_EQ(out, "");
  size_t first = err.find("C:\\long.dat");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("C:\\long.dat", first + 1), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
}

// Another node: a child process holding a classic lock on the range, until
// told to go.
struct LockingChild {
  LockingChild(const std::string& path, off_t start, off_t len) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_RDWR);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      l.l_start = start;
      l.l_len = len;
      char byte = ::fcntl(fd, F_SETLK, &l) == 0 ? 'y' : 'n';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      if (::read(go[0], &byte, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    holding = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  void Release() {
    if (pid <= 0) return;
    ::close(go[1]);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  ~LockingChild() { Release(); }
  int go[2];
  pid_t pid = 0;
  bool holding = false;
};

TEST_F(FileAccess, ALongWaitIsToldAgainEveryMinuteWithTheHolder) {
  int16_t h = Open("held.dat", std::string(100, '.'));
  LockingChild other(At("held.dat"), 0, 100);
  ASSERT_TRUE(other.holding);
  const pid_t holder = other.pid;
  PipedStdin no_keys("");
  UseFastClock();
  int64_t first = 0;
  g_at_time = [&](int64_t millis) {
    if (first == 0) first = millis;
    if (millis - first >= 130000) other.Release();
  };
  std::string err = Capture(2, [&] { FileWriteText(h, 10, "W"); });
  g_at_time = nullptr;
  const std::string still = "Still waiting for another node to release C:\\held.dat: ";
  const std::string by =
      " so far, held by process " + std::to_string(holder) + "; ESC stops the wait\n";
  EXPECT_EQ(err, "Waiting for another node to release C:\\held.dat\n" + still + "1 minute" + by +
                     still + "2 minutes" + by);
  EXPECT_EQ(Contents("held.dat").substr(10, 1), "W");
  EXPECT_EQ(FileWaitStopped(), 0);
}

// An open-file-description lock names no process: the notice says nothing
// of a holder rather than something wrong.
TEST_F(FileAccess, AHolderTheSystemCannotNameIsLeftOut) {
  int16_t h = Open("ofd.dat", std::string(10, '.'));
  int other = ::open(At("ofd.dat").c_str(), O_RDWR);
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  held.l_len = 10;
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &held), 0);
  PipedStdin no_keys("");
  UseFastClock();
  int64_t first = 0;
  g_at_time = [&](int64_t millis) {
    if (first == 0) first = millis;
    if (millis - first >= 70000 && other >= 0) {
      ::close(other);
      other = -1;
    }
  };
  std::string err = Capture(2, [&] { FileWriteText(h, 0, "W"); });
  g_at_time = nullptr;
  EXPECT_EQ(err,
            "Waiting for another node to release C:\\ofd.dat\n"
            "Still waiting for another node to release C:\\ofd.dat: 1 minute so far; "
            "ESC stops the wait\n");
  EXPECT_EQ(Contents("ofd.dat"), "W.........");
}

// Once told, the wait answers ESC: the write is not made, nor is any other
// write that would wait; keys typed before the notice are not taken.
TEST_F(FileAccess, EscEndsAWaitForALockAndTheWriteIsNotMade) {
  int16_t h = Open("esc.dat", "0123456789");
  FileWaitStoppedClear();
  {
    PipedStdin keys("k");
    g.lock_conflicts = 2;
    FileWriteText(h, 0, "A");
    EXPECT_EQ(Contents("esc.dat"), "A123456789");
    EXPECT_EQ(KeyPoll(), 'k') << "a short wait takes no key";
  }
  int other = ::open(At("esc.dat").c_str(), O_RDWR);
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  held.l_start = 5;
  held.l_len = 5;
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &held), 0);
  PipedStdin keys("x\033y");
  UseFastClock();
  std::string err = Capture(2, [&] { FileWriteText(h, 6, "W"); });
  EXPECT_EQ(err, "Waiting for another node to release C:\\esc.dat\n");
  EXPECT_EQ(FileWaitStopped(), 27);
  EXPECT_EQ(FileWriteFault(), 0) << "a write not made is no failed write";
  FileWriteText(h, 7, "V");  // would wait again
  EXPECT_EQ(Contents("esc.dat"), "A123456789");
  FileWriteText(h, 1, "B");  // no wait
  EXPECT_EQ(Contents("esc.dat"), "AB23456789");
  EXPECT_EQ(KeyPoll(), 'y');
  FileWaitStoppedClear();
  EXPECT_EQ(FileWaitStopped(), 0);
  ::close(other);
}

// A stop signal ends a wait at once, notice or not; it is what
// FileWaitStopped gives. SIGHUP is signal 1: a FileLock it ends must still
// read as stopped, never as a file system without locks, or the caller
// would go on unlocked.
TEST_F(FileAccess, AStopSignalEndsAWaitForALock) {
  static int g_signal = 0;
  const struct {
    int signal;
    bool kept_lock;  // FileLock rather than a locked write
  } cases[] = {{SIGTERM, false}, {SIGHUP, false}, {SIGTERM, true}, {SIGHUP, true}};
  board::WriteFile(At("sig.dat"), "0123456789");
  for (const auto& c : cases) {
    std::fflush(stdout);
    g_signal = c.signal;
    pid_t pid = ::fork();
    if (pid == 0) {
      ProgramStart();
      Sys().nanosleep = [](const struct timespec*, struct timespec*) {
        static int sleeps = 0;
        if (++sleeps == 3) ::raise(g_signal);
        return 0;
      };
      int16_t h = FileOpen("C:\\sig.dat", kOpenSharedReadWrite);
      int other = ::open(At("sig.dat").c_str(), O_RDWR);
      struct flock held {};
      held.l_type = F_WRLCK;
      held.l_whence = SEEK_SET;
      held.l_len = 10;
      if (::fcntl(other, F_OFD_SETLK, &held) != 0) ::_exit(2);
      ::alarm(20);
      bool ok = true;
      if (c.kept_lock) {
        const int16_t result = FileLock(h, 0, 10);
        ok = result == c.signal && result != kFileLockNone;
      } else {
        FileWriteText(h, 0, "W");
        ok = FileWriteFault() == 0;
      }
      ok = ok && FileWaitStopped() == c.signal && StopSignal() == c.signal &&
           board::ReadFile(At("sig.dat")) == "0123456789";
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << " signal " << c.signal
        << (c.kept_lock ? " during FileLock" : " during a write");
  }
}

// A lock a program keeps across several reads and writes: held against
// another node until FileUnlock, and ended like a write's wait by ESC.
TEST_F(FileAccess, FileLockKeepsARangeUntilUnlockedAndAnswersEsc) {
  int16_t h = Open("keep.dat", "0123456789");
  int other = ::open(At("keep.dat").c_str(), O_RDWR);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 2;
  probe.l_len = 3;
  ASSERT_EQ(FileLock(h, 0, 5), 0);
  EXPECT_EQ(::fcntl(other, F_OFD_SETLK, &probe), -1) << "held while kept";
  FileUnlock(h, 0, 5);
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &probe), 0) << "free once unlocked";

  FileWaitStoppedClear();
  PipedStdin keys("\033");
  UseFastClock();
  std::string err = Capture(2, [&] { EXPECT_EQ(FileLock(h, 0, 10), 27); });
  EXPECT_EQ(err, "Waiting for another node to release C:\\keep.dat\n");
  EXPECT_EQ(FileWaitStopped(), 27);
  FileWaitStoppedClear();
  ::close(other);
}

// A program that reads no keys waits without taking one: ESC typed during
// the wait stays for whatever reads standard input next, and the minute
// notice offers no ESC.
TEST_F(FileAccess, FileLockWithoutKeysTakesNoKeyAndOffersNoEsc) {
  int16_t h = Open("nokeys.dat", std::string(10, '.'));
  int other = ::open(At("nokeys.dat").c_str(), O_RDWR);
  struct flock held {};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  held.l_len = 10;
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &held), 0);
  FileWaitStoppedClear();
  PipedStdin keys("\033\033");
  UseFastClock();
  int64_t first = 0;
  g_at_time = [&](int64_t millis) {
    if (first == 0) first = millis;
    if (millis - first >= 70000 && other >= 0) {
      ::close(other);
      other = -1;
    }
  };
  std::string err = Capture(2, [&] { EXPECT_EQ(FileLock(h, 0, 10, LockKeys::kNone), 0); });
  g_at_time = nullptr;
  EXPECT_EQ(err,
            "Waiting for another node to release C:\\nokeys.dat\n"
            "Still waiting for another node to release C:\\nokeys.dat: 1 minute so far\n");
  EXPECT_EQ(FileWaitStopped(), 0);
  FileUnlock(h, 0, 10);
  EXPECT_EQ(KeyPoll(), 27) << "the keys are still there";
  if (other >= 0) ::close(other);
}

TEST_F(FileAccess, WriteDeniedIsWaitedOut) {
  int16_t h = Open("wd.dat", "....");
  g.write_denials = 2;
  double took = Seconds([&] { FileWriteText(h, 1, "ab"); });
  EXPECT_EQ(Contents("wd.dat"), ".ab.");
  EXPECT_GE(took, 1.9);
  EXPECT_EQ(FileWriteFault(), 0);
}

TEST_F(FileAccess, WriteDeniedForeverEndsAsAFaultAndReleasesTheLock) {
  int16_t h = Open("wdf.dat", "....");
  g.write_denials = -1;
  double took = Seconds([&] { FileWriteText(h, 1, "ab"); });
  EXPECT_EQ(Contents("wdf.dat"), "....");
  EXPECT_EQ(g.writes, 1 + kDeniedRetryLimit);
  EXPECT_LT(took, kDeniedRetryLimit + 1.5);
  EXPECT_EQ(FileWriteFault(), 57);
  int other = ::open(At("wdf.dat").c_str(), O_RDWR);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 4;
  EXPECT_EQ(::fcntl(other, F_OFD_SETLK, &probe), 0) << "the range is unlocked again";
  ::close(other);
}

// ---------------------------------------------------------------- faults

enum class Op { kBlock, kText, kRecord, kAppend, kCut };

void Do(Op op, int16_t h) {
  static const std::string bytes(100, 'b');
  // clang-format off
  switch (op) {
    case Op::kBlock: FileWriteBlock(h, 0, 100, bytes.data()); break;
    case Op::kText: FileWriteText(h, 50, bytes); break;
    case Op::kRecord: FileWriteRecord(h, 2, 100, bytes.data()); break;
    case Op::kAppend: FileAppendText(h, bytes); break;
    case Op::kCut: FileWriteBlock(h, 10, 0, nullptr); break;
  }
  // clang-format on
}

TEST_F(FileAccess, AFailedOrShortWriteIsRecordedUntilCleared) {
  struct Case {
    const char* what;
    Op op;
    int fail_at;  // which write of three misbehaves
    bool short_write;
    int error;
    int16_t want;
  };
  const Case cases[] = {
      {"short block", Op::kBlock, 1, true, 0, 61},
      {"short text", Op::kText, 2, true, 0, 61},
      {"short record", Op::kRecord, 3, true, 0, 61},
      {"short append", Op::kAppend, 2, true, 0, 61},
      {"full disk block", Op::kBlock, 2, false, ENOSPC, 61},
      {"quota text", Op::kText, 1, false, EDQUOT, 61},
      {"full disk append", Op::kAppend, 3, false, ENOSPC, 61},
      {"device error record", Op::kRecord, 1, false, EIO, 57},
      {"device error append", Op::kAppend, 2, false, EIO, 57},
      {"bad handle text", Op::kText, 1, false, EBADF, 57},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g = Hooks{};
    FileWriteFaultClear();
    int16_t h = Open("fault.dat", "");
    g.writes = 0;
    g.write_fail_at = c.fail_at;
    g.write_fail_short = c.short_write;
    g.write_fail_errno = c.error;
    for (int i = 1; i <= 3; ++i) {
      Do(c.op, h);
      EXPECT_EQ(FileWriteFault(), i < c.fail_at ? 0 : c.want) << "after write " << i;
    }
    FileWriteFaultClear();
    EXPECT_EQ(FileWriteFault(), 0);
    Do(c.op, h);
    EXPECT_EQ(FileWriteFault(), 0);
    FileClose(h);
    handles.pop_back();
  }
}

TEST_F(FileAccess, SettingTheEndOfFileCanFailToo) {
  int16_t h = Open("cut.dat", std::string(100, 'x'));
  for (auto [error, want] : {std::pair{EIO, 57}, std::pair{ENOSPC, 61}}) {
    FileWriteFaultClear();
    g.truncate_errno = error;
    Do(Op::kCut, h);
    EXPECT_EQ(FileWriteFault(), want);
  }
}

TEST_F(FileAccess, TheFirstFaultIsTheOneKept) {
  int16_t h = Open("first.dat", "");
  g.write_fail_at = 1;
  g.write_fail_errno = ENOSPC;
  Do(Op::kBlock, h);
  g.writes = 0;
  g.write_fail_errno = EIO;
  Do(Op::kBlock, h);
  EXPECT_EQ(FileWriteFault(), 61);
}

TEST_F(FileAccess, WritesToAHandleThatIsNotOpenAreFaults) {
  FileWriteText(-1, 0, "x");
  EXPECT_EQ(FileWriteFault(), 57);
  FileWriteFaultClear();
  FileAppendText(-1, "x");
  EXPECT_EQ(FileWriteFault(), 57);
}

TEST_F(FileAccess, AFullDiskIsFault61) {
  std::filesystem::create_directories(At("small"));
  if (!board::MountTmpfs(At("small"), 64 * 1024)) GTEST_SKIP() << "no tmpfs mount here";
  int16_t h = OpenDos("C:\\small\\big.dat");
  ASSERT_GT(h, 0);
  const std::string chunk(3000, 'z');
  int i = 0;
  for (; i < 100 && FileWriteFault() == 0; ++i) FileAppendText(h, chunk);
  EXPECT_EQ(FileWriteFault(), 61);
  EXPECT_LT(board::FileSize(At("small/big.dat")), 100 * 3000);
  // Positioned writes beyond the space meet the same.
  FileWriteFaultClear();
  FileWriteBlock(h, 200000, 3000, chunk.data());
  EXPECT_EQ(FileWriteFault(), 61);
  FileClose(h);
  handles.clear();
  board::Unmount(At("small"));
}

// ---------------------------------------------------------------- erase

TEST_F(FileAccess, EraseRemovesAReadOnlyFileAndIgnoresAMissingOne) {
  board::WriteFile(At("ro.dat"), "x");
  ::chmod(At("ro.dat").c_str(), 0444);
  FileErase("C:\\RO.DAT");
  EXPECT_FALSE(board::Exists(At("ro.dat")));

  // A name that starts with a zero byte names nothing: no pause, and the
  // working directory is not taken for the file.
  double took = Seconds([] {
    FileErase("C:\\missing.dat");
    FileErase("C:\\nodir\\missing.dat");
    FileErase("");
    FileErase(std::string("\0C:\\x.dat", 9));
  });
  EXPECT_LT(took, 0.5);
  EXPECT_EQ(g.chmods, 0);
  EXPECT_TRUE(board::ListDir(dir.path).empty());
}

TEST_F(FileAccess, EraseAfterADenialClearsTheAttributesAndTriesOnceMore) {
  board::WriteFile(At("deny.dat"), "x");
  ::chmod(At("deny.dat").c_str(), 0444);
  g.unlink_denials = 1;
  double took = Seconds([] { FileErase("C:\\deny.dat"); });
  EXPECT_FALSE(board::Exists(At("deny.dat")));
  EXPECT_EQ(g.unlinks, 2);
  EXPECT_EQ(g.chmods, 1);
  EXPECT_NE(g.last_chmod & S_IWUSR, 0u);
  EXPECT_GE(took, 0.9);

  // A denial that stays: one pause, one more try, then it is left alone.
  board::WriteFile(At("stays.dat"), "x");
  g.unlink_denials = 100;
  g.unlinks = 0;
  took = Seconds([] { FileErase("C:\\stays.dat"); });
  EXPECT_TRUE(board::Exists(At("stays.dat")));
  EXPECT_EQ(g.unlinks, 2);
  EXPECT_LT(took, 1.5);
}

// ---------------------------------------------------------------- directories

TEST_F(FileAccess, MakePathDirsCreatesEveryLevelBeforeABackslash) {
  struct Case {
    const char* path;
    std::vector<std::string> want;  // directories that exist afterwards
  };
  const Case cases[] = {
      {"C:\\a\\b\\c\\", {"a", "a/b", "a/b/c"}},
      {"C:\\a\\b\\file.dat", {"a", "a/b"}},
      {"C:\\one", {}},
      {"C:\\", {}},
      {"C:", {}},
      {"C:\\x/y/z\\", {"x", "x/y", "x/y/z"}},
  };
  for (const Case& c : cases) {
    board::TempDir fresh;
    ::setenv("STORMHOLD_DRIVE_C", fresh.path.c_str(), 1);
    MakePathDirs(c.path);
    for (const std::string& d : c.want) {
      struct stat st {};
      EXPECT_TRUE(::stat((fresh.path + "/" + d).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          << c.path << ": " << d;
    }
    if (c.want.empty()) {
      EXPECT_TRUE(board::ListDir(fresh.path).empty()) << c.path;
    }
  }
  EXPECT_FALSE(board::Exists(dir.path + "/a/b/file.dat"));
}

TEST_F(FileAccess, MakePathDirsGoesOnThroughExistingLevelsWhateverTheirCase) {
  std::filesystem::create_directories(At("BBS/Sys_Use"));
  MakePathDirs("C:\\bbs\\sys_use\\data\\ma\\");
  EXPECT_EQ(board::ListDir(dir.path), std::vector<std::string>{"BBS"});
  EXPECT_EQ(board::ListDir(At("BBS")), std::vector<std::string>{"Sys_Use"});
  EXPECT_TRUE(board::Exists(At("BBS/Sys_Use/data/ma")));
}

// ---------------------------------------------------------------- drives

TEST_F(FileAccess, DiskFreeBytesTakesTheFirstLetterInEitherCase) {
  Sys().statvfs = [](const char*, struct statvfs* st) {
    *st = {};
    st->f_bavail = 1000;
    st->f_frsize = 4096;
    st->f_bsize = 65536;
    return 0;
  };
  // "@" is drive number 0, which DOS takes for the current drive.
  for (const char* text : {"c", "C", "C:\\x", "c:\\bbs\\sys_use\\data\\", "@"}) {
    EXPECT_EQ(DiskFreeBytes(text), 4096000) << text;
  }
  for (const char* text : {"e", "E:\\", "", "1", "{", "`", "\x7f", "\x83"}) {
    EXPECT_EQ(DiskFreeBytes(text), -1) << board::Visible(text);
  }
  ::setenv("STORMHOLD_DRIVE_E", dir.path.c_str(), 1);
  EXPECT_EQ(DiskFreeBytes("e"), 4096000);
  ::setenv("STORMHOLD_DRIVE", "E", 1);
  ::unsetenv("STORMHOLD_DRIVE_C");
  EXPECT_EQ(DiskFreeBytes("@"), 4096000) << "the current drive, now E";
  EXPECT_EQ(DiskFreeBytes("C"), -1);
  ::unsetenv("STORMHOLD_DRIVE_E");
}

TEST_F(FileAccess, DiskFreeBytesIsCappedAtTheLargestSigned32BitCount) {
  Sys().statvfs = [](const char*, struct statvfs* st) {
    *st = {};
    st->f_bavail = 1u << 30;
    st->f_frsize = 4096;
    return 0;
  };
  EXPECT_EQ(DiskFreeBytes("C"), 2147483647);
  ResetSysCalls();
  EXPECT_GT(DiskFreeBytes("C"), 0);  // the real file system
}

TEST_F(FileAccess, CurrentDriveFollowsTheDriveVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    int16_t want;
  };
  const Case cases[] = {{nullptr, 2}, {"C", 2}, {"d", 3}, {"A", 0}, {"Z", 25}, {"", 2}};
  for (const Case& c : cases) {
    if (c.value) ::setenv("STORMHOLD_DRIVE", c.value, 1);
    else ::unsetenv("STORMHOLD_DRIVE");
    EXPECT_EQ(CurrentDrive(), c.want) << (c.value ? c.value : "(unset)");
  }
}

// ---------------------------------------------------------------- names

TEST_F(FileAccess, ExistsLooksNamesUpCaseBlind) {
  std::filesystem::create_directories(At("Data"));
  board::WriteFile(At("Data/MSGBASES.OLD"), "");
  struct Case {
    const char* name;
    int16_t want;
  };
  const Case cases[] = {{"C:\\data\\msgbases.old", -1},
                        {"C:\\DATA\\MSGBASES.OLD", -1},
                        {"C:\\Data\\MsgBases.Old", -1},
                        {"C:\\data", -1},
                        {"C:\\data\\msgbases.dat", 0},
                        {"C:\\nodir\\msgbases.old", 0},
                        {"", 0},
                        {"D:\\data\\msgbases.old", 0}};
  for (const Case& c : cases) EXPECT_EQ(FileExists(c.name), c.want) << c.name;
}

TEST_F(FileAccess, CaseTwinsNameBothFiles) {
  std::filesystem::create_directories(At("data"));
  for (const char* name : {"msgbases.dat", "MSGBASES.DAT", "Echos.Dat", "caf\xe9.txt",
                           "CAF\xc9.TXT", "Two.New", "TWO.NEW"}) {
    board::WriteFile(At("data/") + name, name);
  }
  struct Case {
    const char* dos;
    std::string want;
  };
  const Case cases[] = {
      {"C:\\data\\msgbases.dat", At("data/msgbases.dat") + " and " + At("data/MSGBASES.DAT")},
      {"C:\\data\\MSGBASES.DAT", At("data/MSGBASES.DAT") + " and " + At("data/msgbases.dat")},
      {"C:\\data\\echos.dat", ""},  // one spelling, found case-blind
      {"C:\\data\\missing.dat", ""},
      {"C:\\data\\caf\xe9.txt", ""},  // only a-z fold, as in the lookup
      {"C:\\nodir\\x.dat", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FileCaseTwins(c.dos), c.want) << c.dos;
  // Neither spelled as asked: the one the lookup takes, and the other.
  const std::string twins = FileCaseTwins("C:\\data\\two.new");
  ResolvedPath r;
  ASSERT_EQ(ResolveDosPath("C:\\data\\two.new", &r), 0);
  const std::string other =
      r.linux_path == At("data/Two.New") ? At("data/TWO.NEW") : At("data/Two.New");
  EXPECT_EQ(twins, r.linux_path + " and " + other);
}

// Once a directory's names are kept, the program's own creates, erases and
// renames keep them true, and no lookup there reads the directory again.
TEST_F(FileAccess, CachedNamesCostNoScanAndFollowOurOwnChanges) {
  std::filesystem::create_directories(At("ma"));
  for (int i = 0; i < 50; ++i)
    board::WriteFile(At("ma/msgs" + std::to_string(1000 + i) + ".hdr"), "h");
  board::WriteFile(At("ma/Mixed.Hdr"), "m");
  FileNamesCached("C:\\ma");
  g.opendirs = 0;
  for (int i = 0; i < 20; ++i) {
    int16_t h = OpenDos("C:\\ma\\msgs" + std::to_string(2000 + i) + ".hdr");
    ASSERT_GT(h, 0);
  }
  EXPECT_EQ(FileExists("C:\\ma\\MSGS2003.HDR"), -1);
  EXPECT_EQ(FileExists("C:\\ma\\mixed.hdr"), -1);
  EXPECT_EQ(FileExists("C:\\ma\\msgs9999.hdr"), 0);
  FileErase("C:\\ma\\MSGS2004.HDR");
  EXPECT_EQ(FileExists("C:\\ma\\msgs2004.hdr"), 0);
  EXPECT_FALSE(board::Exists(At("ma/msgs2004.hdr")));
  EXPECT_EQ(FileRename("C:\\ma\\msgs2005.hdr", "C:\\ma\\Moved.Hdr"), 0);
  EXPECT_EQ(FileExists("C:\\ma\\msgs2005.hdr"), 0);
  EXPECT_EQ(FileExists("C:\\ma\\MOVED.HDR"), -1);
  EXPECT_EQ(FileRename("C:\\ma\\msgs2006.hdr", "C:\\ma\\moved.hdr"), 58)
      << "case-blind, from the kept names";
  EXPECT_EQ(FileCaseTwins("C:\\ma\\mixed.hdr"), "");
  EXPECT_EQ(g.opendirs, 0);
  EXPECT_EQ(board::ListDir(At("ma")).size(), 50u + 1u + 20u - 1u);
  ForgetCachedNames();
}

// Kept names that a filter chose: those are answered without a scan, any
// other name by one, as in a directory without kept names.
TEST_F(FileAccess, CachedNamesOfAFilterAnswerForThoseOnly) {
  std::filesystem::create_directories(At("ma"));
  for (int i = 0; i < 20; ++i)
    board::WriteFile(At("ma/msgs" + std::to_string(1000 + i) + ".hdr"), "h");
  board::WriteFile(At("ma/Junk.Dat"), "j");
  FileNamesCached("C:\\ma", [](const std::string& lower) { return lower.rfind("msgs", 0) == 0; });
  g.opendirs = 0;
  EXPECT_EQ(FileExists("C:\\ma\\MSGS1003.HDR"), -1);
  EXPECT_EQ(FileExists("C:\\ma\\msgs9999.hdr"), 0);
  const int16_t h = OpenDos("C:\\ma\\msgs2000.hdr");
  ASSERT_GT(h, 0);
  EXPECT_EQ(FileExists("C:\\ma\\MSGS2000.HDR"), -1);
  EXPECT_EQ(g.opendirs, 0);
  EXPECT_EQ(FileExists("C:\\ma\\junk.dat"), -1);  // not kept: read from the directory
  EXPECT_EQ(g.opendirs, 1);
  FileErase("C:\\ma\\Junk.Dat");
  EXPECT_EQ(FileExists("C:\\ma\\JUNK.DAT"), 0);
  ForgetCachedNames();
}

// Without kept names, the exact spelling costs a stat and no scan; only a
// spelling that differs reads the directory.
TEST_F(FileAccess, LookupsScanOnlyOnAMiss) {
  std::filesystem::create_directories(At("d"));
  board::WriteFile(At("d/exact.dat"), "e");
  g.opendirs = 0;
  EXPECT_EQ(FileExists("C:\\d\\exact.dat"), -1);
  EXPECT_EQ(g.opendirs, 0);
  EXPECT_EQ(FileExists("C:\\D\\EXACT.DAT"), -1);
  EXPECT_GE(g.opendirs, 1);
}

TEST_F(FileAccess, RenameNeverReplacesAnExistingFile) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    int16_t want;
  };
  const Case cases[] = {
      {"moved", "C:\\data\\msgbases.dat", "C:\\data\\msgbases.new", 0},
      {"source missing", "C:\\data\\nothing.dat", "C:\\data\\x.dat", 53},
      {"target exists", "C:\\data\\msgbases.dat", "C:\\data\\echos.dat", 58},
      {"target exists in capitals", "C:\\data\\msgbases.dat", "C:\\data\\msgbases.old", 58},
      {"target path missing", "C:\\data\\msgbases.dat", "C:\\nodir\\x.dat", 76},
      {"source path missing", "C:\\nodir\\msgbases.dat", "C:\\data\\x.dat", 76},
      {"across drives", "C:\\data\\msgbases.dat", "D:\\x.dat", 74},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir fresh;
    board::TempDir other;
    ::setenv("STORMHOLD_DRIVE_C", fresh.path.c_str(), 1);
    ::setenv("STORMHOLD_DRIVE_D", other.path.c_str(), 1);
    std::filesystem::create_directories(fresh.path + "/data");
    board::WriteFile(fresh.path + "/data/msgbases.dat", "new");
    board::WriteFile(fresh.path + "/data/echos.dat", "echo");
    board::WriteFile(fresh.path + "/data/MSGBASES.OLD", "old");
    EXPECT_EQ(FileRename(c.from, c.to), c.want);
    EXPECT_EQ(board::ReadFile(fresh.path + "/data/echos.dat"), "echo");
    EXPECT_EQ(board::ReadFile(fresh.path + "/data/MSGBASES.OLD"), "old");
    if (c.want == 0) {
      EXPECT_EQ(board::ReadFile(fresh.path + "/data/msgbases.new"), "new");
      EXPECT_FALSE(board::Exists(fresh.path + "/data/msgbases.dat"));
    } else {
      EXPECT_EQ(board::ReadFile(fresh.path + "/data/msgbases.dat"), "new");
    }
    EXPECT_TRUE(board::ListDir(other.path).empty());
  }
}

TEST_F(FileAccess, RenameGivesTheNewNameAsSpelledAndFindsTheOldCaseBlind) {
  board::WriteFile(At("MESSAGES.HDR"), "h");
  EXPECT_EQ(FileRename("C:\\messages.hdr", "C:\\messages.old"), 0);
  EXPECT_EQ(board::ListDir(dir.path), std::vector<std::string>{"messages.old"});
}

// ---------------------------------------------------------------- keys

// Standard input replaced by a pipe holding `bytes`, then end of input.
TEST_F(FileAccess, KeyPollTakesEachByteOfAPipeAsOneKey) {
  struct Case {
    std::string bytes;
    std::vector<uint16_t> want;  // then 0 for ever
  };
  const Case cases[] = {
      {"ab\033", {97, 98, 27}},
      {std::string("\0;", 2), {15104}},
      {std::string("x\0H\033", 4), {120, 72 * 256, 27}},
      {"\xff\x01", {255, 1}},
      {"", {}},
      {std::string("\0", 1), {0}},  // an extended key cut short
  };
  for (const Case& c : cases) {
    PipedStdin in(c.bytes);
    for (uint16_t key : c.want) EXPECT_EQ(KeyPoll(), key) << board::Visible(c.bytes);
    EXPECT_EQ(KeyPoll(), 0) << board::Visible(c.bytes);
    EXPECT_EQ(KeyPoll(), 0) << board::Visible(c.bytes);
  }
}

// A long loop's poll stands for one item after a key, and for many after an
// empty look at an input that stays open, since no look could follow for a
// while; once the input has ended, for one again (the loop stops polling).
TEST_F(FileAccess, KeyPollPassingStandsForManyItemsOnlyAfterAnEmptyLookAtAnOpenInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int saved = ::dup(0);
  ::dup2(p[0], 0);
  ::close(p[0]);
  KeyInputReset();
  const auto after_a_look = [] { ::usleep(30 * 1000); };
  ASSERT_EQ(::write(p[1], "a\033", 2), 2);
  int32_t items = 0;
  EXPECT_EQ(KeyPollPassing(&items), 'a');
  EXPECT_EQ(items, 1);
  EXPECT_EQ(KeyPollPassing(&items), 27);
  EXPECT_EQ(items, 1);
  EXPECT_EQ(KeyPollPassing(&items), 0);
  EXPECT_GT(items, 1000);
  after_a_look();
  ASSERT_EQ(::write(p[1], "\033", 1), 1);
  EXPECT_EQ(KeyPollPassing(&items), 27) << "a key after the rest is seen";
  EXPECT_EQ(items, 1);
  ::close(p[1]);
  after_a_look();
  EXPECT_EQ(KeyPollPassing(&items), 0);
  EXPECT_EQ(items, 1);
  EXPECT_NE(KeyPollEnded(), 0);
  ::dup2(saved, 0);
  ::close(saved);
  KeyInputReset();
}

// The scan code of an extended key is waited for a moment, not for ever:
// a writer that sends the 0 byte and nothing after it does not hang the run.
TEST_F(FileAccess, KeyPollDoesNotHangOnAnExtendedKeyCutShort) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int saved = ::dup(0);
  ::dup2(p[0], 0);
  ::close(p[0]);
  KeyInputReset();
  ASSERT_EQ(::write(p[1], "\0", 1), 1);
  ::alarm(30);  // the old behaviour hung here for ever
  // Every wait for input the poll makes is bounded, at most a second.
  static std::vector<int> waits;
  waits.clear();
  const auto real_poll = Sys().poll;
  Sys().poll = [](struct pollfd* f, nfds_t n, int timeout) {
    waits.push_back(timeout);
    return ::poll(f, n, 0);
  };
  const uint16_t key = KeyPoll();
  Sys().poll = real_poll;
  ::alarm(0);
  EXPECT_EQ(key, 0);
  ASSERT_FALSE(waits.empty());
  for (int wait : waits) {
    EXPECT_GE(wait, 0) << "never a wait without end";
    EXPECT_LE(wait, 1000);
  }
  // A byte sent later is a key of its own.
  ASSERT_EQ(::write(p[1], "\033", 1), 1);
  EXPECT_EQ(KeyPoll(), 27);
  ::close(p[1]);
  ::dup2(saved, 0);
  ::close(saved);
  KeyInputReset();
}

// Keys come from a pipe in blocks, one per poll; once the input has ended a
// poll makes no system call at all.
TEST_F(FileAccess, KeyPollReadsAPipeInBlocksAndNothingAfterItsEnd) {
  std::string keys;
  for (int i = 0; i < 3000; ++i) keys += static_cast<char>('a' + i % 26);
  static int calls = 0;
  calls = 0;
  PipedStdin in(keys);
  Sys().read = [](int fd, void* b, size_t n) -> ssize_t {
    ++calls;
    return ::read(fd, b, n);
  };
  Sys().poll = [](struct pollfd* f, nfds_t n, int t) {
    ++calls;
    return ::poll(f, n, t);
  };
  std::string got;
  for (size_t i = 0; i < keys.size(); ++i) got += static_cast<char>(KeyPoll());
  EXPECT_EQ(got, keys);
  EXPECT_LE(calls, 4) << "a block a read";
  EXPECT_EQ(KeyPoll(), 0);
  calls = 0;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(KeyPoll(), 0);
  EXPECT_EQ(calls, 0) << "the end of input is remembered";
}

// What a file given as standard input still holds when the program ends
// goes back to it, for the next program of a script.
TEST_F(FileAccess, KeyPollGivesBackWhatAFileStillHeld) {
  board::WriteFile(At("keys.txt"), "abc");
  int fd = ::open(At("keys.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 0);
    KeyInputReset();
    const bool first = KeyPoll() == 'a';
    ConsoleFlush();
    std::exit(first ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1) << "b and c are still there to read";
  ::close(fd);
}

// Waits until what was typed on the terminal has reached it, however long
// the machine takes to pass it on.
void WaitTyped(int slave) {
  struct pollfd ready {};
  ready.fd = slave;
  ready.events = POLLIN;
  ::poll(&ready, 1, 10000);
}

TEST_F(FileAccess, KeyPollOnATerminalTranslatesKeySequences) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pty";
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios raw {};
  ::tcgetattr(slave, &raw);
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG));
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(slave, TCSANOW, &raw);
  int saved = ::dup(0);
  ::dup2(slave, 0);
  KeyInputReset();

  struct Case {
    std::string typed;
    uint16_t want;
  };
  const Case cases[] = {
      {"\033", 27},
      {"\033[A", 72 * 256},
      {"\033OP", 59 * 256},
      {"\033[15~", 63 * 256},
      {"\033[24~", 134 * 256},
      {"\033[1;5C", 77 * 256},
      {"q", 113},
      {"\r", 13},
      // Ctrl-@ sends a lone 0 byte: DOS gives it as the extended key 3.
      {std::string(1, '\0'), 3 * 256},
  };
  ::alarm(30);  // a key poll that waits for a key that never comes fails here
  // A clock 20 ms on at every look, from the real one: every poll looks at
  // the terminal.
  static int64_t stepping_ns = 0;
  struct timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  stepping_ns = int64_t{start.tv_sec} * 1000000000 + start.tv_nsec;
  Sys().clock_gettime = [](clockid_t clock, struct timespec* now) {
    if (clock != CLOCK_MONOTONIC) return ::clock_gettime(clock, now);
    stepping_ns += 20000000;
    now->tv_sec = static_cast<time_t>(stepping_ns / 1000000000);
    now->tv_nsec = static_cast<long>(stepping_ns % 1000000000);
    return 0;
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    WaitTyped(slave);
    EXPECT_EQ(KeyPoll(), c.want) << board::Visible(c.typed);
    EXPECT_EQ(KeyPoll(), 0) << board::Visible(c.typed);
  }
  // An unknown sequence is no key at all, not an ESC.
  ASSERT_EQ(::write(master, "\033[99~", 5), 5);
  WaitTyped(slave);
  EXPECT_EQ(KeyPoll(), 0);
  // ESC and then a 0 byte: two keys, neither waiting for more.
  ASSERT_EQ(::write(master, "\033\0", 2), 2);
  WaitTyped(slave);
  EXPECT_EQ(KeyPoll(), 27);
  EXPECT_EQ(KeyPoll(), 3 * 256);
  EXPECT_EQ(KeyPoll(), 0);
  ::alarm(0);

  // The terminal is looked at by the clock, not at every poll: its keys
  // wait in its queue, none is lost.
  static int polls = 0;
  polls = 0;
  // A clock that stands still, ahead of the real one, whatever the
  // machine's uptime: the keyboard's next look was set by the clock before.
  static time_t frozen = 0;
  struct timespec real {};
  ::clock_gettime(CLOCK_MONOTONIC, &real);
  frozen = real.tv_sec + 3600;
  Sys().poll = [](struct pollfd* f, nfds_t n, int t) {
    ++polls;
    return ::poll(f, n, t);
  };
  Sys().clock_gettime = [](clockid_t, struct timespec* now) {
    now->tv_sec = frozen;
    now->tv_nsec = 0;
    return 0;
  };
  ASSERT_EQ(::write(master, "xy", 2), 2);
  WaitTyped(slave);
  EXPECT_EQ(KeyPoll(), 'x');
  for (int i = 0; i < 100; ++i) EXPECT_EQ(KeyPoll(), 0);
  EXPECT_EQ(polls, 1);
  Sys().clock_gettime = [](clockid_t, struct timespec* now) {
    now->tv_sec = frozen;
    now->tv_nsec = 20000000;  // 20 ms on
    return 0;
  };
  EXPECT_EQ(KeyPoll(), 'y');
  ResetSysCalls();
  InstallHooks();

  ::dup2(saved, 0);
  ::close(saved);
  ::close(slave);
  ::close(master);
  KeyInputReset();
}

// ---------------------------------------------------------------- pauses

TEST(Pause, RetryPauseLastsAboutOneSecond) {
  YieldRedetect();
  double took = Seconds([] { RetryPause(); });
  // 18 to 19 ticks of 54.9 ms, and the last time slice given back.
  EXPECT_GE(took, 0.98);
  EXPECT_LT(took, 1.05);
}

TEST(Pause, PauseTicksCountsTickChanges) {
  struct Case {
    uint16_t n;
    double low;
    double high;
  };
  // Between n - 1 and n ticks of 54.9 ms.
  const Case cases[] = {{0, 0.0, 0.03}, {1, 0.0, 0.09}, {5, 0.21, 0.33}};
  for (const Case& c : cases) {
    double took = Seconds([&] { PauseTicks(c.n); });
    EXPECT_GE(took, c.low) << c.n;
    EXPECT_LT(took, c.high) << c.n;
  }
}

// Once a stop is recorded no pause holds the program up: it is to put
// back what it changed and end.
TEST(Pause, AStopSignalCutsEveryPauseShort) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ProgramStart();
    ::alarm(20);  // an hour's pause below would end the child here
    ::raise(SIGINT);
    PauseTicks(65535);
    RetryPause();
    ::_exit(StopSignal() == SIGINT ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Pause, PauseWithoutYieldingKeepsItsLength) {
  YieldNever();
  double took = Seconds([] { PauseTicks(4); });
  YieldRedetect();
  EXPECT_GE(took, 0.16);
  EXPECT_LT(took, 0.26);
}

}  // namespace
