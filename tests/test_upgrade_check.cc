// check foresees what makes run refuse or fail: the command's own folder,
// free inodes, a conversion that ESC left short. Each such board: check
// names the problem and ends with 1, and run refuses with nothing changed.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pellam/journal.h"
#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace upgrade_test;

// Runs the converter itself, not through the upgrade command, with the board's root as its working
// directory. The command therefore has no run of its own to undo, and check's advice differs from
// the case that goes through run.
void ConvertVestorByHand(const std::string& root) {
  board::RunOptions o;
  o.cwd = root;
  ASSERT_EQ(board::Run(VESTOR_PATH, o).status, 0);
}

// As ESC after the first area leaves it: the note says so, not the count.
void CutMsgbasesToOneArea(const std::string& root) {
  const std::string d = Data(root);
  board::WriteFile(d + "/msgbases.dat", board::ReadFile(d + "/msgbases.dat").substr(0, 194));
  board::WriteFile(d + "/msgbases.esc", "1 areas converted before ESC\n");
}

TEST(UpgradeCheck, CheckNamesWhatRunWouldRefuseOrFailOn) {
  struct Case {
    const char* what;
    bool needs_root;
    bool needs_non_root;
    std::function<bool(const std::string& root, const std::string& elsewhere)> make;  // false: skip
    const char* named;
  };
  const Case cases[] = {
      {"the command's folder a link", false, false,
       [](const std::string& root, const std::string& elsewhere) {
         return symlink(elsewhere.c_str(), Own(root).c_str()) == 0;
       },
       "upgrade is a symbolic link, not a directory"},
      {"the command's folder a file", false, false,
       [](const std::string& root, const std::string&) {
         board::WriteFile(Own(root), "notes");
         return true;
       },
       "upgrade is a file, not a directory"},
      {"the command's folder not writable", false, true,
       [](const std::string& root, const std::string&) {
         return mkdir(Own(root).c_str(), 0500) == 0;
       },
       "upgrade: no permission to create files there"},
      {"VESTOR stopped by ESC, by hand", false, false,
       [](const std::string& root, const std::string&) {
         ConvertVestorByHand(root);
         CutMsgbasesToOneArea(root);
         return true;
       },
       "short, msgbases.dat holds 1 areas converted before ESC stopped VESTOR (msgbases.esc)\n"
       "    what to do: VESTOR was stopped part way"},
      {"VESTOR stopped by ESC after a run", false, false,
       [](const std::string& root, const std::string&) {
         if (Upgrade({"run", root}).status != 0) return false;
         CutMsgbasesToOneArea(root);
         return true;
       },
       "ESC stopped VESTOR (msgbases.esc)\n    what to do: give `stormhold-upgrade undo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_non_root && board::IsRoot()) continue;  // permission bits do not stop root
    board::TempDir dir, elsewhere;
    CopySample(dir.path);
    ASSERT_TRUE(c.make(dir.path, elsewhere.path));
    const Tree before = BoardTree(dir.path);
    const board::RunResult check = Upgrade({"check", dir.path});
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(c.named), std::string::npos) << check.out;
    const board::RunResult run = Upgrade({"run", dir.path});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
    EXPECT_TRUE(board::ListDir(elsewhere.path).empty()) << "nothing through the link";
    chmod(Own(dir.path).c_str(), 0700);
  }
}

// A node in the middle of its append: the range from the end it found is
// locked, half the record written; the rest comes `rest_ms` later, then it
// closes. Gives its pid once the half is on the file.
pid_t NodeHalfWayThroughAnAppend(const std::string& path, size_t record, int rest_ms) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) _exit(1);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = lseek(fd, 0, SEEK_END);
    if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) _exit(1);
    const std::string bytes(record, 'n');
    const size_t half = record / 2;
    if (pwrite(fd, bytes.data(), half, lock.l_start) != static_cast<ssize_t>(half)) _exit(1);
    if (write(ready[1], "h", 1) != 1) _exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(rest_ms));
    if (pwrite(fd, bytes.data() + half, record - half, lock.l_start + static_cast<off_t>(half)) !=
        static_cast<ssize_t>(record - half))
      _exit(1);
    close(fd);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  const bool half_written = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return half_written ? pid : -1;
}

