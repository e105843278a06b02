// PELLAM as a real process when a run is stopped, left half done, or shares
// the board: stop signals, the journal a cut-short run leaves, nodes that
// append while it splits, links and look-alike names, and its command line.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pellam/journal.h"
#include "tests/support/board.h"
#include "tests/support/pellam_texts.h"

extern char** environ;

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

int AreaOf(const std::string& header) {
  return board::GetLe16(header, stormhold::kMsgHeaderAreaAt);
}

std::string AreaFileName(int area) {
  char name[16];
  std::snprintf(name, sizeof name, "msgs%04d.hdr", area % 10000);
  return name;
}

// What the split of `messages` appends to each area file (areas 0-9999).
std::map<std::string, std::string> SplitOf(const std::string& messages) {
  std::map<std::string, std::string> files;
  for (size_t at = 0; at + 136 <= messages.size(); at += 136) {
    const std::string h = messages.substr(at, 136);
    files[AreaFileName(AreaOf(h))] += h;
  }
  return files;
}

// Byte for byte the board an uninterrupted run gives: each area file its
// `before` bytes and then its headers, messages.old, and nothing else.
void ExpectSplitBoard(const std::string& data, const std::string& messages,
                      const std::map<std::string, std::string>& before) {
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.old"}));
  std::map<std::string, std::string> expected = before;
  for (const auto& [name, bytes] : SplitOf(messages)) expected[name] += bytes;
  Names names;
  for (const auto& [name, bytes] : expected) names.push_back(name);
  EXPECT_EQ(ListDir(data + "/ma"), names);
  for (const auto& [name, bytes] : expected) {
    EXPECT_EQ(ReadFile(data + "/ma/" + name), bytes) << name;
  }
  EXPECT_EQ(ReadFile(data + "/messages.old"), messages);
}

