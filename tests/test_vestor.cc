// VESTOR as a real process on small boards: every converted record is
// compared byte for byte with one built here by hand.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/board.h"
#include "tests/support/owner.h"

namespace {

using board::Field;
using board::Le16;
using board::Le32;
using board::Visible;

// Normal runs, the could-not-open path and the numbered stops are all expected to print this
// first. A stop is then recognised by standard output that holds this text and nothing after it.
const std::string kTitle =
    "\n\nVESTOR.EXE   Stormhold message area update utility for .12 -> .13 conversion\n";
const std::string kDone = "program is done\n\n\n\n\n";

// Bytes of every value, zeros and blanks included, so that a trimmed or
// terminated copy shows.
std::string Pattern(int base, size_t width) {
  // Byte i is base * 37 + i * 11, cut to 8 bits, so Pattern(1, 30) starts 37, 48, 59. As 11 is
  // odd, no value comes back within 256 bytes, and a field shifted by a byte or swapped with its
  // neighbour fails the comparison.
  std::string s;
  for (size_t i = 0; i < width; ++i) {
    s.push_back(static_cast<char>((base * 37 + static_cast<int>(i) * 11) & 0xFF));
  }
  return s;
}

// The fields of one area, in the .12 record and in its .13 conversion.
struct Area {
  // These 6 bytes and the 2 of tail exist in the .12 record alone. Record13 takes neither, so a
  // conversion that let them through would not match.
  std::string head;
  int16_t value1;
  int16_t value2;
  int16_t value3;
  int32_t value4;
  // The value as stored in the .12 record. Record13 ignores it and takes the expected flags as an
  // argument.
  uint16_t flags;
  std::string short_text;  // 30 bytes
  std::string long_text;   // 58 bytes
  std::string tail;
};

// Fields are derived from n so that neighbouring areas differ in all of them but the flags.
// SampleArea(1) has value1 -37, value2 -2, value3 0x7F01 and value4 -70001, which needs more than
// 16 bits and so shows a narrowed copy. From n = 256 on value3 passes 0x7FFF and turns negative,
// which does no harm since both record builders use the same value.
Area SampleArea(int n, uint16_t flags = 0) {
  return Area{Pattern(n + 100, 6),
              static_cast<int16_t>(n * 3 - 40),
              static_cast<int16_t>(-n - 1),
              static_cast<int16_t>(0x7F00 + n),
              static_cast<int32_t>(-70000 * n - 1),
              flags,
              Pattern(n, 30),
              Pattern(n + 50, 58),
              Pattern(n + 200, 2)};
}

// Builds the input record: 6 + 2 + 2 + 2 + 4 + 2 + 30 + 58 + 2 = 108 bytes, with the flags at
// offset 16. The size check is an EXPECT because a fatal ASSERT can't be used in a function that
// returns a value.
std::string Record12(const Area& a) {
  std::string r = Field(a.head, 6) + Le16(a.value1) + Le16(a.value2) + Le16(a.value3) +
                  Le32(a.value4) + Le16(a.flags) + Field(a.short_text, 30) +
                  Field(a.long_text, 58) + Field(a.tail, 2);
  EXPECT_EQ(r.size(), 108u);
  return r;
}

// Builds the expected output record: 2 zero bytes, the long text now before the short one, the
// four values, flags at offset 100, area type at 102, echo name at 104 and 60 blanks, 194 bytes
// together. Flags and area type come from the caller, so the expected result is written out in the
// test and not computed by a copy of the conversion rule.
std::string Record13(const Area& a, uint16_t flags, int16_t area_type,
                     const std::string& echo_name) {
  std::string r = Le16(0) + Field(a.long_text, 58) + Field(a.short_text, 30) + Le16(a.value1) +
                  Le16(a.value2) + Le16(a.value3) + Le32(a.value4) + Le16(flags) + Le16(area_type) +
                  Field(echo_name, 30) + std::string(60, ' ');
  EXPECT_EQ(r.size(), 194u);
  return r;
}

// One echo record is 32 bytes: a 2-byte area number and a 30-byte name. The number means the
// one-based position of a record in msgbases.dat, as the .12 record carries no number of its own.
std::string Echo(int16_t area, const std::string& name) { return Le16(area) + Field(name, 30); }

using board::Board;

// VESTOR run in the board's root, the keys given as its input.
board::RunResult RunVestor(const Board& b, const std::string& keys = "") {
  // The working directory holds the board's bbs tree and the drive letter is C, which is why
  // reports name files as C:\bbs\sys_use\data\... in these runs.
  board::RunOptions options;
  options.cwd = b.dir.path;
  options.env = {{"STORMHOLD_DRIVE", "C"}};
  options.stdin_bytes = keys;
  return board::Run(VESTOR_PATH, options);
}

// Compares record by record, so that a failure names the record.
void ExpectRecords(const std::string& actual, const std::vector<std::string>& expected) {
  std::string all;
  for (const auto& r : expected) all += r;
  // The size must match before the loop cuts records out, as substr throws when its start lies
  // beyond the end. A fatal failure leaves just this helper; the calling test goes on with its
  // other checks.
  ASSERT_EQ(actual.size(), all.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Visible(actual.substr(i * 194, 194)), Visible(expected[i])) << "record " << i + 1;
  }
}

// The middle part is what may appear between title and closing text, "aborted\n" after ESC.
// Standard error has to stay empty, so a warning on an otherwise good run fails here.
void ExpectNormalEnd(const board::RunResult& r, const std::string& middle = "") {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kTitle + middle + kDone));
  EXPECT_EQ(r.err, "");
}

