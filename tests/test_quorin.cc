// QUORIN run as a real process on small boards. Every expected file and
// console text below was worked out by hand from the group rules.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace {

using namespace std::string_literals;
using board::Board;
using board::Field;
using board::Le16;
using board::Visible;

const std::string kHead = "\n\nStormhold user group update utility for .12 -> .13 conversion\n";

board::RunResult RunQuorin(const std::string& root, const std::string& keys = "") {
  board::RunOptions options;
  options.cwd = root;
  options.env = {{"STORMHOLD_DRIVE", "C"}};
  options.stdin_bytes = keys;
  return board::Run(QUORIN_PATH, options);
}

// A 384-byte user header: the name field at 0, the level at 85, and filler
// that QUORIN must not look at.
std::string User(const std::string& name_field, int16_t level) {
  return board::UserRecord(name_field, level, '#');
}

std::string Levels(const std::vector<int16_t>& levels) {
  std::string bytes;
  for (int16_t level : levels) bytes += Le16(level) + std::string(26, '\x7f');
  return bytes;
}

// The main board: three users, four lines (one too short to make a group),
// three security levels.
const std::string kUsers =
    User("Alice Ander", 10) + User("Bob Baker", 20) + User("Ren\x82 M\x81ller", -1);
const std::vector<std::string> kLines = {
    // Members in capitals, the accented ones by the board's table.
    Field("Sysops", 40) + Field("ALICE ANDER", 30) + Field("REN\x90 M\x9aLLER", 30),
    "Short",
    // The user's name as stored, small letters and all: matches nobody.
    Field("Readers", 40) + Field("Bob Baker", 30),
    // The line ends inside the last slot, so that slot matches nobody.
    Field("Writers", 40) + Field("BOB BAKER", 30) + "ALICE ANDER",
};
const std::string kLevels = Levels({10, -5, 20});

std::string GroupList(const std::string& line_end) {
  std::string text;
  for (const std::string& line : kLines) text += line + line_end;
  return text;
}

void PutMainBoard(const Board& b, const std::string& line_end = "\r\n") {
  b.Put("users.hdr", kUsers);
  b.Put("groupusr.dat", GroupList(line_end));
  b.Put("sl.dat", kLevels);
}

// clang-format off
const std::string kMainGroups =
    "\x01\x00" "Stuff not for users           "
    "\x02\x00" "Sysops                        "
    "\x03\x00" "Readers                       "
    "\x04\x00" "Writers                       "
    "\x05\x00" "SL 10 users                   "
    "\x06\x00" "SL-5 users                    "
    "\x07\x00" "SL 20 users                   "s;
// Per user, groups 7 down to 1.
const std::string kMainMembers =
    // Alice, level 10: Sysops, SL 10, SL -5.
    "\xf9\xff" "\x06\x00" "\x05\x00" "\xfc\xff" "\xfd\xff" "\x02\x00" "\xff\xff"
    // Bob, level 20: Writers and every level group.
    "\x07\x00" "\x06\x00" "\x05\x00" "\x04\x00" "\xfd\xff" "\xfe\xff" "\xff\xff"
    // Rene, level -1: Sysops, SL -5.
    "\xf9\xff" "\x06\x00" "\xfb\xff" "\xfc\xff" "\xfd\xff" "\x02\x00" "\xff\xff"s;
// clang-format on
const std::string kMainConsole =
    kHead + "\n" + "Sysops...\n" + "Readers...\n" + "Writers...\n" + " 10...-5... 20...";

// --- Complete runs ----------------------------------------------------------

struct LineEndCase {
  const char* name;
  const char* line_end;
};

class QuorinLineEnds : public testing::TestWithParam<LineEndCase> {};

