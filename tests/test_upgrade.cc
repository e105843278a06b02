// stormhold-upgrade run as a real process, with the real converters beside
// it, on boards in temporary directories: whole trees compared byte for byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/board.h"
#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using board::Field;
using board::Le16;
using board::ReadFile;
using board::WriteFile;
using Json = nlohmann::json;

using upgrade_test::Backups;
using upgrade_test::CopySample;
using upgrade_test::Data;
using upgrade_test::OwnBin;
using upgrade_test::Script;
using upgrade_test::Tree;

// Every entry under `root` (the directory holding bbs/) but the command's
// own folder, with bbs/ itself.
Tree Snapshot(const std::string& root) {
  // Keys are paths relative to `root` that begin with a slash, so root + key is a real path; the
  // larger-board test relies on this to reach each file again.
  Tree tree = upgrade_test::BoardTree(root);
  if (board::Exists(root + "/bbs")) tree["/bbs"] = "<dir>";
  return tree;
}

// Runs the command to its end and returns its status and output. `exe` lets a test start a copy
// that has altered converters beside it. The tests tell the exit statuses apart: 0 is success, 1 a
// problem found by check, 2 wrong usage, 3 a converter that failed, 4 a run that was stopped, 5 an
// undo that refused, 6 differences found by verify.
board::RunResult Upgrade(const std::vector<std::string>& args,
                         const std::string& exe = UPGRADE_PATH,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
  board::RunOptions options;
  options.args = args;
  options.env = env;
  options.timeout_seconds = 120;
  return board::Run(exe, options);
}

// Parsing runs with exceptions off, so output that is not JSON becomes a discarded value and the
// expectation prints the raw text. The expectation does not end the test; the caller goes on with
// the discarded value.
Json Parsed(const board::RunResult& r) {
  Json j = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

// The check item of that name in `check --json`, or null.
Json Item(const Json& check, const std::string& name) {
  for (const Json& i : check["checks"]) {
    if (i["name"] == name) return i;
  }
  // Callers index the result straight away. A key looked up in this null gives null again, which
  // is not equal to false, so a check item that is absent fails an expectation such as ["ok"] ==
  // false and does not pass by accident.
  return nullptr;
}

// The board the three converters leave when a sysop runs them by hand.
Tree ConvertedByHand(const std::string& root) {
  // The converters get no arguments and work on the board in their working directory, so `cwd` has
  // to be the directory that holds bbs/. The order is the one `run` uses without --live, QUORIN,
  // VESTOR, PELLAM.
  for (const char* exe : {QUORIN_PATH, VESTOR_PATH, PELLAM_PATH}) {
    board::RunOptions o;
    o.cwd = root;
    const board::RunResult r = board::Run(exe, o);
    EXPECT_EQ(r.status, 0) << exe << r.err;
  }
  return Snapshot(root);
}

// --- a generated board, larger than the sample --------------------------------

struct BoardShape {
  // The sizes are tied together by the arithmetic in MakeLargeBoard. With 6000 headers and 120
  // areas each area gets 50 headers, because 7 and 120 share no factor; 1500 users are enough that
  // a group line never names the same user twice.
  int users = 1500;
  int group_lines = 25;
  int levels = 8;
  int areas = 120;
  int echos = 90;
  int headers = 6000;
};

// Area files from before the run (area 3 and 40), leftover outputs that the
// converters write over (usergrps.dat, usergrps, msgbases.new), and names
// in mixed case, so that undo has something of each kind to put back.
void MakeLargeBoard(const std::string& root, const BoardShape& s) {
  const std::string data = board::MakeDataDir(root);
  // Every fifth name is in lower case here, while the group list below turns all its names into
  // upper case. User 5 is "user 00005" in users.hdr and "USER 00005" in the list, so membership
  // comes out right only if case is ignored.
  auto name = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, i % 5 == 0 ? "user %05d" : "USER %05d", i);
    return std::string(buf);
  };
  std::string users;
  for (int i = 0; i < s.users; ++i) {
    // Builds one user record: a 30-byte name, 55 filler bytes, a 16-bit number at offset 85, then
    // filler up to the header length. That length must be at least 87, or the subtraction below
    // wraps around to a huge count.
    std::string rec = Field(name(i), 30) + std::string(55, static_cast<char>('a' + i % 26));
    // Runs through every value from -20 to 279: user 0 gets -20, user 1 gets 17. The numbers
    // written to sl.dat go from -10 to 200, so there are users below the lowest and above the
    // highest of them.
    rec += Le16((i * 37) % 300 - 20);
    // The filler byte changes with the user number and takes all 256 values, zero included, so
    // swapped or shifted records show up in a byte comparison.
    rec += std::string(stormhold::kUserHeaderLength - rec.size(), static_cast<char>(i & 0xFF));
    users += rec;
  }
  WriteFile(data + "/users.hdr", users);
  std::string list;
  // Each line is a 40-byte group name followed by 30-byte member names. Line g has 1 + g % 30
  // members, so the 25 default lines hold from 1 to 25.
  for (int g = 0; g < s.group_lines; ++g) {
    std::string line = Field("Group number " + std::to_string(g), 40);
    for (int m = 0; m < 1 + g % 30; ++m) {
      std::string n = name((g * 53 + m * 17) % s.users);
      for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      line += Field(n, 30);
    }
    // The line ends take turns as CR LF, LF alone and CR alone, so a reader that knows only one of
    // them would join lines and count too few groups.
    list += line + (g % 3 == 0 ? "\r\n" : g % 3 == 1 ? "\n" : "\r");
  }
  // Ten characters do not fill the 40-byte name field. The larger-board test expects 1 + 25 + 8
  // groups, which leaves no place for this line: it must be passed over and not counted.
  list += "short line\r\n";
  WriteFile(data + "/GroupUsr.dat", list);
  std::string levels;
  // Each record is 28 bytes, a 16-bit number and 26 bytes of text; the first number is negative,
  // -10.
  for (int l = 0; l < s.levels; ++l) levels += Le16(l * 30 - 10) + std::string(26, 'x');
  WriteFile(data + "/sl.dat", levels);
  std::string areas;
  // An area record comes to 108 bytes: 16 before the flags, 2 of flags, 30 and 58 of text, and 2
  // at the end. The numbers include negative ones and 32-bit ones too big for 16 bits, so a slip
  // in width or sign changes the output.
  for (int a = 0; a < s.areas; ++a) {
    const int flags[] = {0x8002, 0x8102, 0x0006, 0x0106, 0x0002, 0x0100, 0x8000, 0x0000, 0x0801};
    std::string rec =
        std::string(6, 'h') + Le16(a) + Le16(a * 3) + Le16(-a) + board::Le32(a * 100000);
    // The nine flag words repeat, so area 9 has the same flags as area 0 and each word occurs many
    // times among the 120 areas.
    rec += Le16(flags[a % 9]) + Field("short " + std::to_string(a), 30) +
           Field("long text " + std::to_string(a), 58);
    rec += "tt";
    areas += rec;
  }
  WriteFile(data + "/MSGBASES.DAT", areas);
  std::string echos;
  // The echo numbers are all different but not in order, and some lie beyond the last area. Entry
  // 17 gives 119 + 1 = 120, the last area; entry 35 gives 245 % 125 + 1 = 121, which belongs to no
  // area.
  for (int e = 0; e < s.echos; ++e)
    echos += Le16((e * 7) % (s.areas + 5) + 1) + Field("echo.name." + std::to_string(e), 30);
  WriteFile(data + "/echos.dat", echos);
  std::string headers;
  // Makes 136-byte message headers. The fill byte repeats after 251 headers and the areas after
  // 120, so headers that land in the same area file one after another differ in their fill.
  for (int h = 0; h < s.headers; ++h) {
    std::string rec(136, static_cast<char>(h % 251));
    // A number of eight digits, one for each header, that makes it possible to follow a header
    // from messages.hdr into its area file.
    rec.replace(0, 8, std::to_string(10000000 + h).substr(0, 8));
    // Area numbers start at 1 and jump by 7, so neighbouring headers go to different area files:
    // header 0 to area 1, header 1 to area 8, header 2 to area 15.
    rec.replace(stormhold::kMsgHeaderAreaAt, 2, Le16((h * 7) % s.areas + 1));
    headers += rec;
  }
  WriteFile(data + "/messages.hdr", headers);
  // The two area files hold whole headers, 544 and 272 bytes, so they are valid ones for the split
  // to append to. The 544 comes back in the larger-board test, in the run's list of replaced
  // files.
  fs::create_directories(data + "/ma");
  WriteFile(data + "/ma/msgs0003.hdr", std::string(136 * 4, '3'));
  WriteFile(data + "/ma/MSGS0040.HDR", std::string(136 * 2, '4'));
  WriteFile(data + "/usergrps.dat", "stale groups");
  WriteFile(data + "/usergrps", "stale table");
  WriteFile(data + "/msgbases.new", std::string(500, 'n'));
}