// The converted file has taken the name msgbases.dat, both inputs are kept as .old, and neither
// msgbases.new nor echos.dat remains. The order matters, since it is compared as a vector with
// what ListDir returns.
const std::vector<std::string> kAfterRun = {"echos.old", "msgbases.dat", "msgbases.old"};

// After a run ESC made short (`esc_after` areas; -1: none) the note saying
// so stays beside the renamed files: it, not the counts, tells such a board.
template <typename AnyBoard>
void ExpectAfterRun(AnyBoard& b, int64_t esc_after) {
  if (esc_after < 0) {
    EXPECT_EQ(board::ListDir(b.data), kAfterRun);
    return;
  }
  EXPECT_EQ(board::ListDir(b.data), (std::vector<std::string>{"echos.old", "msgbases.dat",
                                                              "msgbases.esc", "msgbases.old"}));
  // The note has one fixed wording, so a stop after the first record reads "1 areas converted
  // before ESC".
  EXPECT_EQ(b.Get("msgbases.esc"), std::to_string(esc_after) + " areas converted before ESC\n");
}

TEST(VestorRun, ConvertsEveryByteAndFoldsInTheEchoNames) {
  Board b;
  // The flags lead to types 2, 3, 5 and 4 for areas 2 to 5, while area 1 gets type 1 for being
  // first.
  std::vector<Area> areas = {SampleArea(1, 0x0000), SampleArea(2, 0x0006), SampleArea(3, 0x8002),
                             SampleArea(4, 0x0100), SampleArea(5, 0x0000)};
  std::string msgbases;
  for (const auto& a : areas) msgbases += Record12(a);
  // Small and accented letters, a duplicate (the first wins), an area
  // number that matches no area, a name whose first bytes read as area 2
  // (only record starts are looked at), and a name that fills all 30 bytes.
  std::string echos =
      Echo(3, "fido.chat") + Echo(1, "local \x81\x82\x83\x84\x85\x86\x87 \xA4\x98\xA6\xA7 z{`@[") +
      Echo(9, "nowhere") + Echo(3, "second.one") + Echo(9, std::string("\x02\x00", 2) + "decoy") +
      Echo(2, "abcdefghijklmnopqrstuvwxyz0123") + Echo(0, "zero") + Echo(-1, "minus");
  b.Put("msgbases.dat", msgbases);
  b.Put("echos.dat", echos);

  board::RunResult r = RunVestor(b);

  ExpectNormalEnd(r);
  // Names come out in capitals: 0x81 to 0x87 and 0xA4 turn into other high bytes, while 0x98, 0xA6
  // and 0xA7 turn into plain Y, A and O. The characters next to the letter ranges, { ` @ and [,
  // must stay as they are. Areas 4 and 5 have no echo record and get an empty name.
  ExpectRecords(b.Get("msgbases.dat"),
                {Record13(areas[0], 0x0000, 1, "LOCAL \x9A\x90\xB6\x8E\xB7\x8F\x80 \xA5YAO Z{`@["),
                 Record13(areas[1], 0x0000, 2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"),
                 Record13(areas[2], 0x0000, 3, "FIDO.CHAT"), Record13(areas[3], 0x0000, 5, ""),
                 Record13(areas[4], 0x0000, 4, "")});
  // The old files must hold the input bytes unchanged, since they are what a board could be
  // restored from.
  EXPECT_EQ(b.Get("msgbases.old"), msgbases);
  EXPECT_EQ(b.Get("echos.old"), echos);
  EXPECT_EQ(board::ListDir(b.data), kAfterRun);
}

// The table fixes both results of the flags word. The bits 0x8000, 0x0100, 0x0004 and 0x0002
// (together 0x8106) are cleared in the output, so 0xFFFF becomes 0x7EF9, and the same four bits
// choose the area type.
TEST(VestorRun, AreaTypeAndFlagsFollowTheFourBits) {
  struct Case {
    uint16_t flags;
    int16_t area_type;
    uint16_t kept;
  };
  // Row 0 is the first record: type 1 whatever its flags, bits still cleared.
  const std::vector<Case> cases = {
      {0xFFFF, 1, 0x7EF9}, {0x8002, 3, 0x0000}, {0x8102, 3, 0x0000}, {0x0006, 2, 0x0000},
      {0x0106, 2, 0x0000}, {0x0002, 4, 0x0000}, {0x0100, 5, 0x0000}, {0x8000, 6, 0x0000},
      {0x0000, 4, 0x0000}, {0x0801, 4, 0x0801}, {0xFFFF, 2, 0x7EF9}, {0x8004, 6, 0x0000},
      {0x0104, 5, 0x0000}, {0x0004, 4, 0x0000}, {0x7EF9, 4, 0x7EF9}, {0x8106, 2, 0x0000},
  };
  Board b;
  std::string msgbases;
  std::vector<std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    Area a = SampleArea(static_cast<int>(i), cases[i].flags);
    msgbases += Record12(a);
    expected.push_back(Record13(a, cases[i].kept, cases[i].area_type, ""));
  }
  b.Put("msgbases.dat", msgbases);
  b.Put("echos.dat", "");

  board::RunResult r = RunVestor(b);

  ExpectNormalEnd(r);
  std::string converted = b.Get("msgbases.dat");
  // The reads below index into the converted data by record, so a short file has to end the test
  // here.
  ASSERT_EQ(converted.size(), cases.size() * 194);
  for (size_t i = 0; i < cases.size(); ++i) {
    char label[64];
    std::snprintf(label, sizeof label, "record %zu, flags 0x%04X", i + 1, cases[i].flags);
    SCOPED_TRACE(label);
    // The field checks use the offsets of the program's own record struct, while the full
    // comparison below uses the record built by hand. Together they also show that the two agree
    // on the layout, and a failure names the field.
    EXPECT_EQ(board::GetLe16(converted, i * stormhold::kAreaRecord13Length +
                                            offsetof(stormhold::MsgAreaRecord13, area_type)),
              cases[i].area_type);
    EXPECT_EQ(static_cast<uint16_t>(
                  board::GetLe16(converted, i * stormhold::kAreaRecord13Length +
                                                offsetof(stormhold::MsgAreaRecord13, flags))),
              cases[i].kept);
    EXPECT_EQ(Visible(converted.substr(i * 194, 194)), Visible(expected[i]));
  }
}