TEST_P(QuorinLineEnds, BuildsGroupsAndMembershipAndKeepsTheOldList) {
  Board b;
  PutMainBoard(b, GetParam().line_end);
  const std::string list = b.Get("groupusr.dat");

  const board::RunResult r = RunQuorin(b.dir.path);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Visible(r.out), Visible(kMainConsole));
  EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible(kMainGroups));
  EXPECT_EQ(Visible(b.Get("usergrps")), Visible(kMainMembers));
  EXPECT_FALSE(b.Has("groupusr.dat"));
  EXPECT_EQ(b.Get("groupusr.old"), list);
  EXPECT_EQ(b.Get("users.hdr"), kUsers);
  EXPECT_EQ(b.Get("sl.dat"), kLevels);
}

INSTANTIATE_TEST_SUITE_P(Quorin, QuorinLineEnds,
                         testing::Values(LineEndCase{"CrLf", "\r\n"}, LineEndCase{"Cr", "\r"},
                                         LineEndCase{"Lf", "\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Quorin, OldOutputsAreDiscardedNotRead) {
  Board b;
  PutMainBoard(b);
  b.Put("usergrps.dat", std::string(100, 'G'));
  b.Put("usergrps", std::string(1000, 'M'));
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible(kMainGroups));
  EXPECT_EQ(Visible(b.Get("usergrps")), Visible(kMainMembers));
}

TEST(Quorin, LinesOfFortyAndFortyOneCharacters) {
  Board b;
  b.Put("users.hdr", User("X", 0));
  // clang-format off
  b.Put("groupusr.dat", Field("Forty with blanks", 40) + "\r\n" +  // no group
                            std::string(40, 'A') + "\r\n" +          // no group
                            Field("  Wide", 40) + "X\r\n" +          // one-character slot
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd" + Field("X", 30) +
                            "\r\n");
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the first 40 columns show, trailing blanks trimmed, leading kept.
  EXPECT_EQ(Visible(r.out),
            Visible(kHead + "\n" + "  Wide...\n" +
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd...\n"));
  EXPECT_EQ(Visible(b.Get("usergrps.dat")),
            Visible("\x01\x00" "Stuff not for users           "
                    "\x02\x00" "  Wide                        "
                    "\x03\x00" "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"s));
  // "X" as a one-character slot is no name; as a whole slot it is.
  EXPECT_EQ(Visible(b.Get("usergrps")), Visible("\x03\x00" "\xfe\xff" "\xff\xff"s));
  // clang-format on
}

// A NUL inside a line is an ordinary byte of a member slot, unless the line
// is the last one, has no terminator and so is cut at the NUL.
TEST(Quorin, NulInASlotCountsExceptInAnUnterminatedLastLine) {
  const std::string name = "Carl"s + std::string(26, '\0');
  const std::string slot = "CARL"s + std::string(26, '\0');
  const std::string line = Field("Crew", 40) + slot;
  struct {
    const char* what;
    std::string list;
    std::string members;
  } cases[] = {
      // clang-format off
      {"terminated", line + "\r\n", "\x02\x00" "\xff\xff"s},
      {"unterminated last line", line, "\xfe\xff" "\xff\xff"s},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    b.Put("users.hdr", User(name, 0));
    b.Put("groupusr.dat", c.list);
    const board::RunResult r = RunQuorin(b.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Visible(r.out), Visible(kHead + "\n" + "Crew...\n"));
    EXPECT_EQ(Visible(b.Get("usergrps")), Visible(c.members));
  }
}

TEST(Quorin, FinalLineWithoutTerminatorMakesAGroup) {
  Board b;
  b.Put("users.hdr", User("ZED", 0));
  b.Put("groupusr.dat", Field("Tail", 40) + "ZED       ");  // 50 characters, no terminator
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kHead + "\n" + "Tail...\n"));
  // clang-format off
  EXPECT_EQ(Visible(b.Get("usergrps.dat")),
            Visible("\x01\x00" "Stuff not for users           "
                    "\x02\x00" "Tail                          "s));
  // Ten characters are a cut-short slot: no member.
  EXPECT_EQ(Visible(b.Get("usergrps")), Visible("\xfe\xff" "\xff\xff"s));
  // clang-format on
}

// 5310 characters: the description and 175 whole slots, then 20 columns.
TEST(Quorin, LongestGroupLineIsReadWhole) {
  Board b;
  b.Put("users.hdr", User("Last", 0));
  std::string line = Field("Big", 40);
  for (int k = 1; k < 175; ++k) line += Field("MEMBER " + std::to_string(k), 30);
  line += Field("LAST", 30) + std::string(20, '-');
  ASSERT_EQ(line.size(), 5310u);
  b.Put("groupusr.dat", line + "\r\n");
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kHead + "\nBig...\n"));
  // clang-format off
  EXPECT_EQ(Visible(b.Get("usergrps")), Visible("\x02\x00" "\xff\xff"s));
  // clang-format on
}