// A record half written by a node under its lock is not a cut record: check
// reads the size again under the lock, once the node is done, and finds
// one record more.
TEST(UpgradeCheck, ANodesAppendInProgressIsWaitedOutNotTakenForACutRecord) {
  struct Case {
    const char* file;
    size_t record;
  };
  for (const Case& c :
       {Case{"msgbases.dat", 108}, Case{"messages.hdr", 136}, Case{"users.hdr", 384}}) {
    SCOPED_TRACE(c.file);
    board::TempDir dir;
    CopySample(dir.path);
    const std::string path = Data(dir.path) + "/" + c.file;
    const size_t records = static_cast<size_t>(fs::file_size(path)) / c.record;
    const pid_t node = NodeHalfWayThroughAnAppend(path, c.record, 300);
    ASSERT_GT(node, 0);
    const board::RunResult check = Upgrade({"check", "--live", dir.path});
    int status = 0;
    waitpid(node, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find(std::to_string(records + 1) + " records, " +
                             std::to_string((records + 1) * c.record) + " bytes"),
              std::string::npos)
        << check.out;
  }
}

// VESTOR killed while it took in what a node appended to msgbases.old after
// the switch: msgbases.dat is the conversion of the first areas only, and
// echos.dat is still there. That is a run to finish, not a board in the way:
// the next run converts the late area and ends the renames.
TEST(UpgradeCheck, VestorCutDuringItsCatchUpIsFinishedByTheNextRun) {
  board::TempDir dir;
  CopySample(dir.path);
  const std::string d = Data(dir.path);
  const std::string areas = board::ReadFile(d + "/msgbases.dat");
  ConvertVestorByHand(dir.path);
  const std::string late = areas.substr(108, 108);  // a node's copy of area 2
  board::WriteFile(d + "/msgbases.old", areas + late);
  fs::rename(d + "/echos.old", d + "/echos.dat");

  const board::RunResult check = Upgrade({"check", dir.path});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("VESTOR  interrupted"), std::string::npos) << check.out;
  const board::RunResult run = Upgrade({"run", dir.path});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(fs::file_size(d + "/msgbases.dat"), (areas.size() / 108 + 1) * 194);
  EXPECT_FALSE(fs::exists(d + "/echos.dat"));
  EXPECT_EQ(Upgrade({"verify", dir.path}).status, 0);
}

// Sparse files of gigabytes where msgbases.dat and msgbases.old belong:
// check judges them by their sizes and reads neither.
TEST(UpgradeCheck, HugeSparseAreaFilesAreJudgedWithoutReadingThem) {
  board::TempDir dir;
  CopySample(dir.path);
  const std::string d = Data(dir.path);
  // Growing a file this way writes no data. The LL matters: 3 << 30 is 3221225472, too big for a
  // 32-bit int.
  fs::resize_file(d + "/msgbases.dat", 3LL << 30);
  // resize_file needs an existing file, so an empty one is made first.
  board::WriteFile(d + "/msgbases.old", "");
  fs::resize_file(d + "/msgbases.old", 1LL << 30);
  const board::RunResult check = Upgrade({"check", dir.path});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("msgbases.old is in the way of msgbases.dat"), std::string::npos)
      << check.out;
}

