// Directory search over a drive in a temporary directory: which entries are
// found, the names and fields put into the caller's block, the continued
// search, and the DOS time stamps of a file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dirsearch.h"
#include "lib/fileaccess.h"
#include "tests/support/board.h"

using namespace stormhold;

namespace {

using board::Visible;
using board::WriteFile;

constexpr char kUntouched = 'U';

// The block as a text; the bytes past the layout show whether it overran.
std::string Block(const std::vector<char>& b) { return std::string(b.begin(), b.end()); }

time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return mktime(&t);
}

void SetMtime(const std::string& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t Mtime(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtime;
}

// Drive D is the temporary directory; it is also the current drive and the
// working directory, so names without a drive are found there too.
class DirSearch : public ::testing::Test {
 protected:
  board::TempDir tmp;
  std::string root = tmp.path;
  std::filesystem::path was = std::filesystem::current_path();

  void SetUp() override {
    setenv("STORMHOLD_DRIVE", "D", 1);
    setenv("STORMHOLD_DRIVE_D", root.c_str(), 1);
    std::filesystem::current_path(root);
  }
  void TearDown() override {
    std::filesystem::current_path(was);
    unsetenv("STORMHOLD_DRIVE");
    unsetenv("STORMHOLD_DRIVE_D");
  }

  std::string Put(const std::string& name, const std::string& bytes = "x") {
    std::string path = root + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, bytes);
    return path;
  }

  // Runs FindName on a block of 16 bytes and gives the block back.
  int16_t Name(const std::string& pattern, std::string* block) {
    std::vector<char> b(16, kUntouched);
    int16_t r = FindName(pattern, b.data());
    *block = Block(b);
    return r;
  }

  // Every name a search gives, one call after the other, up to the 0.
  std::vector<std::string> AllNames(const std::string& pattern) {
    std::vector<std::string> names;
    std::string block;
    for (int16_t r = Name(pattern, &block); r != 0; r = Name("", &block)) {
      names.push_back(block.substr(0, 12));
      if (names.size() > 100) break;
    }
    return names;
  }
};

TEST_F(DirSearch, FindsANormalFileCaseBlindAndShowsItInCapitals) {
  Put("config.dat");
  Put("ReadOnly.Dat");
  chmod((root + "/ReadOnly.Dat").c_str(), 0444);
  std::string block;
  EXPECT_EQ(Name("D:\\CONFIG.DAT", &block), -1);
  EXPECT_EQ(Visible(block), Visible("CONFIG.DAT  UUUU"));  // 12 bytes, nothing beyond
  EXPECT_EQ(Name("readonly.dat", &block), -1) << "read-only files count";
  EXPECT_EQ(Visible(block), Visible("READONLY.DATUUUU"));
}

TEST_F(DirSearch, LeavesOutHiddenDirectoriesAndSpecialFilesAndKeepsTheBlock) {
  Put(".hidden");
  Put(".both.dat");
  std::filesystem::create_directory(root + "/sub");
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string sock = root + "/sock";
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  symlink("nowhere", (root + "/dangling").c_str());

  for (const char* pattern : {".hidden", "D:\\.BOTH.DAT", "sub", "pipe", "sock", "dangling",
                              "missing.dat", "D:\\nodir\\x.dat", "D:\\sub\\", "Q:\\x.dat"}) {
    std::string block;
    EXPECT_EQ(Name(pattern, &block), 0) << pattern;
    EXPECT_EQ(block, std::string(16, kUntouched)) << pattern;
  }
  EXPECT_EQ(AllNames("*.*"), std::vector<std::string>{}) << "hidden and special entries only";

  // Directories are found only where they are asked for, with size 0.
  std::vector<char> b(20, kUntouched);
  EXPECT_EQ(FindEntryWithDirs("SUB", b.data()), -1);
  EXPECT_EQ(Visible(Block(b)),
            Visible(std::string("SUB         ") + std::string(4, '\0') + "UUUU"));
  for (const char* pattern : {".hidden", "pipe", "sock", "dangling"}) {
    EXPECT_EQ(FindEntryWithDirs(pattern, b.data()), 0) << pattern;
  }
  close(s);
}