TEST(VestorRun, OnlyTheFirst32767BytesOfTheEchoFileAreSearched) {
  Board b;
  // 1100 echo records make 35200 bytes, enough to reach past the 32767 that are searched and leave
  // 76 records wholly outside.
  const int kAreas = 1100;
  std::string msgbases, echos;
  std::vector<std::string> names;
  for (int n = 1; n <= kAreas; ++n) {
    msgbases += Record12(SampleArea(n));
    // 30 bytes, the last one a letter, so a name cut by one shows.
    std::string name = "echo." + std::to_string(n) + ".";
    // Fills up to exactly 30 bytes: "echo.1." has 7, so 22 letters x and the closing q follow.
    name += std::string(30 - name.size() - 1, 'x') + "q";
    names.push_back(name);
    echos += Echo(static_cast<int16_t>(n), name);
  }
  ASSERT_EQ(echos.size(), 35200u);
  b.Put("msgbases.dat", msgbases);
  b.Put("echos.dat", echos);

  board::RunResult r = RunVestor(b);

  ExpectNormalEnd(r);
  std::vector<std::string> expected;
  for (int n = 1; n <= kAreas; ++n) {
    std::string name;
    // Records 1 to 1023 lie wholly within the searched bytes. Of record 1024, 31 bytes are left, 2
    // for the number and 29 for the name, so its q is lost. Later areas keep an empty name.
    if (n <= 1023) name = names[n - 1];
    if (n == 1024) name = names[n - 1].substr(0, 29);  // 32767 = 1023 * 32 + 31
    // toupper is defined for values of unsigned char and EOF, hence the cast. Plain toupper will
    // do because these names are ASCII.
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    expected.push_back(Record13(SampleArea(n), 0, n == 1 ? 1 : 4, name));
  }
  ExpectRecords(b.Get("msgbases.dat"), expected);
  // The limit applies to the search alone: the renamed file still has its full 35200 bytes.
  EXPECT_EQ(b.Get("echos.old"), echos);
}

TEST(VestorRun, AShortLastPieceOfTheEchoFile) {
  struct Case {
    std::string tail;  // after one whole echo record for area 1
    std::string area2_name;
  };
  // The pieces are 1, 2, 4 and 3 bytes long. A piece counts once it holds the 2-byte number, and
  // whatever name bytes follow are used, so "ab" still gives area 2 the name AB.
  const std::vector<Case> cases = {
      {"\x02", ""},                          // a single byte holds no area number
      {Le16(2), ""},                         // an area number with no name
      {Le16(2) + "ab", "AB"},                // a name cut short
      {std::string("\x02\x00\x20", 3), ""},  // number and one blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.tail));
    Board b;
    Area one = SampleArea(1), two = SampleArea(2);
    b.Put("msgbases.dat", Record12(one) + Record12(two));
    // The whole record for area 1 comes first, so the test also shows that a broken end does not
    // disturb the names before it.
    b.Put("echos.dat", Echo(1, "first") + c.tail);

    board::RunResult r = RunVestor(b);

    ExpectNormalEnd(r);
    ExpectRecords(b.Get("msgbases.dat"),
                  {Record13(one, 0, 1, "FIRST"), Record13(two, 0, 4, c.area2_name)});
  }
}

TEST(VestorRun, EscStopsAfterTheRecordInProgress) {
  struct Case {
    std::string keys;
    size_t records;
  };
  // One key is consumed for each record converted, and ESC takes effect after the record it was
  // read with. "ab\033" therefore leaves 3 records. "ab" runs out of keys and converts all 5, so
  // the end of input doesn't count as ESC, and a second ESC changes nothing.
  const std::vector<Case> cases = {{"\033", 1}, {"ab\033", 3}, {"ab", 5}, {"x\033\033", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.keys));
    Board b;
    std::string msgbases;
    std::vector<std::string> expected;
    for (int n = 1; n <= 5; ++n) {
      msgbases += Record12(SampleArea(n, 0x0100));
      if (static_cast<size_t>(n) <= c.records) {
        // SampleArea is called without the 0x0100 given to the input, which makes no difference
        // because Record13 does not read the area's flags. The bit shows up as type 5 and cleared
        // flags.
        expected.push_back(Record13(SampleArea(n), 0, n == 1 ? 1 : 5, n == 2 ? "TWO" : ""));
      }
    }
    b.Put("msgbases.dat", msgbases);
    b.Put("echos.dat", Echo(2, "two"));

    board::RunResult r = RunVestor(b, c.keys);

    ExpectNormalEnd(r, c.records < 5 ? "aborted\n" : "");
    ExpectRecords(b.Get("msgbases.dat"), expected);
    // Even after ESC the old file holds all five areas, so the ones not converted are not lost.
    EXPECT_EQ(b.Get("msgbases.old"), msgbases);
    // The two branches have different types, so -1 passes through size_t. Where that is 64 bits
    // wide it arrives in the int64_t parameter as -1 again and means no note.
    ExpectAfterRun(b, c.records < 5 ? c.records : -1);
  }
}

