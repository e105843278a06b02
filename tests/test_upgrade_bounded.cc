// The board's owner may fill the data directory and ma/ with any number of
// entries: the command keeps only the converters' names, so its memory stays
// the same with a million others, and it leaves every one of them as it was.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/boardfiles.h"
#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace upgrade_test;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // slow there, and its memory is not the command's
#else
constexpr bool kSanitized = false;
#endif

constexpr int kSources = 16;  // hard links to a few files: quick, and within ext4's links per file

// A folder on /dev/shm when it is a writable tmpfs (a million entries are
// made there in seconds), else in the usual temporary folder.
struct Place {
  std::string path;
  bool on_tmpfs = false;
  ~Place() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// tmpfs counts each hard link against its inodes: `entries` of them must be free.
void MakePlace(Place* p, int64_t entries) {
  struct statfs fs_info {};
  if (statfs("/dev/shm", &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC &&
      access("/dev/shm", W_OK) == 0 && static_cast<int64_t>(fs_info.f_ffree) > entries) {
    char name[] = "/dev/shm/stormhold-test-XXXXXX";
    if (mkdtemp(name) != nullptr) {
      p->path = name;
      p->on_tmpfs = true;
      return;
    }
  }
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/stormhold-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) p->path = buf.data();
}

struct Peak {
  int status = -1;
  long max_rss_kib = 0;  // the command and the converters it ran, the largest
};

// The command as a process of its own, with its peak memory.
Peak Command(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(UPGRADE_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(UPGRADE_PATH, argv.data());
    _exit(127);
  }
  Peak peak;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return peak;
  peak.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  peak.max_rss_kib = usage.ru_maxrss;
  return peak;
}

// The entries left alone: names no converter makes, some of them near the
// converters' own ("msgsabcd.hdr" in ma/, "messages.42" beside the
// messages), each a hard link to one of the sources.
std::string JunkName(bool in_ma, int i) {
  char name[32];
  if (in_ma && i < 26 * 26 * 26 * 26) {
    std::snprintf(name, sizeof name, "msgs%c%c%c%c.hdr", 'a' + i % 26, 'a' + i / 26 % 26,
                  'a' + i / 676 % 26, 'a' + i / 17576 % 26);
  } else if (!in_ma && i % 2 == 0) {
    std::snprintf(name, sizeof name, "messages.%d", i);
  } else {
    std::snprintf(name, sizeof name, "junk%07d", i);
  }
  return name;
}

struct Junk {
  std::string sources;
  std::vector<ino_t> inodes;  // of each source
  int in_ma = 0, in_data = 0;
};

void MakeJunk(const std::string& data, Junk* junk) {
  for (int s = 0; s < kSources; ++s) {
    const std::string path = junk->sources + "/s" + std::to_string(s);
    board::WriteFile(path, "left alone " + std::to_string(s) + "\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    junk->inodes.push_back(st.st_ino);
  }
  for (const bool in_ma : {true, false}) {
    const int n = in_ma ? junk->in_ma : junk->in_data;
    const std::string dir = in_ma ? data + "/ma/" : data + "/";
    for (int i = 0; i < n; ++i) {
      const std::string source = junk->sources + "/s" + std::to_string(i % kSources);
      ASSERT_EQ(link(source.c_str(), (dir + JunkName(in_ma, i)).c_str()), 0)
          << i << ": " << std::strerror(errno);
    }
  }
}

int64_t EntriesIn(const std::string& dir) {
  int64_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Every entry left alone is still there (counted), and a sample of them is
// still the same file with the same bytes.
void ExpectJunkUntouched(const std::string& data, const Junk& junk, int64_t ours_in_ma,
                         int64_t ours_in_data) {
  EXPECT_EQ(EntriesIn(data + "/ma"), junk.in_ma + ours_in_ma);
  EXPECT_EQ(EntriesIn(data), junk.in_data + ours_in_data);
  for (const bool in_ma : {true, false}) {
    const int n = in_ma ? junk.in_ma : junk.in_data;
    for (int i = 0; i < n; i += 997) {
      const std::string path = (in_ma ? data + "/ma/" : data + "/") + JunkName(in_ma, i);
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_ino, junk.inodes[static_cast<size_t>(i % kSources)]) << path;
      EXPECT_EQ(board::ReadFile(path), "left alone " + std::to_string(i % kSources) + "\n");
    }
  }
}

void ExpectWithinBound(const Peak& peak, const char* what) {
  if (!kSanitized) {
    EXPECT_LT(peak.max_rss_kib, 64 * 1024) << what << ": KiB at the peak";
  }
}

TEST(UpgradeBounded, AMillionEntriesLeftAloneCostTheCommandNoMemoryAndStayAsTheyWere) {
  const int most = kSanitized ? 100000 : 1000000;
  Place place;
  MakePlace(&place, most * 6 / 5 + 10000);  // ma/, the data directory, the command's folder
  ASSERT_FALSE(place.path.empty());
  const std::string root = place.path + "/board";
  fs::create_directories(root);
  Junk junk;
  junk.sources = place.path + "/sources";
  fs::create_directories(junk.sources);
  // ext4 makes a million entries in some 40 s: 200,000 there.
  junk.in_ma = place.on_tmpfs ? most : std::min(most, 200000);
  junk.in_data = junk.in_ma / 10;
  if (!place.on_tmpfs)
    std::printf("no writable tmpfs with room at /dev/shm: %d entries\n", junk.in_ma);

  // PELLAM done (messages.old, the area files in ma/), QUORIN and VESTOR to do.
  CopySample(root);
  ASSERT_EQ(Upgrade({"run", root}).status, 0);
  const std::string data = Data(root);
  fs::rename(data + "/groupusr.old", data + "/groupusr.dat");
  fs::rename(data + "/msgbases.old", data + "/msgbases.dat");
  fs::rename(data + "/echos.old", data + "/echos.dat");
  fs::remove(data + "/usergrps.dat");
  fs::remove(data + "/usergrps");
  fs::remove_all(Own(root));
  const int64_t area_files = EntriesIn(data + "/ma");
  ASSERT_EQ(area_files, 8);
  MakeJunk(data, &junk);

  // check, backup, QUORIN, VESTOR, verify; then undo.
  const Peak run = Command({"run", root});
  EXPECT_EQ(run.status, 0);
  ExpectWithinBound(run, "run");
  // groupusr.old, usergrps.dat, usergrps, msgbases.old, echos.old, messages.old,
  // sl.dat, users.hdr, msgbases.dat, ma, upgrade
  ExpectJunkUntouched(data, junk, area_files, 11);
  // The command's own folder is the owner's too.
  const int in_own = junk.in_data;
  for (int i = 0; i < in_own; ++i) {
    const std::string source = junk.sources + "/s" + std::to_string(i % kSources);
    ASSERT_EQ(link(source.c_str(), (Own(root) + "/" + JunkName(false, i)).c_str()), 0)
        << i << ": " << std::strerror(errno);
  }
  const int64_t own_before = EntriesIn(Own(root));
  const Peak undo = Command({"undo", root});
  EXPECT_EQ(undo.status, 0);
  ExpectWithinBound(undo, "undo");
  EXPECT_TRUE(board::Exists(data + "/groupusr.dat"));
  EXPECT_FALSE(board::Exists(data + "/usergrps.dat"));
  ExpectJunkUntouched(data, junk, area_files, 8);
  // run-1 went, the undo's log came.
  EXPECT_EQ(EntriesIn(Own(root)), own_before);

  // PELLAM to do: check reads messages.hdr and judges ma/; PELLAM keeps the
  // names of ma/ that are area files' only.
  fs::rename(data + "/messages.old", data + "/messages.hdr");
  for (int i = 1; i <= 8; ++i) fs::remove(data + "/ma/msgs000" + std::to_string(i) + ".hdr");
  const Peak check = Command({"check", root});
  EXPECT_EQ(check.status, 0);
  ExpectWithinBound(check, "check");
  ExpectJunkUntouched(data, junk, 0, 8);
  const Peak split = Command({"run", root});
  EXPECT_EQ(split.status, 0);
  ExpectWithinBound(split, "run with PELLAM");
  ExpectJunkUntouched(data, junk, area_files, 11);
}

// A board at the format's ceiling: the largest messages.hdr of whole
// headers (15,790,320 over 2,000 areas, 2147483520 bytes). run ends 0 and
// verified, every header once, in order, in the file its area names, and
// the command and its converters stay within 64 MiB. It needs some 5 GB of
// disk and minutes, so only with STORMHOLD_TEST_CEILING=1 (TMPDIR for the
// place).
TEST(UpgradeBounded, ABoardAtTheFormatsCeilingConvertsWhole) {
  const char* wanted = std::getenv("STORMHOLD_TEST_CEILING");
  if (wanted == nullptr || std::string(wanted) != "1")
    GTEST_SKIP() << "a 2 GiB board: set STORMHOLD_TEST_CEILING=1 to run it";
  constexpr int64_t kHeaders = 15790320, kAreas = 2000;
  auto area_of = [](int64_t i) {
    uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    return static_cast<int16_t>(1 + x % kAreas);
  };
  board::TempDir dir;
  CopySample(dir.path);
  const std::string data = Data(dir.path);
  {
    const int fd = open((data + "/messages.hdr").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    std::string piece;
    for (int64_t i = 0; i < kHeaders; ++i) {
      std::string h(136, 'h');
      stormhold::PutLe32(h.data(), static_cast<int32_t>(i));
      stormhold::PutLe16(h.data() + stormhold::kMsgHeaderAreaAt, area_of(i));
      piece += h;
      if (piece.size() >= (32u << 20) || i + 1 == kHeaders) {
        ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        piece.clear();
      }
    }
    close(fd);
  }
  ASSERT_EQ(board::FileSize(data + "/messages.hdr"), 2147483520);

  const Peak run = Command({"run", dir.path});
  ASSERT_EQ(run.status, 0);
  ExpectWithinBound(run, "run");
  EXPECT_EQ(Command({"verify", dir.path}).status, 0);

  int64_t seen = 0;
  for (int a = 1; a <= kAreas; ++a) {
    char name[32];
    std::snprintf(name, sizeof name, "/ma/msgs%04d.hdr", a);
    const std::string headers = board::ReadFile(data + name);
    ASSERT_EQ(headers.size() % 136, 0u) << name;
    int64_t last = -1;
    for (size_t at = 0; at < headers.size(); at += 136) {
      const int64_t index = stormhold::GetLe32(headers.data() + at);
      ASSERT_GT(index, last) << name << ": out of order";
      ASSERT_LT(index, kHeaders) << name;
      ASSERT_EQ(stormhold::GetLe16(headers.data() + at + stormhold::kMsgHeaderAreaAt),
                area_of(index))
          << name << ": header " << index << " in another area's file";
      last = index;
      ++seen;
    }
  }
  EXPECT_EQ(seen, kHeaders) << "every header once";
}

}  // namespace
