// run --live with the board's nodes posting: node processes append to
// messages.hdr, msgbases.dat and users.hdr as the board's programs do (the
// range from the end they find locked, waiting on another's lock, one whole
// record, then closing at once or keeping the file open), each post logged
// outside the board. The test is the sysop: it stops the nodes when the
// command asks, and kills the command or a converter at seeded points.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/boardfiles.h"
#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace upgrade_test;

constexpr int kPostLength = 12;  // "N<node><seq>", the mark every post carries

std::string Mark(int node, int seq) {
  char text[32];
  std::snprintf(text, sizeof text, "N%02d%09d", node % 100, seq % 1000000000);
  return std::string(text).substr(0, kPostLength);
}

enum class Keeps { kCloses, kStaysOpen };

struct NodePlan {
  std::string file;  // in the data directory
  Keeps keeps;
};

volatile sig_atomic_t g_node_stop = 0;
void OnNodeStop(int) { g_node_stop = 1; }

// A record of `file` carrying `mark`, as a .12 node writes it: a header of
// area 1 to 8, an area with the mark in its long text, a user of that name.
std::string Record(const std::string& file, const std::string& mark, int seq) {
  if (file == "messages.hdr") {
    std::string h(stormhold::kMsgHeaderLength, '\0');
    h.replace(0, mark.size(), mark);
    const int area = 1 + seq % 8;
    h[114] = static_cast<char>(area);
    return h;
  }
  if (file == "msgbases.dat") {
    std::string a(stormhold::kAreaRecord12Length, ' ');
    std::memset(a.data(), 0, 18);
    a.replace(48, mark.size(), mark);
    return a;
  }
  std::string u(stormhold::kUserHeaderLength, '\0');
  std::memset(u.data(), ' ', 30);
  u.replace(0, mark.size(), mark);
  u[stormhold::kSecurityLevelOffset] = 10;
  return u;
}

// One post: the range from the end locked (waiting for another's), the
// record written at the end found under it. False when the file is gone.
bool Post(int fd, const std::string& record) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = lseek(fd, 0, SEEK_END);
  for (;;) {
    if (fcntl(fd, F_OFD_SETLKW, &lock) == 0) break;
    if (errno != EINTR) return false;
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  const bool ok =
      pwrite(fd, record.data(), record.size(), end) == static_cast<ssize_t>(record.size());
  lock.l_type = F_UNLCK;
  lock.l_start = 0;
  fcntl(fd, F_OFD_SETLK, &lock);
  return ok;
}