// The uid that a run held to one process takes (gid then uid).
struct OneProcessUser {
  uid_t uid;
  gid_t gid;
};

// In the child: the uid alone, allowed no second process or thread.
bool BecomeOneProcessUser(const void* arg) {
  const auto* user = static_cast<const OneProcessUser*>(arg);
  // Soft and hard limit are both 1. The process itself counts towards RLIMIT_NPROC, as do threads,
  // so creating a second thread fails.
  const struct rlimit one = {1, 1};
  // The order matters: clearing the groups and changing the gid need root's rights, which are gone
  // after setresuid. The uid has to change as well, because Linux does not hold root to
  // RLIMIT_NPROC.
  return setgroups(0, nullptr) == 0 && setresgid(user->gid, user->gid, user->gid) == 0 &&
         setrlimit(RLIMIT_NPROC, &one) == 0 && setresuid(user->uid, user->uid, user->uid) == 0;
}

// Where no second thread can be had (the owner may run no more processes),
// the main thread converts alone: the same bytes over several batches, ESC
// at the same record.
TEST(VestorRun, WithoutASecondThreadTheConversionIsTheSame) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no uid to hold to one process";
  const OneProcessUser user{board::UnnamedUid(), board::UnnamedGid()};
  std::string msgbases;
  // 2 * 4096 + 300 = 8492 records, two full batches and a partial one. Area contents repeat after
  // 500 records, but echo names go by position, so the name for 4097 lands on the first record of
  // the second batch.
  for (int n = 1; n <= 2 * 4096 + 300; ++n) msgbases += Record12(SampleArea(n % 500, 0x0100));
  const std::string echos = Echo(2, "two") + Echo(4097, "past the first batch");
  for (const std::string keys : {"", "ab\033"}) {
    SCOPED_TRACE(Visible(keys));
    // A second board with the same input is converted without the process limit. Its files are the
    // expected result, so nothing needs to be built by hand for 8492 records.
    Board reference;
    reference.Put("msgbases.dat", msgbases);
    reference.Put("echos.dat", echos);
    ASSERT_EQ(RunVestor(reference, keys).status, 0);

    Board b;
    b.Put("msgbases.dat", msgbases);
    b.Put("echos.dat", echos);
    // Comes after both files are written so that they change hands too. Without it the
    // unprivileged uid could not create or rename files on the board.
    ASSERT_TRUE(board::ChownTree(b.dir.path, user.uid, user.gid));
    board::RunOptions options;
    options.cwd = b.dir.path;
    // A sanitized build's leak check at the end needs a second process too.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // Options already in the environment are kept. The added one stands last because a later
    // setting overrides an earlier one.
    options.env = {{"STORMHOLD_DRIVE", "C"},
                   {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0"}};
    options.stdin_bytes = keys;
    options.in_child = BecomeOneProcessUser;
    options.in_child_arg = &user;
    const board::RunResult r = board::Run(VESTOR_PATH, options);
    // Status 125 means that BecomeOneProcessUser returned false in the child. Checking it first
    // keeps a setup failure from looking like a wrong conversion.
    ASSERT_NE(r.status, 125) << "the child could not become uid " << user.uid;
    ExpectNormalEnd(r, keys.empty() ? "" : "aborted\n");
    EXPECT_EQ(b.Get("msgbases.dat").size(), keys.empty() ? (2 * 4096 + 300) * 194u : 3 * 194u);
    // Compared inside EXPECT_TRUE, so a mismatch reports false and does not print file contents of
    // well over a megabyte.
    EXPECT_TRUE(b.Snapshot() == reference.Snapshot());
  }
}

// A missing msgbases.dat is treated like an empty one: the run succeeds and leaves both
// msgbases.dat and msgbases.old, each 0 bytes long. Echo names without areas are carried over to
// echos.old unchanged.
TEST(VestorRun, AnEmptyOrMissingAreaFileGivesAnEmptyConversion) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "empty msgbases.dat" : "no msgbases.dat");
    Board b;
    if (present) b.Put("msgbases.dat", "");
    b.Put("echos.dat", Echo(1, "unused"));

    board::RunResult r = RunVestor(b);

    ExpectNormalEnd(r);
    EXPECT_EQ(board::ListDir(b.data), kAfterRun);
    EXPECT_EQ(board::FileSize(b.Path("msgbases.dat")), 0);
    EXPECT_EQ(board::FileSize(b.Path("msgbases.old")), 0);
    EXPECT_EQ(b.Get("echos.old"), Echo(1, "unused"));
  }
}

// Unlike an echos.dat that exists but can't be opened, a missing one doesn't stop the run. The
// second area's 0x8000 shows that types are still worked out without names.
TEST(VestorRun, AMissingEchoFileGivesNoNamesAndAnEmptyEchosOld) {
  Board b;
  b.Put("msgbases.dat", Record12(SampleArea(1)) + Record12(SampleArea(2, 0x8000)));

  board::RunResult r = RunVestor(b);

  ExpectNormalEnd(r);
  ExpectRecords(b.Get("msgbases.dat"),
                {Record13(SampleArea(1), 0, 1, ""), Record13(SampleArea(2), 0, 6, "")});
  EXPECT_EQ(board::ListDir(b.data), kAfterRun);
  EXPECT_EQ(board::FileSize(b.Path("echos.old")), 0);
}

