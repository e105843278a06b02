// PELLAM run as a real process on boards in temporary directories: the
// per-area files, messages.old and standard output compared byte for byte.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/board.h"
#include "tests/support/pellam_texts.h"

namespace {

using board::Exists;
using board::ListDir;
using board::ReadFile;
using board::Visible;
using board::WriteFile;
using Names = std::vector<std::string>;

using pellam_texts::Header;
using pellam_texts::kBegin;
using pellam_texts::kCouldNotOpen;
using pellam_texts::kDone;

int64_t FreeBytes(const std::string& dir) {
  struct statvfs s;
  if (statvfs(dir.c_str(), &s) != 0) return -1;
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

class Pellam : public ::testing::Test {
 protected:
  board::TempDir tmp;
  std::string root = tmp.path + "/c";  // the root of drive C
  std::string data;
  std::string ma;

  void SetUp() override { std::filesystem::create_directory(root); }

  // Makes the data directory; for the tests that mount a tmpfs first.
  void MakeBoard() {
    data = board::MakeDataDir(root);
    ma = data + "/ma";
  }

  // Mounts a tmpfs of `bytes` as the root of drive C.
  bool MountRoot(int64_t bytes) { return board::MountTmpfs(root, bytes); }

  board::RunResult RunPellam(const std::string& keys = "") {
    board::RunOptions o;
    o.cwd = root;
    o.env = {{"STORMHOLD_DRIVE", "C"}};
    o.stdin_bytes = keys;
    return board::Run(PELLAM_PATH, o);
  }
};

class PellamBoard : public Pellam {
 protected:
  void SetUp() override {
    Pellam::SetUp();
    MakeBoard();
  }
};

TEST_F(PellamBoard, SplitsHeadersIntoAreaFilesInFileOrder) {
  const std::string h1 = Header(3, 1), h2 = Header(7, 2), h3 = Header(3, 3);
  WriteFile(data + "/messages.hdr", h1 + h2 + h3);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Visible(r.out), Visible(kBegin +
                                    " 0  of  408 \n"
                                    " 136  of  408 \n"
                                    " 272  of  408 \n" +
                                    kDone));
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.old"}));
  EXPECT_EQ(ListDir(ma), (Names{"msgs0003.hdr", "msgs0007.hdr"}));
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), h1 + h3);
  EXPECT_EQ(ReadFile(ma + "/msgs0007.hdr"), h2);
  EXPECT_EQ(ReadFile(data + "/messages.old"), h1 + h2 + h3);
}

// The names come from the last four characters of the decimal text of
// area + 10000 in 16-bit arithmetic. The order puts short parts after long
// ones, so that no character of an earlier name may be left behind.
TEST_F(PellamBoard, AreaNumbersGiveTheirNamesIncludingOutOfRangeOnes) {
  const std::vector<std::pair<int, std::string>> areas = {
      {5, "msgs0005.hdr"},      {-9995, "msgs 5##.hdr"},  {0, "msgs0000.hdr"},
      {-10005, "msgs-5##.hdr"}, {9999, "msgs9999.hdr"},   {-9990, "msgs 10#.hdr"},
      {12345, "msgs2345.hdr"},  {2345, "msgs2345.hdr"},   {-10050, "msgs-50#.hdr"},
      {-9900, "msgs 100.hdr"},  {-10500, "msgs-500.hdr"}, {22767, "msgs2767.hdr"},
      {22768, "msgs2768.hdr"},  {32767, "msgs2769.hdr"},  {-1, "msgs9999.hdr"},
      {-32768, "msgs2768.hdr"}, {-9000, "msgs1000.hdr"},
  };
  std::string messages;
  std::map<std::string, std::string> expected;
  int tag = 0;
  for (const auto& [area, name] : areas) {
    const std::string h = Header(area, ++tag);
    messages += h;
    expected[name] += h;
  }
  WriteFile(data + "/messages.hdr", messages);

  board::RunResult r = RunPellam();

  ASSERT_EQ(r.status, 0) << r.err;
  Names names;
  for (const auto& [name, bytes] : expected) names.push_back(name);
  EXPECT_EQ(ListDir(ma), names);
  for (const auto& [name, bytes] : expected) {
    EXPECT_EQ(ReadFile(ma + "/" + name), bytes) << name;
  }
  EXPECT_EQ(ReadFile(data + "/messages.old"), messages);
}