// --- the main paths -------------------------------------------------------------

TEST(Upgrade, SampleBoardRunsVerifiesAndUndoesByteForByte) {
  // Two copies of one sample: `by_hand` goes through the bare converters and gives the tree to
  // expect, `dir` goes through the command. Equal trees mean that the command leaves nothing on
  // the board beyond the converters' work and its own folder.
  board::TempDir by_hand, dir;
  CopySample(by_hand.path);
  const Tree want = ConvertedByHand(by_hand.path);
  CopySample(dir.path);
  const Tree before = Snapshot(dir.path);

  const board::RunResult check = Upgrade({"check", dir.path});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("State: .12\n"), std::string::npos) << check.out;
  // check only reads: the tree must be the same afterwards, even though it has worked out the
  // whole plan.
  EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(dir.path)), "");

  const board::RunResult run = Upgrade({"run", dir.path});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(upgrade_test::TreeDiff(want, Snapshot(dir.path)), "");
  for (const char* line :
       {"QUORIN: done, 11 groups for 12 users", "VESTOR: done, 8 areas, 4 with echo names",
        "PELLAM: done, 300 headers into 8 area files",
        "Renamed:  echos.dat -> echos.old, "
        "groupusr.dat -> groupusr.old, messages.hdr -> messages.old, msgbases.dat -> msgbases.old",
        "Verify:   everything agrees", "State:    .13", "Result: complete and verified"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  // The log holds the converters' own output.
  const std::vector<std::string> logs = board::ListDir(Data(dir.path) + "/upgrade");
  // The log is found by the end of its name. The length is tested first because size() - 8 would
  // wrap around for a shorter name and substr would throw.
  std::string run_log;
  for (const std::string& n : logs) {
    if (n.size() > 8 && n.substr(n.size() - 8) == "-run.log")
      run_log = ReadFile(Data(dir.path) + "/upgrade/" + n);
  }
  // The four spaces in front are the log's indent for a converter's own lines, which sets them
  // apart from the command's lines.
  EXPECT_NE(run_log.find("    PELLAM.EXE   Stormhold message update utility"), std::string::npos)
      << run_log;
  EXPECT_NE(run_log.find("progress lines left out"), std::string::npos);

  const board::RunResult verify = Upgrade({"verify", dir.path});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("Everything agrees."), std::string::npos);

  const board::RunResult undo = Upgrade({"undo", dir.path});
  ASSERT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(dir.path)), "");
  // An undo that succeeds also removes the backup it used, so the next undo finds none and has to
  // judge by the state of the board.
  EXPECT_TRUE(Backups(dir.path).empty());
  // Undo once more: nothing left to undo on a .12 board, and that is no failure.
  const board::RunResult again = Upgrade({"undo", dir.path});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("Nothing to undo: the board is .12"), std::string::npos) << again.out;
}

TEST(Upgrade, JsonOfCheckRunAndVerifyParsesBack) {
  board::TempDir dir;
  CopySample(dir.path);
  // The data directory is given here, yet "board" must come back as the directory that holds bbs/.
  const Json check = Parsed(Upgrade({"check", "--json", Data(dir.path)}));
  EXPECT_EQ(check["status"], 0);
  EXPECT_EQ(check["state"], ".12");
  EXPECT_EQ(check["board"], dir.path);
  EXPECT_EQ(check["can_run"], true);
  EXPECT_EQ(check["plan"]["users"], 12);
  EXPECT_EQ(check["plan"]["groups"], 11);
  EXPECT_EQ(check["plan"]["level_groups"], 5);
  EXPECT_EQ(check["plan"]["areas"], 8);
  EXPECT_EQ(check["plan"]["echo_names_matching"], 4);
  EXPECT_EQ(check["plan"]["headers"], 300);
  ASSERT_EQ(check["plan"]["area_files"].size(), 8u);
  // The counts for the single area files must add up to the plan's total, so no header is planned
  // twice or left out.
  int64_t headers = 0;
  for (const Json& a : check["plan"]["area_files"]) headers += a["headers"].get<int64_t>();
  EXPECT_EQ(headers, 300);
  // The list is not in the order of area numbers: the sample has headers for areas 3 and 7 as
  // well, and area 6 still comes first.
  EXPECT_EQ(check["plan"]["area_files"][0]["file"], "msgs0006.hdr");
  for (const Json& i : check["checks"]) EXPECT_TRUE(i["ok"].get<bool>()) << i.dump();

  const Json run = Parsed(Upgrade({"run", "--json", dir.path}));
  EXPECT_EQ(run["status"], 0);
  ASSERT_EQ(run["converters"].size(), 3u);
  for (const Json& c : run["converters"]) {
    EXPECT_EQ(c["status"], 0);
    EXPECT_EQ(c["ok"], true);
  }
  // Four inputs are renamed to .old. The ten added files below are the eight area files with
  // usergrps.dat and usergrps.
  EXPECT_EQ(run["summary"]["renamed"].size(), 4u);
  // msgbases.dat went to msgbases.old, and the new one took its name.
  EXPECT_EQ(run["summary"]["added"].size(), 10u);
  // Eight area records grow from 108 to 194 bytes each: 8 * 108 = 864 and 8 * 194 = 1552.
  EXPECT_EQ(run["summary"]["replaced"], Json::array({"msgbases.dat (864 bytes -> 1552 bytes)"}));
  EXPECT_EQ(run["verify"]["ok"], true);
  EXPECT_EQ(run["state"], ".13");
  // "backup" is a directory and "log" a file, both given as paths that can be opened as they
  // stand.
  EXPECT_TRUE(board::Exists(run["backup"].get<std::string>() + "/manifest.json"));
  EXPECT_TRUE(board::Exists(run["log"].get<std::string>()));

  const Json verify = Parsed(Upgrade({"verify", "--json", dir.path}));
  EXPECT_EQ(verify["ok"], true);
  EXPECT_EQ(verify["verified"].size(), 3u);
  EXPECT_EQ(verify["differences"].size(), 0u);
}