TEST(VestorRun, ALeftoverNewFileEndsWithTheConvertedRecords) {
  struct Case {
    size_t leftover;
    std::string keys;
    size_t records;
  };
  // Three records make 582 bytes. A leftover of 5000 is longer and must be cut off at the end,
  // also when ESC leaves just 194 bytes. One of 100 is shorter and must be overwritten and
  // extended.
  const std::vector<Case> cases = {{5000, "", 3}, {100, "", 3}, {5000, "\033", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.leftover) + " bytes left, keys " + Visible(c.keys));
    Board b;
    std::string msgbases;
    std::vector<std::string> expected;
    for (int n = 1; n <= 3; ++n) {
      msgbases += Record12(SampleArea(n));
      if (static_cast<size_t>(n) <= c.records) {
        expected.push_back(Record13(SampleArea(n), 0, n == 1 ? 1 : 4, ""));
      }
    }
    b.Put("msgbases.dat", msgbases);
    b.Put("msgbases.new", std::string(c.leftover, 'x'));

    board::RunResult r = RunVestor(b, c.keys);

    ExpectNormalEnd(r, c.records < 3 ? "aborted\n" : "");
    ExpectRecords(b.Get("msgbases.dat"), expected);
    ExpectAfterRun(b, c.records < 3 ? c.records : -1);
  }
}

TEST(VestorRun, AMovedBoardDriveIsTakenFromTheEnvironment) {
  Board b;
  board::TempDir elsewhere;
  b.Put("msgbases.dat", Record12(SampleArea(1)));
  b.Put("echos.dat", Echo(1, "one"));
  board::RunOptions options;
  options.cwd = elsewhere.path;
  // The drive letter is given in small here and the variable for its directory in capitals, so the
  // lookup must ignore the letter's case.
  options.env = {{"STORMHOLD_DRIVE", "d"}, {"STORMHOLD_DRIVE_D", b.dir.path}};

  board::RunResult r = board::Run(VESTOR_PATH, options);

  ExpectNormalEnd(r);
  ExpectRecords(b.Get("msgbases.dat"), {Record13(SampleArea(1), 0, 1, "ONE")});
  // The working directory is a different one and must stay empty, which shows that no file was
  // made relative to it.
  EXPECT_TRUE(board::ListDir(elsewhere.path).empty());
}

TEST(VestorStart, NoDataDirectoryGivesTheFailureTextAndAPause) {
  board::TempDir root;
  board::RunOptions options;
  options.cwd = root.path;
  options.env = {{"STORMHOLD_DRIVE", "C"}};

  // A steady clock is used so that a change of the system time can't distort the measured pause.
  auto start = std::chrono::steady_clock::now();
  board::RunResult r = board::Run(VESTOR_PATH, options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Visible(r.out),
            Visible(kTitle + "could not open MSGBASES.DAT, run this from that drive\n"));
  // Where it looked, for a sysop in the wrong directory.
  EXPECT_EQ(r.err.rfind("bbs", 0), 0u) << r.err;
  // The first newline is the last character, so the report is a single line. Empty output would
  // pass this check, as npos equals size() - 1 for a size of 0; the check for the leading "bbs"
  // rules that out.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  // There is no upper bound, so a slow machine can't fail the test.
  EXPECT_GE(seconds, 2.9);  // three pauses of about a second
  EXPECT_TRUE(board::ListDir(root.path).empty());
}