uint32_t Fnv1a(const std::string& bytes) {
  uint32_t h = 2166136261u;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

// A journal section as a run writes it before its first append.
std::string JournalSection(const std::string& entries, int count) {
  char end[32];
  std::snprintf(end, sizeof end, "end %d %08x\n", count, Fnv1a(entries));
  return entries + end;
}

// The identity of the board in `data` as a run begun now would write it,
// the headers being `messages_name` there; `change` may make it another's.
std::string IdentityOf(const std::string& data, const std::string& messages_name = "messages.hdr",
                       void (*change)(pellam::BoardIdentity&) = nullptr) {
  struct stat dir = {}, hdr = {};
  if (stat(data.c_str(), &dir) != 0 || stat((data + "/" + messages_name).c_str(), &hdr) != 0) {
    return "";
  }
  const std::string bytes = ReadFile(data + "/" + messages_name);
  pellam::BoardIdentity id;
  id.by_place = true;
  id.dir_device = dir.st_dev;
  id.dir_inode = dir.st_ino;
  id.hdr_device = hdr.st_dev;
  id.hdr_inode = hdr.st_ino;
  id.length = static_cast<int32_t>(bytes.size());
  const size_t n = std::min<size_t>(bytes.size(), pellam::kPrintBytes);
  id.first_print = pellam::Print(bytes.data(), n);
  id.last_print = pellam::Print(bytes.data() + bytes.size() - n, n);
  if (change != nullptr) change(id);
  return pellam::IdentitySection(id);
}

// The identity a run of this version writes: messages.hdr's length and the
// hash of its bytes in four lanes, wherever the board lies; `change` may
// make it another's. `one_chain`: the version before, whose hash was one
// chain.
std::string ContentIdentityOf(const std::string& data,
                              const std::string& messages_name = "messages.hdr",
                              void (*change)(pellam::BoardIdentity&) = nullptr,
                              bool one_chain = false) {
  const std::string bytes = ReadFile(data + "/" + messages_name);
  pellam::BoardIdentity id;
  id.run = "0123456789abcdef0123456789abcdef";
  id.length = static_cast<int32_t>(bytes.size());
  id.four_lanes = !one_chain;
  if (one_chain) {
    pellam::ContentHash h;
    h.Add(bytes.data(), bytes.size());
    id.content = h.Value();
  } else {
    pellam::LaneHash h;
    h.Add(bytes.data(), bytes.size());
    id.content = h.Value();
  }
  if (change != nullptr) change(id);
  return pellam::IdentitySection(id);
}

// PELLAM started in the background, its output going to files.
struct Background {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};

// `keys`, when given, is a pipe's reading end for standard input (else
// /dev/null); the caller keeps the writing end.
Background Start(const std::string& root, const std::string& scratch, int keys = -1) {
  Background b;
  b.out_path = scratch + "/out";
  b.err_path = scratch + "/err";
  b.pid = fork();
  if (b.pid == 0) {
    if (chdir(root.c_str()) != 0) _exit(126);
    std::vector<std::string> drop;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "STORMHOLD_", 10) == 0) {
        drop.emplace_back(*e, std::strchr(*e, '=') - *e);
      }
    }
    for (const std::string& name : drop) unsetenv(name.c_str());
    setenv("STORMHOLD_DRIVE", "C", 1);
    const int in = keys >= 0 ? keys : open("/dev/null", O_RDONLY);
    const int out = open(b.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(b.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    execl(PELLAM_PATH, PELLAM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  return b;
}

board::RunResult Finish(const Background& b) {
  board::RunResult r;
  int status = 0;
  waitpid(b.pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(b.out_path);
  r.err = ReadFile(b.err_path);
  return r;
}

// Waits until `done` holds, at most about ten seconds.
template <typename Condition>
bool WaitFor(Condition done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Another node: holds a write lock over [start, start + length) of `path`
// through its own open file description, until told to let go.
struct NodeLock {
  int fd = -1;
  bool Take(const std::string& path, off_t start, off_t length) {
    // Not inherited by the run: a lock of this description would then be
    // held by the run itself.
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
  }
  void Release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~NodeLock() { Release(); }
};

class PellamRun : public ::testing::Test {
 protected:
  board::TempDir tmp;
  std::string root = tmp.path + "/c";
  std::string data;
  std::string ma;

  void SetUp() override {
    std::filesystem::create_directory(root);
    data = board::MakeDataDir(root);
    ma = data + "/ma";
  }

  board::RunResult RunPellam(const std::vector<std::string>& args = {},
                             const std::string& keys = "") {
    board::RunOptions o;
    o.cwd = root;
    o.env = {{"STORMHOLD_DRIVE", "C"}};
    o.args = args;
    o.stdin_bytes = keys;
    return board::Run(PELLAM_PATH, o);
  }
};

// ---- The command line ----

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out_starts;  // the start of standard output
  std::string err_has;
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class PellamArgs : public PellamRun, public ::testing::WithParamInterface<ArgsCase> {};

// Whatever the command line, it answers without touching the board: not
// even the ma directory is made.
TEST_P(PellamArgs, AnswersWithoutTouchingTheBoard) {
  const std::string messages = Header(3, 1);
  WriteFile(data + "/messages.hdr", messages);

  board::RunResult r = RunPellam(GetParam().args);

  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_EQ(r.out.substr(0, GetParam().out_starts.size()), GetParam().out_starts) << r.out;
  if (GetParam().out_starts.empty()) {
    EXPECT_EQ(r.out, "");
  }
  EXPECT_NE(r.err.find(GetParam().err_has), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(data), Names{"messages.hdr"});
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
}

INSTANTIATE_TEST_SUITE_P(
    Args, PellamArgs,
    ::testing::Values(ArgsCase{"Help", {"--help"}, 0, "Usage: pellam\n", ""},
                      ArgsCase{"Version",
                               {"--version"},
                               0,
                               std::string("pellam (Stormhold upgrade suite) ") +
                                   STORMHOLD_VERSION + "\n",
                               ""},
                      ArgsCase{"StrayWord", {"board"}, 2, "", "usage: pellam"},
                      ArgsCase{"UnknownOption", {"-x"}, 2, "", "usage: pellam"},
                      ArgsCase{"HelpAndMore", {"--help", "now"}, 2, "", "usage: pellam"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PellamRun, HelpNamesTheDriveVariablesAndTheStatuses) {
  board::RunResult r = RunPellam({"--help"});
  EXPECT_NE(r.out.find("STORMHOLD_DRIVE "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("STORMHOLD_DRIVE_<L>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
}

// ---- Stop signals ----

class PellamSignal : public PellamRun, public ::testing::WithParamInterface<int> {};

// Stopped while it waits for a node's lock on an area file, after it has
// appended to one area file and made another: everything is put back, one
// line says so, and the status is 128 + the signal. The next run then
// gives the board an uninterrupted run gives.
TEST_P(PellamSignal, PutsBackAndTheNextRunSplitsWhole) {
  const int signal_number = GetParam();
  std::filesystem::create_directory(ma);
  const std::string before3 = Header(3, 90), before7 = Header(7, 91);
  WriteFile(ma + "/msgs0003.hdr", before3);
  WriteFile(ma + "/msgs0007.hdr", before7);
  const std::string messages = Header(3, 1) + Header(7, 2) + Header(3, 3) + Header(9, 4);
  WriteFile(data + "/messages.hdr", messages);
  NodeLock node;
  ASSERT_TRUE(node.Take(ma + "/msgs0007.hdr", 0, 0));

  Background b = Start(root, tmp.path);
  // msgs0003.hdr has its two headers: the run now waits for msgs0007.hdr.
  const bool waiting = WaitFor([&] { return board::FileSize(ma + "/msgs0003.hdr") == 3 * 136; });
  kill(b.pid, signal_number);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  node.Release();
  board::RunResult r = Finish(b);

  ASSERT_TRUE(waiting) << "the run never reached the locked area file";
  EXPECT_EQ(r.status, 128 + signal_number) << r.err;
  EXPECT_NE(r.err.find("PELLAM was stopped by "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("run PELLAM again"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ListDir(ma), (Names{"msgs0003.hdr", "msgs0007.hdr"}));
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), before3);
  EXPECT_EQ(ReadFile(ma + "/msgs0007.hdr"), before7);
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);

  r = RunPellam();
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectSplitBoard(data, messages, {{"msgs0003.hdr", before3}, {"msgs0007.hdr", before7}});
}

// ESC while it waits for a node's lock: the write that waited was not made,
// so nothing is kept of the split; "aborted" as for any ESC, status 1, and
// messages.hdr is not renamed.
TEST_F(PellamRun, EscDuringALockWaitPutsBackWithoutTheRename) {
  std::filesystem::create_directory(ma);
  const std::string before7 = Header(7, 91);
  WriteFile(ma + "/msgs0007.hdr", before7);
  const std::string messages = Header(3, 1) + Header(7, 2) + Header(9, 3);
  WriteFile(data + "/messages.hdr", messages);
  NodeLock node;
  ASSERT_TRUE(node.Take(ma + "/msgs0007.hdr", 0, 0));
  int keys[2];
  ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);

  Background b = Start(root, tmp.path, keys[0]);
  close(keys[0]);
  const bool waiting = WaitFor([&] { return board::FileSize(ma + "/msgs0003.hdr") == 136; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool pressed = write(keys[1], "\033", 1) == 1;
  board::RunResult r = Finish(b);
  close(keys[1]);
  node.Release();

  ASSERT_TRUE(waiting && pressed);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Visible(r.out),
            Visible(kBegin + " 0  of  408 \n 136  of  408 \n 272  of  408 \naborted\n"));
  EXPECT_NE(r.err.find("ESC while waiting for another node"), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ListDir(ma), Names{"msgs0007.hdr"});
  EXPECT_EQ(ReadFile(ma + "/msgs0007.hdr"), before7);
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, PellamSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto& info) {
      return std::string(info.param == SIGINT ? "Int" : info.param == SIGTERM ? "Term" : "Hup");
    });

// ---- The journal of a run cut short ----

enum Identity { kNoIdentity, kByPlace, kByContent, kByOneChain };

struct JournalCase {
  const char* name;
  int identity;  // the journal begins with this board's identity, of an earlier version or this
  std::string journal;                        // the sections after it
  std::map<std::string, std::string> left;    // area files as the cut run left them
  std::map<std::string, std::string> before;  // what must stay of them
  bool repaired;                              // a line says what was put back
  int debris = 0;                             // bytes it says a crash left
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class PellamJournal : public PellamRun, public ::testing::WithParamInterface<JournalCase> {};

// A run killed after its journal: the next one takes out of every area file
// exactly the headers that run appended (copies of messages.hdr's, in
// order), keeps what nodes posted between and after them, removes the files
// it made that hold nothing else, and then splits. A journal that was never
// written whole stands for no append.
TEST_P(PellamJournal, NextRunPutsBackAsTheJournalSaysThenSplits) {
  std::filesystem::create_directory(ma);
  for (const auto& [name, bytes] : GetParam().left) WriteFile(ma + "/" + name, bytes);
  const std::string messages = Header(3, 1) + Header(7, 2) + Header(3, 3);
  WriteFile(data + "/messages.hdr", messages);
  const int identity = GetParam().identity;
  WriteFile(data + "/messages.jnl",
            (identity == kByPlace      ? IdentityOf(data)
             : identity == kByContent  ? ContentIdentityOf(data)
             : identity == kByOneChain ? ContentIdentityOf(data, "messages.hdr", nullptr, true)
                                       : "") +
                GetParam().journal);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out),
            Visible(kBegin + " 0  of  408 \n 136  of  408 \n 272  of  408 \n" + kDone));
  if (GetParam().repaired) {
    EXPECT_NE(r.err.find("put back from messages.jnl"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(
        r.err.find(std::to_string(GetParam().debris) + " bytes a crash left") != std::string::npos,
        GetParam().debris > 0)
        << r.err;
  }
  ExpectSplitBoard(data, messages, GetParam().before);
}

const std::string kOld3 = Header(3, 80);
const std::string kNode3 = Header(3, 700), kNode3b = Header(3, 701);  // a node's posts
const std::string kNode7 = Header(7, 702), kNode9 = Header(9, 703);

INSTANTIATE_TEST_SUITE_P(
    Journals, PellamJournal,
    ::testing::Values(
        JournalCase{
            "CutBackAndRemoveNew",
            true,
            JournalSection("msgs0003.hdr 136\nmsgs0007.hdr new\n", 2),
            {{"msgs0003.hdr", kOld3 + Header(3, 1) + Header(3, 3)}, {"msgs0007.hdr", Header(7, 2)}},
            {{"msgs0003.hdr", kOld3}},
            true},
        // The second section was cut off by a power cut: its files were
        // never touched, and the first one still counts.
        JournalCase{"TornSecondSection",
                    true,
                    JournalSection("msgs0003.hdr 136\n", 1) + "msgs0007.hdr new\nen",
                    {{"msgs0003.hdr", kOld3 + Header(3, 1)}},
                    {{"msgs0003.hdr", kOld3}},
                    true},
        JournalCase{"NothingWhole",
                    false,
                    "msgs0003.hdr 13",
                    {{"msgs0003.hdr", kOld3}},
                    {{"msgs0003.hdr", kOld3}},
                    false},
        // A power cut left the file shorter than the journal says: it is
        // never made longer.
        JournalCase{"ShorterThanRecorded",
                    true,
                    JournalSection("msgs0003.hdr 272\n", 1),
                    {{"msgs0003.hdr", kOld3}},
                    {{"msgs0003.hdr", kOld3}},
                    true},
        // Nodes posted between the run's writes, after them, and into a
        // file the journal calls new: every post stays, in its order,
        // and a new file that holds a post is kept.
        JournalCase{"NodesPostsStay",
                    true,
                    JournalSection("msgs0003.hdr 136\nmsgs0007.hdr new\n"
                                   "msgs0009.hdr new\n",
                                   3),
                    {{"msgs0003.hdr", kOld3 + Header(3, 1) + kNode3 + Header(3, 3) + kNode3b},
                     {"msgs0007.hdr", kNode7 + Header(7, 2)},
                     {"msgs0009.hdr", kNode9}},
                    {{"msgs0003.hdr", kOld3 + kNode3 + kNode3b},
                     {"msgs0007.hdr", kNode7},
                     {"msgs0009.hdr", kNode9}},
                    true},
        // A power cut tore the run's last write: the piece of its header
        // goes, a node's post before it stays.
        JournalCase{"TornLastHeader",
                    true,
                    JournalSection("msgs0003.hdr 136\n", 1),
                    {{"msgs0003.hdr", kOld3 + Header(3, 1) + kNode3 + Header(3, 3).substr(0, 60)}},
                    {{"msgs0003.hdr", kOld3 + kNode3}},
                    true,
                    60},
        // What a file system's crash leaves beyond the journaled size is
        // never taken for a post: the size kept but the data lost (zeros),
        // a write of the run's that never reached the disk before a later
        // one that did, a torn piece with nodes' posts after it, another
        // area's header.
        JournalCase{"ZerosWhereTheRunWrote",
                    kByContent,
                    JournalSection("msgs0003.hdr 136\nmsgs0007.hdr new\n", 2),
                    {{"msgs0003.hdr", kOld3 + std::string(272, '\0')},
                     {"msgs0007.hdr", std::string(136, '\0')}},
                    {{"msgs0003.hdr", kOld3}},
                    true,
                    408},
        // Zeros read as a header of area 0: still no post in its own file.
        JournalCase{"ZerosInTheFileOfAreaZero",
                    kByContent,
                    JournalSection("msgs0000.hdr new\n", 1),
                    {{"msgs0000.hdr", std::string(272, '\0')}},
                    {},
                    true,
                    272},
        JournalCase{"ALostWriteBeforeOneKept",
                    kByOneChain,
                    JournalSection("msgs0003.hdr 136\n", 1),
                    {{"msgs0003.hdr", kOld3 + std::string(136, '\0') + Header(3, 3)}},
                    {{"msgs0003.hdr", kOld3}},
                    true,
                    136},
        JournalCase{
            "TornPieceThenNodesPosts",
            kByContent,
            JournalSection("msgs0003.hdr 136\nmsgs0007.hdr new\n", 2),
            {{"msgs0003.hdr", kOld3 + Header(3, 1) + Header(3, 3).substr(0, 32) + kNode3 + kNode3b},
             {"msgs0007.hdr", Header(7, 2).substr(0, 50) + kNode7}},
            {{"msgs0003.hdr", kOld3 + kNode3 + kNode3b}, {"msgs0007.hdr", kNode7}},
            true,
            82},
        JournalCase{"TornPieceOfTheRunsThenItsNextHeader",
                    kByContent,
                    JournalSection("msgs0003.hdr 136\n", 1),
                    {{"msgs0003.hdr", kOld3 + Header(3, 1).substr(0, 100) + Header(3, 3) + kNode3}},
                    {{"msgs0003.hdr", kOld3 + kNode3}},
                    true,
                    100},
        JournalCase{"AnotherAreasHeader",
                    kByContent,
                    JournalSection("msgs0003.hdr 136\n", 1),
                    {{"msgs0003.hdr", kOld3 + Header(9, 50) + kNode3 + Header(3, 1)}},
                    {{"msgs0003.hdr", kOld3 + kNode3}},
                    true,
                    136}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal that is not this board's, does not read, or names anything
// but the area files PELLAM writes is never applied: the run stops with
// status 1 before it changes anything, names the journal and what is
// wrong, and says what to do. A file outside the board stays as it is.
struct RefusedJournalCase {
  const char* name;
  std::string (*journal)(const std::string& data);
  const char* says;
};

void PrintTo(const RefusedJournalCase& c, std::ostream* os) { *os << c.name; }

class PellamRefusedJournal : public PellamRun,
                             public ::testing::WithParamInterface<RefusedJournalCase> {};

TEST_P(PellamRefusedJournal, StopsBeforeAnythingChanges) {
  std::filesystem::create_directory(ma);
  const std::string outside = tmp.path + "/passwd";
  WriteFile(outside, "root:x:0:0\n");
  WriteFile(ma + "/msgs0003.hdr", kOld3 + Header(3, 1));
  WriteFile(ma + "/msgs0007.hdr", Header(7, 2));
  std::filesystem::create_directory_symlink(tmp.path, ma + "/eeeee");
  const std::string messages = Header(3, 1) + Header(7, 2);
  WriteFile(data + "/messages.hdr", messages);
  const std::string journal = GetParam().journal(data);
  WriteFile(data + "/messages.jnl", journal);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kBegin));
  EXPECT_NE(r.err.find("C:\\bbs\\sys_use\\data\\messages.jnl is not applied: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("remove C:\\bbs\\sys_use\\data\\messages.jnl and run PELLAM again"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr", "messages.jnl"}));
  EXPECT_EQ(ListDir(ma), (Names{"eeeee", "msgs0003.hdr", "msgs0007.hdr"}));
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), kOld3 + Header(3, 1));
  EXPECT_EQ(ReadFile(ma + "/msgs0007.hdr"), Header(7, 2));
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
  EXPECT_EQ(ReadFile(data + "/messages.jnl"), journal);
  EXPECT_EQ(ReadFile(outside), "root:x:0:0\n");
}

std::string Mine(const std::string& data) { return IdentityOf(data); }

INSTANTIATE_TEST_SUITE_P(
    Journals, PellamRefusedJournal,
    ::testing::Values(
        RefusedJournalCase{
            "BadChecksum",
            [](const std::string& d) { return Mine(d) + "msgs0003.hdr 0\nend 1 00000000\n"; },
            "count or checksum"},
        RefusedJournalCase{"NoBoardNamed",
                           [](const std::string&) {
                             return JournalSection("msgs0003.hdr 136\nmsgs0007.hdr new\n", 2);
                           },
                           "does not name a board"},
        // Copied from another board: every file "new".
        RefusedJournalCase{"AnotherDataDirectory",
                           [](const std::string& d) {
                             return IdentityOf(d, "messages.hdr",
                                               [](pellam::BoardIdentity& id) { ++id.dir_inode; }) +
                                    JournalSection("msgs0003.hdr new\nmsgs0007.hdr new\n", 2);
                           },
                           "another data directory"},
        RefusedJournalCase{"AnotherMessagesHdr",
                           [](const std::string& d) {
                             return IdentityOf(d, "messages.hdr",
                                               [](pellam::BoardIdentity& id) { ++id.hdr_inode; }) +
                                    JournalSection("msgs0003.hdr 136\n", 1);
                           },
                           "another messages.hdr"},
        RefusedJournalCase{"OtherHeaders",
                           [](const std::string& d) {
                             return IdentityOf(d, "messages.hdr",
                                               [](pellam::BoardIdentity& id) { ++id.last_print; }) +
                                    JournalSection("msgs0003.hdr 136\n", 1);
                           },
                           "headers are not those"},
        // This version's journal: another board's headers, or messages.hdr
        // changed since, however the bytes differ.
        RefusedJournalCase{"AnotherBoardsContent",
                           [](const std::string& d) {
                             return ContentIdentityOf(
                                        d, "messages.hdr",
                                        [](pellam::BoardIdentity& id) { ++id.content; }) +
                                    JournalSection("msgs0003.hdr 136\n", 1);
                           },
                           "headers are not those"},
        RefusedJournalCase{"AnotherBoardsContentInOneChain",
                           [](const std::string& d) {
                             return ContentIdentityOf(
                                        d, "messages.hdr",
                                        [](pellam::BoardIdentity& id) { ++id.content; }, true) +
                                    JournalSection("msgs0003.hdr 136\n", 1);
                           },
                           "headers are not those"},
        // A one-chain hash read as four lanes, or the other way round.
        RefusedJournalCase{"TheOtherKindOfHash",
                           [](const std::string& d) {
                             return ContentIdentityOf(d, "messages.hdr",
                                                      [](pellam::BoardIdentity& id) {
                                                        id.four_lanes = !id.four_lanes;
                                                      }) +
                                    JournalSection("msgs0003.hdr 136\n", 1);
                           },
                           "headers are not those"},
        RefusedJournalCase{"ContentLongerThanMessagesHdr",
                           [](const std::string& d) {
                             return ContentIdentityOf(
                                        d, "messages.hdr",
                                        [](pellam::BoardIdentity& id) { id.length += 136; }) +
                                    JournalSection("msgs0003.hdr 136\n", 1);
                           },
                           "fewer than the 408"},
        RefusedJournalCase{"LongerThanMessagesHdr",
                           [](const std::string& d) {
                             return IdentityOf(
                                        d, "messages.hdr",
                                        [](pellam::BoardIdentity& id) { id.length += 136; }) +
                                    JournalSection("msgs0003.hdr 136\n", 1);
                           },
                           "fewer than the 408"},
        RefusedJournalCase{"ThroughALinkedFolder",
                           [](const std::string& d) {
                             return Mine(d) + JournalSection(
                                                  "msgs0003.hdr 136\neeeee\\passwd 0\n"
                                                  "eeeee\\shadow new\n",
                                                  3);
                           },
                           "\"eeeee\\x5cpasswd 0\" names no area file"},
        RefusedJournalCase{"UpAndOut",
                           [](const std::string& d) {
                             return Mine(d) + JournalSection("../../../../etc/passwd 0\n", 1);
                           },
                           "\"../../../../etc/passwd 0\" names no area file"},
        RefusedJournalCase{
            "Absolute",
            [](const std::string& d) { return Mine(d) + JournalSection("/etc/shadow new\n", 1); },
            "\"/etc/shadow new\" names no area file"},
        RefusedJournalCase{
            "FiveDigits",
            [](const std::string& d) { return Mine(d) + JournalSection("msgs12345.hdr 0\n", 1); },
            "\"msgs12345.hdr 0\" names no area file"},
        RefusedJournalCase{
            "ControlBytes",
            [](const std::string& d) { return Mine(d) + JournalSection("msgs\x1b[2J.hdr 0\n", 1); },
            "\"msgs\\x1b[2J.hdr 0\" names no area file"},
        RefusedJournalCase{"NamedTwice",
                           [](const std::string& d) {
                             return Mine(d) + JournalSection("msgs0003.hdr 136\n", 1) +
                                    JournalSection("msgs0003.hdr 0\n", 1);
                           },
                           "msgs0003.hdr is named a second time"},
        RefusedJournalCase{
            "NoSize",
            [](const std::string& d) { return Mine(d) + JournalSection("msgs0003.hdr -5\n", 1); },
            "gives no size"}),
    [](const auto& info) { return std::string(info.param.name); });

// A link, or anything but a plain file, at a name the journal gives, and a
// journal that is itself a link: refused whole, the file it points to kept.
TEST_F(PellamRun, AJournaledNameOrAJournalThatIsALinkIsRefused) {
  for (const bool journal_link : {false, true}) {
    SCOPED_TRACE(journal_link ? "the journal is a link" : "an area file is a link");
    board::TempDir t;
    const std::string d = board::MakeDataDir(t.path + "/c");
    std::filesystem::create_directory(d + "/ma");
    const std::string outside = t.path + "/shadow";
    WriteFile(outside, kOld3 + Header(3, 1));
    WriteFile(d + "/messages.hdr", Header(3, 1));
    const std::string journal = IdentityOf(d) + JournalSection("msgs0003.hdr 136\n", 1);
    if (journal_link) {
      WriteFile(d + "/ma/msgs0003.hdr", kOld3 + Header(3, 1));
      WriteFile(t.path + "/jnl", journal);
      std::filesystem::create_symlink(t.path + "/jnl", d + "/messages.jnl");
    } else {
      std::filesystem::create_symlink(outside, d + "/ma/msgs0003.hdr");
      WriteFile(d + "/messages.jnl", journal);
    }
    board::RunOptions o;
    o.cwd = t.path + "/c";
    o.env = {{"STORMHOLD_DRIVE", "C"}};
    board::RunResult r = board::Run(PELLAM_PATH, o);

    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("not a plain file"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(outside), kOld3 + Header(3, 1));
    EXPECT_EQ(ReadFile(d + "/ma/msgs0003.hdr"), kOld3 + Header(3, 1));
    EXPECT_EQ(ReadFile(d + "/messages.hdr"), Header(3, 1));
  }
}

// Killed after it finished and emptied its journal, before it removed it:
// the next run only removes the journal and ends as the run would have. A journal of
// another board beside messages.old is refused.
TEST_F(PellamRun, JournalLeftAfterTheRenameIsRemoved) {
  std::filesystem::create_directory(ma);
  const std::string messages = Header(3, 1);
  WriteFile(ma + "/msgs0003.hdr", messages);
  WriteFile(data + "/messages.old", messages);
  WriteFile(data + "/messages.jnl", "");

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kBegin + kDone));
  EXPECT_NE(r.err.find("leftover messages.jnl is removed"), std::string::npos) << r.err;
  ExpectSplitBoard(data, messages, {});

  const std::string foreign =
      IdentityOf(data, "messages.old", [](pellam::BoardIdentity& id) { ++id.hdr_inode; }) +
      JournalSection("msgs0003.hdr new\n", 1);
  WriteFile(data + "/messages.jnl", foreign);
  r = RunPellam();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("another messages.hdr"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(data + "/messages.jnl"), foreign);
  EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), messages);
}

// Killed after its rename, while it split what a node appended to
// messages.old since: the next run renames it back, takes the run back
// from the journal (keeping a node's post), and splits again, the late
// header too.
TEST_F(PellamRun, CutShortAfterTheRenameIsTakenBackAndSplitAgain) {
  std::filesystem::create_directory(ma);
  const std::string messages = Header(3, 1) + Header(7, 2);
  const std::string late = Header(9, 3);
  WriteFile(data + "/messages.old", messages + late);
  WriteFile(ma + "/msgs0003.hdr", kOld3 + Header(3, 1) + kNode3);
  WriteFile(ma + "/msgs0007.hdr", Header(7, 2));
  WriteFile(data + "/messages.jnl", IdentityOf(data, "messages.old") +
                                        JournalSection("msgs0003.hdr 136\nmsgs0007.hdr new\n", 2) +
                                        JournalSection("msgs0009.hdr new\n", 1));

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("messages.old is messages.hdr again"), std::string::npos) << r.err;
  ExpectSplitBoard(data, messages + late, {{"msgs0003.hdr", kOld3 + kNode3}});
}

