// REPLACES run as a real process on a drive in a temporary directory: the
// rewritten files compared byte for byte, its silence where it has nothing
// to do, and its one line and status 1 where it cannot do what it was asked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/board.h"

namespace {

using board::ReadFile;
using board::Visible;
using board::WriteFile;
using Args = std::vector<std::string>;

struct stat Stat(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

// Where two contents first differ, for a readable failure on big files.
std::string FirstDifference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  size_t from = i < 8 ? 0 : i - 8;
  return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
         ", first difference at " + std::to_string(i) + ": got " +
         Visible(got.substr(from, 24)) + " want " + Visible(want.substr(from, 24));
}

// The result one whole text would give: the search blind to a-z case, each
// occurrence replaced, the search going on after its end.
std::string Reference(std::string content, const std::string& old_text,
                      const std::string& new_text) {
  std::string caps = content;
  for (char& c : caps) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  const size_t length = old_text.size();
  for (size_t i = 0; i + length <= caps.size();) {
    if (caps.compare(i, length, old_text) == 0) {
      content.replace(i, length, new_text);
      i += length;
    } else {
      ++i;
    }
  }
  return content;
}

// Drive D is the temporary directory, and the working directory of the run.
class Replaces : public ::testing::Test {
 protected:
  board::TempDir tmp;
  std::string root = tmp.path;

  std::string Put(const std::string& name, const std::string& bytes) {
    std::string path = root + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, bytes);
    return path;
  }

  board::RunResult Run(const Args& args, const std::string& drive = "D") {
    board::RunOptions o;
    o.args = args;
    o.cwd = root;
    o.env = {{"STORMHOLD_DRIVE", drive}};
    if (drive == "D") o.env.push_back({"STORMHOLD_DRIVE_D", root});
    return board::Run(REPLACES_PATH, o);
  }