// Takes the main path over a board that has something in the way: existing area files that the
// split makes longer, leftover outputs that get replaced, and file names in other case. It also
// checks that undo puts back the times of the files, not just their bytes.
TEST(Upgrade, LargerBoardWithAreaFilesAndLeftoversRunsVerifiesAndUndoes) {
  board::TempDir by_hand, dir;
  const BoardShape shape;
  MakeLargeBoard(by_hand.path, shape);
  const Tree want = ConvertedByHand(by_hand.path);
  MakeLargeBoard(dir.path, shape);
  // Last-write times a second in the past, so that any write would show.
  std::map<std::string, int64_t> times;
  for (const auto& [path, bytes] : Snapshot(dir.path)) {
    // The first entry is the access time, which is left as it is; the second is the last write.
    // The odd nanoseconds would expose an undo that restores whole seconds only.
    struct timespec t[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    utimensat(AT_FDCWD, (dir.path + path).c_str(), t, 0);
    // The nanoseconds are read back and not taken as set, since a file system may store them less
    // finely. Only regular files are recorded, because a directory's time changes whenever an
    // entry is made or removed in it.
    struct stat st;
    if (stat((dir.path + path).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      times[path] = st.st_mtim.tv_nsec;
  }
  const Tree before = Snapshot(dir.path);

  const Json check = Parsed(Upgrade({"check", "--json", dir.path}));
  EXPECT_EQ(check["status"], 0) << check.dump(1);
  EXPECT_EQ(check["plan"]["users"], shape.users);
  // 1 + 25 + 8 = 34 groups: one, the 25 full lines of the group list and the 8 level records.
  EXPECT_EQ(check["plan"]["groups"], 1 + shape.group_lines + shape.levels);
  // MSGS0040.HDR is counted along with msgs0003.hdr, so existing area files are recognised
  // whatever their case.
  EXPECT_EQ(check["plan"]["existing_area_files"], 2);

  const board::RunResult run = Upgrade({"run", dir.path});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(upgrade_test::TreeDiff(want, Snapshot(dir.path)), "");
  EXPECT_NE(run.out.find("ma/msgs0003.hdr (544 bytes -> "), std::string::npos) << run.out;
  EXPECT_EQ(Upgrade({"verify", dir.path}).status, 0);

  const board::RunResult undo = Upgrade({"undo", dir.path});
  ASSERT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(dir.path)), "");
  // The trees say nothing about times: the hand-converted board has other times and still compares
  // equal. So each file's last write is checked here on its own, to the nanosecond.
  for (const auto& [path, nsec] : times) {
    struct stat st;
    ASSERT_EQ(stat((dir.path + path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000) << path;
    EXPECT_EQ(st.st_mtim.tv_nsec, nsec) << path;
  }
}

TEST(Upgrade, BoardFoundFromItsRootItsDataDirectoryOrTheWorkingDirectory) {
  board::TempDir dir;
  CopySample(dir.path);
  // No path is given in this call, so the board must be found from the working directory.
  board::RunOptions o;
  o.args = {"check", "--json"};
  o.cwd = dir.path;
  const board::RunResult in_root = board::Run(UPGRADE_PATH, o);
  EXPECT_EQ(Parsed(in_root)["board"], dir.path);
  EXPECT_EQ(Parsed(Upgrade({"check", "--json", Data(dir.path)}))["board"], dir.path);
  // bbs/ is neither the root nor the data directory. The answer is a failed check item in valid
  // JSON, and the last expectation makes sure that no directory was created while looking.
  const Json none = Parsed(Upgrade({"check", "--json", dir.path + "/bbs"}));
  EXPECT_EQ(none["status"], 1);
  EXPECT_EQ(Item(none, "data directory")["ok"], false);
  EXPECT_FALSE(board::Exists(dir.path + "/bbs/bbs"));
}

// --- the states a board can be in -----------------------------------------------

TEST(Upgrade, PartlyConvertedBoardIsNamedRunFinishesItAndUndoGoesBackToIt) {
  board::TempDir dir;
  CopySample(dir.path);
  board::RunOptions o;
  o.cwd = dir.path;
  ASSERT_EQ(board::Run(QUORIN_PATH, o).status, 0);
  // This is the state undo has to return to: with QUORIN's work in place, not the .12 board from
  // before it.
  const Tree partly = Snapshot(dir.path);

  const Json check = Parsed(Upgrade({"check", "--json", dir.path}));
  EXPECT_EQ(check["state"], "partly converted (QUORIN done, VESTOR to do, PELLAM to do)");
  EXPECT_EQ(check["status"], 0);
  const Json run = Parsed(Upgrade({"run", "--json", dir.path}));
  EXPECT_EQ(run["status"], 0);
  // QUORIN is left out because its work is done already; verify still has to agree on the whole
  // board.
  ASSERT_EQ(run["converters"].size(), 2u);
  EXPECT_EQ(run["converters"][0]["name"], "vestor");
  EXPECT_EQ(run["verify"]["ok"], true);

  // Converted: nothing to do, and no backup is made for it.
  const board::RunResult again = Upgrade({"run", dir.path});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("Nothing to convert: the board is .13 already."), std::string::npos)
      << again.out;
  // The one backup is from the first run; a run that finds nothing to convert must not add
  // another, or undo would have an empty one to go through.
  EXPECT_EQ(Backups(dir.path).size(), 1u);

  ASSERT_EQ(Upgrade({"undo", dir.path}).status, 0);
  EXPECT_EQ(upgrade_test::TreeDiff(partly, Snapshot(dir.path)), "");
}

// Each case starts from a fully converted board and takes some steps back, which gives the files a
// converter leaves when it stops at that point. check must name the converter and the way it
// stopped.
TEST(Upgrade, HalfDoneConvertersAreToldApart) {
  struct Case {
    const char* what;
    std::function<void(const std::string& data)> make;
    const char* converter;
    const char* state;
  };
  // The second and third cases have the same file names on the board, echos.dat and msgbases.old
  // beside msgbases.dat. They differ only in whether msgbases.dat holds new or old records, so the
  // state cannot be told from names alone.
  const Case cases[] = {
      {"VESTOR stopped between its renames",
       [](const std::string& d) { fs::rename(d + "/msgbases.dat", d + "/msgbases.new"); }, "vestor",
       "interrupted between its renames"},
      {"VESTOR stopped before its last rename",
       [](const std::string& d) { fs::rename(d + "/echos.old", d + "/echos.dat"); }, "vestor",
       "interrupted before its last rename"},
      {"a stale msgbases.old beside a .12 msgbases.dat",
       [](const std::string& d) {
         // Copying msgbases.old over msgbases.dat gives a board that VESTOR has not converted,
         // with a msgbases.old already there, the name its own rename needs.
         fs::rename(d + "/echos.old", d + "/echos.dat");
         fs::copy_file(d + "/msgbases.old", d + "/msgbases.dat",
                       fs::copy_options::overwrite_existing);
       },
       "vestor", "blocked: msgbases.old is in the way"},
      {"PELLAM's note beside messages.hdr",
       [](const std::string& d) {
         // With messages.hdr back under its name the headers look unsplit; the note beside it is
         // what marks the split as begun.
         fs::rename(d + "/messages.old", d + "/messages.hdr");
         WriteFile(d + "/messages.jnl", "sizes");
       },
       "pellam", "interrupted during the split"},
  };
  for (const Case& c : cases) {
    board::TempDir dir;
    CopySample(dir.path);
    ConvertedByHand(dir.path);
    c.make(Data(dir.path));
    const Json check = Parsed(Upgrade({"check", "--json", dir.path}));
    // rfind with position 0 finds the text only at the very start, so this tests for a prefix and
    // the message may go on with details.
    EXPECT_EQ(check["converters"][c.converter].get<std::string>().rfind(c.state, 0), 0u)
        << c.what << ": " << check["converters"].dump();
  }
}

// --- check's problems: found, and run refuses with nothing written ----------------

TEST(Upgrade, EveryCheckProblemIsFoundAndRunRefusesWritingNothing) {
  struct Case {
    const char* check;
    std::function<bool(const std::string& data)> make;  // false: skip on this machine
  };
  const Case cases[] = {
      {"users.hdr", [](const std::string& d) { return fs::remove(d + "/users.hdr"); }},
      {"msgbases.dat",
       [](const std::string& d) {
         // One 108-byte record and one byte more, so the file is not a whole number of records.
         WriteFile(d + "/msgbases.dat", std::string(109, 'x'));
         return true;
       }},
      {"messages.hdr",
       [](const std::string& d) {
         // The file has to go first, since a directory cannot be made under a name in use. The
         // name then exists but is no regular file.
         fs::remove(d + "/messages.hdr");
         return fs::create_directory(d + "/messages.hdr");
       }},
      {"echos.dat",
       [](const std::string& d) {
         // Opening a FIFO for reading waits until someone writes to it, so check must look at the
         // type before it opens the file; otherwise it would hang until the time limit.
         fs::remove(d + "/echos.dat");
         return mkfifo((d + "/echos.dat").c_str(), 0644) == 0;
       }},
      {"usergrps.dat",
       [](const std::string& d) {
         // usergrps.dat is an output, and this link leads to an input: writing through it would
         // destroy users.hdr.
         fs::create_symlink("users.hdr", d + "/usergrps.dat");
         return true;
       }},
      {"msgbases.new",
       [](const std::string& d) {
         // The same trap for VESTOR: writing msgbases.new through the link would overwrite the
         // msgbases.dat it is reading.
         fs::create_symlink("msgbases.dat", d + "/msgbases.new");
         return true;
       }},
      {"state of QUORIN",
       [](const std::string& d) {
         // groupusr.dat is still there, so the board is not converted, and its rename to
         // groupusr.old would meet this file.
         WriteFile(d + "/groupusr.old", "old");
         return true;
       }},
      {"state of VESTOR",
       [](const std::string& d) {
         // Upper case on purpose: the name in the way counts whatever its case.
         WriteFile(d + "/MSGBASES.OLD", "old");
         return true;
       }},
      {"state of PELLAM",
       [](const std::string& d) {
         // Even an empty messages.old is in the way; it is the name that matters, not the size.
         WriteFile(d + "/messages.old", "");
         return true;
       }},
      {"case twins",
       [](const std::string& d) {
         // Two spellings of one name, possible only where the file system tells case apart, leave
         // it open which of them is the board's file.
         fs::copy_file(d + "/msgbases.dat", d + "/MsgBases.Dat");
         return true;
       }},
      {"case twins",  // the scan keeps two spellings, and counts the third
       [](const std::string& d) {
         fs::copy_file(d + "/msgbases.dat", d + "/MsgBases.Dat");
         fs::copy_file(d + "/msgbases.dat", d + "/MSGBASES.DAT");
         return true;
       }},
      {"group list",
       [](const std::string& d) {
         // One group with 180 member fields of 30 bytes, a single line of 5440 bytes before its
         // line end. The fields are whole, so it is the length of the line that must be reported.
         WriteFile(d + "/groupusr.dat", Field("Huge group", 40) + std::string(5400, 'A') + "\r\n");
         return true;
       }},
      {"level table",
       [](const std::string& d) {
         // 1171 whole records of 28 bytes, 32788 bytes in all: the shape of the file is right and
         // only its size is the problem.
         WriteFile(d + "/sl.dat", std::string(28 * 1171, '\x01'));
         return true;
       }},
      {"area files",
       [](const std::string& d) {
         // 100 bytes are less than one 136-byte header, so headers appended here would not start
         // on a header boundary.
         fs::create_directory(d + "/ma");
         WriteFile(d + "/ma/msgs0003.hdr", std::string(100, 'x'));
         return true;
       }},
      {"area files",
       [](const std::string& d) {
         WriteFile(d + "/ma", "not a directory");
         return true;
       }},
      {"area files",
       [](const std::string& d) {
         // Root may write whatever the permission bits say, so the case cannot be set up as root
         // and is skipped; the test for root comes first, and chmod is then not reached.
         fs::create_directory(d + "/ma");
         return !board::IsRoot() && chmod((d + "/ma").c_str(), 0555) == 0;
       }},
      {"users.hdr",
       [](const std::string& d) {
         // Gives the file a length of 2147483648 bytes, one more than a signed 32-bit number can
         // hold. Extending it by ftruncate leaves a hole, so hardly any disk space is used where
         // sparse files are supported.
         int fd = open((d + "/users.hdr").c_str(), O_WRONLY);
         bool ok = ftruncate(fd, 2147483648LL) == 0;
         close(fd);
         return ok;
       }},
      {"users.hdr",
       [](const std::string& d) {
         return !board::IsRoot() && chmod((d + "/users.hdr").c_str(), 0444) == 0;
       }},
  };
  for (const Case& c : cases) {
    board::TempDir dir;
    CopySample(dir.path);
    if (!c.make(Data(dir.path))) continue;
    // Taken after the damage is done, so the comparison below shows only what the command itself
    // changes.
    const Tree before = Snapshot(dir.path);
    const Json check = Parsed(Upgrade({"check", "--json", dir.path}));
    EXPECT_EQ(check["status"], 1) << c.check;
    const Json item = Item(check, c.check);
    ASSERT_FALSE(item.is_null()) << c.check << ": " << check["checks"].dump(1);
    EXPECT_EQ(item["ok"], false) << item.dump();
    EXPECT_FALSE(item["advice"].get<std::string>().empty());

    // run goes through the same checks first. It must stop with status 1, name the check that
    // failed, and leave neither a changed file nor a backup behind.
    const board::RunResult run = Upgrade({"run", dir.path});
    EXPECT_EQ(run.status, 1) << c.check << "\n" << run.out;
    EXPECT_NE(run.out.find("Checking " + std::string(c.check)), std::string::npos);
    EXPECT_NE(run.out.find("PROBLEM"), std::string::npos);
    EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(dir.path)), "") << c.check;
    EXPECT_TRUE(Backups(dir.path).empty()) << c.check;
  }
}

