// VESTOR stopped part-way, finishing a run that was cut short, and other
// nodes writing msgbases.dat while it runs. What a board must come to is
// always the board an uninterrupted run on the same files gives, made here
// by running VESTOR on a copy.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/board.h"

namespace {

using board::Le16;
using Files = std::map<std::string, std::string>;

const std::string kTitle =
    "\n\nVESTOR.EXE   Stormhold message area update utility for .12 -> .13 conversion\n";
const std::string kDone = "program is done\n\n\n\n\n";

using board::Board;

// VESTOR on `b`, with `keys` waiting on its standard input.
board::RunResult Vestor(const Board& b, const std::string& keys = "") {
  board::RunOptions options;
  options.cwd = b.dir.path;
  options.env = {{"STORMHOLD_DRIVE", "C"}};
  options.stdin_bytes = keys;
  return board::Run(VESTOR_PATH, options);
}

// `areas` .12 records of random bytes (every flag combination turns up) and
// echo names for some of them, in small letters, with a few duplicates.
Files RandomBoard(int areas, uint32_t seed) {
  std::mt19937 random(seed);
  std::string msgbases(static_cast<size_t>(areas) * 108, '\0');
  for (char& c : msgbases) c = static_cast<char>(random());
  std::string echos;
  for (int i = 0; i < areas / 3 + 2; ++i) {
    std::string name = "echo" + std::to_string(random() % 100000) + ".net";
    echos += Le16(static_cast<int32_t>(1 + random() % (areas + 5))) + board::Field(name, 30);
  }
  return {{"msgbases.dat", msgbases}, {"echos.dat", echos}};
}

// The board an uninterrupted run leaves, and its standard output.
struct Outcome {
  Files files;
  std::string out;
};
Outcome Uninterrupted(const Files& before, const std::string& keys = "") {
  Board b;
  b.PutAll(before);
  board::RunResult r = Vestor(b, keys);
  EXPECT_EQ(r.status, 0) << r.err;
  return {b.Snapshot(), r.out};
}

// VESTOR started in the background, its output going to files.
struct Started {
  pid_t pid = -1;
  board::TempDir logs;
};

void Start(Started& s, const Board& b) {
  const std::string out = s.logs.path + "/out", err = s.logs.path + "/err";
  s.pid = fork();
  if (s.pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || chdir(b.dir.path.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    for (char** env = environ; *env != nullptr;) {
      if (std::strncmp(*env, "STORMHOLD_", 10) == 0) {
        std::string name(*env, std::strchr(*env, '=') - *env);
        unsetenv(name.c_str());
      } else {
        ++env;
      }
    }
    setenv("STORMHOLD_DRIVE", "C", 1);
    execl(VESTOR_PATH, VESTOR_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
}

board::RunResult Finish(Started& s) {
  board::RunResult r;
  int status = 0;
  waitpid(s.pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = board::ReadFile(s.logs.path + "/out");
  r.err = board::ReadFile(s.logs.path + "/err");
  return r;
}

// A node's lock on a range of a file, through its own open file description.
struct NodeLock {
  int fd = -1;
  NodeLock(const std::string& path, off_t start, off_t length) {
    fd = open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
  }
  ~NodeLock() { close(fd); }
};

void WaitForSize(const std::string& path, int64_t size) {
  for (int i = 0; i < 2000 && board::FileSize(path) != size; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(VestorStops, AStopSignalRenamesNothingAndARerunFinishes) {
  const Files before = RandomBoard(300, 1);
  const Outcome expected = Uninterrupted(before);
  struct Where {
    std::string label;
    std::string locked;  // the file a node holds a lock in, keeping VESTOR waiting
  };
  // At the final lock every area is converted and nothing renamed yet; at
  // the first write nothing is converted.
  const std::vector<Where> places = {{"at the final lock", "msgbases.dat"},
                                     {"at the first write", "msgbases.new"}};
  for (const auto& where : places) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      SCOPED_TRACE(where.label + ", " + strsignal(signal_number));
      Board b;
      b.PutAll(before);
      if (where.locked == "msgbases.new") b.Put("msgbases.new", "left by an earlier run");
      Started s;
      {
        NodeLock node(b.Path(where.locked), 0, 108);
        Start(s, b);
        if (where.locked == "msgbases.dat") WaitForSize(b.Path("msgbases.new"), 300 * 194);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        kill(s.pid, signal_number);
        board::RunResult r = Finish(s);

        EXPECT_EQ(r.status, 128 + signal_number);
        EXPECT_EQ(board::Visible(r.out), board::Visible(kTitle));
        EXPECT_NE(r.err.find("run VESTOR again"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        Files left = b.Snapshot();
        left.erase("msgbases.new");  // to be written again
        EXPECT_EQ(left, before);
      }
      board::RunResult again = Vestor(b);
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.out, expected.out);
      EXPECT_EQ(b.Snapshot(), expected.files);
    }
  }
}

TEST(VestorStops, KilledAtAnyMomentARerunGivesTheUninterruptedBoard) {
  const Files before = RandomBoard(20000, 2);
  const Outcome expected = Uninterrupted(before);
  // How long a run takes here, to spread the kills over it.
  Board timing;
  timing.PutAll(before);
  auto t0 = std::chrono::steady_clock::now();
  Vestor(timing);
  const auto run_time = std::chrono::steady_clock::now() - t0;

  for (int i = 0; i <= 10; ++i) {
    SCOPED_TRACE("killed after " + std::to_string(i) + "/8 of a run");
    Board b;
    b.PutAll(before);
    Started s;
    Start(s, b);
    std::this_thread::sleep_for(run_time * i / 8);
    kill(s.pid, SIGKILL);
    Finish(s);

    board::RunResult again = Vestor(b);
    EXPECT_EQ(b.Snapshot(), expected.files) << again.out << again.err;
  }
}

// The states a run leaves between its renames, and look-alikes that no run
// leaves, which must be refused as an earlier run's leftovers are.
TEST(VestorRecovery, TheRenamesOfARunCutShortAreFinished) {
  const Files before = RandomBoard(40, 3);
  const Outcome whole = Uninterrupted(before);
  const Outcome escaped = Uninterrupted(before, "ab\033");
  const std::string converted = whole.files.at("msgbases.dat");
  const std::string twelve = before.at("msgbases.dat");
  const std::string echos = before.at("echos.dat");
  const std::string finished_new =
      "finished an earlier run that was cut short: msgbases.new became msgbases.dat and "
      "echos.dat became echos.old\n";
  const std::string finished_echos =
      "finished an earlier run that was cut short: echos.dat became echos.old\n";
  struct Case {
    std::string label;
    Files board;
    const Outcome* result;  // nullptr: refused, untouched
    std::string line;
  };
  std::string changed = converted;
  changed[194 * 7 + 120] ^= 1;
  const std::string extra = RandomBoard(2, 9).at("msgbases.dat");
  Files grown = before;
  grown["msgbases.dat"] = twelve + extra;
  const Outcome with_extra = Uninterrupted(grown);
  Outcome escaped_extra = escaped;
  escaped_extra.files["msgbases.old"] = twelve + extra;
  const std::vector<Case> cases = {
      {"after the first rename",
       {{"msgbases.old", twelve}, {"msgbases.new", converted}, {"echos.dat", echos}},
       &whole,
       finished_new},
      {"after the second rename",
       {{"msgbases.old", twelve}, {"msgbases.dat", converted}, {"echos.dat", echos}},
       &whole,
       finished_echos},
      {"after the first rename of a run ended by ESC",
       {{"msgbases.old", twelve},
        {"msgbases.new", escaped.files.at("msgbases.dat")},
        {"msgbases.esc", "3 areas converted before ESC\n"},
        {"echos.dat", echos}},
       &escaped,
       finished_new},
      // A node that had msgbases.dat open appended to msgbases.old after the
      // kill: its areas are converted too. After ESC they are not.
      {"areas appended after the kill",
       {{"msgbases.old", twelve + extra}, {"msgbases.new", converted}, {"echos.dat", echos}},
       &with_extra,
       finished_new},
      {"areas appended after the second rename and the kill",
       {{"msgbases.old", twelve + extra}, {"msgbases.dat", converted}, {"echos.dat", echos}},
       &with_extra,
       finished_echos},
      {"areas appended after the kill of a run ended by ESC",
       {{"msgbases.old", twelve + extra},
        {"msgbases.new", escaped.files.at("msgbases.dat")},
        {"msgbases.esc", "3 areas converted before ESC\n"},
        {"echos.dat", echos}},
       &escaped_extra,
       finished_new},
      {"a changed byte",
       {{"msgbases.old", twelve}, {"msgbases.new", changed}, {"echos.dat", echos}},
       nullptr,
       ""},
      {"one byte short",
       {{"msgbases.old", twelve},
        {"msgbases.new", converted.substr(0, converted.size() - 1)},
        {"echos.dat", echos}},
       nullptr,
       ""},
      {"empty",
       {{"msgbases.old", twelve}, {"msgbases.new", ""}, {"echos.dat", echos}},
       nullptr,
       ""},
      {"one record more",
       {{"msgbases.old", twelve},
        {"msgbases.new", converted + converted.substr(0, 194)},
        {"echos.dat", echos}},
       nullptr,
       ""},
      {"other echo names",
       {{"msgbases.old", twelve}, {"msgbases.new", converted}, {"echos.dat", ""}},
       nullptr,
       ""},
      {"a .12 file put back beside msgbases.old",
       {{"msgbases.old", twelve}, {"msgbases.dat", twelve}, {"echos.dat", echos}},
       nullptr,
       ""},
      {"both names present",
       {{"msgbases.old", twelve},
        {"msgbases.dat", converted},
        {"msgbases.new", converted},
        {"echos.dat", echos}},
       nullptr,
       ""},
      {"echos.old there already",
       {{"msgbases.old", twelve},
        {"msgbases.new", converted},
        {"echos.dat", echos},
        {"echos.old", echos}},
       nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Board b;
    b.PutAll(c.board);

    board::RunResult r = Vestor(b);

    if (c.result != nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(board::Visible(r.out), board::Visible(kTitle + c.line + kDone));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(b.Snapshot(), c.result->files);
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find("Error 00058 occurred"), std::string::npos) << r.err;
      EXPECT_EQ(b.Snapshot(), c.board);
    }
  }
}

TEST(VestorRecovery, AnEmptyBoardCutShortIsFinishedToo) {
  const Outcome whole = Uninterrupted({{"msgbases.dat", ""}});
  Board b;
  b.PutAll({{"msgbases.old", ""}, {"msgbases.new", ""}, {"echos.dat", ""}});

  board::RunResult r = Vestor(b);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(b.Snapshot(), whole.files);
}

// Areas are converted in blocks, but each still takes one key: ESC waiting
// on a pipe behind other keys stops after the same area as before,
// whichever block that area falls in.
TEST(VestorKeys, EscBehindOtherKeysStopsAtItsOwnArea) {
  const Files before = RandomBoard(2100, 5);
  const std::string whole = Uninterrupted(before).files.at("msgbases.dat");
  for (size_t area : {1023u, 1024u, 1025u, 2049u}) {
    SCOPED_TRACE("ESC with area " + std::to_string(area));
    Board b;
    b.PutAll(before);

    board::RunResult r = Vestor(b, std::string(area - 1, 'k') + "\033");

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board::Visible(r.out), board::Visible(kTitle + "aborted\n" + kDone));
    EXPECT_TRUE(b.Get("msgbases.dat") == whole.substr(0, area * 194));
    EXPECT_EQ(b.Get("msgbases.old"), before.at("msgbases.dat"));
  }
}

// A node that never lets go of its lock: once VESTOR has said what it
// waits for, ESC ends the wait, as ESC ends the work anywhere else, and the
// areas converted so far are renamed into place.
TEST(VestorLive, EscEndsTheWaitForANodeThatNeverLetsGo) {
  const Files before = RandomBoard(2, 4);
  const Outcome whole = Uninterrupted(before);
  Board b;
  b.PutAll(before);
  NodeLock node(b.Path("msgbases.dat"), 0, 108);

  board::RunResult r = Vestor(b, "ab\033");  // one key per area, then ESC

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(board::Visible(r.out), board::Visible(kTitle + "aborted\n" + kDone));
  EXPECT_EQ(r.err, "Waiting for another node to release C:\\bbs\\sys_use\\data\\msgbases.dat\n");
  // Every area was converted, but ESC ended the run: its note says so.
  Files expected = whole.files;
  expected["msgbases.esc"] =
      std::to_string(before.at("msgbases.dat").size() / 108) + " areas converted before ESC\n";
  EXPECT_EQ(b.Snapshot(), expected);
}

// A node, as a child process: at random moments it appends area records to
// msgbases.dat and writes over existing ones, each under a lock on its
// range, for as long as the file it opens is still the .12 msgbases.dat.
// Exits with the number of writes it made (capped at 255).
[[noreturn]] void RunNode(const std::string& path, uint32_t seed) {
  std::mt19937 random(seed);
  struct stat first {};
  if (stat(path.c_str(), &first) != 0) _exit(0);
  int writes = 0;
  for (int round = 0; round < 100000; ++round) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) break;
    struct stat st {};
    fstat(fd, &st);
    const bool append = random() % 3 == 0;
    const off_t records = st.st_size / 108;
    const off_t at =
        append || records == 0 ? records * 108 : static_cast<off_t>(random() % records) * 108;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 108;
    if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) break;
    // Renamed away meanwhile: the conversion is over.
    struct stat now {
    }, named{};
    fstat(fd, &now);
    if (now.st_ino != first.st_ino || stat(path.c_str(), &named) != 0 ||
        named.st_ino != first.st_ino || (append && now.st_size != at)) {
      close(fd);
      if (now.st_ino == first.st_ino && named.st_ino == first.st_ino) continue;
      break;
    }
    char record[108];
    for (char& c : record) c = static_cast<char>(random());
    if (pwrite(fd, record, sizeof record, at) == static_cast<ssize_t>(sizeof record)) ++writes;
    close(fd);
    struct timespec pause = {0, static_cast<long>(random() % 200000)};
    nanosleep(&pause, nullptr);
  }
  _exit(writes > 255 ? 255 : writes);
}

TEST(VestorLive, WhatANodeWritesDuringTheRunIsConverted) {
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Board b;
    b.PutAll(RandomBoard(20000, seed));
    const std::string original = b.Get("msgbases.dat");

    const pid_t node = fork();
    if (node == 0) RunNode(b.Path("msgbases.dat"), seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    board::RunResult r = Vestor(b);
    int status = 0;
    waitpid(node, &status, 0);

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board::Visible(r.out), board::Visible(kTitle + kDone));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_GT(WEXITSTATUS(status), 0) << "the node wrote nothing";
    // msgbases.old is the file the node wrote to, up to the renames; every
    // area of it, as the node left it, is in the .13 file.
    const std::string old_areas = b.Get("msgbases.old");
    EXPECT_NE(old_areas, original);
    const Outcome expected =
        Uninterrupted({{"msgbases.dat", old_areas}, {"echos.dat", b.Get("echos.old")}});
    EXPECT_EQ(b.Get("msgbases.dat").size(), old_areas.size() / 108 * 194);
    EXPECT_TRUE(b.Get("msgbases.dat") == expected.files.at("msgbases.dat"));
  }
}

}  // namespace

