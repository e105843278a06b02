// The membership table is widened a whole group at a time. These tests hold
// it to the plain rule it stands for: each user's new entry is inserted in
// front of that user's block, one user after the other, and ESC stops the
// insertions after the current user. The expected bytes come from doing
// exactly that in memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/fileaccess.h"
#include "quorin/groupfiles.h"
#include "tests/support/board.h"
#include "tests/support/owner.h"

using namespace stormhold;

namespace {

using namespace std::string_literals;
using board::Field;
using board::Le16;
using board::Visible;

// The entry of group g for a member or not, as inserted.
std::string Entry(int32_t g, bool member) { return Le16(member ? g : -g); }

// --- The widening pass, in-process, with chunks of every size --------------

class WidenMembershipTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = board::WorkInAsDriveC(dir_.path);
    ASSERT_NE(saved_cwd_, "");
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_cwd_.c_str()), 0); }

  // Widens `table` on disk and gives back the file's bytes.
  std::string Widen(const std::string& table, int32_t users, int32_t stride, int16_t group,
                    const std::vector<bool>& member, int32_t chunk) {
    const std::string name = "usergrps" + std::to_string(files_++);
    board::WriteFile(dir_.path + "/" + name, table);
    const int16_t h = FileOpen(name, kOpenSharedReadWrite);
    EXPECT_GT(h, 0);
    WidenMembership(h, users, stride, group, member, chunk);
    FileClose(h);
    return board::ReadFile(dir_.path + "/" + name);
  }

  board::TempDir dir_;
  std::string saved_cwd_;
  int files_ = 0;
};

TEST_F(WidenMembershipTest, GivesTheBytesOfOneInsertionPerUser) {
  std::mt19937 random(7);
  for (int32_t users : {1, 2, 5, 37}) {
    for (int32_t old_block : {2, 4, 10, 26}) {
      const int32_t stride = old_block + 2;
      const auto group = static_cast<int16_t>(stride / 2);
      std::string table(static_cast<size_t>(users * old_block), '\0');
      for (char& c : table) c = static_cast<char>(random());
      std::vector<bool> all;
      for (int32_t i = 0; i < users; ++i) all.push_back(random() % 3 == 0);

      for (int32_t entered : {1, (users + 1) / 2, users}) {
        const std::vector<bool> member(all.begin(), all.begin() + entered);
        std::string expected = table;
        for (int32_t i = 0; i < entered; ++i) {
          expected.insert(static_cast<size_t>(i * stride), Entry(group, member[i]));
        }
        for (int32_t chunk : {1, 2, 3, 5, 64, 1000, kWidenChunk}) {
          SCOPED_TRACE("users " + std::to_string(users) + ", block " + std::to_string(old_block) +
                       ", entered " + std::to_string(entered) + ", chunk " + std::to_string(chunk));
          const std::string widened = Widen(table, users, stride, group, member, chunk);
          ASSERT_EQ(Visible(widened), Visible(expected));
          EXPECT_EQ(WidenedTableLength(users, stride, entered),
                    static_cast<int64_t>(expected.size()));
        }
      }
    }
  }
}

// --- Whole runs against the insertion model ---------------------------------

std::string ToUpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

std::string LevelText(int16_t level) {
  return level < 0 ? std::to_string(level) : " " + std::to_string(level);
}

struct ModelBoard {
  std::string users;               // users.hdr, a short last record allowed
  std::vector<std::string> lines;  // groupusr.dat's lines, terminators apart
  std::string line_end;
  std::vector<int16_t> levels;

  std::string List() const {
    std::string text;
    for (const std::string& line : lines) text += line + line_end;
    return text;
  }
  std::string LevelTable() const {
    std::string bytes;
    for (int16_t level : levels) bytes += Le16(level) + std::string(26, 'L');
    return bytes;
  }
};

struct Outcome {
  std::string console;
  std::string groups;
  std::string members;
  bool complete = false;
};