// A missing messages.hdr is created empty by the open and then treated as
// an empty one.
class PellamEmpty : public PellamBoard, public ::testing::WithParamInterface<bool> {};

TEST_P(PellamEmpty, MakesTheAreaDirectoryAndRenamesTheEmptyFile) {
  if (GetParam()) WriteFile(data + "/messages.hdr", "");

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kBegin + kDone));
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.old"}));
  EXPECT_EQ(ListDir(ma), Names{});
  EXPECT_EQ(board::FileSize(data + "/messages.old"), 0);
}

INSTANTIATE_TEST_SUITE_P(EmptyOrMissing, PellamEmpty, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Empty" : "Missing"; });

TEST_F(PellamBoard, AppendsAfterWhatAnAreaFileHeldBefore) {
  const std::string before(50, 'q');  // not even a whole header
  std::filesystem::create_directory(ma);
  WriteFile(ma + "/msgs0003.hdr", before);
  const std::string h1 = Header(3, 1), h2 = Header(4, 2);
  WriteFile(data + "/messages.hdr", h1 + h2);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), before + h1);
  EXPECT_EQ(ReadFile(ma + "/msgs0004.hdr"), h2);
}

struct EscCase {
  const char* name;
  std::string keys;
  size_t handled;  // headers appended, the one in progress included
  std::string out;
};

void PrintTo(const EscCase& c, std::ostream* os) { *os << c.name; }

class PellamEsc : public PellamBoard, public ::testing::WithParamInterface<EscCase> {};

TEST_P(PellamEsc, StopsAfterTheHeaderInProgressAndStillRenames) {
  std::string messages;
  std::vector<std::string> headers;
  for (int area = 1; area <= 5; ++area) {
    headers.push_back(Header(area, area));
    messages += headers.back();
  }
  WriteFile(data + "/messages.hdr", messages);

  board::RunResult r = RunPellam(GetParam().keys);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(GetParam().out));
  Names names;
  for (size_t i = 0; i < GetParam().handled; ++i) {
    const std::string name = "msgs000" + std::to_string(i + 1) + ".hdr";
    names.push_back(name);
    EXPECT_EQ(ReadFile(ma + "/" + name), headers[i]) << name;
  }
  EXPECT_EQ(ListDir(ma), names);
  EXPECT_EQ(ReadFile(data + "/messages.old"), messages);
  EXPECT_FALSE(Exists(data + "/messages.hdr"));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PellamEsc,
    ::testing::Values(EscCase{"EscAtFirst", "\033", 1, kBegin + " 0  of  680 \naborted\n" + kDone},
                      EscCase{"EscAtThird", "ab\033", 3,
                              kBegin + " 0  of  680 \n 136  of  680 \n 272  of  680 \naborted\n" +
                                  kDone}),
    [](const auto& info) { return std::string(info.param.name); });

// Drive D, rooted elsewhere than the working directory.
TEST_F(Pellam, UsesTheCurrentDriveRoot) {
  const std::string d = tmp.path + "/d";
  const std::string d_data = board::MakeDataDir(d);
  const std::string h1 = Header(3, 1), h2 = Header(7, 2);
  WriteFile(d_data + "/messages.hdr", h1 + h2);

  board::RunOptions o;
  o.cwd = root;
  o.env = {{"STORMHOLD_DRIVE", "D"}, {"STORMHOLD_DRIVE_D", d}};
  board::RunResult r = board::Run(PELLAM_PATH, o);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kBegin + " 0  of  272 \n 136  of  272 \n" + kDone));
  EXPECT_EQ(ReadFile(d_data + "/ma/msgs0003.hdr"), h1);
  EXPECT_EQ(ReadFile(d_data + "/ma/msgs0007.hdr"), h2);
  EXPECT_EQ(ReadFile(d_data + "/messages.old"), h1 + h2);
  EXPECT_EQ(ListDir(root), Names{});
}