// A longer line would come back in pieces: its later members lost and the
// rest taken for a group of its own. Refused before anything changes.
TEST(Quorin, LongerGroupLineIsRefused) {
  Board b;
  PutMainBoard(b);
  const std::string list =
      kLines[0] + "\r\n" + Field("Huge", 40) + std::string(176 * 30, 'M') + "\r\n" + kLines[2];
  b.Put("groupusr.dat", list);
  b.Put("usergrps.dat", "previous groups");
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 2 of C:\\bbs\\sys_use\\data\\groupusr.dat is longer than 5310"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(b.Get("usergrps.dat"), "previous groups");
  EXPECT_FALSE(b.Has("usergrps"));
  EXPECT_EQ(b.Get("groupusr.dat"), list);
  EXPECT_FALSE(b.Has("groupusr.old"));
}

// --- Empty and missing inputs ----------------------------------------------

// clang-format off
const std::string kLevelOnlyGroups =
    "\x01\x00" "Stuff not for users           "
    "\x02\x00" "SL 10 users                   "
    "\x03\x00" "SL-5 users                    "
    "\x04\x00" "SL 20 users                   "s;
const std::string kLevelOnlyMembers =
    "\xfc\xff" "\x03\x00" "\x02\x00" "\xff\xff"   // Alice, 10
    "\x04\x00" "\x03\x00" "\x02\x00" "\xff\xff"   // Bob, 20
    "\xfc\xff" "\x03\x00" "\xfe\xff" "\xff\xff"s; // Rene, -1
const std::string kNoLevelGroups =
    "\x01\x00" "Stuff not for users           "
    "\x02\x00" "Sysops                        "
    "\x03\x00" "Readers                       "
    "\x04\x00" "Writers                       "s;
const std::string kNoLevelMembers =
    "\xfc\xff" "\xfd\xff" "\x02\x00" "\xff\xff"
    "\x04\x00" "\xfd\xff" "\xfe\xff" "\xff\xff"
    "\xfc\xff" "\xfd\xff" "\x02\x00" "\xff\xff"s;
// clang-format on

struct SourceCase {
  const char* what;
  const char* file;
  bool remove;  // else emptied
  std::string console;
  std::string groups;
  std::string members;
};

TEST(Quorin, EmptyOrMissingSourcesCountAsEmpty) {
  const SourceCase cases[] = {
      {"group list empty", "groupusr.dat", false, kHead + "\n" + " 10...-5... 20...",
       kLevelOnlyGroups, kLevelOnlyMembers},
      {"group list missing", "groupusr.dat", true, kHead + "\n" + " 10...-5... 20...",
       kLevelOnlyGroups, kLevelOnlyMembers},
      {"users empty", "users.hdr", false, kMainConsole, kMainGroups, ""},
      {"users missing", "users.hdr", true, kMainConsole, kMainGroups, ""},
      {"levels empty", "sl.dat", false, kHead + "\nSysops...\nReaders...\nWriters...\n",
       kNoLevelGroups, kNoLevelMembers},
      {"levels missing", "sl.dat", true, kHead + "\nSysops...\nReaders...\nWriters...\n",
       kNoLevelGroups, kNoLevelMembers},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    PutMainBoard(b);
    if (c.remove) {
      std::remove(b.Path(c.file).c_str());
    } else {
      b.Put(c.file, "");
    }
    const board::RunResult r = RunQuorin(b.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Visible(r.out), Visible(c.console));
    EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible(c.groups));
    EXPECT_EQ(Visible(b.Get("usergrps")), Visible(c.members));
    EXPECT_TRUE(b.Has("usergrps"));
    // A missing source stays behind as an empty file; the list as .old.
    const bool list = std::string(c.file) == "groupusr.dat";
    EXPECT_EQ(board::FileSize(b.Path(list ? "groupusr.old" : c.file)), 0);
    EXPECT_FALSE(b.Has("groupusr.dat"));
  }
}

