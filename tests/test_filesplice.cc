#include "lib/filesplice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/syscalls.h"
#include "tests/support/board.h"

using namespace stormhold;

namespace {

// Bytes that differ from their neighbours and from any shifted copy of
// themselves, so a block moved to the wrong place shows.
std::string Pattern(size_t n, unsigned base = 1) {
  std::string s(n, '\0');
  uint32_t x = base * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

// One transfer the library made: its kind, file offset and byte count.
struct Transfer {
  char kind;  // 'r' read, 'w' write, 't' truncate
  int64_t offset;
  int64_t count;
  bool operator==(const Transfer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Transfer& t) {
  return os << t.kind << "@" << t.offset << "+" << t.count;
}

// Records every transfer on the file under test through the system-call
// table, and counts every call of any kind.
struct Recorder {
  static inline int fd = -1;
  static inline std::vector<Transfer> transfers;
  static inline int calls = 0;
  static inline SysCallTable real;

  static ssize_t Read(int f, void* buf, size_t count) {
    ++calls;
    if (f == fd) transfers.push_back({'r', ::lseek(f, 0, SEEK_CUR), static_cast<int64_t>(count)});
    return real.read(f, buf, count);
  }
  static ssize_t Write(int f, const void* buf, size_t count) {
    ++calls;
    if (f == fd) transfers.push_back({'w', ::lseek(f, 0, SEEK_CUR), static_cast<int64_t>(count)});
    return real.write(f, buf, count);
  }
  static int Ftruncate(int f, off_t length) {
    ++calls;
    if (f == fd) transfers.push_back({'t', length, 0});
    return real.ftruncate(f, length);
  }
  static off_t Lseek(int f, off_t offset, int whence) {
    ++calls;
    return real.lseek(f, offset, whence);
  }
  static int Lock(int f, int cmd, struct flock* lock) {
    ++calls;
    return real.fcntl_lock(f, cmd, lock);
  }
  static int Fstat(int f, struct stat* st) {
    ++calls;
    return real.fstat(f, st);
  }

  static void Install(int file) {
    ResetSysCalls();
    real = Sys();
    fd = file;
    transfers.clear();
    calls = 0;
    Sys().read = Read;
    Sys().write = Write;
    Sys().ftruncate = Ftruncate;
    Sys().lseek = Lseek;
    Sys().fcntl_lock = Lock;
    Sys().fstat = Fstat;
  }

  // Data moved, leaving out the zero-length writes that only set the end.
  static std::vector<Transfer> Moves() {
    std::vector<Transfer> out;
    for (const auto& t : transfers) {
      if (t.kind != 't' && t.count > 0) out.push_back(t);
    }
    return out;
  }
};

class Splice : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path + "/splice.dat"; }
  void TearDown() override {
    ResetSysCalls();
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes `bytes` as the file and opens it read-write; the handle is the fd.
  int16_t Open(const std::string& bytes) {
    board::WriteFile(path_, bytes);
    fd_ = ::open(path_.c_str(), O_RDWR);
    EXPECT_GE(fd_, 0);
    return static_cast<int16_t>(fd_);
  }
  std::string Contents() const { return board::ReadFile(path_); }

  board::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// ---------------------------------------------------------------- InsertBytes

struct InsertCase {
  size_t size;
  int32_t position;
  size_t length;
};

TEST_F(Splice, InsertBytesGivesTheSplicedFileByteForByte) {
  // clang-format off
  const InsertCase cases[] = {
      {40000, 1, 2},        // three pieces, see below
      {40000, 20000, 5},
      {40000, 40000, 1},    // in front of the last byte
      {40000, 40001, 3},    // just behind the end: an append
      {40000, 100, 20000},  // a text longer than a block
      {0, 1, 5},            // an empty file becomes the text
      {16385, 1, 7},        // a last piece of 16385 bytes
      {16386, 1, 7},        // one block and a piece of 2
      {32769, 1, 1},
      {32769, 2, 1},
      {10, 5, 1},
      {1, 1, 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::string before = Pattern(c.size, 1);
    const std::string text = Pattern(c.length, 2);
    const int16_t h = Open(before);
    InsertBytes(h, c.position, text);
    ::close(fd_);
    fd_ = -1;
    const std::string want = before.substr(0, static_cast<size_t>(c.position - 1)) + text +
                             before.substr(static_cast<size_t>(c.position - 1));
    const std::string got = Contents();
    ASSERT_EQ(got.size(), want.size()) << "size " << c.size << " at " << c.position;
    EXPECT_TRUE(got == want) << "size " << c.size << " at " << c.position << " length " << c.length;
  }
}

TEST_F(Splice, InsertBytesMovesBlocksFromTheEndBackTowardsThePosition) {
  const int16_t h = Open(Pattern(40000));
  Recorder::Install(h);
  InsertBytes(h, 1, "ab");
  ResetSysCalls();
  // clang-format off
  const std::vector<Transfer> want = {
      {'w', 40000, 2},      // the append
      {'r', 23616, 16384},  {'w', 23618, 16384},
      {'r', 7232, 16384},   {'w', 7234, 16384},
      {'r', 0, 7232},       {'w', 2, 7232},
      {'w', 0, 2},          // the text itself
  };
  // clang-format on
  EXPECT_EQ(Recorder::Moves(), want);
}

TEST_F(Splice, InsertBytesJustBehindTheEndMovesNothing) {
  const std::string before = Pattern(100);
  const int16_t h = Open(before);
  Recorder::Install(h);
  InsertBytes(h, 101, "xyz");
  ResetSysCalls();
  for (const auto& t : Recorder::Moves()) EXPECT_NE(t.kind, 'r') << t;
  EXPECT_EQ(Contents(), before + "xyz");
}

TEST_F(Splice, InsertBytesOfAnEmptyTextTouchesNothing) {
  const std::string before = Pattern(100);
  const int16_t h = Open(before);
  Recorder::Install(h);
  InsertBytes(h, 5, "");
  ResetSysCalls();
  EXPECT_EQ(Recorder::calls, 0);  // not even the size is read
  EXPECT_EQ(Contents(), before);
}

TEST_F(Splice, InsertBytesOutsideTheFileLeavesItAlone) {
  const std::string before = Pattern(100);
  const int16_t h = Open(before);
  for (int32_t position : {0, -5, 102, 1000000}) {
    Recorder::Install(h);
    InsertBytes(h, position, "xyz");
    ResetSysCalls();
    EXPECT_TRUE(Recorder::Moves().empty()) << position;
    EXPECT_EQ(Contents(), before) << position;
  }
}

TEST_F(Splice, InsertBytesThatWouldGrowTheFilePast32BitOffsetsLeavesItAlone) {
  const int16_t h = Open("");
  constexpr off_t kSize = INT32_MAX - 2;  // sparse: two bytes short of the limit
  ASSERT_EQ(::ftruncate(fd_, kSize), 0);
  for (int32_t position : {static_cast<int32_t>(kSize - 1), static_cast<int32_t>(kSize),
                           static_cast<int32_t>(kSize + 1)}) {
    Recorder::Install(h);
    InsertBytes(h, position, "abcde");
    ResetSysCalls();
    EXPECT_TRUE(Recorder::Moves().empty()) << position;
    EXPECT_EQ(board::FileSize(path_), kSize) << position;
  }
}

// ---------------------------------------------------------------- RemoveBytes

struct RemoveCase {
  size_t size;
  int32_t start;
  int32_t count;
};

TEST_F(Splice, RemoveBytesGivesTheShortenedFileByteForByte) {
  // clang-format off
  const RemoveCase cases[] = {
      {40000, 1, 2},
      {40000, 100, 30000},
      {40000, 39991, 10},  // the last ten bytes
      {40000, 1, 40000},   // everything
      {50000, 5, 1},       // three whole blocks and a piece
      {16390, 3, 3},
      {32772, 1, 4},       // exactly two blocks behind the run
      {10, 10, 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::string before = Pattern(c.size, 3);
    const int16_t h = Open(before);
    RemoveBytes(h, c.start, c.count);
    ::close(fd_);
    fd_ = -1;
    const std::string want = before.substr(0, static_cast<size_t>(c.start - 1)) +
                             before.substr(static_cast<size_t>(c.start - 1 + c.count));
    const std::string got = Contents();
    ASSERT_EQ(got.size(), want.size()) << "size " << c.size << " from " << c.start;
    EXPECT_TRUE(got == want) << "size " << c.size << " from " << c.start << " count " << c.count;
  }
}

TEST_F(Splice, RemoveBytesMovesBlocksFromTheRunTowardsTheEnd) {
  const int16_t h = Open(Pattern(40000));
  Recorder::Install(h);
  RemoveBytes(h, 1, 2);
  ResetSysCalls();
  // clang-format off
  const std::vector<Transfer> want = {
      {'r', 2, 16384},     {'w', 0, 16384},
      {'r', 16386, 16384}, {'w', 16384, 16384},
      {'r', 32770, 7230},  {'w', 32768, 7230},
  };
  // clang-format on
  EXPECT_EQ(Recorder::Moves(), want);
  ASSERT_FALSE(Recorder::transfers.empty());
  EXPECT_EQ(Recorder::transfers.back(), (Transfer{'t', 39998, 0}));
}

TEST_F(Splice, RemoveBytesOfTheLastBytesOnlyCutsTheFile) {
  const std::string before = Pattern(1000);
  const int16_t h = Open(before);
  Recorder::Install(h);
  RemoveBytes(h, 991, 10);
  ResetSysCalls();
  EXPECT_TRUE(Recorder::Moves().empty());
  EXPECT_EQ(Recorder::transfers, (std::vector<Transfer>{{'t', 990, 0}}));
  EXPECT_EQ(Contents(), before.substr(0, 990));
}

TEST_F(Splice, RemoveBytesWithNothingToRemoveOrOutsideTheFileLeavesItAlone) {
  const std::string before = Pattern(100);
  const int16_t h = Open(before);
  // clang-format off
  const RemoveCase cases[] = {
      {100, 1, 0},  {100, 0, 5},   {100, 5, -1}, {100, -3, 5},
      {100, 98, 4},   // the run reaches past the end
      {100, 101, 1},  // the run starts past the end
      {100, 1, 2147483647},
  };
  // clang-format on
  for (const auto& c : cases) {
    Recorder::Install(h);
    RemoveBytes(h, c.start, c.count);
    ResetSysCalls();
    EXPECT_TRUE(Recorder::transfers.empty()) << c.start << "+" << c.count;
    EXPECT_EQ(Contents(), before) << c.start << "+" << c.count;
  }
}

// ---------------------------------------------------------------- blank buffers

TEST(BlankBuffers, BlankBuffer) {
  struct Case {
    int16_t n;
    size_t want;
  };
  for (const Case& c : {Case{0, 0}, Case{-1, 0}, Case{1, 1}, Case{3, 3}, Case{32767, 32767}}) {
    std::string t = "old contents";
    BlankBuffer(t, c.n);
    EXPECT_EQ(t, std::string(c.want, ' ')) << c.n;
  }
}

TEST(BlankBuffers, BlankBufferLongCapsAndStoresBack) {
  struct Case {
    int32_t n;
    size_t want_length;
    int32_t want_n;
  };
  // clang-format off
  const Case cases[] = {
      {40000, 32767, 32767}, {32768, 32767, 32767}, {32767, 32767, 32767},
      {1, 1, 1},             {0, 0, 0},             {-5, 0, -5},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string t = "old contents";
    int32_t n = c.n;
    BlankBufferLong(t, n);
    EXPECT_EQ(t, std::string(c.want_length, ' ')) << c.n;
    EXPECT_EQ(n, c.want_n) << c.n;
  }
}

}  // namespace