// A board copied (cp -a: new inodes), moved or mounted elsewhere while its
// PELLAM was cut short is put back and split exactly as the original,
// before and after its rename; an earlier version's journal, which names
// the board by device and inode, still refuses the copy.
TEST_F(PellamRun, ACopiedBoardCutShortIsFinishedAsTheOriginal) {
  std::filesystem::create_directory(ma);
  const std::string messages = Header(3, 1) + Header(7, 2) + Header(3, 3);
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "after the rename" : "during the split");
    const std::string name = renamed ? "messages.old" : "messages.hdr";
    std::filesystem::remove_all(ma);
    std::filesystem::create_directory(ma);
    std::filesystem::remove(data + "/messages.hdr");
    std::filesystem::remove(data + "/messages.old");
    WriteFile(data + "/" + name, messages);
    WriteFile(ma + "/msgs0003.hdr", kOld3 + Header(3, 1) + kNode3);
    WriteFile(ma + "/msgs0007.hdr", Header(7, 2));
    const std::string tail = JournalSection("msgs0003.hdr 136\nmsgs0007.hdr new\n", 2);
    WriteFile(data + "/messages.jnl", ContentIdentityOf(data, name) + tail);
    for (const char* copy : {"copy", "one chain", "legacy"}) {
      const std::string there = tmp.path + "/" + copy;
      std::filesystem::remove_all(there);
      ASSERT_EQ(std::system(("cp -a '" + root + "' '" + there + "'").c_str()), 0);
      if (std::string(copy) == "legacy") {
        WriteFile(there + "/bbs/sys_use/data/messages.jnl", IdentityOf(data, name) + tail);
      }
      if (std::string(copy) == "one chain") {
        WriteFile(there + "/bbs/sys_use/data/messages.jnl",
                  ContentIdentityOf(data, name, nullptr, true) + tail);
      }
      board::RunOptions o;
      o.cwd = there;
      o.env = {{"STORMHOLD_DRIVE", "C"}};
      const board::RunResult r = board::Run(PELLAM_PATH, o);
      const std::string copied = there + "/bbs/sys_use/data";
      if (std::string(copy) == "legacy") {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("another data directory"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(copied + "/ma/msgs0003.hdr"), kOld3 + Header(3, 1) + kNode3);
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      ExpectSplitBoard(copied, messages, {{"msgs0003.hdr", kOld3 + kNode3}});
    }
    const board::RunResult r = RunPellam();
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectSplitBoard(data, messages, {{"msgs0003.hdr", kOld3 + kNode3}});
    std::filesystem::remove(data + "/messages.old");
  }
}