// The run as described, one user at a time, each group's entry inserted in
// front of the user's block. `esc_at` counts the keyboard polls from 0 (one
// per user in the group-list phase); -1 for no ESC.
Outcome Model(const ModelBoard& b, int64_t esc_at) {
  Outcome o;
  o.console = "\n\nStormhold user group update utility for .12 -> .13 conversion\n";
  const size_t users = (b.users.size() + 383) / 384;
  // Bytes a short last record lacks read as zero.
  const auto record = [&](size_t i) {
    std::string r = b.users.substr(i * 384, 384);
    r.resize(384, '\0');
    return r;
  };
  int32_t g = 0;
  int64_t polls = 0;
  const auto enter = [&](size_t i, bool member) {
    if (g == 1) {
      o.members += Entry(g, member);
    } else {
      o.members.insert(i * 2 * static_cast<size_t>(g), Entry(g, member));
    }
  };

  std::vector<std::string> lines = {Field("Stuff not for users", 40) + "Tovan Brisk"};
  lines.insert(lines.end(), b.lines.begin(), b.lines.end());
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (line.size() <= 40) continue;
    ++g;
    if (n > 0) {
      std::string shown = line.substr(0, 40);
      shown.erase(shown.find_last_not_of(' ') + 1);
      o.console += shown + "...";
    }
    o.groups += Le16(g) + line.substr(0, 30);
    for (size_t i = 0; i < users; ++i) {
      const std::string name = ToUpperAscii(record(i).substr(0, 30));
      bool member = false;
      for (size_t c = 40; c + 30 <= line.size(); c += 30)
        member = member || line.substr(c, 30) == name;
      enter(i, member);
      if (polls++ == esc_at) return o;
    }
    o.console += "\n";
  }
  for (int16_t level : b.levels) {
    ++g;
    o.console += LevelText(level) + "...";
    o.groups += Le16(g) + Field("SL" + LevelText(level) + " users", 30);
    for (size_t i = 0; i < users; ++i) {
      const std::string r = record(i);
      enter(i, board::GetLe16(r, stormhold::kSecurityLevelOffset) >= level);
    }
  }
  o.complete = true;
  return o;
}

// `count` users (the last one cut to `fragment` bytes when that is not 0),
// `line_count` lines, of which lines 3, 8, 13, ... (counted from 0) are
// short and lines 5, 12, 19, ... exactly 40 columns, so that neither makes
// a group, and `level_count` levels. Names are stored in small letters; the member
// slots hold them in capitals, or in small letters that match nobody, or
// cut short by the line's end.
ModelBoard MakeBoard(uint32_t seed, int count, int fragment, int line_count, int level_count,
                     const std::string& line_end) {
  std::mt19937 random(seed);
  ModelBoard b;
  b.line_end = line_end;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = Field("user " + std::to_string(i) + " of " + std::to_string(seed), 30);
    names.push_back(name);
    std::string user = board::UserRecord(name, static_cast<int32_t>(random() % 40) - 10, '#');
    if (i == count - 1 && fragment > 0) user.resize(static_cast<size_t>(fragment));
    b.users += user;
  }
  for (int n = 0; n < line_count; ++n) {
    if (n % 5 == 3) {
      b.lines.push_back("short line " + std::to_string(n));
      continue;
    }
    std::string line = Field("Group " + std::to_string(n), 40);
    if (n % 7 == 5) {
      b.lines.push_back(line);  // 40 columns: still no group
      continue;
    }
    const int members = 1 + static_cast<int>(random() % 11);
    for (int m = 0; m < members; ++m) {
      const std::string& name = names[random() % names.size()];
      line += random() % 4 == 0 ? name : ToUpperAscii(name);
    }
    if (n % 3 == 0) line += ToUpperAscii(names[0]).substr(0, 17);
    b.lines.push_back(line);
  }
  for (int l = 0; l < level_count; ++l) {
    b.levels.push_back(static_cast<int16_t>(static_cast<int32_t>(random() % 40) - 12));
  }
  return b;
}

board::RunResult RunQuorin(const std::string& root, const std::string& keys) {
  board::RunOptions options;
  options.cwd = root;
  options.env = {{"STORMHOLD_DRIVE", "C"}};
  options.stdin_bytes = keys;
  return board::Run(QUORIN_PATH, options);
}