TEST(Quorin, NothingAtAllGivesTheBuiltInGroupOnly) {
  Board b;
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kHead + "\n"));
  // clang-format off
  EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible("\x01\x00" "Stuff not for users           "s));
  // clang-format on
  EXPECT_EQ(board::FileSize(b.Path("usergrps")), 0);
  EXPECT_EQ(b.Names(), (std::vector<std::string>{"groupusr.old", "sl.dat", "usergrps",
                                                 "usergrps.dat", "users.hdr"}));
}

// --- Short records ----------------------------------------------------------

// Bytes that a short last user record lacks read as zero: a cut-off name
// matches no blank-filled slot, and a missing level is 0.
TEST(Quorin, TrailingUserFragmentReadsMissingBytesAsZero) {
  struct {
    const char* what;
    std::string fragment;
    std::string members;
  } cases[] = {
      // clang-format off
      {"whole name, no level", Field("Erin", 30) + "abcdefghij",
       "\x04\x00" "\x03\x00" "\xfe\xff" "\xff\xff"    // Dana, 5
       "\xfc\xff" "\x03\x00" "\x02\x00" "\xff\xff"s},  // Erin, 0
      {"name cut short", "Erin      ",
       "\x04\x00" "\x03\x00" "\xfe\xff" "\xff\xff"
       "\xfc\xff" "\x03\x00" "\xfe\xff" "\xff\xff"s},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    b.Put("users.hdr", User("Dana", 5) + c.fragment);
    b.Put("groupusr.dat", Field("Team", 40) + Field("ERIN", 30) + "\r\n");
    b.Put("sl.dat", Levels({0, 1}));
    const board::RunResult r = RunQuorin(b.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Visible(r.out), Visible(kHead + "\nTeam...\n 0... 1..."));
    EXPECT_EQ(Visible(b.Get("usergrps")), Visible(c.members));
  }
}

TEST(Quorin, TrailingLevelFragments) {
  struct {
    const char* what;
    std::string levels;
    std::string console;
    std::string groups;
    std::string members;
  } cases[] = {
      // clang-format off
      {"one byte: no record", Levels({3}) + "\x07", " 3...",
       "\x01\x00" "Stuff not for users           "
       "\x02\x00" "SL 3 users                    "s,
       "\x02\x00" "\xff\xff"s},
      {"two bytes: a record", Levels({3}) + Le16(7), " 3... 7...",
       "\x01\x00" "Stuff not for users           "
       "\x02\x00" "SL 3 users                    "
       "\x03\x00" "SL 7 users                    "s,
       "\xfd\xff" "\x02\x00" "\xff\xff"s},
      {"27 bytes: a record", Levels({3}) + Levels({7}).substr(0, 27), " 3... 7...",
       "\x01\x00" "Stuff not for users           "
       "\x02\x00" "SL 3 users                    "
       "\x03\x00" "SL 7 users                    "s,
       "\xfd\xff" "\x02\x00" "\xff\xff"s},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    b.Put("users.hdr", User("Fay", 5));
    b.Put("sl.dat", c.levels);
    const board::RunResult r = RunQuorin(b.dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Visible(r.out), Visible(kHead + "\n" + c.console));
    EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible(c.groups));
    EXPECT_EQ(Visible(b.Get("usergrps")), Visible(c.members));
  }
}