TEST(Upgrade, ConvertersMissingBesideTheFrontEndIsAProblem) {
  board::TempDir dir;
  CopySample(dir.path);
  fs::create_directories(dir.path + "/alone");
  // Only the front end is copied, so the directory it starts from has no converters. They are
  // expected beside the program, and those beside the original must not be found instead.
  fs::copy_file(UPGRADE_PATH, dir.path + "/alone/stormhold-upgrade");
  const Json check =
      Parsed(Upgrade({"check", "--json", dir.path}, dir.path + "/alone/stormhold-upgrade"));
  EXPECT_EQ(check["status"], 1);
  EXPECT_EQ(Item(check, "converters")["ok"], false);
}

TEST(Upgrade, ReadOnlyBoardAndTooLittleSpaceAreProblems) {
  if (!board::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  for (bool read_only : {true, false}) {
    board::TempDir dir;
    const std::string mnt = dir.path + "/mnt";
    fs::create_directories(mnt);
    // The sample board takes some 60 KiB in whole pages; the run needs more.
    if (!board::MountTmpfs(mnt, 100 * 1024)) GTEST_SKIP() << "no tmpfs";
    CopySample(mnt);
    // The mount is made read-only after the sample has been copied, since nothing could be copied
    // to it before. In the other round it stays writable and its small size is the problem.
    if (read_only) {
      ASSERT_TRUE(board::RemountTmpfs(mnt, true));
    }
    const Json check = Parsed(Upgrade({"check", "--json", mnt}));
    EXPECT_EQ(check["status"], 1);
    EXPECT_EQ(Item(check, read_only ? "data directory" : "free space")["ok"], false)
        << check["checks"].dump(1);
    // Only for the round with too little space: the refusal must come before anything is written,
    // not when the disk is already full.
    if (!read_only) {
      const Tree before = Snapshot(mnt);
      EXPECT_EQ(Upgrade({"run", mnt}).status, 1);
      EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(mnt)), "");
    }
    // The temporary directory is removed at the end of each round, which cannot work while
    // something is mounted inside it.
    board::Unmount(mnt);
  }
}