// ---- Nodes appending while it splits ----

// A node about to post holds its lock past the end of messages.hdr while
// the split runs and appends once the run has taken the size. The run waits
// for it before its rename, and its header is split too.
TEST_F(PellamRun, AHeaderPostedDuringTheSplitIsSplit) {
  std::string messages = Header(3, 1) + Header(7, 2);
  WriteFile(data + "/messages.hdr", messages);
  NodeLock node;
  ASSERT_TRUE(node.Take(data + "/messages.hdr", 272, 136));

  Background b = Start(root, tmp.path);
  const bool begun = WaitFor([&] { return board::FileSize(ma + "/msgs0007.hdr") == 136; });
  const std::string posted = Header(9, 3);
  const bool wrote = pwrite(node.fd, posted.data(), posted.size(), 272) == 136;
  node.Release();
  board::RunResult r = Finish(b);
  messages += posted;

  ASSERT_TRUE(begun && wrote);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Visible(r.out),
            Visible(kBegin + " 0  of  272 \n 136  of  272 \n 272  of  408 \n" + kDone));
  ExpectSplitBoard(data, messages, {});
}

// ESC while it waits for a node that holds messages.hdr before the rename:
// the split is put back and messages.hdr keeps its name, as for ESC during
// any other lock wait. The key typed early is read once the wait is told.
TEST_F(PellamRun, EscDuringTheWaitForMessagesHdrPutsBack) {
  const std::string messages = Header(3, 1) + Header(7, 2);
  WriteFile(data + "/messages.hdr", messages);
  NodeLock node;
  ASSERT_TRUE(node.Take(data + "/messages.hdr", 272, 136));
  int keys[2];
  ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);

  Background b = Start(root, tmp.path, keys[0]);
  close(keys[0]);
  const bool split = WaitFor([&] { return board::FileSize(ma + "/msgs0007.hdr") == 136; });
  const bool pressed = write(keys[1], "\033", 1) == 1;
  board::RunResult r = Finish(b);
  close(keys[1]);
  node.Release();

  ASSERT_TRUE(split && pressed);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kBegin + " 0  of  272 \n 136  of  272 \naborted\n"));
  EXPECT_NE(r.err.find("Waiting for another node to release"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find(
          "ESC while waiting for another node to release C:\\bbs\\sys_use\\data\\messages.hdr"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ListDir(ma), Names{});
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
}

// A node posts at random moments throughout a run, each header under a
// lock on its range, always to the file named messages.hdr (a header it
// finds renamed once it holds the lock is not posted). Every header it
// posted is in messages.old and in its area file.
TEST_F(PellamRun, EveryHeaderANodePostsEndsInItsAreaFile) {
  std::string messages;
  for (int i = 0; i < 20000; ++i) messages += Header(i % 37, i);
  WriteFile(data + "/messages.hdr", messages);
  const std::string path = data + "/messages.hdr";

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t node = fork();
  ASSERT_GE(node, 0);
  if (node == 0) {
    close(report[0]);
    std::mt19937 random(7);
    int posted = 0;
    for (int tag = 100000; posted < 400; ++tag) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      const int fd = open(path.c_str(), O_RDWR);
      if (fd < 0) break;  // renamed: the board is .13 now
      bool renamed = false;
      for (;;) {
        struct stat mine, named;
        if (fstat(fd, &mine) != 0) _exit(1);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = mine.st_size;
        lock.l_len = 136;
        if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) _exit(1);
        if (stat(path.c_str(), &named) != 0 || named.st_ino != mine.st_ino) {
          renamed = true;
          break;
        }
        if (lseek(fd, 0, SEEK_END) != mine.st_size) {  // another post came first
          lock.l_type = F_UNLCK;
          fcntl(fd, F_OFD_SETLK, &lock);
          continue;
        }
        const std::string h = Header(40 + tag % 5, tag);
        if (pwrite(fd, h.data(), h.size(), mine.st_size) != 136) _exit(1);
        ++posted;
        break;
      }
      close(fd);
      if (renamed) break;
    }
    if (write(report[1], &posted, sizeof posted) != sizeof posted) _exit(1);
    _exit(0);
  }
  close(report[1]);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  board::RunResult r = RunPellam();
  int posted = 0;
  ASSERT_EQ(read(report[0], &posted, sizeof posted), static_cast<ssize_t>(sizeof posted));
  close(report[0]);
  int status = 0;
  waitpid(node, &status, 0);

  EXPECT_EQ(r.status, 0) << r.err;
  const std::string old = ReadFile(data + "/messages.old");
  ASSERT_EQ(old.size(), messages.size() + 136 * static_cast<size_t>(posted))
      << "a header the node posted is missing from messages.old";
  ExpectSplitBoard(data, old, {});
}