TEST(Quorin, LevelTableOfTheLargestSizeIsReadWhole) {
  Board b;
  std::string levels;
  for (int i = 0; i < 1171; ++i) levels += Le16(static_cast<int16_t>(i)) + std::string(26, '\0');
  levels.resize(32767);  // 1170 records and a 7-byte fragment
  b.Put("sl.dat", levels);
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string groups = b.Get("usergrps.dat");
  ASSERT_EQ(groups.size(), 32u * 1172);
  // clang-format off
  EXPECT_EQ(Visible(groups.substr(32 * 1171)),
            Visible("\x94\x04" "SL 1170 users                 "s));
  // clang-format on
  EXPECT_EQ(r.out.substr(r.out.size() - 16), " 1169... 1170...");
}

// --- Abort ------------------------------------------------------------------

// One group from the list and one level, three users.
void PutAbortBoard(const Board& b) {
  b.Put("users.hdr", kUsers);
  b.Put("groupusr.dat", kLines[0] + "\r\n");
  b.Put("sl.dat", Levels({10}));
}
// clang-format off
const std::string kAbortFullGroups =
    "\x01\x00" "Stuff not for users           "
    "\x02\x00" "Sysops                        "
    "\x03\x00" "SL 10 users                   "s;
const std::string kAbortFullMembers =
    "\x03\x00" "\x02\x00" "\xff\xff"
    "\x03\x00" "\xfe\xff" "\xff\xff"
    "\xfd\xff" "\x02\x00" "\xff\xff"s;
// clang-format on
const std::string kAbortFullConsole = kHead + "\n" + "Sysops...\n" + " 10...";

TEST(Quorin, EscEndsTheRunAfterTheCurrentUser) {
  struct {
    const char* what;
    std::string keys;
    std::string console;
    std::string groups;
    std::string members;
  } cases[] = {
      // clang-format off
      {"at the first user", "\x1b", kHead, "\x01\x00" "Stuff not for users           "s,
       "\xff\xff"s},
      // Keys are read once per user: four others, then ESC at user 2 of group 2.
      {"after five users", "abcd\x1b", kHead + "\n" + "Sysops...",
       "\x01\x00" "Stuff not for users           "
       "\x02\x00" "Sysops                        "s,
       "\x02\x00" "\xff\xff" "\xfe\xff" "\xff\xff" "\xff\xff"s},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    PutAbortBoard(b);
    const std::string list = b.Get("groupusr.dat");
    const board::RunResult r = RunQuorin(b.dir.path, c.keys);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Visible(r.out), Visible(c.console));
    EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible(c.groups));
    EXPECT_EQ(Visible(b.Get("usergrps")), Visible(c.members));
    EXPECT_EQ(b.Get("groupusr.dat"), list);
    EXPECT_FALSE(b.Has("groupusr.old"));

    // The list kept its name, so a second run simply does the whole job.
    const board::RunResult again = RunQuorin(b.dir.path);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Visible(again.out), Visible(kAbortFullConsole));
    EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible(kAbortFullGroups));
    EXPECT_EQ(Visible(b.Get("usergrps")), Visible(kAbortFullMembers));
    EXPECT_EQ(b.Get("groupusr.old"), list);
    EXPECT_FALSE(b.Has("groupusr.dat"));
  }
}

TEST(Quorin, KeysAreNotReadDuringTheLevelGroups) {
  Board b;
  PutAbortBoard(b);
  // Six users' worth of other keys use up the polls of phase 1.
  const board::RunResult r = RunQuorin(b.dir.path, "abcdef\x1b");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kAbortFullConsole));
  EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible(kAbortFullGroups));
  EXPECT_EQ(Visible(b.Get("usergrps")), Visible(kAbortFullMembers));
  EXPECT_TRUE(b.Has("groupusr.old"));
}

// --- Refusals and failures --------------------------------------------------