  // Every file under the drive with its bytes.
  std::vector<std::pair<std::string, std::string>> Snapshot() {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) files.emplace_back(e.path().string(), ReadFile(e.path().string()));
    }
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_F(Replaces, DefaultMovesTheInstallPathToTheCurrentDrive) {
  const std::string before = "path=c:\\bbs\\files\r\nmsgs=C:\\BBS\\MSGS\r\nC:\\bBs\r\nB:\\BBS\r\n";
  const std::string after = "path=D:\\BBS\\files\r\nmsgs=D:\\BBS\\MSGS\r\nD:\\BBS\r\nB:\\BBS\r\n";
  const std::string at_root = Put("config.dat", before);
  const std::string deep = Put("bbs/sys_use/Config.Dat", before);

  // A lower-case command line finds the lower-case file.
  board::RunResult r = Run({"config.dat"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Visible(ReadFile(at_root)), Visible(after));

  // A path with its drive, every component looked up case-blind.
  r = Run({"d:\\BBS\\Sys_Use\\config.DAT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Visible(ReadFile(deep)), Visible(after));
}

TEST_F(Replaces, OnDriveCTheDefaultOpensNothing) {
  const std::string path = Put("config.dat", "C:\\BBS and c:\\bbs\n");
  const time_t long_ago = 946684800;  // 2000-01-01
  struct timespec times[2] = {{long_ago, 0}, {long_ago, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const board::RunResult r = Run({"config.dat"}, "C");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(ReadFile(path), "C:\\BBS and c:\\bbs\n");
  EXPECT_EQ(Stat(path).st_mtime, long_ago) << "the file was written";

  // Nothing to replace anywhere: the name is not even looked at.
  const board::RunResult any = Run({"*.dat"}, "C");
  EXPECT_EQ(any.status, 0);
  EXPECT_EQ(any.out + any.err, "");
}

// One run per case, on a file f.dat.
TEST_F(Replaces, RewritesEveryOccurrenceInPlace) {
  struct Case {
    const char* what;
    Args args;
    std::string before;
    std::string after;
    std::string drive = "D";
  };
  const Case cases[] = {
      {"new text longer: the old one is searched with its blanks",
       {"f.dat", "C:\\BBS", "E:\\BOARD"},
       "C:\\BBS  rest|C:\\BBS\\X|C:\\BBS ",
       "E:\\BOARDrest|C:\\BBS\\X|C:\\BBS "},
      {"old text longer: the new one is followed by blanks",
       {"f.dat", "C:\\BOARD", "E:\\BBS"},
       "x C:\\BOARD\\y c:\\board",
       "x E:\\BBS  \\y E:\\BBS  "},
      {"occurrences never overlap", {"f.dat", "AA", "XY"}, "AAA|AAAA|aAaAa", "XYA|XYXY|XYXYa"},
      {"the new text arrives in capitals, found whatever the case",
       {"f.dat", "old", "new"},
       "old Old OLD oLd bold",
       "NEW NEW NEW NEW bNEW"},
      {"underscores stand for blanks", {"f.dat", "OLD_NAME", "NEW__ONE"},
       "OLD NAME|OLD_NAME|old name", "NEW  ONE|OLD_NAME|NEW  ONE"},
      {"only the old text: blanked out", {"f.dat", "secret"}, "a secret b SECRET", "a        b       "},
      {"a fourth word is ignored", {"f.dat", "AB", "CD", "EF"}, "AB EF", "CD EF"},
      {"the line ends at a carriage return", {"f.dat", "ab\rzz", "cd"}, "ab cd", "   cd"},
      {"leading blanks are dropped", {"   f.dat", "ab", "cd"}, "ab", "CD"},
      {"accented letters by the capitals table",
       {"f.dat", "\x82t\x82", "xyz"},
       "\x82t\x82 \x90T\x90 \x82T\x90 \x82t\x83",
       "XYZ XYZ XYZ \x82t\x83"},
      {"y with diaeresis is a capital Y", {"f.dat", "yes", "no"}, "\x98" "es|YES", "NO |NO "},
      {"no occurrence: the same bytes", {"f.dat", "zz", "yy"}, "abc", "abc"},
      {"an empty file stays empty", {"f.dat", "a", "b"}, "", ""},
      {"explicit texts work on drive C too", {"f.dat", "c:\\bbs", "e:\\bbs"}, "C:\\BBS\\X",
       "E:\\BBS\\X", "C"},
  };
  for (const Case& c : cases) {
    const std::string path = Put("f.dat", c.before);
    const ino_t inode = Stat(path).st_ino;
    const board::RunResult r = Run(c.args, c.drive);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out + r.err, "") << c.what;
    EXPECT_EQ(Visible(ReadFile(path)), Visible(c.after)) << c.what;
    EXPECT_EQ(Stat(path).st_ino, inode) << c.what;
  }
}

TEST_F(Replaces, TheFileNameKeepsItsUnderscoresAndTabs) {
  const std::string underscore = Put("my_file.dat", "AB");
  const std::string blank = Put("my file.dat", "AB");
  const std::string tabbed = Put("f.dat\tab", "AB");
  const std::string plain = Put("f.dat", "AB");

  EXPECT_EQ(Run({"my_file.dat", "ab", "cd"}).status, 0);
  EXPECT_EQ(ReadFile(underscore), "CD");
  EXPECT_EQ(ReadFile(blank), "AB");

  // A tab does not separate words: it is part of the file name.
  EXPECT_EQ(Run({"f.dat\tab", "ab", "ef"}).status, 0);
  EXPECT_EQ(ReadFile(tabbed), "EF");
  EXPECT_EQ(ReadFile(plain), "AB");
}

TEST_F(Replaces, EndsSilentlyWhenThereIsNothingToDo) {
  Put("a.dat", "AB C:\\BBS");
  Put(".hidden", "AB");
  Put("bbs/x.dat", "AB");
  const auto before = Snapshot();
  const Args cases[] = {
      {},                          // no file name
      {"   "},                     // blanks only
      {"nothere.dat", "AB", "CD"}, // no such file: none is created
      {"D:\\NODIR\\A.DAT", "AB", "CD"},
      {".hidden", "AB", "CD"},     // hidden files do not count
      {"bbs", "AB", "CD"},         // nor do directories
  };
  for (const Args& args : cases) {
    const board::RunResult r = Run(args);
    const std::string shown = args.empty() ? "(none)" : Visible(args[0]);
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_EQ(r.out + r.err, "") << shown;
    EXPECT_EQ(Snapshot(), before) << shown;
  }
}

TEST_F(Replaces, RefusesANameItCannotTakeLiterally) {
  Put("a.dat", "AB");
  const std::string long_name = std::string(60, 'l') + ".dat";  // 64 characters
  Put(long_name, "AB");
  Put(long_name.substr(0, 63), "AB");  // what a cut name would open
  const auto before = Snapshot();
  const struct {
    Args args;
    std::string named;
  } cases[] = {
      {{"*.dat", "AB", "CD"}, "*.DAT"},
      {{"?.dat", "AB", "CD"}, "?.DAT"},
      {{"d:\\*.*"}, "D:\\*.*"},
      {{long_name, "AB", "CD"}, std::string(60, 'L') + ".DAT"},
      {{"a.dat", "AB", std::string(40000, 'x')}, "32767"},  // beyond one text
  };
  for (const auto& c : cases) {
    const board::RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.named;
    EXPECT_EQ(r.out, "") << c.named;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(Snapshot(), before) << c.named;
  }
}

// A file far beyond one text, with occurrences across every boundary a
// window could have: the result is what one whole text would give, in the
// same file, seen so by a descriptor opened before the run.
TEST_F(Replaces, AFileOfAnySizeIsDoneWhole) {
  struct Case {
    const char* what;
    std::string old_text, new_text;  // as the command line gives them
    std::string alphabet;            // the filler, rich in partial matches
    std::string period;              // or the filler repeats this
  };
  // The last two: a new text that, with the bytes after it, would match
  // again if a later part of the file were searched from inside it.
  const Case cases[] = {
      {"install path", "c:\\bbs", "X:\\NEW", "cCbBsS:\\:x", ""},
      {"overlapping runs", "AAA", "XYZ", "aAaAaAb", ""},
      {"searched again inside a replacement", "aab", "XAA", "", "AABB"},
      {"the same, another alignment", "aab", "XAA", "", "AaBbB"},
  };
  const size_t boundaries[] = {32766, 32767, 32768, 32769, 65534, 65535, 65536, 98301, 98304};
  for (const Case& c : cases) {
    std::mt19937 random(12345);
    std::string content(100000, ' ');
    for (size_t i = 0; i < content.size(); ++i) {
      content[i] = c.period.empty() ? c.alphabet[random() % c.alphabet.size()]
                                    : c.period[i % c.period.size()];
    }
    std::string mixed = c.old_text;  // planted in a case of its own
    for (size_t i = 0; i < mixed.size(); ++i) {
      if (i % 2 == 1 && mixed[i] >= 'A' && mixed[i] <= 'Z') mixed[i] = static_cast<char>(mixed[i] + 32);
    }
    const size_t length = c.old_text.size();
    if (c.period.empty()) {
      for (size_t b : boundaries) {
        const size_t shift = b % (length + 1);
        content.replace(b - shift, length, mixed);
      }
      // One across 32767/32768 for certain.
      content.replace(32765, length, c.old_text);
    }
    const std::string path = Put("big.dat", content);

    std::string old_caps = c.old_text;
    for (char& ch : old_caps) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    const std::string want = Reference(content, old_caps, c.new_text);
    if (c.period.empty()) {
      ASSERT_NE(want.substr(32765, length), content.substr(32765, length));
    }

    const ino_t inode = Stat(path).st_ino;
    const int other_node = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other_node, 0);
    const board::RunResult r = Run({"big.dat", c.old_text, c.new_text});
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out + r.err, "") << c.what;
    EXPECT_EQ(FirstDifference(ReadFile(path), want), "") << c.what;
    EXPECT_EQ(Stat(path).st_ino, inode) << c.what;
    std::string seen(want.size(), '\0');
    EXPECT_EQ(pread(other_node, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
    EXPECT_EQ(FirstDifference(seen, want), "") << c.what << ": as another node sees it";
    close(other_node);
  }
}

// An open for writing that is refused for good: after the library's bounded
// wait, one line and status 1, the file as it was.
TEST_F(Replaces, AFileThatCannotBeOpenedForWritingIsReported) {
  const std::string dir = root + "/ro";
  std::filesystem::create_directory(dir);
  const std::string content = "C:\\BBS\\FILES\n";
  if (board::IsRoot()) {
    if (!board::MountTmpfs(dir, 1 << 20)) GTEST_SKIP() << "no tmpfs mount";
    Put("ro/config.dat", content);
    ASSERT_TRUE(board::RemountTmpfs(dir, true));
  } else {
    Put("ro/config.dat", content);
    chmod((dir + "/config.dat").c_str(), 0444);
  }
  const board::RunResult r = Run({"ro\\config.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("RO\\CONFIG.DAT"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(ReadFile(dir + "/config.dat"), content);
}

// 32-bit offsets cannot reach into a file of 2 GiB: it is refused, not
// taken for an empty file.
TEST_F(Replaces, AFileBeyondThirtyTwoBitOffsetsIsReported) {
  const std::string path = Put("huge.dat", "AB");
  if (truncate(path.c_str(), (int64_t{1} << 31) + 5) != 0) GTEST_SKIP() << "no sparse file here";
  const board::RunResult r = Run({"huge.dat", "ab", "cd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("HUGE.DAT"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(board::FileSize(path), (int64_t{1} << 31) + 5);
  int fd = open(path.c_str(), O_RDONLY);
  char head[2] = {};
  EXPECT_EQ(read(fd, head, 2), 2);
  close(fd);
  EXPECT_EQ(std::string(head, 2), "AB");
}

// The write back meets a full disk: a sparse file on a tmpfs with no page
// left cannot take its own bytes back.
TEST_F(Replaces, AFailedWriteBackIsReported) {
  const std::string dir = root + "/full";
  std::filesystem::create_directory(dir);
  if (!board::MountTmpfs(dir, 64 * 1024)) GTEST_SKIP() << "needs root for a tmpfs";
  const std::string path = dir + "/big.dat";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 40000), 0);  // all hole, no page yet
  close(fd);
  fd = open((dir + "/filler").c_str(), O_CREAT | O_WRONLY, 0644);
  const std::string page(4096, 'f');
  while (write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
  }
  close(fd);

  const board::RunResult r = Run({"full\\big.dat", "ab", "cd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("FULL\\BIG.DAT"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("full"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(ReadFile(path), std::string(40000, '\0'));
}

}  // namespace