// ---- Nodes posting to the area files ----

// A node appends one whole header to an area file the way a node does:
// locks the range at the end it finds, writes, lets go. Through its own
// open file description, never inherited by the run.
bool NodePosts(const std::string& path, const std::string& header) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (;;) {
    struct stat st = {}, locked = {};
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ok = fstat(fd, &st) == 0;
    lock.l_start = st.st_size;
    lock.l_len = static_cast<off_t>(header.size());
    ok = ok && fcntl(fd, F_OFD_SETLKW, &lock) == 0 && fstat(fd, &locked) == 0;
    if (ok && locked.st_size != st.st_size) {  // another append came first
      lock.l_type = F_UNLCK;
      fcntl(fd, F_OFD_SETLK, &lock);
      continue;
    }
    ok = ok && pwrite(fd, header.data(), header.size(), st.st_size) ==
                   static_cast<ssize_t>(header.size());
    break;
  }
  close(fd);
  return ok;
}

// PELLAM waits for a node that holds the end of msgs0003.hdr; meanwhile the
// node posts there, and posts into msgs0007.hdr, which the run has just made
// for the area it found without a file. Both of the run's appends go after
// the node's headers, found under the lock, never over them.
TEST_F(PellamRun, AppendsGoAfterWhatANodePostedMeanwhile) {
  std::filesystem::create_directory(ma);
  const std::string before3 = Header(3, 90);
  WriteFile(ma + "/msgs0003.hdr", before3);
  const std::string messages = Header(3, 1) + Header(7, 2) + Header(3, 3);
  WriteFile(data + "/messages.hdr", messages);
  NodeLock node;
  ASSERT_TRUE(node.Take(ma + "/msgs0003.hdr", 136, 136));

  Background b = Start(root, tmp.path);
  const bool made = WaitFor([&] { return Exists(ma + "/msgs0007.hdr"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string posted3 = Header(3, 500), posted7 = Header(7, 501);
  const bool wrote3 = pwrite(node.fd, posted3.data(), 136, 136) == 136;
  const bool wrote7 = NodePosts(ma + "/msgs0007.hdr", posted7);
  node.Release();
  board::RunResult r = Finish(b);

  ASSERT_TRUE(made && wrote3 && wrote7);
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectSplitBoard(data, messages,
                   {{"msgs0003.hdr", before3 + posted3}, {"msgs0007.hdr", posted7}});
}

// Stopped while it waits for a node's lock on msgs0007.hdr, after it has
// appended to msgs0003.hdr, where a node then posts too. A stop signal puts
// back only the run's headers; after kill -9 another node posts to
// msgs0003.hdr and to messages.hdr before the rerun, which puts back from
// the journal. Every post is on the board once, in its area file.
class PellamStopWithNodes : public PellamRun, public ::testing::WithParamInterface<int> {};

TEST_P(PellamStopWithNodes, EveryPostStaysThroughThePutBackAndTheRerun) {
  const int signal_number = GetParam();
  std::filesystem::create_directory(ma);
  const std::string before3 = Header(3, 90), before7 = Header(7, 91);
  WriteFile(ma + "/msgs0003.hdr", before3);
  WriteFile(ma + "/msgs0007.hdr", before7);
  std::string messages = Header(3, 1) + Header(7, 2) + Header(3, 3) + Header(9, 4);
  WriteFile(data + "/messages.hdr", messages);
  NodeLock node;
  ASSERT_TRUE(node.Take(ma + "/msgs0007.hdr", 0, 0));

  Background b = Start(root, tmp.path);
  const bool waiting = WaitFor([&] { return board::FileSize(ma + "/msgs0003.hdr") == 3 * 136; });
  const std::string during = Header(3, 600);
  const bool posted = NodePosts(ma + "/msgs0003.hdr", during);
  kill(b.pid, signal_number);
  board::RunResult r = Finish(b);
  node.Release();

  ASSERT_TRUE(waiting && posted);
  EXPECT_EQ(r.status, 128 + signal_number) << r.err;
  std::map<std::string, std::string> before = {{"msgs0003.hdr", before3 + during},
                                               {"msgs0007.hdr", before7}};
  if (signal_number != SIGKILL) {
    EXPECT_NE(r.err.find("the area files are put back as they were"), std::string::npos) << r.err;
    EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
    EXPECT_EQ(ReadFile(ma + "/msgs0003.hdr"), before3 + during);
  } else {
    const std::string after3 = Header(3, 601), after9 = Header(9, 602);
    ASSERT_TRUE(NodePosts(ma + "/msgs0003.hdr", after3));
    ASSERT_TRUE(NodePosts(data + "/messages.hdr", after9));
    messages += after9;
    before["msgs0003.hdr"] = before3 + during + after3;
  }

  r = RunPellam();
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectSplitBoard(data, messages, before);
}

INSTANTIATE_TEST_SUITE_P(Stops, PellamStopWithNodes, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Kill");
                         });

// A node posts at random moments throughout a run into the area files the
// run appends to, each header under a lock at the end it finds. Afterwards
// every post is in its file exactly once, and without the posts each file
// is what the split gives.
TEST_F(PellamRun, EveryHeaderANodePostsToAnAreaFileStays) {
  std::string messages;
  for (int i = 0; i < 20000; ++i) messages += Header(i % 5, i);
  WriteFile(data + "/messages.hdr", messages);
  std::filesystem::create_directory(ma);

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t node = fork();
  ASSERT_GE(node, 0);
  if (node == 0) {
    close(report[0]);
    std::mt19937 random(11);
    int posted = 0;
    for (int tag = 200000; posted < 300 && Exists(data + "/messages.hdr"); ++tag) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
      std::string h = Header(tag % 5, tag);
      h.replace(0, 8, "NODEPOST");
      if (!NodePosts(ma + "/" + AreaFileName(tag % 5), h)) _exit(1);
      ++posted;
    }
    if (write(report[1], &posted, sizeof posted) != sizeof posted) _exit(1);
    _exit(0);
  }
  close(report[1]);

  board::RunResult r = RunPellam();
  int posted = 0;
  ASSERT_EQ(read(report[0], &posted, sizeof posted), static_cast<ssize_t>(sizeof posted));
  close(report[0]);
  waitpid(node, nullptr, 0);

  EXPECT_EQ(r.status, 0) << r.err;
  int found = 0;
  for (const auto& [name, split] : SplitOf(messages)) {
    const std::string bytes = ReadFile(ma + "/" + name);
    ASSERT_EQ(bytes.size() % 136, 0u) << name;
    std::string rest;
    for (size_t at = 0; at < bytes.size(); at += 136) {
      if (bytes.compare(at, 8, "NODEPOST") == 0) {
        ++found;
      } else {
        rest += bytes.substr(at, 136);
      }
    }
    EXPECT_EQ(rest, split) << name << ": the split's headers, without the node's";
  }
  EXPECT_EQ(found, posted) << "posts lost or doubled";
  EXPECT_GT(posted, 0);
}

// ---- Nodes that write into messages.hdr after its rename ----

// A node that opened messages.hdr before the run and posts `header` once
// it has been renamed, so into what is messages.old by then. It then keeps
// the file open for `hold_ms` (-1: until killed). Gives its pid; it ends
// with status 3 when the rename never came.
pid_t NodeWritingAfterTheRename(const std::string& path, const std::string& header, int hold_ms) {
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
  lock.l_len = 136;
  if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) _exit(1);
  const off_t end = lseek(fd, 0, SEEK_END);
  if (pwrite(fd, header.data(), header.size(), end) != 136) _exit(1);
  lock.l_type = F_UNLCK;
  fcntl(fd, F_OFD_SETLK, &lock);
  if (hold_ms < 0) {
    for (;;) pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  _exit(0);
}

// What the node appended after the rename is split too, once it let go.
TEST_F(PellamRun, AHeaderAppendedAfterTheRenameIsSplit) {
  std::string messages;
  for (int i = 0; i < 2000; ++i) messages += Header(i % 7, i);
  WriteFile(data + "/messages.hdr", messages);
  const std::string late = Header(9, 5000);
  const pid_t node = NodeWritingAfterTheRename(data + "/messages.hdr", late, 300);

  board::RunResult r = RunPellam();
  int status = 0;
  waitpid(node, &status, 0);

  ASSERT_TRUE(WIFEXITED(status)) << "the node did not end";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: the rename never came";
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectSplitBoard(data, messages + late, {});
}

// A node that opened messages.hdr and waits on the lock PELLAM holds over
// it through its rename; once it has the lock it posts `header` at the end
// it finds and closes at once, as the board's programs do. It ends with 3
// when it never saw the lock held.
pid_t NodeWaitingOnTheLock(const std::string& path, const std::string& header) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) _exit(1);
  struct flock lock = {};
  for (int i = 0;; ++i) {
    if (i == 200000) _exit(3);
    lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) _exit(1);
    if (lock.l_type != F_UNLCK && lock.l_start == 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = lseek(fd, 0, SEEK_END);
  if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) _exit(1);
  const off_t end = lseek(fd, 0, SEEK_END);
  if (pwrite(fd, header.data(), header.size(), end) != 136) _exit(1);
  close(fd);
  _exit(0);
}