// The stops VESTOR makes before it converts anything: the board stays
// exactly as it was, not even a missing echos.dat or msgbases.new is created.
void ExpectStoppedUntouched(const Board& b, const board::RunResult& r,
                            const std::map<std::string, std::string>& before, int error,
                            const std::string& named) {
  // These stops exit with 255, which sets them apart from the could-not-open path with status 1.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kTitle));
  // Reports print the error as five digits. The three zeros are fixed here, so the helper fits
  // two-digit errors: 58 becomes "Error 00058 occurred".
  EXPECT_NE(r.err.find("Error 000" + std::to_string(error) + " occurred"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
  EXPECT_EQ(b.Snapshot(), before);
}

TEST(VestorStart, AnExistingRenameTargetStopsBeforeAnythingIsWritten) {
  struct Case {
    std::string existing;
    std::string named;  // the target in the report
    bool with_echos;
  };
  // Names on disk are matched without regard to case, yet the report gives the target in small
  // letters. In the last row there is no echos.dat to rename, and an existing echos.old stops the
  // run all the same.
  const std::vector<Case> cases = {
      {"msgbases.old", "C:\\bbs\\sys_use\\data\\msgbases.old", true},
      {"MSGBASES.OLD", "C:\\bbs\\sys_use\\data\\msgbases.old", true},
      {"echos.old", "C:\\bbs\\sys_use\\data\\echos.old", true},
      {"Echos.Old", "C:\\bbs\\sys_use\\data\\echos.old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    Board b;
    b.Put("msgbases.dat", Record12(SampleArea(1)) + Record12(SampleArea(2)));
    if (c.with_echos) b.Put("echos.dat", Echo(2, "two"));
    b.Put(c.existing, "from an earlier run");
    const auto before = b.Snapshot();

    board::RunResult r = RunVestor(b);

    ExpectStoppedUntouched(b, r, before, 58, c.named);
  }
}

TEST(VestorStart, APartialLastRecordStopsBeforeAnythingIsWritten) {
  // Sizes just below and above one 108-byte record, a single byte, and two records with 5 bytes
  // over (221 = 2 * 108 + 5).
  for (size_t size : {1u, 107u, 109u, 221u}) {
    SCOPED_TRACE(size);
    Board b;
    b.Put("msgbases.dat", std::string(size, 'm'));
    const auto before = b.Snapshot();

    board::RunResult r = RunVestor(b);

    ExpectStoppedUntouched(b, r, before, 59, "msgbases.dat");
    EXPECT_NE(r.err.find(" " + std::to_string(size) + " bytes"), std::string::npos) << r.err;
  }
}

TEST(VestorStart, AFileTooLargeForItsConversionStopsBeforeAnythingIsWritten) {
  Board b;
  // 11,100,000 areas would need 2,153,400,000 bytes, beyond 32-bit offsets.
  const off_t size = static_cast<off_t>(108) * 11100000;
  b.Put("msgbases.dat", "");
  ASSERT_EQ(truncate(b.Path("msgbases.dat").c_str(), size), 0);  // sparse

  board::RunResult r = RunVestor(b);

  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Error 00006 occurred"), std::string::npos) << r.err;
  // Names and sizes are compared here and not contents, which would mean reading more than a
  // gigabyte of zeros.
  EXPECT_EQ(board::ListDir(b.data), std::vector<std::string>{"msgbases.dat"});
  EXPECT_EQ(board::FileSize(b.Path("msgbases.dat")), size);
}

TEST(VestorStart, AFileBeyond32BitOffsetsStopsInsteadOfLookingEmpty) {
  Board b;
  // A whole number of records, so the check for a partial last record can't be what stops this
  // run. The size is just over the 2,147,483,647 that a signed 32-bit offset can hold.
  const off_t size = static_cast<off_t>(108) * 20000000;  // 2,160,000,000 bytes, sparse
  b.Put("msgbases.dat", Record12(SampleArea(1)));
  ASSERT_EQ(truncate(b.Path("msgbases.dat").c_str(), size), 0);
  b.Put("echos.dat", Echo(1, "one"));

  board::RunResult r = RunVestor(b);

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kTitle));
  EXPECT_NE(r.err.find("Error 00006 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("msgbases.dat"), std::string::npos) << r.err;
  EXPECT_EQ(board::ListDir(b.data), (std::vector<std::string>{"echos.dat", "msgbases.dat"}));
  EXPECT_EQ(board::FileSize(b.Path("msgbases.dat")), size);
}

TEST(VestorRun, AnEchoFileBeyond32BitOffsetsIsSearchedInItsFirst32767Bytes) {
  Board b;
  b.Put("msgbases.dat", Record12(SampleArea(1)) + Record12(SampleArea(2)));
  const std::string echos = Echo(2, "two") + Echo(1, "one");
  b.Put("echos.dat", echos);
  // The same excess that stops the run for msgbases.dat is accepted here, as the search needs just
  // the start of the file. The sparse part reads as zeros, thus as area number 0, which matches no
  // record because positions count from 1.
  const off_t size = static_cast<off_t>(INT32_MAX) + 32 * 100;  // sparse
  ASSERT_EQ(truncate(b.Path("echos.dat").c_str(), size), 0);

  board::RunResult r = RunVestor(b);

  ExpectNormalEnd(r);
  ExpectRecords(b.Get("msgbases.dat"),
                {Record13(SampleArea(1), 0, 1, "ONE"), Record13(SampleArea(2), 0, 4, "TWO")});
  EXPECT_EQ(board::ListDir(b.data), kAfterRun);
  EXPECT_EQ(board::FileSize(b.Path("echos.old")), size);
}

// A symbolic link that points at itself: every open of it fails at once
// (a directory in its place would fail too, but only after the pauses that
// an access denial is given).
void PutLinkLoop(const Board& b, const std::string& name) {
  // The target is a bare name, which resolves in the link's own directory and so leads back to the
  // link.
  ASSERT_EQ(symlink(name.c_str(), b.Path(name).c_str()), 0);
}

TEST(VestorFaults, AnEchoFileThatCannotBeOpenedStopsTheRun) {
  Board b;
  std::string msgbases = Record12(SampleArea(1));
  b.Put("msgbases.dat", msgbases);
  PutLinkLoop(b, "echos.dat");

  board::RunResult r = RunVestor(b);

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kTitle));
  EXPECT_NE(r.err.find("Error 00075 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\echos.dat"), std::string::npos) << r.err;
  // No msgbases.new in the list: the echo file is opened before the output is created.
  EXPECT_EQ(board::ListDir(b.data), (std::vector<std::string>{"echos.dat", "msgbases.dat"}));
  EXPECT_EQ(b.Get("msgbases.dat"), msgbases);
}

TEST(VestorFaults, ANewFileThatCannotBeOpenedRenamesNothing) {
  Board b;
  std::string msgbases = Record12(SampleArea(1));
  b.Put("msgbases.dat", msgbases);
  b.Put("echos.dat", Echo(1, "one"));
  PutLinkLoop(b, "msgbases.new");

  board::RunResult r = RunVestor(b);

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kTitle));
  EXPECT_NE(r.err.find("Error 00075 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\msgbases.new"), std::string::npos) << r.err;
  // The output file is opened before the first rename, so both inputs still have their own names
  // when this fails.
  EXPECT_EQ(board::ListDir(b.data),
            (std::vector<std::string>{"echos.dat", "msgbases.dat", "msgbases.new"}));
  EXPECT_EQ(b.Get("msgbases.dat"), msgbases);
  EXPECT_EQ(b.Get("echos.dat"), Echo(1, "one"));
}