void ExpectRunLikeModel(const ModelBoard& model, int64_t esc_at) {
  board::TempDir dir;
  const std::string data = board::MakeDataDir(dir.path);
  board::WriteFile(data + "/users.hdr", model.users);
  board::WriteFile(data + "/groupusr.dat", model.List());
  board::WriteFile(data + "/sl.dat", model.LevelTable());
  const std::string keys = esc_at < 0 ? "" : std::string(static_cast<size_t>(esc_at), 'k') + "\x1b";

  const board::RunResult r = RunQuorin(dir.path, keys);
  const Outcome expected = Model(model, esc_at);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Visible(r.out), Visible(expected.console));
  EXPECT_EQ(Visible(board::ReadFile(data + "/usergrps.dat")), Visible(expected.groups));
  const std::string members = board::ReadFile(data + "/usergrps");
  ASSERT_EQ(members.size(), expected.members.size());
  // Compared whole, but a mismatch shows where it starts, not 100 KiB.
  const size_t first =
      members.compare(expected.members) == 0
          ? members.size()
          : std::mismatch(members.begin(), members.end(), expected.members.begin()).first -
                members.begin();
  EXPECT_EQ(first, members.size()) << "first differing byte of usergrps";
  EXPECT_EQ(board::Exists(data + "/groupusr.dat"), !expected.complete);
  EXPECT_EQ(board::Exists(data + "/groupusr.old"), expected.complete);
  EXPECT_EQ(board::ReadFile(data + "/users.hdr"), model.users);
}

// 4001 users and 22 groups (the built-in one, 9 from the list, 12 levels):
// a table of 176044 bytes, beyond one chunk from group 8 on.
ModelBoard BigBoard() { return MakeBoard(5, 4001, 200, 14, 12, "\r\n"); }
constexpr int64_t kBigUsers = 4001;

struct BoardCase {
  const char* what;
  ModelBoard board;
};

std::vector<BoardCase> Boards() {
  return {
      {"three users", MakeBoard(1, 3, 0, 3, 2, "\r\n")},
      {"name and level in a short last record", MakeBoard(2, 41, 90, 7, 5, "\n")},
      {"name only in a short last record", MakeBoard(3, 17, 40, 4, 3, "\r")},
      {"name cut short by the end of the file", MakeBoard(4, 9, 12, 4, 1, "\r\n")},
      {"table beyond one chunk", BigBoard()},
  };
}

// --- The table built in passes of users, in-process ------------------------

// The group lines as the run numbers them: the built-in one first, then
// every line longer than the description.
std::vector<std::string> GroupLines(const ModelBoard& b) {
  std::vector<std::string> lines = {Field("Stuff not for users", 40) + "Tovan Brisk"};
  for (const std::string& line : b.lines) {
    if (line.size() > 40) lines.push_back(line);
  }
  return lines;
}

// The table built with the pass procedures, `per_pass` users at a time:
// each slot's users searched in the pass, or (`indexed`) each user's
// groups in an index of the slots made once.
std::string BuildInPasses(const ModelBoard& b, const TableShape& shape, int32_t per_pass,
                          bool indexed = false) {
  const std::vector<std::string> lines = GroupLines(b);
  SlotIndex index;
  int16_t list_end = 0;
  for (const std::string& line : lines) {
    if (++list_end > shape.groups) break;
    index.Add(line, list_end);
  }
  index.Sort();
  std::string table;
  for (int32_t first = 0; first < shape.users; first += per_pass) {
    const int32_t count = std::min(per_pass, shape.users - first);
    std::string records =
        b.users.substr(static_cast<size_t>(first) * 384, static_cast<size_t>(count) * 384);
    records.resize(static_cast<size_t>(count) * 384, '\0');
    UserPass pass;
    // Taken in two pieces, as the program reads them in requests.
    const auto half = static_cast<size_t>(count / 2) * 384;
    TakeUserRecords(pass, first, count / 2, records.substr(0, half));
    TakeUserRecords(pass, first + count / 2, count - count / 2, records.substr(half));
    std::string blocks;
    int16_t g = 0;
    if (indexed) {
      StartBlocks(shape, pass, blocks);
      index.Enter(shape, pass, blocks);
      g = static_cast<int16_t>(std::min<size_t>(lines.size(), static_cast<size_t>(shape.groups)));
    } else {
      SortUsers(pass);
      StartBlocks(shape, pass, blocks);
      for (const std::string& line : lines) {
        if (++g > shape.groups) break;
        EnterListGroup(shape, pass, g, line, blocks);
      }
    }
    for (int16_t level : b.levels) {
      if (++g > shape.groups) break;
      EnterLevelGroup(shape, pass, g, level, blocks);
    }
    EXPECT_EQ(static_cast<int64_t>(table.size()), BlockOffset(shape, first));
    table += blocks;
  }
  return table;
}