TEST_F(DirSearch, AWildcardSearchGivesOneMatchPerCallInNameOrderThenZero) {
  for (const char* name : {"zeta.dat", "Alpha.DAT", "mid.dat", "notes.txt", "noext", ".hid.dat"}) {
    Put(name);
  }
  std::filesystem::create_directory(root + "/dir.dat");
  std::string block;
  EXPECT_EQ(Name("D:\\*.dat", &block), -1);
  EXPECT_EQ(block.substr(0, 12), "ALPHA.DAT   ");
  EXPECT_EQ(Name("", &block), -1);
  EXPECT_EQ(block.substr(0, 12), "MID.DAT     ");
  EXPECT_EQ(Name("", &block), -1);
  EXPECT_EQ(block.substr(0, 12), "ZETA.DAT    ");
  EXPECT_EQ(Name("", &block), 0);
  EXPECT_EQ(block, std::string(16, kUntouched)) << "the block of a call that finds nothing";
  EXPECT_EQ(Name("", &block), 0) << "an ended search stays ended";

  // A new search replaces the one before; one that finds nothing leaves
  // nothing to continue.
  EXPECT_EQ(Name("*.dat", &block), -1);
  EXPECT_EQ(Name("*.txt", &block), -1);
  EXPECT_EQ(block.substr(0, 12), "NOTES.TXT   ");
  EXPECT_EQ(Name("", &block), 0);
  EXPECT_EQ(Name("*.dat", &block), -1);
  EXPECT_EQ(Name("*.none", &block), 0);
  EXPECT_EQ(Name("", &block), 0);

  // The continuation fills the block of whichever operation continues.
  std::vector<char> b(20, kUntouched);
  EXPECT_EQ(FindEntryWithDirs("*.dat", b.data()), -1);
  EXPECT_EQ(Block(b).substr(0, 12), "ALPHA.DAT   ");
  EXPECT_EQ(FindName("", b.data()), -1);
  EXPECT_EQ(Block(b).substr(0, 12), "DIR.DAT     ");
}

TEST_F(DirSearch, NoSearchToContinueGivesZero) {
  Put("a.dat");
  std::string block;
  // Whatever a test before left, a search that found nothing ends it.
  EXPECT_EQ(Name("nothing.here", &block), 0);
  EXPECT_EQ(Name("", &block), 0);
  EXPECT_EQ(block, std::string(16, kUntouched));
}

// DOS wildcards over base name and extension, blind to the case of a-z.
TEST_F(DirSearch, WildcardsMatchAsDosDoes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {"*.DAT", "config.dat", true},
      {"*.DAT", "config.dat.bak", false},
      {"*.*", "readme", true},
      {"*", "readme", true},
      {"*", "readme.txt", false},
      {"README.", "readme", true},
      {"A?", "a", true},
      {"A?", "ab", true},
      {"A?", "abc", false},
      {"?B", "b", false},
      {"C*.D?T", "config.dat", true},
      {"C*X.DAT", "cold.dat", true},
      {"??????.DAT", "config.dat", true},
      {"?????.DAT", "config.dat", false},
      {"*.D*", "users.dat", true},
      {"USERS.DA", "users.dat", false},
      {"Users.Dat", "USERS.DAT", true},
      {"*.CONFIG", "longfilename.config", true},
      {"LONGFILENAME.CONFIG", "longfilename.config", true},
      {"MY FILE.TXT", "my file.txt", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string dir = "c" + std::to_string(n++);
    Put(dir + "/" + c.name);
    std::string block;
    EXPECT_EQ(Name("D:\\" + dir + "\\" + c.pattern, &block), c.found ? -1 : 0)
        << c.pattern << " against " << c.name;
  }
}

// Names that fit 8.3 are shown in capitals as DOS would; any other name in
// capitals, cut to the 12 bytes of the field.
TEST_F(DirSearch, NamesInTheTwelveByteField) {
  struct Case {
    const char* name;
    const char* shown;
  };
  const Case cases[] = {
      {"config.dat", "CONFIG.DAT  "},      {"Mixed.Txt", "MIXED.TXT   "},
      {"noext", "NOEXT       "},           {"a.b", "A.B         "},
      {"a.b.c", "A.B.C       "},           {"my file.txt", "MY FILE.TXT "},
      {"exactly8.ext", "EXACTLY8.EXT"},    {"longfilename.config", "LONGFILENAME"},
      {"msgs0001.hdr.gz", "MSGS0001.HDR"},
  };
  for (const Case& c : cases) {
    Put(c.name);
    std::string block;
    ASSERT_EQ(Name(c.name, &block), -1) << c.name;
    EXPECT_EQ(Visible(block), Visible(std::string(c.shown) + "UUUU")) << c.name;
  }
}

TEST_F(DirSearch, FindEntryGivesSizeAndDateOfTheLastWrite) {
  std::string path = Put("users.dat", std::string(70000, 'u'));
  SetMtime(path, LocalTime(2021, 6, 15, 13, 45, 30));
  std::vector<char> b(20, kUntouched);
  EXPECT_NE(FindEntry("D:\\USERS.DAT", b.data()), 0);
  const std::string block = Block(b);
  EXPECT_EQ(block.substr(0, 12), "USERS.DAT   ");
  EXPECT_EQ(board::GetLe32(block, 12), 70000);
  EXPECT_EQ(static_cast<uint16_t>(board::GetLe16(block, 16)), (41 << 9) | (6 << 5) | 15);
  EXPECT_EQ(block.substr(18), "UU");

  // The layout with directories: the same name and size, and no date.
  std::vector<char> d(20, kUntouched);
  EXPECT_EQ(FindEntryWithDirs("users.dat", d.data()), -1);
  EXPECT_EQ(Block(d).substr(0, 16), block.substr(0, 16));
  EXPECT_EQ(Block(d).substr(16), "UUUU");
}