// A node process: posts every 0 to 3 ms until SIGTERM, then ends after the
// post in hand. Each post is logged (its mark, a line) once it is written.
pid_t StartNode(const std::string& data, const NodePlan& plan, int number, uint32_t seed,
                const std::string& log) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  struct sigaction action {};
  action.sa_handler = OnNodeStop;
  sigaction(SIGTERM, &action, nullptr);
  std::mt19937 random(seed);
  const std::string path = data + "/" + plan.file;
  FILE* out = std::fopen(log.c_str(), "w");
  if (out == nullptr) _exit(1);
  int fd = -1;
  for (int seq = 0; !g_node_stop; ++seq) {
    if (fd < 0) fd = open(path.c_str(), O_RDWR);
    if (fd < 0) _exit(2);  // a .12 node after the switch: never meant to happen
    const std::string mark = Mark(number, seq);
    if (!Post(fd, Record(plan.file, mark, seq))) {
      std::fprintf(stderr, "node %d: post failed: %s\n", number, std::strerror(errno));
      _exit(3);
    }
    std::fprintf(out, "%s\n", mark.c_str());
    std::fflush(out);
    if (plan.keeps == Keeps::kCloses) {
      close(fd);
      fd = -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  }
  std::fclose(out);
  _exit(0);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// How often each mark stands at `offset` of the records of `bytes`.
std::map<std::string, int> MarksIn(const std::string& bytes, size_t record, size_t offset) {
  std::map<std::string, int> marks;
  for (size_t at = 0; at + record <= bytes.size(); at += record) {
    const std::string mark = bytes.substr(at + offset, kPostLength);
    if (mark[0] == 'N' && mark.find_first_not_of("0123456789", 1) == std::string::npos)
      ++marks[mark];
  }
  return marks;
}

struct Nodes {
  std::string data;
  board::TempDir logs;
  std::vector<pid_t> pids;
  std::vector<NodePlan> plans;

  void Start(uint32_t seed) {
    plans = {{"messages.hdr", Keeps::kCloses},
             {"messages.hdr", Keeps::kStaysOpen},
             {"msgbases.dat", Keeps::kCloses},
             {"msgbases.dat", Keeps::kStaysOpen},
             {"users.hdr", Keeps::kCloses}};
    for (size_t n = 0; n < plans.size(); ++n) {
      pids.push_back(
          StartNode(data, plans[n], static_cast<int>(n), seed + n,
                    logs.path + "/" + std::to_string(n) + ".log." + std::to_string(pids.size())));
    }
  }
  // SIGTERM, and each waited for (only those that keep their file so,
  // when given); false when one failed.
  bool Stop(const Keeps* only = nullptr) {
    bool ok = true;
    for (size_t n = 0; n < pids.size(); ++n) {
      pid_t& pid = pids[n];
      if (pid <= 0 || (only != nullptr && plans[n].keeps != *only)) continue;
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ok = false;
        ADD_FAILURE() << "node " << n << " on " << plans[n].file << " ended with " << status
                      << " (2: its file was gone, 3: a post failed)";
      }
      pid = -1;
    }
    return ok;
  }
  // Every post logged, per file.
  std::map<std::string, std::set<std::string>> Posted() const {
    std::map<std::string, std::set<std::string>> posted;
    for (const auto& entry : fs::directory_iterator(logs.path)) {
      const std::string name = entry.path().filename().string();
      const size_t n = static_cast<size_t>(std::stoi(name.substr(0, name.find('.'))));
      for (const std::string& mark : Lines(board::ReadFile(entry.path().string())))
        posted[plans[n].file].insert(mark);
    }
    return posted;
  }
  ~Nodes() { Stop(); }
};