// A failed write leaves the .12 board under its own names.
void ExpectWriteFaultRenamedNothing(const Board& b, const board::RunResult& r, int error,
                                    const std::string& msgbases, const std::string& echos) {
  // Covers failures after msgbases.new was opened. Both inputs must be intact and no .old file may
  // exist; whether a partly written msgbases.new stays behind is not checked.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kTitle));
  EXPECT_NE(r.err.find("Error 000" + std::to_string(error) + " occurred"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\msgbases.new"), std::string::npos) << r.err;
  EXPECT_EQ(b.Get("msgbases.dat"), msgbases);
  EXPECT_EQ(b.Get("echos.dat"), echos);
  EXPECT_FALSE(board::Exists(b.Path("msgbases.old")));
  EXPECT_FALSE(board::Exists(b.Path("echos.old")));
}

TEST(VestorFaults, AFullDiskRenamesNothing) {
  Board b;
  // Four pages: msgbases.dat takes two, echos.dat one, and the 7760 bytes
  // of converted records do not fit in the one that is left.
  if (!board::MountTmpfs(b.data, 4 * 4096)) GTEST_SKIP() << "no tmpfs mount (needs root)";
  std::string msgbases;
  // 40 areas take 4320 bytes as input, just over one page, and 7760 bytes when converted.
  for (int n = 1; n <= 40; ++n) msgbases += Record12(SampleArea(n));
  const std::string echos = Echo(1, "one");
  b.Put("msgbases.dat", msgbases);
  b.Put("echos.dat", echos);
  // Makes sure that the input itself fitted on the small disk, so that the failure below comes
  // from VESTOR's own write.
  ASSERT_EQ(b.Get("msgbases.dat"), msgbases);

  board::RunResult r = RunVestor(b);

  ExpectWriteFaultRenamedNothing(b, r, 61, msgbases, echos);
  // The data directory is a mount point until this call, and a mount point can't be removed with
  // the rest of the board.
  board::Unmount(b.data);
}

TEST(VestorFaults, AFailedWriteRenamesNothing) {
  Board b;
  std::string msgbases;
  for (int n = 1; n <= 2000; ++n) msgbases += Record12(SampleArea(n));
  const std::string echos = Echo(1, "one");
  b.Put("msgbases.dat", msgbases);
  b.Put("echos.dat", echos);

  // The child inherits a file size limit that ends msgbases.new after the
  // first write request (256 KiB of the batch's 388,000 bytes), and the
  // ignored SIGXFSZ that makes the next request fail (not fall short, which
  // would read as a full disk).
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limited = saved;
  // Just the soft limit is lowered; raising it again up to the unchanged hard limit needs no
  // privilege. The 216,000 bytes of input stay below it.
  limited.rlim_cur = 256 * 1024;
  // An ignored signal stays ignored across exec, whereas a handler function would be reset to the
  // default, which ends the process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  board::RunResult r = RunVestor(b);
  // Limit and signal are put back before any check runs, so later tests are not affected by the
  // outcome of this one.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  ExpectWriteFaultRenamedNothing(b, r, 57, msgbases, echos);
}

// Every entry of the data directory as it is, without following a link or
// opening a FIFO: links by their target, other odd files by their kind.
std::map<std::string, std::string> EntriesOf(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& name : board::ListDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat describes the link itself; stat would follow it and fail on a link loop or a dangling
    // link.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      // readlink adds no terminating zero, so its return value gives the length. On failure that
      // is -1, and the target is taken as empty.
      entries[name] = "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      entries[name] = board::ReadFile(path);
    } else {
      entries[name] = S_ISDIR(st.st_mode) ? "directory" : "other";
    }
  }
  return entries;
}

TEST(VestorOptions, HelpAndVersionAnswerAndStrayArgumentsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // "" for no output at all
    std::string err_has;
  };
  // --help and --version count only as the sole argument. A short -h, an extra word after --help
  // and even an empty argument are refused with status 2, and in no case is the board converted.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "STORMHOLD_DRIVE_<L>", ""},
      {{"--version"}, 0, "vestor (Stormhold upgrade suite) " STORMHOLD_VERSION "\n", ""},
      {{"x"}, 2, "", "usage"},
      {{"-h"}, 2, "", "usage"},
      {{"--help", "x"}, 2, "", "usage"},
      {{""}, 2, "", "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Board b;
    b.Put("msgbases.dat", Record12(SampleArea(1)));
    b.Put("echos.dat", Echo(1, "one"));
    const auto before = b.Snapshot();
    board::RunOptions options;
    options.cwd = b.dir.path;
    options.env = {{"STORMHOLD_DRIVE", "C"}};
    options.args = c.args;

    board::RunResult r = board::Run(VESTOR_PATH, options);

    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty expectation needs its own branch, since searching for an empty string succeeds at
    // once and would accept any output.
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    EXPECT_EQ(b.Snapshot(), before);
  }
}

TEST(VestorOptions, TheHelpNamesTheExitStatuses) {
  board::RunOptions options;
  options.args = {"--help"};
  board::RunResult r = board::Run(VESTOR_PATH, options);
  // The blanks around the numbers matter: "  2 " can't be satisfied by the line for 255.
  for (const char* status : {"  0 ", "  2 ", "  255 ", "128+N"}) {
    EXPECT_NE(r.out.find(status), std::string::npos) << status;
  }
}