TEST(Quorin, RefusesToRebuildAfterACompleteRun) {
  for (const char* old_name : {"groupusr.old", "GROUPUSR.OLD"}) {
    SCOPED_TRACE(old_name);
    Board b;
    b.Put(old_name, GroupList("\r\n"));
    b.Put("users.hdr", kUsers);
    b.Put("sl.dat", kLevels);
    b.Put("usergrps.dat", kMainGroups);
    b.Put("usergrps", kMainMembers);
    const std::vector<std::string> before = b.Names();

    const board::RunResult r = RunQuorin(b.dir.path);

    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("groupusr.dat is missing"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\groupusr.old exists"), std::string::npos)
        << r.err;
    EXPECT_EQ(b.Names(), before);
    EXPECT_EQ(b.Get("usergrps.dat"), kMainGroups);
    EXPECT_EQ(b.Get("usergrps"), kMainMembers);
  }
}

TEST(Quorin, MissingDataDirectoryIsNamedAndNothingIsCreated) {
  for (const char* part : {"", "bbs/sys_use"}) {
    SCOPED_TRACE(part);
    board::TempDir root;
    if (*part) std::filesystem::create_directories(root.path + "/" + part);
    const board::RunResult r = RunQuorin(root.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\"), std::string::npos) << r.err;
    EXPECT_EQ(board::ListDir(root.path).size(), *part ? 1u : 0u);
    if (*part) {
      EXPECT_TRUE(board::ListDir(root.path + "/" + part).empty());
    }
  }
}

TEST(Quorin, ExistingOldListStopsAtTheRenameWithBothOutputsComplete) {
  Board b;
  PutMainBoard(b);
  const std::string list = b.Get("groupusr.dat");
  b.Put("groupusr.old", "an earlier list");
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Error 00058 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("renaming C:\\bbs\\sys_use\\data\\groupusr.dat to "
                       "C:\\bbs\\sys_use\\data\\groupusr.old"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kMainConsole));
  EXPECT_EQ(Visible(b.Get("usergrps.dat")), Visible(kMainGroups));
  EXPECT_EQ(Visible(b.Get("usergrps")), Visible(kMainMembers));
  EXPECT_EQ(b.Get("groupusr.dat"), list);
  EXPECT_EQ(b.Get("groupusr.old"), "an earlier list");
}

// A socket is a directory entry that no open succeeds on, even for root,
// and at once (a refused permission would be retried for seconds).
bool MakeSocketFile(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// A source that is there but cannot be opened is no empty source: taken
// for one, the run would end as complete without its groups, members or
// levels (and the group list's failed handle would read standard output).
TEST(Quorin, SourceThatCannotBeOpenedIsRefusedBeforeAnythingChanges) {
  for (const char* source : {"users.hdr", "groupusr.dat", "sl.dat"}) {
    SCOPED_TRACE(source);
    Board b;
    PutMainBoard(b);
    ASSERT_EQ(std::remove(b.Path(source).c_str()), 0);
    if (!MakeSocketFile(b.Path(source))) GTEST_SKIP() << "cannot make a socket file";
    b.Put("usergrps.dat", "previous groups");
    const std::vector<std::string> before = b.Names();

    const board::RunResult r = RunQuorin(b.dir.path);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Visible(r.out), Visible(kHead));
    EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\"s + source + " exists but cannot be opened"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(b.Names(), before);
    EXPECT_EQ(b.Get("usergrps.dat"), "previous groups");
  }
}

// A link to itself is no file to the directory lookup, yet cannot be made
// either: the failure shows only at the run's own opens, after the outputs
// were erased. The run stops there and the list keeps its name.
TEST(Quorin, SourceThatFailsAtTheRunsOpensStopsWithoutRenaming) {
  for (const char* source : {"users.hdr", "groupusr.dat", "sl.dat"}) {
    SCOPED_TRACE(source);
    Board b;
    PutMainBoard(b);
    ASSERT_EQ(std::remove(b.Path(source).c_str()), 0);
    std::filesystem::create_symlink(source, b.Path(source));

    const board::RunResult r = RunQuorin(b.dir.path);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Visible(r.out), Visible(kHead));
    EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\"s + source + " cannot be opened"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(b.Path("groupusr.dat"))));
    EXPECT_FALSE(b.Has("groupusr.old"));
  }
}