// Nodes that waited on the lock and write and close the moment they get
// it: PELLAM looks for them while it still holds the lock, so none is gone
// by the time it looks, and every post is split. Each to its own area, so
// that the order in which they won the lock does not matter.
TEST_F(PellamRun, NodesWaitingOnTheLockAcrossTheRenameAreAllSplit) {
  std::string messages;
  for (int i = 0; i < 20000; ++i) messages += Header(i % 7, i);
  WriteFile(data + "/messages.hdr", messages);
  std::vector<pid_t> nodes;
  std::map<std::string, std::string> posted;
  for (int n = 0; n < 3; ++n) {
    const std::string post = Header(20 + n, 9000 + n);
    nodes.push_back(NodeWaitingOnTheLock(data + "/messages.hdr", post));
    posted[SplitOf(post).begin()->first] = post;
  }
  board::RunResult r = RunPellam();
  for (const pid_t node : nodes) {
    int status = 0;
    waitpid(node, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node " << status;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string old = ReadFile(data + "/messages.old");
  ASSERT_EQ(old.size(), messages.size() + 3 * 136u);
  for (const auto& [name, post] : posted) {
    EXPECT_EQ(ReadFile(ma + "/" + name), post) << name << ": stranded in messages.old";
  }
}

// A node that keeps messages.old open for writing: after a few seconds the
// run says which process it waits for; ESC ends the wait, and the run ends
// with a numbered report naming the process and the file. What it posted
// before is split.
TEST_F(PellamRun, AWriterThatStaysIsNamedAndTheRunEndsNonZero) {
  std::string messages;
  for (int i = 0; i < 2000; ++i) messages += Header(i % 7, i);
  WriteFile(data + "/messages.hdr", messages);
  const std::string late = Header(9, 5000);
  const pid_t node = NodeWritingAfterTheRename(data + "/messages.hdr", late, -1);
  int keys[2];
  ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);

  Background b = Start(root, tmp.path, keys[0]);
  close(keys[0]);
  const bool told = WaitFor([&] {
    return ReadFile(b.err_path).find("to close C:\\bbs\\sys_use\\data\\messages.old") !=
           std::string::npos;
  });
  const bool pressed = write(keys[1], "\033", 1) == 1;
  board::RunResult r = Finish(b);
  close(keys[1]);
  kill(node, SIGKILL);
  waitpid(node, nullptr, 0);

  ASSERT_TRUE(told && pressed) << ReadFile(b.err_path);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Waiting for process " + std::to_string(node)), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find("Error 00075 occurred in PELLAM, waiting for process " + std::to_string(node)),
      std::string::npos)
      << r.err;
  ExpectSplitBoard(data, messages + late, {});
}