TEST(QuorinPasses, AnySplitIntoPassesGivesTheInsertedBytes) {
  for (uint32_t seed = 10; seed < 22; ++seed) {
    const int users = 1 + static_cast<int>(seed * 7 % 23);
    const ModelBoard b = MakeBoard(seed, users, seed % 3 == 0 ? 100 : 0, static_cast<int>(seed % 6),
                                   static_cast<int>(seed % 4), "\r\n");
    const auto list_groups = static_cast<int16_t>(GroupLines(b).size());
    const int64_t polls = static_cast<int64_t>(users) * list_groups;
    // Complete, and ESC at the first, a middle and the last poll.
    for (int64_t esc_at : {int64_t{-1}, int64_t{0}, polls / 2, polls - 1}) {
      TableShape shape;
      shape.users = users;
      if (esc_at < 0) {
        shape.groups = static_cast<int16_t>(list_groups + b.levels.size());
        shape.entered = users;
      } else {
        shape.groups = static_cast<int16_t>(esc_at / users + 1);
        shape.entered = static_cast<int32_t>(esc_at % users + 1);
      }
      const std::string expected = Model(b, esc_at).members;
      ASSERT_EQ(BlockOffset(shape, users), static_cast<int64_t>(expected.size()));
      for (int32_t per_pass : {1, 2, 5, users}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", ESC at " + std::to_string(esc_at) + ", " +
                     std::to_string(per_pass) + " users per pass");
        ASSERT_EQ(Visible(BuildInPasses(b, shape, per_pass)), Visible(expected));
        ASSERT_EQ(Visible(BuildInPasses(b, shape, per_pass, true)), Visible(expected));
      }
    }
  }
}

// Users of the same name are members together; a pass holds the table's
// blocks for at most 32768 users and never less than one.
TEST(QuorinPasses, TwinNamesAndPassSizes) {
  ModelBoard b;
  b.users = std::string(Field("twin", 30)) + std::string(354, '\0') + Field("other", 30) +
            std::string(354, '\0') + Field("twin", 30) + std::string(354, '\0');
  b.lines = {Field("Pair", 40) + Field("TWIN", 30)};
  const TableShape shape{3, 2, 3};
  // clang-format off
  for (bool indexed : {false, true}) {
    EXPECT_EQ(Visible(BuildInPasses(b, shape, 2, indexed)),
              Visible("\x02\x00" "\xff\xff" "\xfe\xff" "\xff\xff" "\x02\x00" "\xff\xff"s));
  }
  // clang-format on
  EXPECT_EQ(PassUsers(1, int64_t{16} << 20), 32768);
  EXPECT_EQ(PassUsers(1000, int64_t{16} << 20), 8388);
  EXPECT_EQ(PassUsers(32767, 100), 1);
}

TEST(QuorinMerge, CompleteRunsGiveTheInsertedBytes) {
  for (const BoardCase& c : Boards()) {
    SCOPED_TRACE(c.what);
    ExpectRunLikeModel(c.board, -1);
  }
}

// Boards of every shape: from no users or no lines to many of both, each
// line end, short last records of every kind.
TEST(QuorinMerge, GeneratedBoardsGiveTheInsertedBytes) {
  std::mt19937 random(99);
  const char* ends[] = {"\r\n", "\r", "\n"};
  for (uint32_t seed = 100; seed < 116; ++seed) {
    const int users = static_cast<int>(random() % 60);
    const int fragment = random() % 3 == 0 ? 1 + static_cast<int>(random() % 383) : 0;
    const int lines = static_cast<int>(random() % 12);
    const int levels = static_cast<int>(random() % 6);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + std::to_string(users) + " users, " +
                 std::to_string(lines) + " lines, " + std::to_string(levels) + " levels");
    ExpectRunLikeModel(MakeBoard(seed, std::max(users, 1), fragment, lines, levels, ends[seed % 3]),
                       -1);
  }
}

