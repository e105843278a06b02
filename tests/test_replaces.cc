// REPLACES run as a real process on a drive in a temporary directory: the
// rewritten files compared byte for byte, its silence where it has nothing
// to do, and its one line and status 1 where it cannot do what it was asked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "replaces/replacing.h"
#include "tests/support/board.h"

extern char** environ;

namespace {

using stormhold::kReplacesWindow;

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
         ", first difference at " + std::to_string(i) + ": got " + Visible(got.substr(from, 24)) +
         " want " + Visible(want.substr(from, 24));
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

// What REPLACES says when the new text is longer than the old one by n.
std::string LongerWarning(size_t n) {
  return "replaces: the new text is longer than the old one: only occurrences followed by " +
         std::to_string(n) +
         (n == 1 ? " blank are replaced, and the new text is written over it\n"
                 : " blanks are replaced, and the new text is written over them\n");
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

  // A run that the test can signal: started on drive D with standard output
  // into a pipe and standard error into `err_fd` (a pipe when -1).
  struct Started {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
  };
  Started Start(const Args& args, int err_fd = -1) {
    std::vector<std::string> env_text = {"STORMHOLD_DRIVE=D", "STORMHOLD_DRIVE_D=" + root};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("STORMHOLD_", 0) != 0) env_text.push_back(*e);
    }
    std::vector<char*> envp, argv = {const_cast<char*>(REPLACES_PATH)};
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = args;
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2] = {-1, -1};
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    if (err_fd == -1) {
      EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
      err_fd = err[1];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    Started s;
    EXPECT_EQ(posix_spawn(&s.pid, REPLACES_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (err[1] != -1) close(err[1]);
    s.out = out[0];
    s.err = err[0];
    return s;
  }

  static std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
  }

  static board::RunResult Finish(Started& s) {
    board::RunResult r;
    r.out = Drain(s.out);
    if (s.err != -1) r.err = Drain(s.err);
    int status = 0;
    waitpid(s.pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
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
    std::string err = "";
  };
  // clang-format off
  const Case cases[] = {
      {"new text longer: the old one is searched with its blanks",
       {"f.dat", "C:\\BBS", "E:\\BOARD"},
       "C:\\BBS  rest|C:\\BBS\\X|C:\\BBS ",
       "E:\\BOARDrest|C:\\BBS\\X|C:\\BBS ", "D", LongerWarning(2)},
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
      {"accented letters of the new text stay as given", {"f.dat", "ab", "\x82x"}, "ab AB",
       "\x82X \x82X"},
      {"a line feed separates words", {"f.dat", "ab\ncd"}, "ab cd", "CD cd"},
      {"an empty argument is one more blank", {"f.dat", "", "ab", "cd"}, "ab", "CD"},
      {"no occurrence: the same bytes", {"f.dat", "zz", "yy"}, "abc", "abc"},
      {"an empty file stays empty", {"f.dat", "a", "b"}, "", ""},
      {"explicit texts work on drive C too", {"f.dat", "c:\\bbs", "e:\\bbs"}, "C:\\BBS\\X",
       "E:\\BBS\\X", "C"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string path = Put("f.dat", c.before);
    const ino_t inode = Stat(path).st_ino;
    const board::RunResult r = Run(c.args, c.drive);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(Visible(ReadFile(path)), Visible(c.after)) << c.what;
    EXPECT_EQ(Stat(path).st_ino, inode) << c.what;
  }
}

TEST_F(Replaces, TheFileNameKeepsItsUnderscoresAndTabs) {
  const std::string underscore = Put("my_file.dat", "AB");
  const std::string blank = Put("my file.dat", "AB");
  const std::string tabbed = Put("f.dat\tab", "AB");
  const std::string plain = Put("f.dat", "AB");
  // Only a to z are made capitals on the command line: an accented small
  // letter in the name stays, so the name still finds its file.
  const std::string accented = Put("caf\x82.dat", "AB");

  EXPECT_EQ(Run({"my_file.dat", "ab", "cd"}).status, 0);
  EXPECT_EQ(ReadFile(underscore), "CD");
  EXPECT_EQ(ReadFile(blank), "AB");

  // A tab does not separate words: it is part of the file name.
  EXPECT_EQ(Run({"f.dat\tab", "ab", "ef"}).status, 0);
  EXPECT_EQ(ReadFile(tabbed), "EF");
  EXPECT_EQ(ReadFile(plain), "AB");

  EXPECT_EQ(Run({"caf\x82.dat", "ab", "gh"}).status, 0);
  EXPECT_EQ(ReadFile(accented), "GH");
}

TEST_F(Replaces, EndsSilentlyWhenThereIsNothingToDo) {
  Put("a.dat", "AB C:\\BBS");
  Put(".hidden", "AB");
  Put("bbs/x.dat", "AB");
  Put("readme", "AB");
  Put("other.", "AB");
  ASSERT_EQ(mkfifo((root + "/pipe.dat").c_str(), 0644), 0);
  ASSERT_EQ(symlink("missing.dat", (root + "/gone.dat").c_str()), 0);
  const auto before = Snapshot();
  const Args cases[] = {
      {},                           // no file name
      {"   "},                      // blanks only
      {"nothere.dat", "AB", "CD"},  // no such file: none is created
      {"D:\\NODIR\\A.DAT", "AB", "CD"},
      {".hidden", "AB", "CD"},  // hidden files do not count
      {"bbs", "AB", "CD"},      // nor do directories
      // The search takes NAME. and NAME for one another; only a file
      // there as named counts, and the missing one is not created.
      {"readme.", "AB", "CD"},
      {"other", "AB", "CD"},
      // Nor does anything but a regular file, and a dangling link creates
      // nothing where it points.
      {"pipe.dat", "AB", "CD"},
      {"gone.dat", "AB", "CD"},
  };
  for (const Args& args : cases) {
    const board::RunResult r = Run(args);
    const std::string shown = args.empty() ? "(none)" : Visible(args[0]);
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_EQ(r.out + r.err, "") << shown;
    EXPECT_EQ(Snapshot(), before) << shown;
  }
  EXPECT_FALSE(board::Exists(root + "/missing.dat"));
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

// A DOS path cannot climb above its drive's root: ".." there stays at the
// root, and a file beside the drive's folder is never reached.
TEST_F(Replaces, APathCannotClimbAboveTheDrive) {
  const std::string beside = tmp.path + "/outside.txt";
  WriteFile(beside, "C:\\BBS\n");
  root = tmp.path + "/drive";
  const std::string inside = Put("outside.txt", "C:\\BBS\n");
  Put("sub/keep.txt", "x");
  for (const std::string name :
       {"D:\\..\\outside.txt", "..\\..\\outside.txt", "sub\\..\\..\\outside.txt"}) {
    WriteFile(inside, "C:\\BBS\n");
    const board::RunResult r = Run({name});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out + r.err, "") << name;
    EXPECT_EQ(ReadFile(inside), "D:\\BBS\n") << name;
    EXPECT_EQ(ReadFile(beside), "C:\\BBS\n") << name;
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
      if (i % 2 == 1 && mixed[i] >= 'A' && mixed[i] <= 'Z')
        mixed[i] = static_cast<char>(mixed[i] + 32);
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

// The board's capitals, written out once more here so that the check does
// not lean on the code under test.
unsigned char BoardCapital(unsigned char c) {
  static const unsigned char kPairs[][2] = {
      {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0xB6}, {0x84, 0x8E}, {0x85, 0xB7}, {0x86, 0x8F},
      {0x87, 0x80}, {0x88, 0xD2}, {0x89, 0xD3}, {0x8A, 0xD4}, {0x8B, 0xD8}, {0x8C, 0xD7},
      {0x8D, 0xDE}, {0x91, 0x92}, {0x93, 0xE2}, {0x94, 0x99}, {0x95, 0xE3}, {0x96, 0xEA},
      {0x97, 0xEB}, {0x98, 0x59}, {0x9B, 0x9D}, {0xA0, 0xB5}, {0xA1, 0xD6}, {0xA2, 0xE0},
      {0xA3, 0xE9}, {0xA4, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F}, {0xC6, 0xC7}, {0xE4, 0xE5},
      {0xE7, 0xE8}, {0xEC, 0xED}};
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  for (const auto& pair : kPairs) {
    if (pair[0] == c) return pair[1];
  }
  return c;
}

// What one run gives when the whole file is one text: the two texts as the
// command line hands them over (a-z in capitals, padded to one length,
// underscores as blanks), searched for over a copy in the board's capitals,
// each match replaced and the search going on after it.
std::string OneTextRun(const std::string& content, std::string old_text, std::string new_text) {
  for (std::string* t : {&old_text, &new_text}) {
    for (char& c : *t) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
  }
  const size_t length = std::max(old_text.size(), new_text.size());
  old_text.resize(length, ' ');
  new_text.resize(length, ' ');
  std::replace(old_text.begin(), old_text.end(), '_', ' ');
  std::replace(new_text.begin(), new_text.end(), '_', ' ');
  std::string search = old_text, copy = content, result = content;
  for (char& c : search) c = static_cast<char>(BoardCapital(static_cast<unsigned char>(c)));
  for (char& c : copy) c = static_cast<char>(BoardCapital(static_cast<unsigned char>(c)));
  for (size_t i = 0; i + length <= copy.size();) {
    if (copy.compare(i, length, search) == 0) {
      result.replace(i, length, new_text);
      i += length;
    } else {
      ++i;
    }
  }
  return result;
}

// Seeded random runs against the one-text result: texts of 1 byte up to
// nearly a whole window, files from empty to several windows (32767 and
// 32768 bytes among them), occurrences planted to end just before, exactly
// at, and just after each multiple of the window, in mixed case, over
// fillers made of the text's own bytes so that candidates overlap.
TEST_F(Replaces, WindowsGiveWhatOneTextGives) {
  std::mt19937 random(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const size_t lengths[] = {1, 1, 2, 2, 3, 3, 4, 7, 16, 255, 4000, 32700};
  // Bytes a text is made of; a blank is given as an underscore.
  const std::string bytes = "aAbB_\x82\x90yY\x98";
  // Each small letter with the bytes that share its capital.
  auto variant = [&](char c) {
    const std::string same[] = {"aA", "bB", "\x82\x90", "yY\x98"};
    for (const std::string& s : same) {
      if (s.find(c) != std::string::npos) return s[pick(s.size())];
    }
    return c;
  };
  for (int run = 0; run < 64; ++run) {
    // The first runs take every length and every size in turn.
    const size_t old_length =
        lengths[run < 24 ? run % std::size(lengths) : pick(std::size(lengths))];
    std::string alphabet;
    for (size_t n = 2 + pick(3); alphabet.size() < n;) alphabet += bytes[pick(bytes.size())];
    std::string old_text, new_text;
    for (size_t i = 0; i < old_length; ++i) old_text += alphabet[pick(alphabet.size())];
    // The new text shorter, as long, or longer; the line stays one text.
    size_t new_length = old_length;
    const size_t shape = pick(3);
    if (shape == 0) new_length = pick(old_length + 1);
    if (shape == 2) new_length = old_length + 1 + pick(old_length > 1000 ? 40 : 3);
    if (new_length > 1000 && old_length > 1000) new_length = old_length;
    for (size_t i = 0; i < new_length; ++i) new_text += "xyzXYZ\x82_"[pick(8)];
    if (new_length + old_length > 32760) new_text.resize(32760 - old_length);
    // Now and then a new text that, with the byte after it, spells the
    // search text again one byte on: a search that went back into a
    // replacement would find it there.
    const bool echo = old_length >= 2 && 2 * old_length < 32760 && pick(3) == 0;
    if (echo) {
      new_text = "X";
      for (size_t i = 0; i + 1 < old_length; ++i) {
        new_text += static_cast<char>(BoardCapital(static_cast<unsigned char>(old_text[i])));
      }
    }

    const size_t length = std::max(old_text.size(), new_text.size());
    const size_t sizes[] = {0,     1,     length - 1, length, 32766,
                            32767, 32768, 32769,      65534,  65535,
                            65536, 65537, 98303,      98304,  32768 + pick(100000)};
    size_t size = sizes[run < 30 ? run % std::size(sizes) : pick(std::size(sizes))];
    if (length > 20000) size = std::min<size_t>(size, 40000);  // windows advance slowly

    // The filler: the texts' own bytes, blanks for underscores, and some
    // underscores kept as they are.
    std::string filler = alphabet + "_";
    std::replace(filler.begin(), filler.end(), '_', ' ');
    filler += "_";
    // Or, one run in four, a short period of those bytes all through.
    std::string period;
    if (pick(4) == 0) {
      for (size_t n = 1 + pick(3); period.size() < n;) period += filler[pick(filler.size())];
    }
    std::string content(size, ' ');
    for (size_t i = 0; i < size; ++i) {
      content[i] =
          period.empty() ? filler[pick(filler.size())] : variant(period[i % period.size()]);
    }
    // What the search looks for, as it may stand in the file.
    std::string wanted = old_text;
    wanted.resize(length, '_');
    std::replace(wanted.begin(), wanted.end(), '_', ' ');
    auto plant = [&](size_t at) {
      if (at + length > content.size()) return;
      for (size_t i = 0; i < length; ++i) content[at + i] = variant(wanted[i]);
    };
    // The smallest shift at which the text overlaps itself, if any: planted
    // twice at that distance, a match ending on an edge has a rival.
    std::string caps = wanted;
    for (char& c : caps) c = static_cast<char>(BoardCapital(static_cast<unsigned char>(c)));
    size_t self_shift = 0;
    for (size_t k = 1; k < length && self_shift == 0; ++k) {
      if (caps.compare(k, length - k, caps, 0, length - k) == 0) self_shift = k;
    }
    for (size_t edge = 32767; edge < size + length; edge += 32767) {
      for (size_t shift : {length + 1, length, length - 1, length / 2, size_t{1}, size_t{0}}) {
        if (edge < shift || pick(3) == 0) continue;
        plant(edge - shift);
        if (self_shift != 0 && pick(2) == 0) plant(edge - shift + self_shift);
      }
    }
    for (size_t n = pick(20); n > 0 && size > 0; --n) plant(pick(size));
    // A match that ends on the first edge, behind a byte no match can hold,
    // and its rival overlapping it from the next window.
    if ((echo || self_shift != 0) && length < 32766 && size >= 32767 + length &&
        (echo || pick(2) == 0)) {
      plant(32767 - length);
      if (self_shift != 0) plant(32767 - length + self_shift);
      if (echo) content[32767] = variant(wanted[length - 1]);
      content[32767 - length - 1] = '#';
    }

    const std::string path = Put("w.dat", content);
    const std::string want = OneTextRun(content, old_text, new_text);
    const board::RunResult r = Run({"w.dat", old_text, new_text});
    const std::string what =
        "run " + std::to_string(run) + ": old " + std::to_string(old_text.size()) + " bytes, new " +
        std::to_string(new_text.size()) + ", file " + std::to_string(size) +
        (old_text.size() < 20 ? " old " + Visible(old_text) : "") +
        (period.empty() ? "" : " period " + Visible(period)) + (echo ? " (echo)" : "");
    ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, new_text.size() > old_text.size()
                         ? LongerWarning(new_text.size() - old_text.size())
                         : "")
        << what;
    EXPECT_EQ(FirstDifference(ReadFile(path), want), "") << what;
  }
}

// Another node holds a lock over the file: the write back waits for it,
// silently while it is short, and then goes through.
TEST_F(Replaces, WaitsOutAnotherNodesLock) {
  const std::string path = Put("config.dat", "at C:\\BBS\\FILES\n");
  const int other_node = open(path.c_str(), O_RDWR);
  ASSERT_GE(other_node, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(other_node, F_OFD_SETLK, &lock) != 0) {
    close(other_node);
    GTEST_SKIP() << "no open file description locks here";
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    struct flock off = lock;
    off.l_type = F_UNLCK;
    fcntl(other_node, F_OFD_SETLK, &off);
  });
  const auto started = std::chrono::steady_clock::now();
  const board::RunResult r = Run({"config.dat"});
  const auto waited = std::chrono::steady_clock::now() - started;
  release.join();
  close(other_node);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(ReadFile(path), "at D:\\BBS\\FILES\n");
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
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
  // The refusal, then the Linux path and the system's reason.
  const std::string refusal =
      "replaces: RO\\CONFIG.DAT: cannot be opened for writing; it is unchanged\n";
  EXPECT_EQ(r.err.rfind(refusal + "replaces: ro/config.dat: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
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

// The open file is what tells an empty file from one beyond 32-bit offsets,
// not a directory entry the name also matches: HUGE. is empty even beside
// a huge HUGE, which a search for HUGE. finds first.
TEST_F(Replaces, AnEmptyFileBesideAHugeOneIsStillEmpty) {
  const std::string huge = Put("huge", "AB");
  if (truncate(huge.c_str(), (int64_t{1} << 31) + 5) != 0) GTEST_SKIP() << "no sparse file here";
  const std::string empty = Put("HUGE.", "");
  const board::RunResult r = Run({"HUGE.", "ab", "cd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(board::FileSize(empty), 0);
  EXPECT_EQ(board::FileSize(huge), (int64_t{1} << 31) + 5);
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

  // The numbered report; the window's bytes put back and read back as
  // they were, so the report can say where the file is done.
  const board::RunResult r = Run({"full\\big.dat", "ab", "cd"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "\nError 00061 occurred in REPLACES, writing back FULL\\BIG.DAT at byte 0 (the "
            "disk is full); nothing from there on is changed, every occurrence before it "
            "is replaced: run it again once the cause is mended\n");
  EXPECT_EQ(ReadFile(path), std::string(40000, '\0'));
}

TEST_F(Replaces, AnswersHelpAndVersionOnlyAsTheWholeLine) {
  const std::string dashed = Put("--help", "AB");
  Put("f.dat", "AB");
  const auto before = Snapshot();
  board::RunResult r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("replaces (Stormhold upgrade suite) ") + STORMHOLD_VERSION + "\n");
  EXPECT_EQ(r.err, "");
  r = Run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: replaces <file> [<old text> [<new text>]]\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  r = Run({"--version", "ab", "cd"});  // no file --VERSION: nothing to do
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Snapshot(), before);
  // With more words it is a command line like any other, naming a file.
  r = Run({"--help", "ab", "cd"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(ReadFile(dashed), "CD");
}

// Standard error on a terminal hears the count; everywhere else the run is
// silent (every other test).
TEST_F(Replaces, SaysHowManyItReplacedOnATerminal) {
  const struct {
    std::string content;
    Args args;
    std::string said;
  } cases[] = {
      {"c:\\bbs C:\\BBS\n", {"f.dat"}, "replaces: 2 occurrences replaced in F.DAT\n"},
      {"ab", {"f.dat", "ab", "cd"}, "replaces: 1 occurrence replaced in F.DAT\n"},
      {"xy", {"f.dat", "ab", "cd"}, "replaces: 0 occurrences replaced in F.DAT\n"},
  };
  for (const auto& c : cases) {
    Put("f.dat", c.content);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    struct termios raw {};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);  // the bytes as written, no CR added
    tcsetattr(slave, TCSANOW, &raw);
    Started run = Start(c.args, slave);
    close(slave);
    const std::string said = Drain(master);  // until the terminal's last user is gone
    const board::RunResult r = Finish(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(said, c.said);
  }
}

// A file of several windows, the install path in both cases all through
// and across the window edges.
std::string PathsText(size_t size) {
  std::string text;
  for (int n = 0; text.size() < size; ++n) {
    text += (n % 3 ? "c:\\bbs\\files " : "C:\\Bbs\\MSGS ") + std::string(40 + n % 37, 'x') + "\r\n";
  }
  text.resize(size);
  const size_t window = kReplacesWindow;
  for (size_t edge = window; edge + 6 < size; edge += window) text.replace(edge - 3, 6, "C:\\bBs");
  return text;
}

// Where a stopped run says it got to: "... before byte N ...".
int64_t DoneBefore(const std::string& err) {
  const size_t at = err.find("before byte ");
  return at == std::string::npos ? -1 : std::stoll(err.substr(at + 12));
}

// Another node holds a lock inside the third window: REPLACES does two
// windows and waits there, and the signal ends the wait. Every occurrence
// before the byte it names is replaced and none after it, and a second run
// completes the file exactly.
TEST_F(Replaces, AStopSignalWhileWaitingLeavesAFileARerunCompletes) {
  const size_t window = kReplacesWindow;
  const std::string content = PathsText(4 * window);
  const std::string want = OneTextRun(content, "C:\\BBS", "D:\\BBS");
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  struct Stopped {
    std::string name, path;
    int node = -1;
    Started run;
  };
  std::vector<Stopped> runs;
  for (int sig : signals) {
    Stopped s;
    s.name = "f" + std::to_string(sig) + ".dat";
    s.path = Put(s.name, content);
    s.node = open(s.path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(2 * window + 200);
    lock.l_len = 1;
    ASSERT_EQ(fcntl(s.node, F_OFD_SETLK, &lock), 0);
    s.run = Start({s.name});
    runs.push_back(s);
  }
  // Each run at the lock once its second window is written.
  const size_t seen_to = 2 * window - 100;
  for (size_t i = 0; i < runs.size(); ++i) {
    for (int tries = 0; tries < 3000; ++tries) {
      if (ReadFile(runs[i].path).compare(0, seen_to, want, 0, seen_to) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(runs[i].run.pid, signals[i]);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    Stopped& s = runs[i];
    board::RunResult r = Finish(s.run);
    close(s.node);
    // A slow machine may have let the wait grow long enough for its notice.
    const std::string notice =
        "Waiting for another node to release F" + std::to_string(signals[i]) + ".DAT\n";
    if (r.err.rfind(notice, 0) == 0) r.err.erase(0, notice.size());
    const int64_t done = DoneBefore(r.err);
    EXPECT_EQ(r.status, 128 + signals[i]) << s.name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "replaces: stopped by " + std::string("SIG") + sigabbrev_np(signals[i]) +
                         " while waiting for another node; F" + std::to_string(signals[i]) +
                         ".DAT is done before byte " + std::to_string(done) +
                         " and unchanged from there: run it again to finish\n");
    EXPECT_GE(done, static_cast<int64_t>(seen_to));
    EXPECT_LE(done, static_cast<int64_t>(2 * window + 200));
    const std::string got = ReadFile(s.path);
    EXPECT_EQ(FirstDifference(got.substr(0, done), want.substr(0, done)), "") << s.name;
    EXPECT_EQ(FirstDifference(got.substr(done), content.substr(done)), "") << s.name;
    const board::RunResult again = Run({s.name});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out + again.err, "");
    EXPECT_EQ(FirstDifference(ReadFile(s.path), want), "") << s.name;
  }
}

// Ctrl-C at seeded moments of a run over many windows: the run ends whole
// (0) or stopped at a window edge it names (130), or, stopped before it
// could catch the signal, with nothing changed; a second run completes it.
TEST_F(Replaces, AStopSignalAtAnyMomentLeavesAFileARerunCompletes) {
  const std::string content = PathsText(120 * static_cast<size_t>(kReplacesWindow) + 77);
  const std::string want = OneTextRun(content, "C:\\BBS", "D:\\BBS");
  std::mt19937 random(4242);
  int stopped = 0;
  for (int n = 0; n < 8; ++n) {
    const std::string path = Put("big.dat", content);
    Started run = Start({"big.dat"});
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    kill(run.pid, SIGINT);
    const board::RunResult r = Finish(run);
    const std::string got = ReadFile(path);
    const std::string what =
        "try " + std::to_string(n) + ", " + std::to_string(r.status) + " " + Visible(r.err);
    EXPECT_EQ(r.out, "");
    if (r.status == 0) {
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(FirstDifference(got, want), "") << what;
      continue;
    }
    ASSERT_EQ(r.status, 130) << what;
    ++stopped;
    int64_t done = 0;
    if (!r.err.empty()) {
      done = DoneBefore(r.err);
      if (done == -1) {
        EXPECT_EQ(r.err,
                  "replaces: stopped by SIGINT; BIG.DAT is unchanged: run it again to finish\n");
        done = 0;
      } else {
        EXPECT_EQ(r.err, "replaces: stopped by SIGINT; BIG.DAT is done before byte " +
                             std::to_string(done) +
                             " and unchanged from there: run it again to finish\n");
      }
    }
    EXPECT_EQ(FirstDifference(got.substr(0, done), want.substr(0, done)), "") << what;
    EXPECT_EQ(FirstDifference(got.substr(done), content.substr(done)), "") << what;
    const board::RunResult again = Run({"big.dat"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(FirstDifference(ReadFile(path), want), "") << what;
  }
  std::printf("[figures] %d of 8 runs stopped part way\n", stopped);
}

// Another node edits the second window under its lock while REPLACES has
// done the first: the window is read only once the node is done, so the
// node's bytes are kept, and replaced like the rest.
TEST_F(Replaces, WhatAnotherNodeWritesMeanwhileIsKept) {
  const size_t window = kReplacesWindow;
  const std::string content = PathsText(3 * window);
  const std::string path = Put("f.dat", content);
  const int node = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(window + 100);
  lock.l_len = 40;
  ASSERT_EQ(fcntl(node, F_OFD_SETLK, &lock), 0);
  Started run = Start({"f.dat"});
  const std::string first_done = OneTextRun(content, "C:\\BBS", "D:\\BBS").substr(0, window - 100);
  for (int tries = 0; tries < 3000; ++tries) {
    if (ReadFile(path).compare(0, first_done.size(), first_done) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string edit = "[node: c:\\bbs\\new and C:\\BBS\\NEW]";
  ASSERT_EQ(pwrite(node, edit.data(), edit.size(), static_cast<off_t>(window + 100)),
            static_cast<ssize_t>(edit.size()));
  lock.l_type = F_UNLCK;
  fcntl(node, F_OFD_SETLK, &lock);
  const board::RunResult r = Finish(run);
  close(node);
  std::string edited = content;
  edited.replace(window + 100, edit.size(), edit);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  const std::string got = ReadFile(path);
  EXPECT_EQ(FirstDifference(got, OneTextRun(edited, "C:\\BBS", "D:\\BBS")), "");
  EXPECT_EQ(got.substr(window + 100, edit.size()), "[node: D:\\BBS\\new and D:\\BBS\\NEW]");
}

// A link to the file, or a name that two files answer to: refused before
// anything is written, with the reason, and the files as they were.
TEST_F(Replaces, RefusesLinksAndCaseTwins) {
  const std::string content = "C:\\BBS\\FILES\n";
  Put("real.dat", content);
  ASSERT_EQ(symlink("real.dat", (root + "/link.dat").c_str()), 0);
  Put("file.txt", content);
  Put("FILE.TXT", content);
  const auto before = Snapshot();
  const struct {
    Args args;
    std::string first_line;  // then one line with the Linux path and the reason
    bool reason;
  } cases[] = {
      {{"link.dat"}, "replaces: LINK.DAT: cannot be opened for writing; it is unchanged\n", true},
      {{"file.txt"}, "replaces: FILE.TXT: names two files that differ only in case, ", false},
  };
  for (const auto& c : cases) {
    const board::RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.first_line, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.reason ? 2 : 1) << r.err;
    if (c.reason) {
      EXPECT_NE(r.err.find(c.args[0] + ": "), std::string::npos) << r.err;
    } else {
      // Both Linux paths, "a and b".
      EXPECT_NE(r.err.find("file.txt"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("FILE.TXT", r.err.find("FILE.TXT") + 1), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(" and "), std::string::npos) << r.err;
    }
    EXPECT_EQ(Snapshot(), before) << c.args[0];
  }
  EXPECT_EQ(ReadFile(root + "/real.dat"), content);
}

}  // namespace