// --- other processes on the board ---------------------------------------------------

TEST(Upgrade, OtherProcessHoldingABoardFileIsListedAndRunNeedsLive) {
  // The node holds the start of an area file; the split appends behind it.
  board::TempDir by_hand, dir;
  // Both boards get the same area file, because the expected tree has to include one header from
  // before the run with the split's headers behind it.
  for (const std::string& root : {by_hand.path, dir.path}) {
    CopySample(root);
    fs::create_directories(Data(root) + "/ma");
    WriteFile(Data(root) + "/ma/msgs0001.hdr", std::string(136, 'n'));
  }
  const Tree want = ConvertedByHand(by_hand.path);
  const std::string held = Data(dir.path) + "/ma/msgs0001.hdr";
  board::LockHolder node;  // another node
  // Locks the first 100 bytes of the 136-byte file, reported below as bytes 0 to 99. The split
  // appends from byte 136 on, so the lock does not touch the part it writes and the run with
  // --live can finish while the node still holds it.
  ASSERT_TRUE(node.Hold(held, 0, 100));
  const Tree before = Snapshot(dir.path);

  const Json check = Parsed(Upgrade({"check", "--json", dir.path}));
  EXPECT_EQ(check["status"], 1);
  ASSERT_EQ(check["other_processes"].size(), 1u) << check["other_processes"].dump();
  const Json& h = check["other_processes"][0];
  EXPECT_EQ(h["pid"], node.pid());
  EXPECT_EQ(h["file"], held);
  EXPECT_EQ(h["access"], "read-write");
  EXPECT_EQ(h["locks"], Json::array({"write lock on bytes 0 to 99"}));
  const std::string detail = Item(check, "other processes")["detail"];
  EXPECT_NE(detail.find("process " + std::to_string(node.pid())), std::string::npos) << detail;

  // The same board three ways: refused without --live, accepted by check with it, and then
  // converted to the same tree as by hand.
  EXPECT_EQ(Upgrade({"run", dir.path}).status, 1);
  EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(dir.path)), "");
  EXPECT_EQ(Parsed(Upgrade({"check", "--json", "--live", dir.path}))["status"], 0);
  const board::RunResult live = Upgrade({"run", "--live", dir.path});
  EXPECT_EQ(live.status, 0) << live.out;
  EXPECT_EQ(upgrade_test::TreeDiff(want, Snapshot(dir.path)), "");
}

// --- converters that fail part way ------------------------------------------------------