// The table of a complete run, user by user: group G down to 1, +g for a
// member. The same bytes as the insertions (checked on a small board), but
// fast enough for a board whose table takes several passes.
// With ESC after `entered` users of group `groups`, those users' blocks
// reach that group and the others' the one before.
std::string TableOf(const ModelBoard& b, size_t groups, size_t entered) {
  std::vector<std::string> lines = {Field("Stuff not for users", 40) + "Tovan Brisk"};
  for (const std::string& line : b.lines) {
    if (line.size() > 40) lines.push_back(line);
  }
  const size_t users = (b.users.size() + 383) / 384;
  std::string table;
  table.reserve(users * groups * 2);
  for (size_t i = 0; i < users; ++i) {
    std::string record = b.users.substr(i * 384, 384);
    record.resize(384, '\0');
    const std::string name = ToUpperAscii(record.substr(0, 30));
    const int16_t level = board::GetLe16(record, stormhold::kSecurityLevelOffset);
    for (size_t g = i < entered ? groups : groups - 1; g >= 1; --g) {
      bool member = false;
      if (g > lines.size()) {
        member = level >= b.levels[g - lines.size() - 1];
      } else {
        const std::string& line = lines[g - 1];
        for (size_t c = 40; c + 30 <= line.size(); c += 30) {
          member = member || line.compare(c, 30, name) == 0;
        }
      }
      table += Le16(member ? static_cast<int32_t>(g) : -static_cast<int32_t>(g));
    }
  }
  return table;
}

std::string CompleteTable(const ModelBoard& b) {
  const size_t lines = 1 + static_cast<size_t>(std::count_if(
                               b.lines.begin(), b.lines.end(),
                               [](const std::string& line) { return line.size() > 40; }));
  return TableOf(b, lines + b.levels.size(), (b.users.size() + 383) / 384);
}

// ESC inside a group of the list on a table that takes several passes:
// users before and after the ESC lie in different passes, and the blocks
// of each pass go where the shorter blocks behind the ESC put them.
TEST(QuorinMerge, EscOnATableOfSeveralPassesLeavesTheBlocksSoFar) {
  const ModelBoard big = MakeBoard(9, 20000, 0, 30, 0, "\r\n");
  const size_t users = 20000;
  const size_t lines = 1 + static_cast<size_t>(std::count_if(
                               big.lines.begin(), big.lines.end(),
                               [](const std::string& line) { return line.size() > 40; }));
  ASSERT_GT(lines, 20u);
  // Group `lines` - 1, after user 13654: a table of some 750 KB.
  const size_t group = lines - 1;
  const size_t entered = 13655;
  board::TempDir dir;
  const std::string data = board::MakeDataDir(dir.path);
  board::WriteFile(data + "/users.hdr", big.users);
  board::WriteFile(data + "/groupusr.dat", big.List());
  board::WriteFile(data + "/sl.dat", big.LevelTable());
  // More keys than a pipe holds: standard input is a file of them.
  const std::string keys_path = dir.path + "/keys";
  board::WriteFile(keys_path, std::string(users * (group - 1) + entered - 1, 'k') + "\x1b");
  board::RunOptions options;
  options.cwd = dir.path;
  options.env = {{"STORMHOLD_DRIVE", "C"}};
  options.in_child = [](const void* path) {
    const int fd = open(static_cast<const char*>(path), O_RDONLY);
    return fd >= 0 && dup2(fd, 0) == 0;
  };
  options.in_child_arg = keys_path.c_str();

  const board::RunResult r = board::Run(QUORIN_PATH, options);

  EXPECT_EQ(r.status, 0) << r.err;
  const std::string expected = TableOf(big, group, entered);
  ASSERT_GT(expected.size(), size_t{600} << 10);
  const std::string members = board::ReadFile(data + "/usergrps");
  ASSERT_EQ(members.size(), expected.size());
  EXPECT_TRUE(members == expected)
      << "first differing byte at "
      << std::mismatch(members.begin(), members.end(), expected.begin()).first - members.begin();
  EXPECT_TRUE(board::Exists(data + "/groupusr.dat"));
}