// A background run --live, its output in a file.
struct Command {
  pid_t pid = -1;
  std::string out_path;
  int Finish() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Out() const { return board::ReadFile(out_path); }
  ~Command() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

void StartRun(Command* c, const std::string& root, const std::string& scratch,
              const std::string& wait_seconds = "20") {
  c->out_path = scratch + "/run.out";
  c->pid = fork();
  if (c->pid != 0) return;
  const int fd = open(c->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int null_fd = open("/dev/null", O_RDONLY);
  dup2(fd, 1);
  dup2(fd, 2);
  dup2(null_fd, 0);
  std::vector<std::string> args = {UPGRADE_PATH,   "run",        "--live",
                                   "--nodes-wait", wait_seconds, root};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(UPGRADE_PATH, argv.data());
  _exit(127);
}

template <typename Condition>
bool WaitFor(Condition done, int millis = 20000) {
  for (int i = 0; i < millis / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const char kAsked[] = "stop the .12 nodes now";

// The pid of the command's child running `program`, or -1.
pid_t ChildRunning(pid_t parent, const std::string& program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = board::ReadFile(entry.path().string() + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != program) continue;
    if (std::atoi(stat.c_str() + close + 4) == parent) return std::stoi(name);
  }
  return -1;
}

// Where the .12 board keeps each post, and only there once: in the file the
// node wrote, in that file's .12 record layout.
void ExpectEveryPostOnceWhereTheOldBoardLooks(
    const std::string& data, const std::map<std::string, std::set<std::string>>& posted) {
  const std::map<std::string, std::pair<size_t, size_t>> where = {
      {"messages.hdr", {stormhold::kMsgHeaderLength, 0}},
      {"msgbases.dat", {stormhold::kAreaRecord12Length, 48}},
      {"users.hdr", {stormhold::kUserHeaderLength, 0}}};
  for (const auto& [file, marks] : posted) {
    const auto [length, offset] = where.at(file);
    const auto found = MarksIn(board::ReadFile(data + "/" + file), length, offset);
    size_t once = 0;
    for (const std::string& m : marks) once += found.count(m) && found.at(m) == 1;
    EXPECT_EQ(once, marks.size()) << file;
  }
}

// Where the .13 board looks for each post, and only there once: headers in
// their area files, areas as .13 records of msgbases.dat (no .12 record in
// it), users in users.hdr.
void ExpectEveryPostOnceWhereTheBoardLooks(
    const std::string& data, const std::map<std::string, std::set<std::string>>& posted) {
  std::map<std::string, int> headers;
  for (const auto& entry : fs::directory_iterator(data + "/ma")) {
    for (const auto& [mark, n] :
         MarksIn(board::ReadFile(entry.path().string()), stormhold::kMsgHeaderLength, 0))
      headers[mark] += n;
  }
  const std::string areas = board::ReadFile(data + "/msgbases.dat");
  ASSERT_EQ(areas.size() % stormhold::kAreaRecord13Length, 0u) << "a .12 record in the .13 file";
  for (size_t at = 0; at < areas.size(); at += stormhold::kAreaRecord13Length) {
    const int type = static_cast<unsigned char>(areas[at + 102]);
    ASSERT_TRUE(areas[at] == 0 && areas[at + 1] == 0 && type >= 1 && type <= 6)
        << "not a .13 record at " << at;
  }
  const std::map<std::string, std::map<std::string, int>> found = {
      {"messages.hdr", headers},
      {"msgbases.dat", MarksIn(areas, stormhold::kAreaRecord13Length, 2)},
      {"users.hdr",
       MarksIn(board::ReadFile(data + "/users.hdr"), stormhold::kUserHeaderLength, 0)}};
  size_t all = 0;
  for (const auto& [file, marks] : posted) all += marks.size();
  std::printf("checked %zu posts: %zu headers, %zu areas, %zu users\n", all,
              posted.count("messages.hdr") ? posted.at("messages.hdr").size() : 0,
              posted.count("msgbases.dat") ? posted.at("msgbases.dat").size() : 0,
              posted.count("users.hdr") ? posted.at("users.hdr").size() : 0);
  for (const auto& [file, marks] : posted) {
    int missing = 0, doubled = 0;
    for (const std::string& mark : marks) {
      const auto it = found.at(file).find(mark);
      missing += it == found.at(file).end();
      doubled += it != found.at(file).end() && it->second > 1;
    }
    EXPECT_EQ(missing, 0) << file << ": posts lost or stranded, of " << marks.size();
    EXPECT_EQ(doubled, 0) << file << ": posts doubled";
    EXPECT_GT(marks.size(), 0u) << file << ": no node posted";
  }
}

// The plain cut-over: the command says which nodes still run before the
// first switch, waits for them, takes in their last records, and switches.
TEST(UpgradeLive, NodesPostingUntilAskedToStopLoseNothingAndWriteNoOldRecordIntoTheNewFiles) {
  board::TempDir dir, scratch;
  CopySample(dir.path);
  const std::string data = Data(dir.path);
  Nodes nodes;
  nodes.data = data;
  nodes.Start(1);
  Command run;
  StartRun(&run, dir.path, scratch.path);
  ASSERT_TRUE(WaitFor([&] { return run.Out().find(kAsked) != std::string::npos; })) << run.Out();
  // Asked before the board took a .13 name: nothing switched yet.
  EXPECT_TRUE(fs::exists(data + "/messages.hdr"));
  EXPECT_FALSE(fs::exists(data + "/msgbases.old"));
  std::vector<pid_t> staying;
  for (size_t n = 0; n < nodes.pids.size(); ++n) {
    if (nodes.plans[n].keeps == Keeps::kStaysOpen) staying.push_back(nodes.pids[n]);
  }
  // Those that keep their file open stop first: the nodes that open and
  // close it for each post, seldom seen with it open, still hold the switch.
  const Keeps stays = Keeps::kStaysOpen;
  ASSERT_TRUE(nodes.Stop(&stays));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(fs::exists(data + "/messages.hdr")) << "switched while nodes posted\n" << run.Out();
  ASSERT_TRUE(nodes.Stop());
  const int status = run.Finish();
  const std::string out = run.Out();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("ESC"), out.find("ESC or Ctrl-C stops the run")) << out;
  EXPECT_NE(out.find("State:    .13"), std::string::npos) << out;
  for (pid_t pid : staying) {
    EXPECT_NE(out.find("process " + std::to_string(pid)), std::string::npos)
        << "node " << pid << " not named";
  }
  const auto posted = nodes.Posted();
  ExpectEveryPostOnceWhereTheBoardLooks(data, posted);
  EXPECT_EQ(Upgrade({"verify", dir.path}).status, 0);

  // undo gives the .12 board back with the posts made during the run: the
  // inputs begin with their bytes from before it, the posts follow.
  const board::RunResult undo = Upgrade({"undo", dir.path});
  EXPECT_EQ(undo.status, 0) << undo.out;
  EXPECT_NE(undo.out.find("bytes that nodes appended to it during the run"), std::string::npos)
      << undo.out;
  ExpectEveryPostOnceWhereTheOldBoardLooks(data, posted);
  EXPECT_FALSE(fs::exists(data + "/ma"));
}

// ESC, Ctrl-C or the bound while it waits: a clean stop, the board still
// .12, every post where the .12 board keeps it; a later run converts it.
TEST(UpgradeLive, NodesThatDoNotEndStopTheRunCleanlyWithTheBoardStillOld) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "Ctrl-C" : "the bound");
    board::TempDir dir, scratch;
    CopySample(dir.path);
    const std::string data = Data(dir.path);
    Nodes nodes;
    nodes.data = data;
    nodes.Start(7);
    Command run;
    StartRun(&run, dir.path, scratch.path, by_signal ? "60" : "1");
    ASSERT_TRUE(WaitFor([&] { return run.Out().find(kAsked) != std::string::npos; })) << run.Out();
    if (by_signal) kill(run.pid, SIGINT);
    const int status = run.Finish();
    const std::string out = run.Out();
    EXPECT_EQ(status, 4) << out;
    EXPECT_NE(out.find("State:    .12"), std::string::npos) << out;
    if (!by_signal) {
      EXPECT_NE(out.find("the .12 nodes still ran after 1 s"), std::string::npos) << out;
    }
    ASSERT_TRUE(nodes.Stop());
    const auto posted = nodes.Posted();
    ExpectEveryPostOnceWhereTheOldBoardLooks(data, posted);
    const board::RunResult again = Upgrade({"run", dir.path});
    EXPECT_EQ(again.status, 0) << again.out;
    ExpectEveryPostOnceWhereTheBoardLooks(data, posted);
  }
}