// The formats' limits, each at its edge and one past: at the edge check
// lets the run go ahead; one past, check names the limit and the converter
// that would meet it refuses too, by hand, before it changes anything.
// Sizes come from sparse files, so nothing large is written.
TEST(UpgradeCheck, TheFormatsLimitsAtTheEdgeAndOnePast) {
  // groupusr.dat with `groups` - 1 old groups and no levels: `groups` in all.
  auto groups = [](const std::string& d, int n) {
    std::string list;
    for (int g = 1; g < n; ++g) list += board::Field("G" + std::to_string(g), 40) + "SYSOP\r\n";
    board::WriteFile(d + "/groupusr.dat", list);
    fs::remove(d + "/sl.dat");
  };
  auto size = [](const std::string& path, int64_t bytes) {
    fs::resize_file(path, static_cast<uintmax_t>(bytes));
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& data)> make;
    const char* check_says;  // nullptr: at the edge, check ok
    const char* converter;   // the one that refuses one past, by hand
    const char* converter_says;
  };
  const Case cases[] = {
      {"messages.hdr of 15,790,320 headers, the most under 2^31 bytes",
       [&](const std::string& d) { size(d + "/messages.hdr", 2147483520); }, nullptr, nullptr,
       nullptr},
      {"messages.hdr of one header more",
       [&](const std::string& d) { size(d + "/messages.hdr", 2147483656); },
       "messages.hdr is 2.0 GiB, 2 GiB or more", PELLAM_PATH,
       "it is 2 GiB or larger, beyond 32-bit offsets"},
      {"users.hdr of 5,592,405 users, one group",
       [&](const std::string& d) {
         groups(d, 1);
         size(d + "/users.hdr", 5592405LL * 384);
       },
       nullptr, nullptr, nullptr},
      {"users.hdr of one user more",
       [&](const std::string& d) {
         groups(d, 1);
         size(d + "/users.hdr", 5592406LL * 384);
       },
       "users.hdr is 2.0 GiB, 2 GiB or more", QUORIN_PATH, "users.hdr is 2 GiB or larger"},
      {"32767 groups for 32769 users: a table of 2^31 - 2 bytes",
       [&](const std::string& d) {
         groups(d, 32767);
         size(d + "/users.hdr", 32769LL * 384);
       },
       nullptr, nullptr, nullptr},
      {"32767 groups for one user more",
       [&](const std::string& d) {
         groups(d, 32767);
         size(d + "/users.hdr", 32770LL * 384);
       },
       "32767 groups for 32770 users: usergrps would be 2147549180 bytes, beyond 2147483647",
       QUORIN_PATH, "usergrps would grow beyond 2147483647 bytes"},
      {"one group more than group numbers reach", [&](const std::string& d) { groups(d, 32768); },
       "32768 groups; group numbers end at 32767", QUORIN_PATH,
       "more than 32767 groups: usergrps.dat cannot number them"},
      {"msgbases.dat of 11,069,503 areas, 2^31 - 66 bytes converted",
       [&](const std::string& d) { size(d + "/msgbases.dat", 11069503LL * 108); }, nullptr, nullptr,
       nullptr},
      {"msgbases.dat of one area more",
       [&](const std::string& d) { size(d + "/msgbases.dat", 11069504LL * 108); },
       "11069504 areas in msgbases.dat: their .13 records would be 2147483776 bytes, beyond "
       "2147483647",
       VESTOR_PATH, "too large to convert"},
  };
  if (!board::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs with room for these files";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    // Room for what the run would write, whatever the disk has free; the
    // sparse inputs take none of it.
    ASSERT_TRUE(board::MountTmpfs(dir.path, 64LL << 30));
    CopySample(dir.path);
    c.make(Data(dir.path));
    const board::RunResult check = Upgrade({"check", dir.path});
    if (c.check_says == nullptr) {
      EXPECT_EQ(check.status, 0) << check.out << check.err;
      board::Unmount(dir.path);
      continue;
    }
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(c.check_says), std::string::npos) << check.out;
    const Tree before = BoardTree(dir.path);
    board::RunOptions o;
    o.cwd = dir.path;
    const board::RunResult by_hand = board::Run(c.converter, o);
    EXPECT_NE(by_hand.status, 0) << by_hand.out;
    EXPECT_NE(by_hand.err.find(c.converter_says), std::string::npos) << by_hand.err;
    std::error_code no_ma;
    fs::remove(Data(dir.path) + "/ma", no_ma);  // PELLAM makes it first: empty, it is no change
    EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
    board::Unmount(dir.path);
  }
}

// The sample takes 10 inodes and a run 19 more.
TEST(UpgradeCheck, TooFewFreeInodesIsAProblem) {
  if (!board::IsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  board::TempDir dir;
  // Mounted before the sample is copied, so the copy uses up its inodes: 20 less 10 leaves 10,
  // short of the 19 a run needs.
  ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=8m,nr_inodes=20"), 0);
  CopySample(dir.path);
  const board::RunResult check = Upgrade({"check", dir.path});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find("Checking free files"), std::string::npos) << check.out;
  const Tree before = BoardTree(dir.path);
  EXPECT_EQ(Upgrade({"run", dir.path}).status, 1);
  EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
  // Must come before TempDir goes, as a mount point cannot be removed. The checks after the mount
  // are EXPECT, which carry on after a failure; a failing ASSERT there would return with the tmpfs
  // still mounted.
  board::Unmount(dir.path);
}