// A user allowed no more processes than the one running gets no second
// thread: each pass is then built before its write, to the same table.
TEST(QuorinMerge, NoSecondThreadGivesTheSameTable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: runs QUORIN as a user of its own";
  board::TestUser alone;
  alone.uid = board::UnnamedUid() - 7;
  alone.gid = board::UnnamedGid() - 7;
  if (getpwuid(alone.uid) != nullptr) GTEST_SKIP() << "uid " << alone.uid << " is taken";
  alone.groups = {alone.gid};
  const ModelBoard big = MakeBoard(10, 20000, 0, 30, 0, "\r\n");
  board::TempDir dir;
  std::string why;
  if (!board::LetOthersThrough(dir.path, &why)) GTEST_SKIP() << why;
  const std::string data = board::MakeDataDir(dir.path);
  board::WriteFile(data + "/users.hdr", big.users);
  board::WriteFile(data + "/groupusr.dat", big.List());
  board::WriteFile(data + "/sl.dat", big.LevelTable());
  ASSERT_TRUE(board::ChownTree(dir.path, alone.uid, alone.gid));
  board::RunOptions options;
  options.cwd = dir.path;
  // The leak check at the end of a sanitized run needs a thread of its own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {{"STORMHOLD_DRIVE", "C"},
                 {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}};

  // Root is not held to the limit; the child is, once it is that user.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &saved), 0);
  struct rlimit one = saved;
  one.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &one), 0);
  const board::RunResult r = board::RunAs(alone, QUORIN_PATH, options);
  setrlimit(RLIMIT_NPROC, &saved);

  EXPECT_EQ(r.status, 0) << r.err;
  const std::string expected = CompleteTable(big);
  ASSERT_GT(expected.size(), size_t{512} << 10);  // several passes
  const std::string members = board::ReadFile(data + "/usergrps");
  ASSERT_EQ(members.size(), expected.size());
  EXPECT_TRUE(members == expected)
      << "first differing byte at "
      << std::mismatch(members.begin(), members.end(), expected.begin()).first - members.begin();
  EXPECT_TRUE(board::Exists(data + "/groupusr.old"));
}

TEST(QuorinMerge, TableOfSeveralPassesIsWrittenWhole) {
  const ModelBoard small = MakeBoard(6, 30, 50, 6, 4, "\r\n");
  ASSERT_EQ(Visible(CompleteTable(small)), Visible(Model(small, -1).members));

  // 9000 users and 1004 groups: an 18 MB table, more than one pass holds,
  // and users.hdr read in several requests, its last record short.
  ModelBoard big = MakeBoard(7, 9000, 100, 4, 0, "\n");
  for (int l = 0; l < 1000; ++l) big.levels.push_back(static_cast<int16_t>(l % 45 - 12));
  board::TempDir dir;
  const std::string data = board::MakeDataDir(dir.path);
  board::WriteFile(data + "/users.hdr", big.users);
  board::WriteFile(data + "/groupusr.dat", big.List());
  board::WriteFile(data + "/sl.dat", big.LevelTable());

  const board::RunResult r = RunQuorin(dir.path, "");

  EXPECT_EQ(r.status, 0) << r.err;
  const std::string expected = CompleteTable(big);
  ASSERT_EQ(expected.size(), 9000u * 2 * 1004);
  const std::string members = board::ReadFile(data + "/usergrps");
  ASSERT_EQ(members.size(), expected.size());
  EXPECT_TRUE(members == expected)
      << "first differing byte at "
      << std::mismatch(members.begin(), members.end(), expected.begin()).first - members.begin();
  EXPECT_EQ(board::ReadFile(data + "/usergrps.dat").size(), 32u * 1004);
}