TEST(Upgrade, FailingConverterStopsTheRunAndUndoRestores) {
  struct Case {
    const char* what;
    const char* vestor;   // the script in VESTOR's place
    const char* message;  // in the run's result
  };
  // The scripts use paths relative to the board, as the converters do. The first leaves a partial
  // output for undo to remove. The second ends with status 0 and has done nothing, so the run must
  // look at the files and not trust the status. The third kills its own shell, so there is no exit
  // status, just a signal.
  const Case cases[] = {
      {"a numbered error",
       "printf 'partial' > bbs/sys_use/data/msgbases.new\n"
       "echo 'Error 00057 occurred in VESTOR, writing msgbases.new' >&2\nexit 255\n",
       "VESTOR failed with error 57: a device error: Error 00057 occurred in VESTOR, writing "
       "msgbases.new"},
      {"status 0 but nothing done",
       "echo 'could not open MSGBASES.DAT, run this from that drive'\nexit 0\n",
       "VESTOR ended without finishing (to do: msgbases.dat): could not open MSGBASES.DAT"},
      {"killed", "kill -9 $$\n", "VESTOR was killed by signal 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    board::TempDir dir;
    CopySample(dir.path);
    const std::string bin = OwnBin(dir.path);
    Script(bin + "/vestor", c.vestor);
    const Tree before = Snapshot(dir.path);
    const board::RunResult run = Upgrade({"run", dir.path}, bin + "/stormhold-upgrade");
    // Status 3 for each way of failing. PELLAM must not start after VESTOR has failed, so
    // messages.hdr is still in its place, while QUORIN has finished and undo has real work to take
    // back.
    EXPECT_EQ(run.status, 3) << c.what << "\n" << run.out;
    EXPECT_NE(run.out.find("Result: " + std::string(c.message)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("stormhold-upgrade undo " + dir.path), std::string::npos);
    EXPECT_EQ(run.out.find("PELLAM: started"), std::string::npos) << c.what;
    EXPECT_TRUE(board::Exists(Data(dir.path) + "/messages.hdr"));
    const board::RunResult undo = Upgrade({"undo", dir.path}, bin + "/stormhold-upgrade");
    EXPECT_EQ(undo.status, 0) << undo.out;
    EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(dir.path)), "") << c.what;
  }
}

TEST(Upgrade, RunAfterAFailureCarriesOnAndUndoTakesBothBack) {
  board::TempDir by_hand, dir;
  CopySample(by_hand.path);
  const Tree want = ConvertedByHand(by_hand.path);
  CopySample(dir.path);
  const Tree before = Snapshot(dir.path);
  const std::string bin = OwnBin(dir.path);
  // PELLAM comes last, so the first run gets through QUORIN and VESTOR before it fails and leaves
  // a partly converted board.
  Script(bin + "/pellam", "exit 255\n");
  EXPECT_EQ(Upgrade({"run", dir.path}, bin + "/stormhold-upgrade").status, 3);
  // Puts the real converter over the script, so the second run has only PELLAM left to do.
  fs::copy_file(PELLAM_PATH, bin + "/pellam", fs::copy_options::overwrite_existing);
  const Json run = Parsed(Upgrade({"run", "--json", dir.path}, bin + "/stormhold-upgrade"));
  EXPECT_EQ(run["status"], 0);
  ASSERT_EQ(run["converters"].size(), 1u);
  EXPECT_EQ(run["converters"][0]["name"], "pellam");
  EXPECT_EQ(upgrade_test::TreeDiff(want, Snapshot(dir.path)), "");
  // Each run made its own backup. The one undo below must go back through both, the later one
  // first, to reach the .12 board.
  EXPECT_EQ(Backups(dir.path).size(), 2u);
  const board::RunResult undo = Upgrade({"undo", dir.path});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(dir.path)), "");
}

TEST(Upgrade, FullDiskDuringTheSplitStopsTheRunAndUndoRestores) {
  if (!board::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  board::TempDir dir;
  const std::string mnt = dir.path + "/mnt";
  fs::create_directories(mnt);
  if (!board::MountTmpfs(mnt, 1 << 20)) GTEST_SKIP() << "no tmpfs";
  CopySample(mnt);
  const Tree before = Snapshot(mnt);
  // The programs lie outside the small mount, so they neither use its space nor suffer when it is
  // full.
  const std::string bin = OwnBin(dir.path);
  // Just before PELLAM starts, the disk fills up to less than the area files
  // take in whole pages, but more than messages.hdr holds: the split passes
  // PELLAM's own free-space test and then meets a full disk.
  // The mount is written into the script: the converter's environment is
  // not the test's, and an empty name would fill the root file system.
  Script(bin + "/pellam", "fill='" + mnt +
                              "'\n"
                              "mountpoint -q \"$fill\" || exit 99\n"
                              "avail=$(df -B1 --output=avail \"$fill\" | tail -n 1)\n"
                              "head -c $((avail - 45056)) /dev/zero > \"$fill/filler\"\n"
                              "exec \"$(dirname \"$0\")/pellam.real\"\n");
  // The script ends by starting this copy with exec, so PELLAM's own exit status is what the run
  // sees. The filler leaves 45056 bytes, 11 pages of 4096, while messages.hdr has 300 headers of
  // 136 bytes, 40800 in all; eight area files rounded up to pages need more than that.
  fs::copy_file(PELLAM_PATH, bin + "/pellam.real");
  const board::RunResult run = Upgrade({"run", mnt}, bin + "/stormhold-upgrade");
  EXPECT_EQ(run.status, 3) << run.out;
  EXPECT_NE(run.out.find("Result: PELLAM failed with error 61: the disk is full"),
            std::string::npos)
      << run.out;
  // Gives the mount its space back, so that undo is tested on restoring the board and not on a
  // full disk.
  fs::remove(mnt + "/filler");
  const board::RunResult undo = Upgrade({"undo", mnt});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(mnt)), "");
  board::Unmount(mnt);
}