// Where msgbases.new is a link or no regular file, nothing is written
// through it or into it: not the .12 areas, not the echo names, not a file
// outside the board.
TEST(VestorHostile, NoWriteThroughALinkOrIntoAnOddFile) {
  struct Case {
    std::string label;
    std::string link_to;  // "" for the kinds below
    bool fifo;
  };
  // Link targets are relative to the data directory, so three steps up lead to the board's root.
  // Nothing exists there under that name, and a write through the link would create it.
  const std::vector<Case> cases = {
      {"a link to msgbases.dat", "msgbases.dat", false},
      {"a link to echos.dat", "echos.dat", false},
      {"a link out of the board", "../../../outside.dat", false},
      {"a directory", "", false},
      {"a FIFO", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Board b;
    b.Put("msgbases.dat", Record12(SampleArea(1)) + Record12(SampleArea(2)));
    b.Put("echos.dat", Echo(1, "one"));
    if (!c.link_to.empty()) {
      ASSERT_EQ(symlink(c.link_to.c_str(), b.Path("msgbases.new").c_str()), 0);
    } else if (c.fifo) {
      ASSERT_EQ(mkfifo(b.Path("msgbases.new").c_str(), 0644), 0);
    } else {
      ASSERT_EQ(mkdir(b.Path("msgbases.new").c_str(), 0755), 0);
    }
    // EntriesOf is used here because the board may hold a FIFO or a dangling link, which must be
    // recorded without opening it.
    const auto before = EntriesOf(b.data);

    board::RunResult r = RunVestor(b);

    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Visible(r.out), Visible(kTitle));
    EXPECT_NE(r.err.find("Error 00075 occurred"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bbs/sys_use/data/msgbases.new: "), std::string::npos) << r.err;
    EXPECT_EQ(EntriesOf(b.data), before);
    // The root may hold nothing but bbs, which shows that no outside.dat was created through the
    // link.
    EXPECT_TRUE(board::ListDir(b.dir.path) == std::vector<std::string>{"bbs"});
  }
}

// An input that is no regular file is never read as one: msgbases.dat takes
// the could-not-open path with its reason on standard error, echos.dat
// stops the run before anything is written.
TEST(VestorHostile, AnInputThatIsNoRegularFileIsNotRead) {
  struct Case {
    std::string name;
    std::string kind;
  };
  // The link leads to a regular file with a valid record and is refused even so. This differs from
  // a missing msgbases.dat, which gives an empty conversion.
  const std::vector<Case> cases = {
      {"msgbases.dat", "fifo"}, {"msgbases.dat", "directory"}, {"msgbases.dat", "link"},
      {"echos.dat", "fifo"},    {"echos.dat", "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " as " + c.kind);
    Board b;
    const std::string path = b.Path(c.name);
    // The echo cases need a proper msgbases.dat, or the run would end before it came to echos.dat.
    if (c.name != "msgbases.dat") b.Put("msgbases.dat", Record12(SampleArea(1)));
    b.Put("elsewhere.dat", Record12(SampleArea(1)));
    if (c.kind == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else if (c.kind == "directory") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
      ASSERT_EQ(symlink("elsewhere.dat", path.c_str()), 0);
    }
    const auto before = EntriesOf(b.data);

    board::RunResult r = RunVestor(b);

    EXPECT_NE(r.err.find("bbs/sys_use/data/" + c.name + ": "), std::string::npos) << r.err;
    if (c.name == "msgbases.dat") {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(Visible(r.out),
                Visible(kTitle + "could not open MSGBASES.DAT, run this from that drive\n"));
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find("Error 00075 occurred"), std::string::npos) << r.err;
    }
    EXPECT_EQ(EntriesOf(b.data), before);
  }
}

TEST(VestorHostile, CaseTwinsStopBeforeAnythingIsWritten) {
  struct Case {
    std::string lower;
    std::string other;
  };
  // Two names that differ only in case would be one file under DOS, so there is no telling which
  // is meant. Inputs, the new file and a rename target are all covered, and the report must name
  // both files. The test needs a file system that tells case apart.
  const std::vector<Case> cases = {
      {"msgbases.dat", "MSGBASES.DAT"},
      {"echos.dat", "Echos.Dat"},
      {"msgbases.new", "MSGBASES.NEW"},
      {"msgbases.old", "MsgBases.Old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    Board b;
    b.Put("msgbases.dat", Record12(SampleArea(1)));
    b.Put("echos.dat", Echo(1, "one"));
    b.Put(c.lower, "one of two");
    b.Put(c.other, "the other");
    const auto before = b.Snapshot();

    board::RunResult r = RunVestor(b);

    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Visible(r.out), Visible(kTitle));
    EXPECT_NE(r.err.find("Error 00058 occurred"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("data/" + c.lower), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("data/" + c.other), std::string::npos) << r.err;
    EXPECT_EQ(b.Snapshot(), before);
  }
}

TEST(VestorHostile, AReadOnlyBoardSaysWhyBesideTheDescribedText) {
  Board b;
  if (!board::MountTmpfs(b.data, 64 * 1024)) GTEST_SKIP() << "no tmpfs mount (needs root)";
  b.Put("msgbases.dat", Record12(SampleArea(1)));
  b.Put("echos.dat", Echo(1, "one"));
  // Made read-only after the files are in place. Opening an existing file fails with this reason
  // only when write access is asked for, so the run ends at msgbases.dat.
  ASSERT_TRUE(board::RemountTmpfs(b.data, true));
  const auto before = b.Snapshot();

  board::RunResult r = RunVestor(b);

  // Made writable again ahead of the checks, so the board can be cleaned up whatever they find.
  board::RemountTmpfs(b.data, false);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Visible(r.out),
            Visible(kTitle + "could not open MSGBASES.DAT, run this from that drive\n"));
  EXPECT_NE(r.err.find("bbs/sys_use/data/msgbases.dat: Read-only file system"), std::string::npos)
      << r.err;
  EXPECT_EQ(b.Snapshot(), before);
  board::Unmount(b.data);
}

}  // namespace