TEST(Quorin, OversizedLevelTableIsRefusedBeforeAnythingChanges) {
  Board b;
  PutMainBoard(b);
  b.Put("sl.dat", std::string(32768, '\x01'));
  b.Put("usergrps.dat", "previous groups");
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sl.dat holds 32768 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(b.Get("usergrps.dat"), "previous groups");
  EXPECT_FALSE(b.Has("usergrps"));
  EXPECT_TRUE(b.Has("groupusr.dat"));
  EXPECT_FALSE(b.Has("groupusr.old"));
}

TEST(Quorin, FullDiskKeepsTheOldListsName) {
  if (!board::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
  board::TempDir root;
  const std::string data = board::MakeDataDir(root.path);
  // Six pages: the inputs take four, the outputs would need four more.
  if (!board::MountTmpfs(data, 6 * 4096)) GTEST_SKIP() << "cannot mount a tmpfs";
  std::string users;
  for (int i = 0; i < 20; ++i) users += User("User " + std::to_string(i), static_cast<int16_t>(i));
  std::vector<int16_t> levels;
  for (int i = 0; i < 200; ++i) levels.push_back(static_cast<int16_t>(i));
  board::WriteFile(data + "/users.hdr", users);
  board::WriteFile(data + "/sl.dat", Levels(levels));
  board::WriteFile(data + "/groupusr.dat", Field("Team", 40) + Field("USER 1", 30) + "\r\n");

  const board::RunResult r = RunQuorin(root.path);

  const bool list_kept = board::Exists(data + "/groupusr.dat");
  const bool old_made = board::Exists(data + "/groupusr.old");
  board::Unmount(data);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Error 00061 occurred"), std::string::npos) << r.err;
  EXPECT_TRUE(list_kept);
  EXPECT_FALSE(old_made);
}

TEST(Quorin, MoreGroupsThanNumbersStopsWithoutRenaming) {
  Board b;
  std::string list;
  for (int i = 0; i < 32766; ++i) list += std::string(41, 'g') + "\n";
  b.Put("groupusr.dat", list);

  // 32766 lines and the built-in group: exactly the most there can be.
  const board::RunResult full = RunQuorin(b.dir.path);
  EXPECT_EQ(full.status, 0) << full.err;
  const std::string groups = b.Get("usergrps.dat");
  ASSERT_EQ(groups.size(), 32u * 32767);
  EXPECT_EQ(board::GetLe16(groups, stormhold::kGroupRecordLength * 32766), 32767);

  // One level group more cannot be numbered: counted before anything changes.
  ASSERT_EQ(std::rename(b.Path("groupusr.old").c_str(), b.Path("groupusr.dat").c_str()), 0);
  b.Put("sl.dat", Levels({0}));
  const board::RunResult over = RunQuorin(b.dir.path);
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(Visible(over.out), Visible(kHead));
  EXPECT_NE(over.err.find("more than 32767 groups"), std::string::npos) << over.err;
  EXPECT_NE(over.err.find("Nothing was changed"), std::string::npos) << over.err;
  EXPECT_EQ(b.Get("usergrps.dat"), groups);
  EXPECT_TRUE(b.Has("groupusr.dat"));
  EXPECT_FALSE(b.Has("groupusr.old"));
  EXPECT_EQ(b.Get("usergrps.dat").size(), 32u * 32767);
}

// 1,000,000 users (a sparse users.hdr) and 1171 groups would make a table of
// 2.3 GB, beyond 32-bit offsets: refused before anything changes.
TEST(Quorin, TableBeyondOffsetsIsRefusedBeforeAnythingChanges) {
  Board b;
  std::vector<int16_t> levels(1170, 0);
  b.Put("sl.dat", Levels(levels));
  b.Put("users.hdr", "");
  ASSERT_EQ(truncate(b.Path("users.hdr").c_str(), int64_t{384} * 1000000), 0);
  b.Put("usergrps", "an old table");
  const board::RunResult r = RunQuorin(b.dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Visible(r.out), Visible(kHead));
  EXPECT_NE(r.err.find("usergrps would grow beyond 2147483647 bytes. Nothing was changed."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(b.Get("usergrps"), "an old table");
  EXPECT_FALSE(b.Has("usergrps.dat"));
  EXPECT_FALSE(b.Has("groupusr.old"));
}

}  // namespace