// PELLAM cut short by a power cut: an area file it journaled is torn, one
// kept its size but not its data (zeros). That is no damage: check says
// PELLAM's rerun finishes it, run does, and the board is the one an
// uninterrupted split gives. A torn area file the journal does not name is
// still a problem.
TEST(UpgradeCheck, AreaFilesACutShortSplitLeftAreForItsRerun) {
  const auto by_hand = [](const std::string& root, const char* exe) {
    board::RunOptions o;
    o.cwd = root;
    return board::Run(exe, o).status;
  };
  board::TempDir ref;
  CopySample(ref.path);
  ASSERT_EQ(by_hand(ref.path, QUORIN_PATH), 0);
  ASSERT_EQ(by_hand(ref.path, VESTOR_PATH), 0);
  ASSERT_EQ(by_hand(ref.path, PELLAM_PATH), 0);
  const Tree upgraded = BoardTree(ref.path);
  const std::vector<std::string> areas = board::ListDir(Data(ref.path) + "/ma");
  ASSERT_GE(areas.size(), 3u);

  for (const bool journaled : {true, false}) {
    SCOPED_TRACE(journaled ? "journaled" : "not in the journal");
    board::TempDir dir;
    CopySample(dir.path);
    ASSERT_EQ(by_hand(dir.path, QUORIN_PATH), 0);
    ASSERT_EQ(by_hand(dir.path, VESTOR_PATH), 0);
    const std::string d = Data(dir.path);
    fs::create_directory(d + "/ma");
    std::string entries;
    for (size_t i = 0; i < areas.size(); ++i) {
      const std::string bytes = board::ReadFile(Data(ref.path) + "/ma/" + areas[i]);
      board::WriteFile(d + "/ma/" + areas[i], i == 0   ? bytes.substr(0, bytes.size() - 50)
                                              : i == 1 ? std::string(bytes.size(), '\0')
                                                       : bytes);
      if (journaled || i != 0) entries += areas[i] + " new\n";
    }
    const std::string messages = board::ReadFile(d + "/messages.hdr");
    pellam::BoardIdentity id;
    id.run = pellam::NewRunId("");
    id.length = static_cast<int32_t>(messages.size());
    pellam::ContentHash h;
    h.Add(messages.data(), messages.size());
    id.content = h.Value();
    char end[32];
    uint32_t sum = 2166136261u;
    for (char c : entries) sum = (sum ^ static_cast<uint8_t>(c)) * 16777619u;
    std::snprintf(end, sizeof end, "end %zu %08x\n", areas.size() - (journaled ? 0 : 1), sum);
    board::WriteFile(d + "/messages.jnl", pellam::IdentitySection(id) + entries + end);
    const Tree cut_short = BoardTree(dir.path);
    const int64_t torn = board::FileSize(d + "/ma/" + areas[0]);

    const board::RunResult check = Upgrade({"check", dir.path});
    const board::RunResult run = Upgrade({"run", dir.path});
    if (!journaled) {
      EXPECT_EQ(check.status, 1) << check.out;
      EXPECT_NE(check.out.find("ma/" + areas[0] + " is "), std::string::npos) << check.out;
      EXPECT_EQ(check.out.find("PELLAM was cut short"), std::string::npos) << check.out;
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_EQ(TreeDiff(cut_short, BoardTree(dir.path)), "");
      continue;
    }
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("ma/" + areas[0] + " is " + std::to_string(torn) +
                             " bytes, not a whole number of 136-byte headers: PELLAM was cut "
                             "short; `run` finishes it"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(TreeDiff(upgraded, BoardTree(dir.path)), "");
    const board::RunResult verify = Upgrade({"verify", dir.path});
    EXPECT_EQ(verify.status, 0) << verify.out;
    const board::RunResult undo = Upgrade({"undo", dir.path});
    EXPECT_EQ(undo.status, 0) << undo.out;
    EXPECT_EQ(TreeDiff(cut_short, BoardTree(dir.path)), "");
  }
}

}  // namespace