// Names on disk in capitals are found; new names are spelled in lower case.
TEST_F(Pellam, FindsNamesWhateverTheirCase) {
  const std::string upper = root + "/BBS/SYS_USE/DATA";
  std::filesystem::create_directories(upper + "/MA");
  const std::string before = Header(3, 9);
  WriteFile(upper + "/MA/MSGS0003.HDR", before);
  const std::string h1 = Header(3, 1), h2 = Header(7, 2);
  WriteFile(upper + "/MESSAGES.HDR", h1 + h2);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ListDir(root), Names{"BBS"});
  EXPECT_EQ(ListDir(upper), (Names{"MA", "messages.old"}));
  EXPECT_EQ(ListDir(upper + "/MA"), (Names{"MSGS0003.HDR", "msgs0007.hdr"}));
  EXPECT_EQ(ReadFile(upper + "/MA/MSGS0003.HDR"), before + h1);
  EXPECT_EQ(ReadFile(upper + "/MA/msgs0007.hdr"), h2);
  EXPECT_EQ(ReadFile(upper + "/messages.old"), h1 + h2);
}

// A messages.old means the headers were split before; a second split would
// append every header again. Looked up case-blind, checked before anything
// is written, also when messages.hdr is gone.
class PellamSecondRun : public PellamBoard, public ::testing::WithParamInterface<bool> {};

TEST_P(PellamSecondRun, StopsWithError58AndWritesNothing) {
  const bool hdr_present = GetParam();
  const std::string messages = Header(3, 1) + Header(7, 2);
  if (hdr_present) WriteFile(data + "/messages.hdr", messages);
  WriteFile(data + "/MESSAGES.OLD", "split before");
  std::filesystem::create_directory(ma);
  const std::string before = Header(3, 5);
  WriteFile(ma + "/msgs0003.hdr", before);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Error 00058 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\messages.old"), std::string::npos) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kBegin));
  EXPECT_EQ(ListDir(ma), Names{"msgs0003.hdr"});
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), before);
  EXPECT_EQ(ReadFile(data + "/MESSAGES.OLD"), "split before");
  if (hdr_present) {
    EXPECT_EQ(ListDir(data), (Names{"MESSAGES.OLD", "ma", "messages.hdr"}));
    EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
  } else {
    EXPECT_EQ(ListDir(data), (Names{"MESSAGES.OLD", "ma"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, PellamSecondRun, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "HeadersLeft" : "HeadersGone";
                         });

// No short last header padded with stale bytes: nothing is split at all.
class PellamOddSize : public PellamBoard, public ::testing::WithParamInterface<size_t> {};

TEST_P(PellamOddSize, StopsWithError59NamingFileAndSize) {
  const std::string messages = (Header(3, 1) + Header(7, 2)).substr(0, GetParam());
  WriteFile(data + "/messages.hdr", messages);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kBegin));
  EXPECT_NE(r.err.find("Error 00059 occurred"), std::string::npos) << r.err;
  const std::string detail = "C:\\bbs\\sys_use\\data\\messages.hdr: it is " +
                             std::to_string(GetParam()) +
                             " bytes, not a whole number of 136-byte headers";
  EXPECT_NE(r.err.find(detail), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(ma), Names{});
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PellamOddSize, ::testing::Values(size_t{137}, size_t{100}));