// A group list of more than the 8 MiB of lines kept in memory is read
// again for each pass: the same table as a list that is kept. Nearly full
// lines of 5310 columns, 1700 of them; 3000 users take three passes.
TEST(QuorinMerge, ListTooLargeToKeepIsReadForEveryPass) {
  ModelBoard big = MakeBoard(8, 3000, 0, 0, 3, "\r\n");
  big.levels = {-3, 5, 20};
  std::mt19937 random(8);
  for (int n = 0; n < 1700; ++n) {
    std::string line = Field("Group " + std::to_string(n), 40);
    while (line.size() + 30 <= 5310) {
      const int user = static_cast<int>(random() % 6000);  // half of them nobody
      line += ToUpperAscii(Field("user " + std::to_string(user) + " of 8", 30));
    }
    big.lines.push_back(line);
  }
  ASSERT_GT(big.List().size(), size_t{8} << 20);

  // The table as the rules give it, from the groups each slot's name is in.
  const std::vector<std::string> lines = GroupLines(big);
  std::map<std::string, std::set<size_t>> groups_of;
  for (size_t g = 0; g < lines.size(); ++g) {
    for (size_t c = 40; c + 30 <= lines[g].size(); c += 30) {
      groups_of[lines[g].substr(c, 30)].insert(g + 1);
    }
  }
  const size_t groups = lines.size() + big.levels.size();
  std::string expected;
  for (size_t i = 0; i < 3000; ++i) {
    const std::string record = big.users.substr(i * 384, 384);
    const std::string name = ToUpperAscii(record.substr(0, 30));
    const int16_t level = board::GetLe16(record, stormhold::kSecurityLevelOffset);
    const std::set<size_t>& in = groups_of[name];
    for (size_t g = groups; g >= 1; --g) {
      const bool member =
          g > lines.size() ? level >= big.levels[g - lines.size() - 1] : in.count(g) != 0;
      expected += Le16(member ? static_cast<int32_t>(g) : -static_cast<int32_t>(g));
    }
  }

  board::TempDir dir;
  const std::string data = board::MakeDataDir(dir.path);
  board::WriteFile(data + "/users.hdr", big.users);
  board::WriteFile(data + "/groupusr.dat", big.List());
  board::WriteFile(data + "/sl.dat", big.LevelTable());
  const board::RunResult r = RunQuorin(dir.path, "");

  EXPECT_EQ(r.status, 0) << r.err;
  const std::string members = board::ReadFile(data + "/usergrps");
  ASSERT_EQ(members.size(), expected.size());
  EXPECT_TRUE(members == expected)
      << "first differing byte at "
      << std::mismatch(members.begin(), members.end(), expected.begin()).first - members.begin();
  EXPECT_EQ(board::ReadFile(data + "/usergrps.dat").size(), 32u * groups);
  EXPECT_TRUE(board::Exists(data + "/groupusr.old"));
}

TEST(QuorinMerge, EscAfterAnyUserLeavesTheInsertedBytesSoFar) {
  const ModelBoard big = BigBoard();
  ASSERT_EQ(Model(big, -1).groups.size(), 32u * 22);
  const int64_t n = kBigUsers;
  struct {
    const char* what;
    const ModelBoard& board;
    int64_t esc_at;
  } cases[] = {
      {"built-in group, first user", big, 0},
      {"built-in group, last user", big, n - 1},
      {"first list group, first user", big, n},
      {"first list group, a middle user", big, n + 1000},
      {"first list group, last user", big, 2 * n - 1},
      // Group 5 comes from the fifth line: the fourth makes no group.
      {"fifth group, user 777", big, 4 * n + 777},
      // Group 10, the last from the list, on a table of 72018 bytes.
      {"last list group, user 3000", big, 9 * n + 3000},
      {"last list group, last user", big, 10 * n - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRunLikeModel(c.board, c.esc_at);
  }
  const ModelBoard small = MakeBoard(2, 41, 90, 7, 5, "\n");
  for (int64_t esc_at : {int64_t{41}, int64_t{41 + 20}, int64_t{3 * 41 + 40}}) {
    SCOPED_TRACE("short last record, ESC at poll " + std::to_string(esc_at));
    ExpectRunLikeModel(small, esc_at);
  }
}

}  // namespace