// ---- Links and look-alikes ----

// An area file that is a link to messages.hdr itself: never written
// through; the run stops, names the file and why, and keeps messages.hdr.
TEST_F(PellamRun, NeverAppendsThroughALinkedAreaFile) {
  std::filesystem::create_directory(ma);
  std::filesystem::create_symlink("../messages.hdr", ma + "/msgs0003.hdr");
  const std::string messages = Header(7, 1) + Header(3, 2);
  WriteFile(data + "/messages.hdr", messages);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kBegin + " 0  of  272 \n 136  of  272 \n"));
  EXPECT_NE(r.err.find("Error 00075 occurred in PELLAM, opening C:\\bbs\\sys_use\\data\\ma\\"
                       "msgs0003.hdr"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("bbs/sys_use/data/ma/msgs0003.hdr: "), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(data + "/messages.hdr"), messages);
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ListDir(ma), Names{"msgs0003.hdr"});
  EXPECT_TRUE(std::filesystem::is_symlink(ma + "/msgs0003.hdr"));
}

struct OddInputCase {
  const char* name;
  void (*make)(const std::string& path, const std::string& outside);
};

void PrintTo(const OddInputCase& c, std::ostream* os) { *os << c.name; }

class PellamOddInput : public PellamRun, public ::testing::WithParamInterface<OddInputCase> {};