// The run waits on a lock another node holds on an area file; a stop signal
// ends it like Ctrl-C, and undo restores the board, area file included.
TEST(Upgrade, StopSignalDuringALockWaitInterruptsTheRunAndUndoRestores) {
  board::TempDir dir;
  CopySample(dir.path);
  const std::string area = Data(dir.path) + "/ma/msgs0001.hdr";
  fs::create_directories(Data(dir.path) + "/ma");
  WriteFile(area, std::string(136, 'e'));
  const Tree before = Snapshot(dir.path);
  board::LockHolder node;  // another node
  ASSERT_TRUE(node.Hold(area));

  const std::string out_path = dir.path + "/out.txt";
  // The command is started by hand because board::Run returns only after the process has ended,
  // and this test needs its process id to send a signal while it runs.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    // Standard input is /dev/null and the output a file, so the run has no terminal and the signal
    // is the only way to stop it.
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    execl(UPGRADE_PATH, UPGRADE_PATH, "run", "--live", dir.path.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit leaves without the cleanup of the test program, which
    // belongs to the parent: the temporary directory must not be removed from here.
    _exit(127);
  }
  // Waits for the converter to start, for at most 600 * 50 ms = 30 seconds. If it never does, the
  // expectations below fail and print the output.
  for (int i = 0; i < 600 && ReadFile(out_path).find("PELLAM: started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The message comes before the split reaches the locked file; the pause gives PELLAM time to get
  // into the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string out = ReadFile(out_path);
  // The command must catch the signal and end by itself with status 4; being killed by the signal
  // would leave no result and no summary.
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 4) << out;
  EXPECT_NE(out.find("Result: PELLAM stopped"), std::string::npos) << out;
  // With --live the split comes first: nothing else has run, and PELLAM
  // put the area files back; messages.hdr, still in its place, is no file
  // the run added.
  EXPECT_NE(out.find("  Added:    none\n"
                     "  Replaced: none\n"
                     "  Renamed:  none\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("State:    .12"), std::string::npos) << out;
  // The node lets go before undo, which has to restore this very area file.
  node.Release();
  const board::RunResult undo = Upgrade({"undo", dir.path});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(dir.path)), "");
}

// --- a real terminal ----------------------------------------------------------------------

struct Tmux {
  // A socket of its own keeps this tmux server apart from one the user may be running. The
  // destructor also reads it: as long as it is empty, no server was started.
  std::string socket;
  std::string status_file;
  // The command's exit status goes to a file: tmux's own pane status can
  // lag behind the end of the process. bash waits out a Ctrl-C that its
  // command handles, then writes it.
  bool Start(const std::string& dir, const std::string& command) {
    // Writes a small script and opens it in a detached session of 132 by 40 characters, without
    // the user's tmux settings. The sleep at its end keeps the pane open, so Screen can still read
    // the result after the command has ended.
    socket = dir + "/tmux.sock";
    status_file = dir + "/status";
    WriteFile(dir + "/session.sh", command + "\necho $? > '" + status_file + "'\nsleep 60\n");
    const std::string line = "tmux -S '" + socket +
                             "' -f /dev/null new-session -d -s up -x 132 -y 40 'bash " + dir +
                             "/session.sh'";
    return std::system(line.c_str()) == 0;
  }
  // Returns the visible text with up to 100 lines that have scrolled away. Lines wrapped at the
  // edge are joined, so a long message can be searched for as one. If tmux cannot be started, the
  // text is empty.
  std::string Screen() {
    std::string text;
    FILE* p = popen(("tmux -S '" + socket + "' capture-pane -p -J -S -100 -t up").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    if (p) pclose(p);
    return text;
  }
  // Empty until the command has ended, which is what the test waits for; without its line end the
  // status can be compared as "4".
  std::string Status() {
    std::string s = ReadFile(status_file);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Takes tmux key names, such as Escape or C-c. The result is dropped, because a key that does
  // not arrive shows in the wait that follows.
  void Keys(const std::string& keys) {
    const int r = std::system(("tmux -S '" + socket + "' send-keys -t up " + keys).c_str());
    (void)r;
  }
  // Asks up to 400 times with 50 ms between, so at least 20 seconds before it gives up. It returns
  // false then, and the caller decides what that means.
  bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Ends the server, and with it the session and its sleep, also when an assertion leaves the test
  // early.
  ~Tmux() {
    if (!socket.empty()) {
      const int r = std::system(("tmux -S '" + socket + "' kill-server 2>/dev/null").c_str());
      (void)r;
    }
  }
};

TEST(Upgrade, ProgressBarsAndEscOrCtrlCInATerminal) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
  // Both keys must do the same thing: stop the split at the lock, end with status 4 and leave a
  // board that undo can restore.
  for (const char* key : {"Escape", "C-c"}) {
    board::TempDir dir;
    CopySample(dir.path);
    const std::string area = Data(dir.path) + "/ma/msgs0001.hdr";
    fs::create_directories(Data(dir.path) + "/ma");
    WriteFile(area, "");
    const Tree before = Snapshot(dir.path);
    board::LockHolder node;  // another node
    ASSERT_TRUE(node.Hold(area));
    // Declared after the temporary directory and so destroyed before it, which means the server is
    // gone when its socket and script are deleted.
    Tmux tmux;
    ASSERT_TRUE(tmux.Start(dir.path, std::string(UPGRADE_PATH) + " run --live " + dir.path));
    // With --live the split comes first; its bar waits at the locked area file.
    ASSERT_TRUE(tmux.WaitFor([&] { return tmux.Screen().find("PELLAM  [") != std::string::npos; }))
        << tmux.Screen();
    // One copy of the screen for all three expectations, so they judge the same moment of the bar.
    const std::string screen = tmux.Screen();
    EXPECT_EQ(screen.find("QUORIN  done"), std::string::npos) << screen;
    EXPECT_NE(screen.find("% "), std::string::npos) << screen;
    EXPECT_NE(screen.find("/300 headers"), std::string::npos) << screen;
    tmux.Keys(key);
    ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << key << tmux.Screen();
    EXPECT_EQ(tmux.Status(), "4") << key << "\n" << tmux.Screen();
    EXPECT_NE(tmux.Screen().find("Result: PELLAM stopped"), std::string::npos) << tmux.Screen();
    node.Release();
    EXPECT_EQ(Upgrade({"undo", dir.path}).status, 0) << key;
    EXPECT_EQ(upgrade_test::TreeDiff(before, Snapshot(dir.path)), "") << key;
  }
}

// --- verify and undo on boards that went wrong ------------------------------------------------

TEST(Upgrade, VerifyNamesEveryDifference) {
  // Each case damages a converted board in one place. verify must report the file and the exact
  // spot, and must not repair anything.
  struct Case {
    std::function<void(const std::string& data)> spoil;
    const char* file;
    const char* what;
  };
  const Case cases[] = {
      {[](const std::string& d) {
         // The table has 12 rows of 11 two-byte entries, 264 bytes. A row is 22 bytes, so offset
         // 44 is where the row of user 3 begins.
         std::string t = ReadFile(d + "/usergrps");
         t.replace(22 * 2, 2, Le16(4));  // user 3's entry for group 11
         WriteFile(d + "/usergrps", t);
       },
       "usergrps", "user 3 ("},
      {[](const std::string& d) {
         std::string t = ReadFile(d + "/usergrps.dat");
         // Records are 32 bytes, so record 3 begins at offset 64 and the changed byte lies inside
         // it.
         t[32 * 2 + 5] = 'x';
         WriteFile(d + "/usergrps.dat", t);
       },
       "usergrps.dat", "record 3 reads group 3"},
      {[](const std::string& d) {
         std::string t = ReadFile(d + "/msgbases.dat");
         // The converted area records are 194 bytes long with the echo name at offset 104, so this
         // is the first letter of the name in the second record.
         t[194 + 104] = 'q';
         WriteFile(d + "/msgbases.dat", t);
       },
       "msgbases.dat", "area 2: echo_name not as msgbases.old record 2 converts"},
      // Beyond the run's record only a post of the wrong form is a
      // difference: here a header cut short.
      {[](const std::string& d) {
         const std::string t = ReadFile(d + "/ma/msgs0003.hdr");
         WriteFile(d + "/ma/msgs0003.hdr", t + t.substr(0, 100));
       },
       "ma/msgs0003.hdr", "ends with 100 bytes posted since the run, not a whole 136-byte header"},
      // One byte short of a whole one is still no post.
      {[](const std::string& d) {
         const std::string t = ReadFile(d + "/ma/msgs0003.hdr");
         WriteFile(d + "/ma/msgs0003.hdr", t + t.substr(0, 135));
       },
       "ma/msgs0003.hdr", "ends with 135 bytes posted since the run, not a whole 136-byte header"},
      {[](const std::string& d) { fs::remove(d + "/ma/msgs0007.hdr"); }, "ma/msgs0007.hdr",
       "missing"},
      {[](const std::string& d) { fs::rename(d + "/messages.old", d + "/messages.hdr"); },
       "messages.hdr", "PELLAM has not split the headers"},
  };
  for (const Case& c : cases) {
    board::TempDir dir;
    CopySample(dir.path);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    c.spoil(Data(dir.path));
    const Tree spoiled = Snapshot(dir.path);
    const Json verify = Parsed(Upgrade({"verify", "--json", dir.path}));
    EXPECT_EQ(verify["status"], 6) << c.file;
    // One difference with the right file and text is enough; the same damage may cause others as
    // well.
    bool found = false;
    for (const Json& d : verify["differences"]) {
      found |=
          d["file"] == c.file && d["what"].get<std::string>().find(c.what) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.file << ": " << verify["differences"].dump(1);
    EXPECT_EQ(upgrade_test::TreeDiff(spoiled, Snapshot(dir.path)), "");
  }
}

// run reads each converter's files while the next converter runs; its
// verify must say what verify alone says on the same board, word for word,
// the cap of named differences and the counts carried from one converter's
// files to the next. Each converter here spoils its own output as it ends.
TEST(Upgrade, VerifyBesideTheConvertersReportsAsVerifyAlone) {
  board::TempDir dir;
  CopySample(dir.path);
  const std::string bin = OwnBin(dir.path);
  const struct {
    const char* program;
    const char* spoil;
  } spoils[] = {
      // Every entry of the 12 users' rows of 11 groups.
      {"quorin",
       "head -c 264 /dev/zero | tr '\\0' z | dd of=bbs/sys_use/data/usergrps conv=notrunc "
       "status=none\n"},
      // The echo names of areas 1 and 2.
      {"vestor",
       "printf q | dd of=bbs/sys_use/data/msgbases.dat bs=1 seek=104 conv=notrunc status=none\n"
       "printf q | dd of=bbs/sys_use/data/msgbases.dat bs=1 seek=298 conv=notrunc status=none\n"},
      {"pellam",
       "head -c 136 bbs/sys_use/data/ma/msgs0003.hdr >> bbs/sys_use/data/ma/msgs0003.hdr\n"},
  };
  // Each converter is moved aside and a script takes its name. The script runs the real one,
  // passes on a failure, and otherwise damages the output before the run gets to see that the
  // converter has ended.
  for (const auto& s : spoils) {
    const std::string exe = bin + "/" + s.program;
    fs::rename(exe, exe + ".real");
    Script(exe, "\"$0.real\" || exit $?\n" + std::string(s.spoil));
  }
  const Json run = Parsed(Upgrade({"run", "--json", dir.path}, bin + "/stormhold-upgrade"));
  // The converters themselves succeeded, so the status is verify's 6 and not the 3 of a failed
  // converter.
  EXPECT_EQ(run["status"], 6) << run.dump(1);
  const Json alone = Parsed(Upgrade({"verify", "--json", dir.path}));
  EXPECT_EQ(alone["status"], 6);
  // 12 users times 11 groups give 132 wrong entries, then 2 echo names and 1 area file with a
  // header too many, 135 in all.
  EXPECT_EQ(alone["difference_count"], 132 + 2 + 1);
  // Compared field by field, since run's report has more around its verify part. The list of
  // differences must match in order and wording too.
  for (const char* field : {"state", "verified", "difference_count", "differences", "ok"}) {
    EXPECT_EQ(run["verify"][field], alone[field]) << field;
  }
  const board::RunResult text = Upgrade({"verify", dir.path});
  EXPECT_NE(text.out.find("135 differences:\n"), std::string::npos) << text.out;
}

// Before it changes anything, undo must make sure that it can put back every file. If one original
// is gone or altered, it names the file, ends with status 5 and leaves the board and the backup
// alone.
TEST(Upgrade, UndoRefusesNamingWhatIsMissingAndChangesNothing) {
  struct Case {
    std::function<void(const std::string& data)> spoil;
    const char* named;
  };
  // In the first two cases the original is no longer found whole under either of its names; one
  // added byte is enough for that. In the third the area file was there before the run, and the
  // old header that should still begin it has been overwritten.
  const Case cases[] = {
      {[](const std::string& d) { fs::remove(d + "/messages.old"); },
       "messages.hdr: neither it nor messages.old"},
      {[](const std::string& d) {
         WriteFile(d + "/groupusr.old", ReadFile(d + "/groupusr.old") + "x");
       },
       "groupusr.dat: neither it nor groupusr.old"},
      {[](const std::string& d) { WriteFile(d + "/ma/msgs0003.hdr", std::string(2000, 'z')); },
       "ma/msgs0003.hdr: its first 136 bytes"},
  };
  for (const Case& c : cases) {
    board::TempDir dir;
    CopySample(dir.path);
    // The area file must exist before the run: only then does undo have old content to look for at
    // its start.
    fs::create_directories(Data(dir.path) + "/ma");
    WriteFile(Data(dir.path) + "/ma/msgs0003.hdr", std::string(136, 'o'));
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    c.spoil(Data(dir.path));
    const Tree spoiled = Snapshot(dir.path);
    const board::RunResult undo = Upgrade({"undo", dir.path});
    EXPECT_EQ(undo.status, 5);
    EXPECT_NE(undo.out.find(c.named), std::string::npos) << undo.out;
    EXPECT_EQ(upgrade_test::TreeDiff(spoiled, Snapshot(dir.path)), "") << c.named;
    // The backup is kept, so undo can be tried again once the missing file is back.
    EXPECT_EQ(Backups(dir.path).size(), 1u);
  }
}

// --- the command line --------------------------------------------------------------------------

TEST(Upgrade, HelpVersionAndUsage) {
  const board::RunResult version = Upgrade({"--version"});
  EXPECT_EQ(version.status, 0);
  // The whole line is compared. STORMHOLD_VERSION must be a string literal, since it is joined to
  // its neighbours at compile time.
  EXPECT_EQ(version.out, "stormhold-upgrade (Stormhold upgrade suite) " STORMHOLD_VERSION "\n");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--help"},
                                                                             {"check", "--help"},
                                                                             {"run", "--help"},
                                                                             {"verify", "--help"},
                                                                             {"undo", "--help"}}) {
    const board::RunResult help = Upgrade(args);
    EXPECT_EQ(help.status, 0) << args[0];
    // The whole table once, in the command's help; each subcommand names its own.
    EXPECT_EQ(help.out.find("6  verify found differences") != std::string::npos, args.size() == 1)
        << help.out;
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos) << help.out;
  }
  board::TempDir dir;
  // Wrong usage of five kinds: no command, an unknown one, an unknown option, an option that
  // belongs to other commands, and two boards at once. Each gives status 2 with a message on the
  // error output.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"convert"}, {"check", "--bogus"}, {"verify", "--live"}, {"check", "a", "b"}}) {
    const board::RunResult r = Upgrade(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