// A file past 32-bit offsets reads as 0 bytes to the file services; split as
// empty and renamed away, its headers would be lost from the board's view.
TEST_F(PellamBoard, AMessageFileBeyond32BitOffsetsStopsWithError6) {
  const std::string name = data + "/messages.hdr";
  WriteFile(name, Header(3, 1));
  std::filesystem::resize_file(name, 2160000000);  // sparse

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kBegin));
  EXPECT_NE(r.err.find("Error 00006 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("messages.hdr: it is 2 GiB or larger"), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ListDir(ma), Names{});
  EXPECT_EQ(board::FileSize(name), 2160000000);
}

// An area file that one more header would take past 32-bit offsets stops
// the split: its length would then read as 0 and the next header would be
// written over its first. What the run appended is taken back.
TEST_F(PellamBoard, AnAreaFileThatWouldPass32BitOffsetsStopsAndPutsBack) {
  std::filesystem::create_directory(ma);
  const std::string big = ma + "/msgs0003.hdr";
  const int64_t big_size = 2147483647 - 100;
  WriteFile(big, Header(3, 9));
  std::filesystem::resize_file(big, static_cast<uintmax_t>(big_size));  // sparse
  const std::string messages = Header(7, 1) + Header(3, 2);
  WriteFile(data + "/messages.hdr", messages);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kBegin + " 0  of  272 \n 136  of  272 \n"));
  EXPECT_NE(r.err.find("Error 00006 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("msgs0003.hdr: it would pass 32-bit offsets"), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(ma), Names{"msgs0003.hdr"});
  EXPECT_EQ(board::FileSize(big), big_size);
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
}

// An area file that cannot be opened (here a dangling link into a missing
// directory, which cannot be created) stops the run; what was appended is
// taken back and messages.hdr keeps its name.
TEST_F(PellamBoard, AreaFileThatCannotBeOpenedStopsAndPutsBack) {
  std::filesystem::create_directory(ma);
  const std::string before = Header(3, 9);
  WriteFile(ma + "/msgs0003.hdr", before);
  std::filesystem::create_symlink(tmp.path + "/no/such/dir/x", ma + "/msgs0007.hdr");
  const std::string messages = Header(3, 1) + Header(4, 2) + Header(7, 3) + Header(8, 4);
  WriteFile(data + "/messages.hdr", messages);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kBegin + " 0  of  544 \n 136  of  544 \n 272  of  544 \n"));
  EXPECT_NE(r.err.find("Error 00075 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\ma\\msgs0007.hdr"), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(ma), (Names{"msgs0003.hdr", "msgs0007.hdr"}));
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), before);
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
}

// Sets or clears the append-only flag of a directory: entries can then be
// made in it but not removed. False where the file system or the user
// cannot.
bool SetAppendOnly(const std::string& dir, bool on) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

// The report does not claim that the area files were put back when one the
// run made cannot be removed again; the journal then stays, and the next
// run, once the directory lets it, puts the board back and splits it whole.
TEST_F(PellamBoard, AreaFileThatCannotBeRemovedAgainIsPutBackByTheNextRun) {
  std::filesystem::create_directory(ma);
  const std::string before = Header(3, 9);
  WriteFile(ma + "/msgs0003.hdr", before);
  std::filesystem::create_symlink(tmp.path + "/no/such/dir/x", ma + "/msgs0007.hdr");
  const std::string messages = Header(4, 1) + Header(3, 2) + Header(7, 3);
  WriteFile(data + "/messages.hdr", messages);
  if (!SetAppendOnly(ma, true)) GTEST_SKIP() << "no append-only directories here";

  board::RunResult r = RunPellam();
  SetAppendOnly(ma, false);

  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Error 00075 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("some area files could not be put back"), std::string::npos) << r.err;
  EXPECT_TRUE(Exists(ma + "/msgs0004.hdr"));
  EXPECT_TRUE(Exists(data + "/messages.jnl"));
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);

  std::filesystem::remove(ma + "/msgs0007.hdr");
  r = RunPellam();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("put back from messages.jnl"), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.old"}));
  EXPECT_EQ(ListDir(ma), (Names{"msgs0003.hdr", "msgs0004.hdr", "msgs0007.hdr"}));
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), before + Header(3, 2));
  EXPECT_EQ(ReadFile(ma + "/msgs0004.hdr"), Header(4, 1));
  EXPECT_EQ(ReadFile(ma + "/msgs0007.hdr"), Header(7, 3));
}

// Another node holds a lock over the end of an area file for a while: the
// append waits for it and nothing is lost.
TEST_F(PellamBoard, WaitsForAnotherNodesLock) {
  std::filesystem::create_directory(ma);
  const std::string before = Header(3, 9);
  WriteFile(ma + "/msgs0003.hdr", before);
  const std::string h1 = Header(3, 1);
  WriteFile(data + "/messages.hdr", h1);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t node = fork();
  ASSERT_GE(node, 0);
  if (node == 0) {
    int fd = open((ma + "/msgs0003.hdr").c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end and beyond
    bool held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
    char c = held ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    if (held) sleep(2);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  board::RunResult r = RunPellam();
  int status = 0;
  waitpid(node, &status, 0);

  ASSERT_EQ(c, 'y') << "the other node could not take its lock";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), before + h1);
  EXPECT_EQ(ReadFile(data + "/messages.old"), h1);
}