TEST_F(DirSearch, APatternIsTakenAsTheNameAreaHoldsIt) {
  // 63 characters reach the search, as they reach FileOpen; so does what
  // stands before a zero byte.
  const std::string name63 = std::string(59, 'n') + ".dat";
  Put(name63);
  std::string block;
  EXPECT_EQ(Name(name63 + "IGNORED", &block), -1);
  Put("short.dat");
  EXPECT_EQ(Name(std::string("short.dat\0junk", 14), &block), -1);
  EXPECT_EQ(block.substr(0, 12), "SHORT.DAT   ");
}

class Stamps : public DirSearch {
 protected:
  std::string path;
  int16_t handle = -1;
  void SetUp() override {
    DirSearch::SetUp();
    path = Put("stamp.dat", "data");
    handle = FileOpen("D:\\STAMP.DAT", kOpenSharedReadWrite);
    ASSERT_GT(handle, 0);
  }
  void TearDown() override {
    FileClose(handle);
    DirSearch::TearDown();
  }
};

TEST_F(Stamps, SetAndReadBackInLocalTime) {
  struct Case {
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      {1980, 1, 1, 0, 0, 0},   {1999, 12, 31, 23, 59, 58}, {2024, 2, 29, 12, 0, 2},
      {2026, 7, 4, 9, 30, 44}, {2107, 12, 31, 23, 59, 58},
  };
  for (const Case& c : cases) {
    const auto time = static_cast<uint16_t>(c.hour * 2048 + c.minute * 32 + c.second / 2);
    const auto date = static_cast<uint16_t>((c.year - 1980) * 512 + c.month * 32 + c.day);
    FileSetStamp(handle, time, date);
    EXPECT_EQ(Mtime(path), LocalTime(c.year, c.month, c.day, c.hour, c.minute, c.second))
        << c.year << "-" << c.month << "-" << c.day;
    uint16_t t = 0, d = 0;
    FileGetStamp(handle, t, d);
    EXPECT_EQ(t, time);
    EXPECT_EQ(d, date);
  }
}

TEST_F(Stamps, ReadsTheLastWriteOfTheFile) {
  SetMtime(path, LocalTime(2003, 11, 9, 17, 5, 31));  // odd seconds go down to even
  uint16_t t = 1, d = 1;
  FileGetStamp(handle, t, d);
  EXPECT_EQ(t, 17 * 2048 + 5 * 32 + 15);
  EXPECT_EQ(d, 23 * 512 + 11 * 32 + 9);

  // Outside what the words can hold: the nearest they can.
  SetMtime(path, LocalTime(1975, 5, 5, 5, 5, 5));
  FileGetStamp(handle, t, d);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(d, 1 * 32 + 1);
  SetMtime(path, LocalTime(2200, 1, 1, 0, 0, 0));
  FileGetStamp(handle, t, d);
  EXPECT_EQ(t, 23 * 2048 + 59 * 32 + 29);
  EXPECT_EQ(d, 127 * 512 + 12 * 32 + 31);
}

TEST_F(Stamps, WordsThatNameNoTimeLeaveTheFileAlone) {
  const time_t before = LocalTime(2010, 3, 3, 3, 3, 4);
  SetMtime(path, before);
  const uint16_t noon = 12 * 2048;
  const uint16_t day = 30 * 512 + 6 * 32 + 1;
  // clang-format off
  const struct {
    uint16_t time, date;
  } cases[] = {
      {noon, 30 * 512 + 0 * 32 + 1},   {noon, 30 * 512 + 13 * 32 + 1},  // month 0, 13
      {noon, 30 * 512 + 2 * 32 + 30},  {noon, 30 * 512 + 6 * 32 + 0},   // 30 Feb, day 0
      {24 * 2048, day},                {12 * 2048 + 60 * 32, day},       // hour 24, minute 60
      {12 * 2048 + 30, day},                                             // 60 seconds
  };
  // clang-format on
  for (const auto& c : cases) {
    FileSetStamp(handle, c.time, c.date);
    EXPECT_EQ(Mtime(path), before) << c.time << " " << c.date;
  }
}

TEST_F(Stamps, AHandleThatIsNotOpenLeavesTheVariables) {
  uint16_t t = 77, d = 88;
  FileGetStamp(9999, t, d);
  EXPECT_EQ(t, 77);
  EXPECT_EQ(d, 88);
  FileSetStamp(9999, 0, 33);  // nothing to set, nothing to fail
}

}  // namespace