// Something other than a plain file where messages.hdr belongs is never
// read: the described "could not open" text, and the real cause on
// standard error. Nothing is renamed or split.
TEST_P(PellamOddInput, GivesTheCouldNotOpenTextAndTheReason) {
  const std::string outside = tmp.path + "/headers";
  WriteFile(outside, Header(3, 1));
  GetParam().make(data + "/messages.hdr", outside);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Visible(r.out), Visible(kBegin + kCouldNotOpen));
  EXPECT_NE(r.err.find("bbs/sys_use/data/messages.hdr: "), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(data), (Names{"ma", "messages.hdr"}));
  EXPECT_EQ(ListDir(ma), Names{});
  EXPECT_EQ(ReadFile(outside), Header(3, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PellamOddInput,
    ::testing::Values(OddInputCase{"Link",
                                   [](const std::string& path, const std::string& outside) {
                                     std::filesystem::create_symlink(outside, path);
                                   }},
                      OddInputCase{"Fifo", [](const std::string& path,
                                              const std::string&) { mkfifo(path.c_str(), 0644); }},
                      OddInputCase{"Directory",
                                   [](const std::string& path, const std::string&) {
                                     std::filesystem::create_directory(path);
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

struct TwinCase {
  const char* name;
  std::vector<std::string> files;  // under the data directory
  std::string named;               // the twin the report names beside its file
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class PellamTwins : public PellamRun, public ::testing::WithParamInterface<TwinCase> {};

// Two names that DOS would take for one: either could be the file split,
// renamed or appended to. The run stops before it writes anything.
TEST_P(PellamTwins, StopBeforeAnythingIsWrittenNamingBoth) {
  std::filesystem::create_directory(ma);
  WriteFile(data + "/messages.hdr", Header(3, 1) + Header(7, 2));
  for (const std::string& name : GetParam().files) WriteFile(data + "/" + name, name);
  const Names data_before = ListDir(data), ma_before = ListDir(ma);

  board::RunResult r = RunPellam();

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(Visible(r.out), Visible(kBegin));
  EXPECT_NE(r.err.find("Error 00058 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(GetParam().named), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(data), data_before);
  EXPECT_EQ(ListDir(ma), ma_before);
  for (const std::string& name : GetParam().files) {
    EXPECT_EQ(ReadFile(data + "/" + name), name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Twins, PellamTwins,
    ::testing::Values(TwinCase{"Messages", {"MESSAGES.HDR"}, "bbs/sys_use/data/MESSAGES.HDR"},
                      TwinCase{
                          "Old", {"messages.old", "Messages.Old"}, "bbs/sys_use/data/Messages.Old"},
                      TwinCase{"AreaFile",
                               {"ma/msgs0007.hdr", "ma/MSGS0007.HDR"},
                               "bbs/sys_use/data/ma/MSGS0007.HDR"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Keys waiting on a pipe ----

// Each header still takes one key while keys are waiting, however the
// headers are gathered: keys that are not ESC are used up one a header.
TEST_F(PellamRun, KeysOnAPipeAreTakenOneAHeader) {
  std::string messages;
  for (int i = 0; i < 8; ++i) messages += Header(i % 3, i);
  WriteFile(data + "/messages.hdr", messages);

  board::RunResult r = RunPellam({}, "xyzw\033");

  EXPECT_EQ(r.status, 0) << r.err;
  std::string progress;
  for (int i = 0; i < 5; ++i) progress += " " + std::to_string(i * 136) + "  of  1088 \n";
  EXPECT_EQ(Visible(r.out), Visible(kBegin + progress + "aborted\n" + kDone));
  std::map<std::string, std::string> split = SplitOf(messages.substr(0, 5 * 136));
  EXPECT_EQ(ListDir(ma), (Names{"msgs0000.hdr", "msgs0001.hdr", "msgs0002.hdr"}));
  for (const auto& [name, bytes] : split) EXPECT_EQ(ReadFile(ma + "/" + name), bytes) << name;
  EXPECT_EQ(ReadFile(data + "/messages.old"), messages);
}

// ---- Few descriptors ----

// More area files than the run may hold open: once an open fails for want
// of descriptors, some are given back and the rest opened for each write.
TEST_F(PellamRun, MoreAreasThanDescriptorsStillSplitsWhole) {
  std::string messages;
  for (int i = 0; i < 240; ++i) messages += Header(i % 80, i);
  WriteFile(data + "/messages.hdr", messages);

  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit few = before;
  few.rlim_cur = 40;  // inherited by the run
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  board::RunResult r = RunPellam();
  setrlimit(RLIMIT_NOFILE, &before);

  EXPECT_EQ(r.status, 0) << r.err;
  ExpectSplitBoard(data, messages, {});
}

// ---- Several blocks ----

// PELLAM built with blocks of four headers, writes of three and room to
// carry two (pellam_blocks) takes, on a board of a few dozen headers, the
// paths a large board takes: headers carried into the next block and
// written with it, a carry that is full, ESC in a later block. It must give
// the board and the output PELLAM gives.
struct BlocksCase {
  const char* name;
  int headers;
  int areas;                // areas 1..areas; every third header goes to area 1
  std::vector<int> before;  // areas whose file is there before the run
  std::string keys;         // waiting on standard input
};

void PrintTo(const BlocksCase& c, std::ostream* os) { *os << c.name; }

class PellamBlocks : public ::testing::TestWithParam<BlocksCase> {};

TEST_P(PellamBlocks, SplitsAsOneBlockWould) {
  const BlocksCase& c = GetParam();
  std::mt19937 random(static_cast<unsigned>(c.headers * 31 + c.areas));
  std::string messages;
  for (int i = 0; i < c.headers; ++i) {
    const int area =
        i % 3 == 0 ? 1 : 1 + static_cast<int>(random() % static_cast<unsigned>(c.areas));
    messages += Header(area, i);
  }
  std::map<std::string, std::string> before;
  for (int area : c.before) before[AreaFileName(area)] = Header(area, 9000 + area);

  board::RunResult runs[2];
  std::string boards[2];
  const char* const programs[2] = {PELLAM_PATH, PELLAM_BLOCKS_PATH};
  board::TempDir tmp;
  for (int p = 0; p < 2; ++p) {
    const std::string root = tmp.path + "/" + std::to_string(p);
    std::filesystem::create_directory(root);
    const std::string data = board::MakeDataDir(root);
    WriteFile(data + "/messages.hdr", messages);
    std::filesystem::create_directory(data + "/ma");
    for (const auto& [name, bytes] : before) WriteFile(data + "/ma/" + name, bytes);
    board::RunOptions o;
    o.cwd = root;
    o.env = {{"STORMHOLD_DRIVE", "C"}};
    o.stdin_bytes = c.keys;
    runs[p] = board::Run(programs[p], o);
    EXPECT_EQ(runs[p].status, 0) << programs[p] << ": " << runs[p].err;
    if (c.keys.empty()) ExpectSplitBoard(data, messages, before);
    for (const std::string& name : ListDir(data + "/ma")) {
      boards[p] += name + ":" + ReadFile(data + "/ma/" + name) + "\n";
    }
    boards[p] += ReadFile(data + "/messages.old");
  }
  EXPECT_EQ(Visible(runs[1].out), Visible(runs[0].out));
  EXPECT_EQ(runs[1].err, runs[0].err);
  EXPECT_TRUE(boards[1] == boards[0]) << "the area files differ";
}

INSTANTIATE_TEST_SUITE_P(
    Boards, PellamBlocks,
    ::testing::Values(BlocksCase{"OneArea", 23, 1, {}, ""}, BlocksCase{"FewAreas", 61, 4, {2}, ""},
                      BlocksCase{"ManyAreas", 150, 40, {1, 7, 33}, ""},
                      BlocksCase{"EscInALaterBlock", 60, 6, {3}, std::string(25, 'x') + "\033"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- On a terminal ----

// The progress line is redrawn a few times a second, not for every header,
// and the last one drawn is the last header's, right before the closing
// text.
TEST_F(PellamRun, OnATerminalTheLastLineDrawnIsTheLastHeaders) {
  std::string messages;
  for (int i = 0; i < 3000; ++i) messages += Header(i % 5, i);
  WriteFile(data + "/messages.hdr", messages);

  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(root.c_str()) != 0) _exit(126);
    for (const char* name : {"STORMHOLD_DRIVE_C", "STORMHOLD_DRIVE_D"}) unsetenv(name);
    setenv("STORMHOLD_DRIVE", "C", 1);
    setenv("TERM", "xterm", 1);
    execl(PELLAM_PATH, PELLAM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has gone
    screen.append(buffer, static_cast<size_t>(n));
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string text;  // the terminal's CR LF as LF
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    text.push_back(screen[i]);
  }
  const std::string draw = "\x1b[1;1H";
  const std::string first = draw + " 0  of  408000 \n";
  const std::string last = draw + " 407864  of  408000 \n" + kDone;
  ASSERT_NE(text.find(first), std::string::npos) << Visible(text.substr(0, 300));
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(Visible(text.substr(text.size() - last.size())), Visible(last));
  size_t draws = 0;
  for (size_t at = text.find(draw); at != std::string::npos; at = text.find(draw, at + 1)) {
    ++draws;
  }
  EXPECT_LT(draws, 3000u);
  std::map<std::string, std::string> split = SplitOf(messages);
  for (const auto& [name, bytes] : split) EXPECT_EQ(ReadFile(ma + "/" + name), bytes) << name;
}

}  // namespace