// The check counts the journal's block beside the headers: with free space
// equal to the headers alone it refuses before writing anything; with one
// page more the split fills the drive to the last byte and is done.
class PellamFreeSpace : public Pellam, public ::testing::WithParamInterface<bool> {};

TEST_P(PellamFreeSpace, TheJournalsBlockIsCountedBeforeAnythingIsWritten) {
  const bool journal_page = GetParam();
  if (!MountRoot((journal_page ? 35 : 34) * 4096)) GTEST_SKIP() << "needs root to mount a tmpfs";
  MakeBoard();
  std::string messages;
  for (int i = 0; i < 512; ++i) messages += Header(3, i);  // 69632 bytes
  WriteFile(data + "/messages.hdr", messages);
  ASSERT_EQ(FreeBytes(root), 69632 + (journal_page ? 4096 : 0))
      << "this tmpfs does not count as expected";

  board::RunResult r = RunPellam();

  if (journal_page) {
    ASSERT_GE(r.out.size(), kBegin.size());
    EXPECT_EQ(Visible(r.out.substr(0, kBegin.size() + 15)), Visible(kBegin + " 0  of  69632 \n"));
    const std::string tail = " 69496  of  69632 \n" + std::string(kDone);
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(Visible(r.out.substr(r.out.size() - tail.size())), Visible(tail));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), messages);
    EXPECT_EQ(ReadFile(data + "/messages.old"), messages);
    EXPECT_EQ(FreeBytes(root), 4096);  // the journal's page, free again
  } else {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Visible(r.out),
              Visible(kBegin + "you need more free drive space.  I need:  69632 \n"));
    EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
    EXPECT_EQ(ListDir(ma), Names{});
    EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
  }
}

INSTANTIATE_TEST_SUITE_P(JournalPage, PellamFreeSpace, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnePageMore" : "Exactly"; });

// The drive's count stops at 2147483647, which says only "at least this
// much": the largest messages.hdr of whole headers passes it however much
// more the drive has, and the journal's block is judged by the drive's own
// count. The headers are a sparse file, and ESC at the first header keeps
// the split to one header.
TEST_F(Pellam, TheFreeSpaceCapMeansAtLeastThatMuch) {
  constexpr int64_t kLargest = 2147483520;  // 15,790,320 headers, under 2^31
  struct Case {
    const char* what;
    int64_t drive_bytes;
    bool splits;
  };
  const Case cases[] = {
      {"free at the cap, 128 bytes beyond the headers: no room for the journal", 524288LL * 4096,
       false},
      {"free at the cap, one page more: the journal's block fits", 524289LL * 4096, true},
      {"a drive of 64 GiB", 64LL << 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!MountRoot(c.drive_bytes)) GTEST_SKIP() << "needs root to mount a tmpfs";
    MakeBoard();
    WriteFile(data + "/messages.hdr", "");
    std::filesystem::resize_file(data + "/messages.hdr", kLargest);
    ASSERT_EQ(FreeBytes(root), c.drive_bytes) << "this tmpfs does not count as expected";

    board::RunResult r = RunPellam("\033");

    if (c.splits) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Visible(r.out), Visible(kBegin + " 0  of  2147483520 \naborted\n" + kDone));
      EXPECT_EQ(ReadFile(ma + "/msgs0000.hdr"), std::string(136, '\0'));
      EXPECT_EQ(board::FileSize(data + "/messages.old"), kLargest);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(Visible(r.out),
                Visible(kBegin + "you need more free drive space.  I need:  2147483520 \n"));
      EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
      EXPECT_EQ(ListDir(ma), Names{});
    }
    board::Unmount(root);
  }
}

// Three pages, one byte of headers more than the one page left free.
TEST_F(Pellam, FreeSpaceOneByteShortStopsBeforeWriting) {
  if (!MountRoot(3 * 4096)) GTEST_SKIP() << "needs root to mount a tmpfs";
  MakeBoard();
  const std::string messages(4097, 'm');
  WriteFile(data + "/messages.hdr", messages);
  ASSERT_EQ(FreeBytes(root), 4096) << "this tmpfs does not count as expected";

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kBegin + "you need more free drive space.  I need:  4097 \n"));
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ListDir(ma), Names{});
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
}