namespace {

// A node that opened msgbases.dat before the run and appends one .12 area
// once it has been renamed: what it appends lands in msgbases.old. Exit
// status 3: the rename never came.
pid_t NodeWritingAfterTheRename(const std::string& path, const std::string& record) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(path.c_str(), O_RDWR);
  struct stat mine = {}, named = {};
  if (fd < 0 || fstat(fd, &mine) != 0) _exit(1);
  for (int i = 0; stat(path.c_str(), &named) == 0 && named.st_ino == mine.st_ino; ++i) {
    if (i == 20000) _exit(3);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = lseek(fd, 0, SEEK_END);
  lock.l_len = 108;
  if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) _exit(1);
  const off_t end = lseek(fd, 0, SEEK_END);
  if (pwrite(fd, record.data(), record.size(), end) != 108) _exit(1);
  lock.l_type = F_UNLCK;
  fcntl(fd, F_OFD_SETLK, &lock);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  _exit(0);
}

// What that node appended after the renames is converted onto msgbases.dat:
// the board an uninterrupted run gives with its area there from the start.
TEST(VestorCompany, AnAreaAppendedAfterTheRenamesIsConverted) {
  const Files before = RandomBoard(20000, 4);
  const std::string posted = RandomBoard(1, 5).at("msgbases.dat");
  Files grown = before;
  grown["msgbases.dat"] += posted;
  const Outcome expected = Uninterrupted(grown);
  Board b;
  b.PutAll(before);
  const pid_t node = NodeWritingAfterTheRename(b.Path("msgbases.dat"), posted);

  board::RunResult r = Vestor(b);
  int status = 0;
  waitpid(node, &status, 0);

  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: the rename never came";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(b.Snapshot(), expected.files);
}

}  // namespace