// kill -9 of the command or of each converter at seeded moments, the nodes
// posting; then run --live again, the nodes stopped when it asks: every
// post once where the .13 board looks, status 0, no false ESC.
TEST(UpgradeLive, KilledAnywhereAndRunAgainEveryPostStaysOnce) {
  const char* targets[] = {"stormhold-upgr", "pellam", "vestor", "quorin"};
  const uint32_t seed = std::getenv("LIVE_SEED") ? std::atoi(std::getenv("LIVE_SEED")) : 31;
  std::mt19937 random(seed);
  // LIVE_ROUNDS gives more seeded moments per target.
  const int rounds = std::getenv("LIVE_ROUNDS") ? std::atoi(std::getenv("LIVE_ROUNDS")) : 1;
  for (const char* target : targets) {
    for (int round = 0; round < rounds; ++round) {
      const int delay_ms = static_cast<int>(random() % 120);
      SCOPED_TRACE(std::string(target) + " killed " + std::to_string(delay_ms) +
                   " ms after it started, seed " + std::to_string(seed));
      board::TempDir dir, scratch;
      CopySample(dir.path);
      const std::string data = Data(dir.path);
      Nodes nodes;
      nodes.data = data;
      nodes.Start(seed * 10 + round);
      Command run;
      StartRun(&run, dir.path, scratch.path);
      bool asked = false;
      if (std::string(target) == "stormhold-upgr") {
        // Once the split has begun: PELLAM, left without its command, must
        // not wait for a go-ahead that never comes.
        WaitFor([&] {
          return ChildRunning(run.pid, "pellam") > 0 ||
                 run.Out().find("Result:") != std::string::npos;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(run.pid, SIGKILL);
      } else {
        // QUORIN comes after the switch: the nodes are stopped when asked.
        pid_t child = -1;
        WaitFor([&] {
          if (!asked && run.Out().find(kAsked) != std::string::npos) {
            asked = true;
            if (std::string(target) != "pellam") nodes.Stop();
          }
          return (child = ChildRunning(run.pid, target)) > 0 ||
                 run.Out().find("Result:") != std::string::npos;
        });
        if (child > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          kill(child, SIGKILL);
        }
      }
      run.Finish();
      // A converter the killed command left holding ends by itself, and
      // lets the board's lock go.
      board::RunResult again;
      ASSERT_TRUE(WaitFor([&] {
        again = Upgrade({"check", "--live", dir.path});
        return again.out.find("this run holds") != std::string::npos ||
               again.out.find("no run or undo at work") != std::string::npos;
      })) << again.out;
      Command second;
      StartRun(&second, dir.path, scratch.path);
      WaitFor([&] {
        return second.Out().find(kAsked) != std::string::npos ||
               second.Out().find("Result:") != std::string::npos;
      });
      ASSERT_TRUE(nodes.Stop()) << second.Out();
      const int status = second.Finish();
      const std::string out = second.Out();
      EXPECT_EQ(status, 0) << out;
      EXPECT_EQ(out.find("stopped by ESC"), std::string::npos) << out;
      EXPECT_NE(out.find("State:    .13"), std::string::npos) << out;
      ExpectEveryPostOnceWhereTheBoardLooks(data, nodes.Posted());
    }
  }
}

// A membership row in which the user is a member of no group: each group's
// entry its negative, the last group first.
std::string NotMemberRow(const std::string& data) {
  const auto groups = static_cast<int>(board::ReadFile(data + "/usergrps.dat").size() /
                                       stormhold::kGroupRecordLength);
  std::string row;
  for (int g = groups; g >= 1; --g) {
    row += static_cast<char>((-g) & 0xFF);
    row += static_cast<char>(((-g) >> 8) & 0xFF);
  }
  return row;
}

// After a run, .13 nodes post: headers to their area files (one new), an
// area to msgbases.dat, a user with its membership row. verify divides each file by the run's
// record: what lies beyond is counted as posted, status 0; damage inside what the run wrote, and a
// post of the wrong form, are named, status 6.
TEST(UpgradeVerify, PostsSinceTheRunAreCountedAndEachPlantedFaultIsNamed) {
  auto header = [](int area, char fill) {
    std::string h(stormhold::kMsgHeaderLength, fill);
    h[114] = static_cast<char>(area & 0xFF);
    h[115] = static_cast<char>(area >> 8);
    return h;
  };
  struct Fault {
    const char* what;
    std::function<void(const std::string& data)> plant;
    const char* named;  // "": none, status 0
  };
  auto flip = [](const std::string& path, size_t at) {
    std::string bytes = board::ReadFile(path);
    bytes[at] ^= 0x40;
    board::WriteFile(path, bytes);
  };
  const std::vector<Fault> faults = {
      {"none", [](const std::string&) {}, ""},
      {"an area record the run wrote",
       [&](const std::string& d) { flip(d + "/msgbases.dat", 2 * 194 + 10); },
       "msgbases.dat: area 3: long_text not as msgbases.old record 3 converts"},
      {"a membership entry", [&](const std::string& d) { flip(d + "/usergrps", 0); },
       "usergrps: user 1 ("},
      {"a header the run wrote in an area file",
       [&](const std::string& d) { flip(d + "/ma/msgs0001.hdr", 20); },
       " of messages.old is not at offset 0"},
      {"a posted header of another area",
       [&](const std::string& d) {
         std::ofstream(d + "/ma/msgs0003.hdr", std::ios::app) << header(5, 'x');
       },
       "names area 5, whose file is msgs0005.hdr"},
      {"a posted membership row of no user",
       [&](const std::string& d) {
         std::ofstream(d + "/usergrps", std::ios::app) << NotMemberRow(d);
       },
       "usergrps: the row of user 14, posted since the run, has no user in users.hdr (13 users)"},
      {"a posted membership row with an entry of another group",
       [&](const std::string& d) {
         std::string bytes = board::ReadFile(d + "/usergrps");
         bytes[bytes.size() - 2] = 7;  // group 1's entry, the row's last
         bytes[bytes.size() - 1] = 0;
         board::WriteFile(d + "/usergrps", bytes);
       },
       "usergrps: user 13 (POSTED USER), posted since the run, group 1: entry 7, neither 1 nor -1"},
      {"a .12 area appended to the .13 file",
       [&](const std::string& d) {
         std::ofstream(d + "/msgbases.dat", std::ios::app)
             << std::string(stormhold::kAreaRecord12Length, 'a');
       },
       "not a whole 194-byte area record"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    board::TempDir dir;
    CopySample(dir.path);
    const std::string d = Data(dir.path);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    // The posts, as .13 nodes make them.
    {
      std::ofstream(d + "/ma/msgs0001.hdr", std::ios::app) << header(1, 'p') << header(1, 'q');
      std::ofstream(d + "/ma/msgs0042.hdr", std::ios::app) << header(42, 'r');
      const std::string areas = board::ReadFile(d + "/msgbases.dat");
      std::ofstream(d + "/msgbases.dat", std::ios::app) << areas.substr(194, 194);
      // A new user, and the user's row of the membership table.
      std::string user = board::ReadFile(d + "/users.hdr").substr(0, stormhold::kUserHeaderLength);
      const std::string name = "POSTED USER";
      std::fill_n(user.begin(), sizeof(stormhold::UserHeader12::user_name), ' ');
      std::copy(name.begin(), name.end(), user.begin());
      std::ofstream(d + "/users.hdr", std::ios::app) << user;
      std::string row = NotMemberRow(d);
      row[row.size() - 2] = 1;  // a member of group 1
      row[row.size() - 1] = 0;
      std::ofstream(d + "/usergrps", std::ios::app) << row;
    }
    f.plant(d);
    const board::RunResult verify = Upgrade({"verify", dir.path});
    if (*f.named == '\0') {
      EXPECT_EQ(verify.status, 0) << verify.out;
      EXPECT_NE(verify.out.find("Posted since the run (beyond its record, in good form):\n"),
                std::string::npos)
          << verify.out;
      EXPECT_NE(verify.out.find("  msgbases.dat: 1 area\n"), std::string::npos) << verify.out;
      EXPECT_NE(verify.out.find("  ma/msgs0001.hdr: 2 headers\n"), std::string::npos) << verify.out;
      EXPECT_NE(verify.out.find("  ma/msgs0042.hdr: 1 header\n"), std::string::npos) << verify.out;
      EXPECT_NE(verify.out.find("  usergrps: 1 user\n"), std::string::npos) << verify.out;
    } else {
      EXPECT_EQ(verify.status, 6) << verify.out;
      EXPECT_NE(verify.out.find(f.named), std::string::npos) << verify.out;
    }
  }
}

// undo after posts since the run: refused as it would lose them; with
// --keep-posts the headers go back at the end of messages.hdr, each area
// file's in its order, and an area added in the .13 layout still needs
// --discard; --dry-run lists what each choice keeps and loses.
TEST(UpgradeUndo, KeepPostsPutsThePostedHeadersBackAndListsWhatOldCannotHold) {
  auto header = [](int area, char fill) {
    std::string h(stormhold::kMsgHeaderLength, fill);
    h[114] = static_cast<char>(area);
    return h;
  };
  for (const bool with_area : {false, true}) {
    SCOPED_TRACE(with_area ? "an area posted too" : "headers only");
    board::TempDir dir;
    CopySample(dir.path);
    const std::string d = Data(dir.path);
    const std::string messages = board::ReadFile(d + "/messages.hdr");
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    {
      std::ofstream(d + "/ma/msgs0003.hdr", std::ios::app) << header(3, 'a') << header(3, 'b');
      std::ofstream(d + "/ma/msgs0001.hdr", std::ios::app) << header(1, 'c');
      std::ofstream(d + "/ma/msgs0042.hdr", std::ios::app) << header(42, 'd');
      if (with_area) {
        const std::string areas = board::ReadFile(d + "/msgbases.dat");
        std::ofstream(d + "/msgbases.dat", std::ios::app) << areas.substr(194, 194);
      }
    }
    const Tree posted = BoardTree(dir.path);
    const board::RunResult plain = Upgrade({"undo", dir.path});
    EXPECT_EQ(plain.status, 5) << plain.out;
    EXPECT_NE(plain.out.find("ma/msgs0003.hdr: 2 headers posted since the run"), std::string::npos)
        << plain.out;
    const board::RunResult dry = Upgrade({"undo", "--dry-run", dir.path});
    EXPECT_NE(dry.out.find("with --keep-posts, keep (back at the end of messages.hdr, each area "
                           "file's in its order):\n"
                           "    ma/msgs0001.hdr: 1 header posted since the run\n"
                           "    ma/msgs0003.hdr: 2 headers posted since the run\n"
                           "    ma/msgs0042.hdr: 1 header posted since the run\n"
                           "  and still lose:" +
                           std::string(with_area ? "\n    msgbases.dat: areas added" : " nothing")),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(TreeDiff(posted, BoardTree(dir.path)), "");
    const board::RunResult keep = Upgrade({"undo", "--keep-posts", dir.path});
    if (with_area) {
      EXPECT_EQ(keep.status, 5) << keep.out;
      EXPECT_NE(keep.out.find("msgbases.dat: areas added since the run"), std::string::npos)
          << keep.out;
      EXPECT_EQ(keep.out.find("ma/msgs0003.hdr"), std::string::npos) << keep.out;
      EXPECT_EQ(TreeDiff(posted, BoardTree(dir.path)), "");
    }
    const board::RunResult done =
        with_area ? Upgrade({"undo", "--keep-posts", "--discard", dir.path}) : keep;
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_NE(done.out.find("Kept 4 headers posted since the run: back at the end of "
                            "messages.hdr."),
              std::string::npos)
        << done.out;
    EXPECT_EQ(board::ReadFile(d + "/messages.hdr"),
              messages + header(1, 'c') + header(3, 'a') + header(3, 'b') + header(42, 'd'));
    EXPECT_FALSE(fs::exists(d + "/ma"));
    EXPECT_EQ(board::ReadFile(d + "/msgbases.dat").size(), 8u * 108);
  }
}

}  // namespace