// The free-space check passes, but the per-file page waste of the tmpfs
// fills it during the split: every area file is put back as it was, the
// report says disk full, and messages.hdr keeps its name. Of the two pages
// free, the journal takes one and msgs0007.hdr the other.
TEST_F(Pellam, FullDiskDuringTheSplitPutsAreaFilesBack) {
  if (!MountRoot(4 * 4096)) GTEST_SKIP() << "needs root to mount a tmpfs";
  MakeBoard();
  std::filesystem::create_directory(ma);
  const std::string before = Header(3, 9);
  WriteFile(ma + "/msgs0003.hdr", before);
  const std::string messages = Header(3, 1) + Header(7, 2) + Header(9, 3);
  WriteFile(data + "/messages.hdr", messages);
  ASSERT_EQ(FreeBytes(root), 2 * 4096) << "this tmpfs does not count as expected";

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kBegin + " 0  of  408 \n 136  of  408 \n 272  of  408 \n"));
  EXPECT_NE(r.err.find("Error 00061 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\ma\\msgs0009.hdr"), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(ma), Names{"msgs0003.hdr"});
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), before);
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
}

// messages.hdr cannot be renamed (it is a mount point, so the rename is
// refused as busy): the area files go back so that the next run starts over.
TEST_F(PellamBoard, FailedRenamePutsAreaFilesBack) {
  if (!board::IsRoot()) GTEST_SKIP() << "needs root for a bind mount";
  const std::string messages = Header(3, 1) + Header(7, 2);
  const std::string source = tmp.path + "/headers";
  WriteFile(source, messages);
  WriteFile(data + "/messages.hdr", "");
  if (mount(source.c_str(), (data + "/messages.hdr").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mount refused";
  }
  std::filesystem::create_directory(ma);
  const std::string before = Header(3, 9);
  WriteFile(ma + "/msgs0003.hdr", before);

  board::RunResult r = RunPellam();
  umount2((data + "/messages.hdr").c_str(), MNT_DETACH);

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kBegin + " 0  of  272 \n 136  of  272 \n"));
  EXPECT_NE(r.err.find("renaming C:\\bbs\\sys_use\\data\\messages.hdr to "
                       "C:\\bbs\\sys_use\\data\\messages.old"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ListDir(ma), Names{"msgs0003.hdr"});
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), before);
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ReadFile(source), messages);
}

// A read-only data directory refuses the read-write open of messages.hdr
// for good: after the bounded wait PELLAM says so and ends normally.
TEST_F(Pellam, ReadOnlyBoardGivesTheCouldNotOpenText) {
  if (!MountRoot(64 * 4096)) GTEST_SKIP() << "needs root to mount a tmpfs";
  MakeBoard();
  std::filesystem::create_directory(ma);
  const std::string messages = Header(3, 1);
  WriteFile(data + "/messages.hdr", messages);
  ASSERT_TRUE(board::RemountTmpfs(root, true));

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kBegin + kCouldNotOpen));
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ListDir(ma), Names{});
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
}

}  // namespace

namespace {

// Sets or clears the immutable flag of a file or directory: false where
// the file system or the user cannot.
bool Immutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// A finished run's emptied journal that cannot be removed (its directory
// made immutable): the run says so on standard error and still ends as the
// finished run would have; the journal names no work, so a later run only
// removes it.
TEST_F(Pellam, AJournalThatCannotBeRemovedIsTold) {
  MakeBoard();
  std::filesystem::create_directory(ma);
  const std::string messages = Header(3, 1);
  WriteFile(ma + "/msgs0003.hdr", messages);
  WriteFile(data + "/messages.old", messages);
  WriteFile(data + "/messages.jnl", "");
  if (!Immutable(data, true)) GTEST_SKIP() << "needs root on a file system with immutable files";

  board::RunResult r = RunPellam();

  ASSERT_TRUE(Immutable(data, false));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kBegin + kDone));
  EXPECT_NE(r.err.find("PELLAM: could not remove C:\\bbs\\sys_use\\data\\messages.jnl (bbs/sys_use/"
                       "data/messages.jnl: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; the next run removes it"), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.jnl", "messages.old"}));

  r = RunPellam();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.old"}));
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), messages);
}

}  // namespace
