// stormhold-upgrade as a sysop meets it: verify's findings after stops and
// reruns, its bounded memory, the terminal, the background, the words it
// prints and the JSON it gives scripts. Real processes on temporary boards.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/crash/driver.h"
#include "tests/support/board.h"
#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using board::Le16;
using board::ReadFile;
using board::WriteFile;
using Json = nlohmann::json;

using upgrade_test::BoardTree;
using upgrade_test::CopySample;
using upgrade_test::Data;
using upgrade_test::OwnBin;
using upgrade_test::Script;
using upgrade_test::Tree;
using upgrade_test::TreeDiff;
using upgrade_test::Upgrade;

// Every --json document is checked against the schema kept in the tree.
bool MatchesSchema(const std::string& document, std::string* why) {
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0)
    return true;  // told once below
  char name[] = "/tmp/upgrade-json-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return false;
  close(fd);
  WriteFile(name, document);
  const std::string command =
      "python3 -c 'import json,sys,jsonschema; "
      "jsonschema.validate(json.load(open(sys.argv[2])), json.load(open(sys.argv[1])))' '" +
      std::string(SCHEMA_PATH) + "' '" + name + "' 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = p ? pclose(p) : -1;
  unlink(name);
  *why = out;
  return status == 0;
}

Json Parsed(const board::RunResult& r) {
  Json j = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  std::string why;
  EXPECT_TRUE(MatchesSchema(r.out, &why)) << why << "\n" << r.out;
  return j;
}

// PELLAM run by hand under the crash interposer: killed with kill -9 at its
// `stop_at`-th call, or (0) only counting its calls into <root>/count.
board::RunResult PellamKilledAt(const std::string& root, uint64_t stop_at) {
  board::RunOptions o;
  o.cwd = root;
  o.env = {{"LD_PRELOAD", CRASH_INTERPOSER_PATH},
           {"CRASH_BOARD", root + "/bbs"},
           {"CRASH_COUNT", root + "/count"},
           {"CRASH_STOP_AT", stop_at ? std::to_string(stop_at) : ""},
           {"CRASH_STOP_MODE", "kill"}};
  return board::Run(PELLAM_PATH, o);
}

uint64_t CallsCounted(const std::string& root) {
  const std::string bytes = ReadFile(root + "/count");
  uint64_t calls = 0;
  if (bytes.size() >= sizeof calls)
    std::copy_n(bytes.data(), sizeof calls, reinterpret_cast<char*>(&calls));
  return calls;
}

// --- verify ----------------------------------------------------------------------------------

// PELLAM killed with kill -9 at points all through its split, then `run`:
// PELLAM puts back from its journal and splits again, and the board that
// gives verifies, though the backup took the area files as the killed split
// left them; a real difference made afterwards is still found.
TEST(UpgradeVerify, AfterAKilledSplitTheRerunBoardAgreesAndARealDifferenceIsFound) {
  struct Spoil {
    const char* name;
    std::function<void(const std::string& data)> spoil;
    const char* file;
    const char* what;
  };
  const Spoil spoils[] = {
      // Its bytes from before the run changed too: no post, as an append
      // after the run's record would be.
      {"grown area file without headers",
       [](const std::string& d) { WriteFile(d + "/ma/msgs0999.hdr", std::string(136 * 2, 'm')); },
       "ma/msgs0999.hdr", "gets no header of messages.old but holds 272 bytes, 136 before the run"},
      {"split header cut",
       [](const std::string& d) {
         const std::string t = ReadFile(d + "/ma/msgs0001.hdr");
         WriteFile(d + "/ma/msgs0001.hdr", t.substr(0, t.size() - 136));
       },
       "ma/msgs0001.hdr", "from before the run and"},
  };
  auto make = [](const std::string& root) {
    CopySample(root);
    const std::string data = Data(root);
    fs::create_directories(data + "/ma");
    WriteFile(data + "/ma/msgs0001.hdr", std::string(136, 'o'));
    WriteFile(data + "/ma/msgs0999.hdr", std::string(136, 'n'));
  };
  board::TempDir clean;
  make(clean.path);
  ASSERT_EQ(Upgrade({"run", clean.path}).status, 0);
  board::TempDir counted;
  make(counted.path);
  ASSERT_EQ(PellamKilledAt(counted.path, 0).status, 0);
  const uint64_t calls = CallsCounted(counted.path);
  ASSERT_GT(calls, 10u);
  const uint64_t points = crash::Sanitized() ? 3 : 8;
  std::atomic<int> interrupted{0};
  crash::ParallelFor(static_cast<int>(points), [&](int i) {
    const uint64_t k = calls * static_cast<uint64_t>(i + 1) / (points + 1);
    board::TempDir dir;
    make(dir.path);
    const std::string data = Data(dir.path);
    PellamKilledAt(dir.path, k);
    // Only a split that had begun leaves its journal beside messages.hdr.
    if (!board::Exists(data + "/messages.jnl") || !board::Exists(data + "/messages.hdr")) return;
    const int nth = ++interrupted;
    const std::string at = "killed at call " + std::to_string(k) + " of " + std::to_string(calls);
    // --live: the jobs run side by side, and a child forked by one holds the others' files a
    // moment.
    const board::RunResult run = Upgrade({"run", "--live", dir.path});
    EXPECT_EQ(run.status, 0) << at << "\n" << run.out;
    for (const std::string& f : board::ListDir(Data(clean.path) + "/ma")) {
      EXPECT_EQ(ReadFile(data + "/ma/" + f), ReadFile(Data(clean.path) + "/ma/" + f))
          << at << " " << f;
    }
    const Json verify = Parsed(Upgrade({"verify", "--json", dir.path}));
    EXPECT_EQ(verify["status"], 0) << at << verify.dump(1);
    for (const Spoil& s : spoils) {
      if (nth > 1) break;  // one stop point is enough for these
      board::TempDir spoilt;
      fs::copy(dir.path + "/bbs", spoilt.path + "/bbs", fs::copy_options::recursive);
      s.spoil(Data(spoilt.path));
      const Json found = Parsed(Upgrade({"verify", "--json", spoilt.path}));
      EXPECT_EQ(found["status"], 6) << at << " " << s.name;
      bool named = false;
      for (const Json& d : found["differences"]) {
        named |=
            d["file"] == s.file && d["what"].get<std::string>().find(s.what) != std::string::npos;
      }
      EXPECT_TRUE(named) << at << " " << s.name << ": " << found["differences"].dump(1);
    }
  });
  EXPECT_GT(interrupted.load(), 0) << "no stop point fell inside the split";
}

// Many differences: about a hundred lines, then what was left counted.
// verify holds one area file open at a time: a board with more area files
// than the command may hold open verifies all the same.
TEST(UpgradeVerify, MoreAreaFilesThanOpenFilesAllowed) {
  board::TempDir dir;
  CopySample(dir.path);
  // The sample's 300 headers over 150 areas, two each.
  const std::string hdr = Data(dir.path) + "/messages.hdr";
  std::string headers = ReadFile(hdr);
  for (size_t n = 0; n * 136 < headers.size(); ++n)
    headers.replace(n * 136 + 114, 2, Le16(static_cast<int32_t>(1 + n / 2)));
  WriteFile(hdr, headers);
  const board::RunResult run = Upgrade({"run", dir.path});
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_GE(board::ListDir(Data(dir.path) + "/ma").size(), 150u);
  board::RunOptions options;
  options.args = {"-c", "ulimit -n 64 && exec \"$0\" verify \"$1\"", UPGRADE_PATH, dir.path};
  const board::RunResult verify = board::Run("/bin/sh", options);
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("Everything agrees."), std::string::npos) << verify.out;
}

TEST(UpgradeVerify, ReportIsCappedAndCountsTheRest) {
  board::TempDir dir;
  CopySample(dir.path);
  ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
  const std::string data = Data(dir.path);
  const size_t table = ReadFile(data + "/usergrps").size();  // 12 users, 11 groups
  WriteFile(data + "/usergrps", std::string(table, 'z'));
  std::string areas = ReadFile(data + "/msgbases.dat");
  for (size_t at = 0; at < areas.size(); at += 194) areas[at + 104] ^= 1;
  WriteFile(data + "/msgbases.dat", areas);
  const Json verify = Parsed(Upgrade({"verify", "--json", dir.path}));
  EXPECT_EQ(verify["status"], 6);
  const int64_t entries = static_cast<int64_t>(table / 2),
                area_count = static_cast<int64_t>(areas.size() / 194);
  EXPECT_EQ(verify["difference_count"], entries + area_count);
  std::map<std::string, std::string> last;
  for (const Json& d : verify["differences"]) last[d["file"]] = d["what"];
  EXPECT_LE(verify["differences"].size(), 100u + 2u);
  EXPECT_EQ(last["usergrps"], "and " + std::to_string(entries - 100) + " more differences");
  EXPECT_EQ(last["msgbases.dat"], "and " + std::to_string(area_count) + " more differences");
  const board::RunResult text = Upgrade({"verify", dir.path});
  EXPECT_NE(text.out.find(std::to_string(entries + area_count) + " differences:\n"),
            std::string::npos)
      << text.out;
}

// Sparse files far larger than the bound are read in pieces: the whole verify stays
// within 64 MiB.
TEST(UpgradeVerify, HugeSparseFilesAreReadInPiecesWithinBoundedMemory) {
  board::TempDir dir;
  CopySample(dir.path);
  ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
  const std::string data = Data(dir.path);
  auto sparse = [](const std::string& path, off_t size) {
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    ASSERT_EQ(truncate(path.c_str(), size), 0);
  };
#if defined(__SANITIZE_ADDRESS__)
  const off_t scale = 50;  // slow there, and its memory is not this program's
#else
  const off_t scale = 1;
#endif
  sparse(data + "/msgbases.old", off_t{108} * 2000000 / scale);
  sparse(data + "/msgbases.dat", (off_t{1} << 30) / scale);
  sparse(data + "/users.hdr", off_t{384} * 500000 / scale);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(UPGRADE_PATH, UPGRADE_PATH, "verify", dir.path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 6);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "KiB at the peak";
#endif
}

// --- a real terminal ----------------------------------------------------------------------

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

struct Tmux {
  std::string socket;
  std::string status_file;
  // `shell` is run by bash; the exit status of its last command goes to a file.
  bool Start(const std::string& dir, const std::string& shell, int columns,
             bool interactive = false) {
    socket = dir + "/tmux.sock";
    status_file = dir + "/status";
    WriteFile(dir + "/session.sh", shell + "\necho $? > " + Quoted(status_file) + "\nsleep 60\n");
    const std::string program =
        interactive ? "bash --norc --noprofile -i" : "bash " + Quoted(dir + "/session.sh");
    const std::string line = "tmux -S " + Quoted(socket) +
                             " -f /dev/null new-session -d -s up -x " + std::to_string(columns) +
                             " -y 30 " + Quoted(program) + " 2>/dev/null";
    return std::system(line.c_str()) == 0;
  }
  std::string Capture(bool joined) {
    std::string text;
    FILE* p =
        popen(("tmux -S " + Quoted(socket) + " capture-pane -p " + (joined ? "-J " : "") + "-t up")
                  .c_str(),
              "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    if (p) pclose(p);
    return text;
  }
  std::string Screen() { return Capture(true); }
  // The screen with the rows scrolled above it, lines joined.
  std::string History() {
    std::string text;
    FILE* p = popen(("tmux -S " + Quoted(socket) + " capture-pane -p -J -S - -t up").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    if (p) pclose(p);
    return text;
  }
  std::string Status() {
    std::string st = ReadFile(status_file);
    while (!st.empty() && st.back() == '\n') st.pop_back();
    return st;
  }
  void Tmux_(const std::string& args) {
    const int r = std::system(("tmux -S " + Quoted(socket) + " " + args + " 2>/dev/null").c_str());
    (void)r;
  }
  void Keys(const std::string& keys) { Tmux_("send-keys -t up " + keys); }
  void Resize(int columns) { Tmux_("resize-window -t up -x " + std::to_string(columns)); }
  bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Tmux() {
    if (!socket.empty()) Tmux_("kill-server");
  }
};

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// The screen's lines that begin with `what`.
std::vector<std::string> LinesWith(const std::string& screen, const std::string& what) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < screen.size()) {
    size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(start, end - start);
    if (line.rfind(what, 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The progress line fits the terminal: one line, never wrapped, never left
// behind by a redraw, at any width and after the width changes.
TEST(UpgradeTerminal, ProgressFitsTheWidthAndFollowsAResize) {
  if (!HaveTmux()) GTEST_SKIP() << "no tmux";
  struct Case {
    int columns;
    int resized;  // 0: not resized
  };
  for (const Case& c : {Case{50, 0}, Case{80, 0}, Case{200, 0}, Case{120, 50}, Case{50, 90}}) {
    board::TempDir dir;
    CopySample(dir.path);
    const std::string bin = OwnBin(dir.path);
    // PELLAM holds still, so that its bar stays on the screen.
    Script(bin + "/pellam", "exec sleep 60\n");
    Tmux tmux;
    ASSERT_TRUE(tmux.Start(
        dir.path, Quoted(bin + "/stormhold-upgrade") + " run " + Quoted(dir.path), c.columns));
    ASSERT_TRUE(tmux.WaitFor([&] { return LinesWith(tmux.Screen(), "PELLAM  [").size() == 1; }))
        << tmux.Screen();
    int width = c.columns;
    if (c.resized) {
      tmux.Resize(c.resized);
      width = c.resized;
      // The bar waits for the width to hold before it follows it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    }
    const std::string screen = tmux.Screen();
    const std::vector<std::string> bars = LinesWith(screen, "PELLAM ");
    ASSERT_EQ(bars.size(), 1u) << c.columns << "\n" << screen;
    EXPECT_LT(bars[0].size(), static_cast<size_t>(width)) << bars[0];
    EXPECT_NE(bars[0].find("0%"), std::string::npos) << bars[0];
    if (width >= 80) {
      EXPECT_NE(bars[0].find("/300 headers"), std::string::npos) << bars[0];
    }
    EXPECT_NE(screen.find("QUORIN  done  11 groups for 12 users"), std::string::npos) << screen;
    tmux.Keys("Escape");
    ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << tmux.Screen();
    EXPECT_EQ(tmux.Status(), "4");
  }
}

// ESC and Ctrl-C in every phase of run, and in verify: said at once on the
// screen, status 4, and the summary tells how far each converter got.
TEST(UpgradeTerminal, EscAndCtrlCStopEveryPhase) {
  if (!HaveTmux()) GTEST_SKIP() << "no tmux";
  struct Case {
    const char* phase;    // as the bar names it
    const char* program;  // the converter held still, or "" for verify
  };
  const Case cases[] = {
      {"QUORIN", "quorin"}, {"VESTOR", "vestor"}, {"PELLAM", "pellam"}, {"verify", ""}};
  for (const Case& c : cases) {
    for (const char* key : {"Escape", "C-c"}) {
      board::TempDir dir;
      CopySample(dir.path);
      const std::string bin = OwnBin(dir.path);
      std::string command = Quoted(bin + "/stormhold-upgrade") + " run " + Quoted(dir.path);
      if (*c.program) {
        Script(bin + "/" + c.program, "exec sleep 60\n");
      } else {
        // A converted board whose .old files take long to read.
        ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
        ASSERT_EQ(truncate((Data(dir.path) + "/msgbases.old").c_str(), off_t{108} << 24), 0);
        ASSERT_EQ(truncate((Data(dir.path) + "/msgbases.dat").c_str(), off_t{194} << 24), 0);
        command = Quoted(bin + "/stormhold-upgrade") + " verify " + Quoted(dir.path);
      }
      Tmux tmux;
      ASSERT_TRUE(tmux.Start(dir.path, command, 100));
      const std::string bar =
          std::string(c.phase) +
          (std::string(c.phase).size() < 7 ? std::string(7 - std::string(c.phase).size(), ' ')
                                           : "") +
          " [";
      ASSERT_TRUE(tmux.WaitFor([&] { return tmux.Screen().find(bar) != std::string::npos; }))
          << c.phase << tmux.Screen();
      tmux.Keys(key);
      const std::string said = std::string("Stopping: ") +
                               (std::string(key) == "Escape" ? "ESC" : "SIGINT (Ctrl-C)") +
                               " during " + c.phase;
      ASSERT_TRUE(tmux.WaitFor([&] { return tmux.Screen().find(said) != std::string::npos; }))
          << c.phase << " " << key << "\n"
          << tmux.Screen();
      ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << tmux.Screen();
      EXPECT_EQ(tmux.Status(), "4") << c.phase << " " << key << "\n" << tmux.Screen();
      const std::string screen = tmux.Screen();
      if (*c.program) {
        EXPECT_NE(screen.find(std::string("Result: ") + c.phase + " stopped"), std::string::npos)
            << screen;
        EXPECT_NE(screen.find("when it was stopped"), std::string::npos) << screen;
        EXPECT_NE(screen.find("stormhold-upgrade undo " + dir.path), std::string::npos) << screen;
      } else {
        EXPECT_NE(screen.find("Verify was stopped before it had read everything."),
                  std::string::npos)
            << screen;
      }
      // Where it stopped, in the summary: the phase, and for verify how far it had read.
      const std::string where = said.substr(10) + (*c.program ? "" : ", at ");
      EXPECT_TRUE(screen.find("Stopped:  " + where) != std::string::npos ||
                  screen.find("Stopped: " + where) != std::string::npos)
          << where << "\n"
          << screen;
    }
  }
}

// ESC and Ctrl-C during check and during the backup, each held in one read
// of a large file (messages.hdr, msgbases.dat; the crash interposer waits
// there, deaf to Ctrl-C as a read in the kernel is): said at once on the
// screen, answered once the read is back, status 4; the board is as it was
// and no backup is left.
TEST(UpgradeTerminal, EscAndCtrlCStopCheckAndBackup) {
  if (!HaveTmux()) GTEST_SKIP() << "no tmux";
  for (const char* phase : {"check", "backup"}) {
    for (const char* key : {"Escape", "C-c"}) {
      SCOPED_TRACE(std::string(phase) + " " + key);
      board::TempDir dir, scratch;
      CopySample(dir.path);
      // Several pieces of the sample's headers, which check reads, and of
      // its areas, which the backup hashes before VESTOR renames them: the
      // read held is one with more to come.
      const std::string large_file =
          std::string("/") + (std::string(phase) == "check" ? "messages.hdr" : "msgbases.dat");
      const std::string records = ReadFile(Data(dir.path) + large_file);
      std::string large;
      while (large.size() < (size_t{3} << 20)) large += records;
      WriteFile(Data(dir.path) + large_file, large);
      // The reads of it before the backup's first are check's.
      crash::Plan count;
      count.self_only = true;
      count.hook_read = large_file;
      count.hook_at = 1000000;
      count.hook = "true";
      board::RunOptions options;
      options.args = {"check", dir.path};
      const uint64_t check_reads =
          crash::RunUnder(UPGRADE_PATH, options, dir.path, count).hooked_reads;
      if (std::string(phase) == "check") {
        ASSERT_GT(check_reads, 0u);
      }
      const uint64_t held = std::string(phase) == "check" ? 2 : check_reads + 2;
      const Tree before = BoardTree(dir.path);
      // Made by the hook: the key goes in once the read is held, not before.
      const std::string held_mark = scratch.path + "/held";
      const std::string command =
          "env LD_PRELOAD=" + Quoted(CRASH_INTERPOSER_PATH) +
          " CRASH_SELF_ONLY=1 CRASH_BOARD=" + Quoted(dir.path) +
          " CRASH_COUNT=" + Quoted(scratch.path + "/count") + " CRASH_HOOK_READ=" + large_file +
          " CRASH_HOOK_AT=" + std::to_string(held) + " CRASH_HOOK='trap \"\" INT; : > " +
          held_mark + "; sleep 2' " + Quoted(UPGRADE_PATH) + " run " + Quoted(dir.path);
      Tmux tmux;
      ASSERT_TRUE(tmux.Start(dir.path, command, 100));
      const std::string bar = std::string(phase) + std::string(8 - std::strlen(phase), ' ') + "[";
      ASSERT_TRUE(tmux.WaitFor([&] { return board::Exists(held_mark); })) << tmux.Screen();
      ASSERT_TRUE(tmux.WaitFor([&] { return tmux.Screen().find(bar) != std::string::npos; }))
          << tmux.Screen();
      tmux.Keys(key);
      const std::string said = std::string("Stopping: ") +
                               (std::string(key) == "Escape" ? "ESC" : "SIGINT (Ctrl-C)") +
                               " during " + phase;
      ASSERT_TRUE(tmux.WaitFor([&] { return tmux.Screen().find(said) != std::string::npos; }))
          << tmux.Screen();
      ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << tmux.Screen();
      EXPECT_EQ(tmux.Status(), "4") << tmux.Screen();
      EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "") << tmux.Screen();
      EXPECT_TRUE(upgrade_test::Backups(dir.path).empty()) << tmux.Screen();
    }
  }
}

// ESC and Ctrl-C during undo: said at once on the screen while undo is
// busy in one long step (reading a large area file the run made, to see
// whether it changed since), answered before undo changes anything, status
// 4 and where it stopped; undo given again then gives the .12 board back.
TEST(UpgradeTerminal, EscAndCtrlCStopUndo) {
  if (!HaveTmux()) GTEST_SKIP() << "no tmux";
  for (const char* key : {"Escape", "C-c"}) {
    board::TempDir dir;
    CopySample(dir.path);
    const crash::Tree before = crash::Snapshot(dir.path + "/bbs");
    const std::string bin = OwnBin(dir.path);
    // A PELLAM that leaves a large sparse area file: slow to read, quick to
    // make (smaller for the sanitizer build, which reads it slower).
    Script(bin + "/pellam",
           std::string("cd bbs/sys_use/data && mv messages.hdr messages.old && mkdir -p ma && "
                       "truncate -s ") +
               (crash::Sanitized() ? "256M" : "1G") + " ma/msgs0001.hdr\n");
    board::RunOptions options;
    options.args = {"run", dir.path};
    const board::RunResult run = board::Run(bin + "/stormhold-upgrade", options);
    ASSERT_EQ(run.status, 6) << run.out;
    Tmux tmux;
    ASSERT_TRUE(tmux.Start(dir.path,
                           Quoted(bin + "/stormhold-upgrade") + " undo " + Quoted(dir.path), 100));
    ASSERT_TRUE(tmux.WaitFor([&] { return tmux.Screen().find("undo    [") != std::string::npos; }))
        << tmux.Screen();
    tmux.Keys(key);
    const std::string said = std::string("Stopping: ") +
                             (std::string(key) == "Escape" ? "ESC" : "SIGINT (Ctrl-C)") +
                             " during undo";
    ASSERT_TRUE(tmux.WaitFor([&] { return tmux.Screen().find(said) != std::string::npos; }))
        << key << "\n"
        << tmux.Screen();
    ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << tmux.Screen();
    EXPECT_EQ(tmux.Status(), "4") << key << "\n" << tmux.Screen();
    const std::string screen = tmux.Screen();
    EXPECT_NE(screen.find("Undo stopped by "), std::string::npos) << screen;
    // How far it had read of what it reads and copies, in bytes.
    const std::vector<std::string> stopped_lines = LinesWith(screen, "Stopped: " + said.substr(10));
    ASSERT_EQ(stopped_lines.size(), 1u) << screen;
    EXPECT_NE(stopped_lines[0].find(", at "), std::string::npos) << stopped_lines[0];
    EXPECT_NE(stopped_lines[0].find("iB ("), std::string::npos) << stopped_lines[0];
    EXPECT_TRUE(fs::exists(Data(dir.path) + "/ma/msgs0001.hdr")) << "undo went on after the stop";
    const Json j = Parsed(Upgrade({"undo", "--json", dir.path}));
    EXPECT_EQ(j["status"], 0) << j.dump(1);
    EXPECT_EQ(j["stop"], nullptr) << j.dump(1);
    crash::Tree after = crash::Snapshot(dir.path + "/bbs");
    for (auto it = after.begin(); it != after.end();) {
      it = it->first.rfind("sys_use/data/upgrade", 0) == 0 ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(crash::Diff(before, after), "") << key;
  }
}

// A stop signal while PELLAM works (its stand-in sends it to the command):
// the summary and --json tell the cause, the phase and how far it was.
TEST(UpgradeTerminal, AStoppedRunTellsWhereTheStopCame) {
  for (const bool json : {false, true}) {
    board::TempDir dir;
    CopySample(dir.path);
    const std::string bin = OwnBin(dir.path);
    Script(bin + "/pellam", "kill -TERM $PPID\nexec sleep 60\n");
    board::RunOptions options;
    options.args = {"run", dir.path};
    if (json) options.args.insert(options.args.begin() + 1, "--json");
    const board::RunResult run = board::Run(bin + "/stormhold-upgrade", options);
    EXPECT_EQ(run.status, 4) << run.out;
    if (json) {
      const Json j = Parsed(run);
      ASSERT_TRUE(j["stop"].is_object()) << j.dump(1);
      EXPECT_EQ(j["stop"]["cause"], "SIGTERM") << j.dump(1);
      EXPECT_EQ(j["stop"]["phase"], "PELLAM") << j.dump(1);
      EXPECT_EQ(j["stop"]["total"], 300) << j.dump(1);
      EXPECT_EQ(j["stop"]["unit"], "headers") << j.dump(1);
    } else {
      EXPECT_NE(run.out.find("  Stopped:  SIGTERM during PELLAM, at 0 of 300 headers (0 %)\n"),
                std::string::npos)
          << run.out;
    }
  }
}

// In the background of an interactive shell the run is never stopped by
// the terminal: it finishes, and what it wrote is plain lines.
TEST(UpgradeTerminal, RunInTheBackgroundOfAShellFinishesWithPlainLines) {
  if (!HaveTmux()) GTEST_SKIP() << "no tmux";
  struct Case {
    const char* name;
    const char* redirect;  // of the background job's output
  };
  for (const Case& c :
       {Case{"to a file", " >out 2>&1"}, Case{"to the terminal, with tostop", ""}}) {
    board::TempDir dir;
    CopySample(dir.path);
    Tmux tmux;
    ASSERT_TRUE(tmux.Start(dir.path, "", 120, true));
    const std::string out = dir.path + "/out";
    std::string line = "cd " + Quoted(dir.path) + "; stty tostop; " + Quoted(UPGRADE_PATH) +
                       " run " + Quoted(dir.path) + c.redirect + " & wait $!; echo $? > " +
                       Quoted(tmux.status_file);
    tmux.Keys(Quoted(line) + " Enter");
    ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << c.name << "\n"
                                                                      << tmux.Screen();
    EXPECT_EQ(tmux.Status(), "0") << c.name << "\n" << tmux.Screen();
    const std::string text = *c.redirect ? ReadFile(out) : tmux.Screen();
    EXPECT_NE(text.find("Result: complete and verified"), std::string::npos) << c.name << "\n"
                                                                             << text;
    EXPECT_NE(text.find("QUORIN: started"), std::string::npos) << text;
    if (*c.redirect) {
      EXPECT_EQ(text.find('\033'), std::string::npos) << text;
    }
    EXPECT_EQ(tmux.Screen().find("Stopped"), std::string::npos) << tmux.Screen();
  }
}

// A CPU cgroup of the test's own for the command (v2's cpu.max, else v1's
// CFS quota): the command and the converters it starts get `percent` of one
// CPU, so that every phase lasts long enough to be watched. Removed at the
// end.
struct SlowCgroup {
  std::string dir;
  std::string procs;  // where a pid is written to join
  std::string why_not;
  explicit SlowCgroup(int percent) {
    static int made = 0;
    const std::string name =
        "stormhold-slow-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    const std::string quota = std::to_string(percent * 1000);
    if (board::Exists("/sys/fs/cgroup/cgroup.controllers") &&
        ReadFile("/sys/fs/cgroup/cgroup.controllers").find("cpu") != std::string::npos) {
      dir = "/sys/fs/cgroup/" + name;
      if (mkdir(dir.c_str(), 0755) == 0) {
        WriteFile(dir + "/cpu.max", quota + " 100000");
        if (ReadFile(dir + "/cpu.max").rfind(quota + " ", 0) == 0) {
          procs = dir + "/cgroup.procs";
          return;
        }
      }
    } else if (board::Exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")) {
      dir = "/sys/fs/cgroup/cpu/" + name;
      if (mkdir(dir.c_str(), 0755) == 0) {
        WriteFile(dir + "/cpu.cfs_period_us", "100000");
        WriteFile(dir + "/cpu.cfs_quota_us", quota);
        if (ReadFile(dir + "/cpu.cfs_quota_us").rfind(quota, 0) == 0) {
          procs = dir + "/cgroup.procs";
          return;
        }
      }
    }
    why_not = "no CPU cgroup this test may make (cgroup v2 cpu.max or v1 cpu.cfs_quota_us)";
  }
  ~SlowCgroup() {
    if (dir.empty()) return;
    // Whatever is left in it goes back to the root group first.
    const std::string left = ReadFile(procs);
    const std::string root = dir.substr(0, dir.rfind('/')) + "/cgroup.procs";
    for (size_t at = 0, nl; at < left.size(); at = nl + 1) {
      nl = left.find('\n', at);
      if (nl == std::string::npos) nl = left.size();
      if (nl > at) WriteFile(root, left.substr(at, nl - at));
    }
    rmdir(dir.c_str());
  }
};

// A board that keeps each phase busy for a while under the slow-down: more
// users for QUORIN, more areas for VESTOR, more headers for PELLAM and
// verify, more echo names for the backup to hash (VESTOR and verify read
// only their first 32767 bytes; each a whole number of the sample's
// records, and still small).
void GrowSample(const std::string& root) {
  CopySample(root);
  const std::string data = Data(root);
  for (const auto& [name, times] :
       std::vector<std::pair<std::string, int>>{{"users.hdr", 300},
                                                {"msgbases.dat", 1000},
                                                {"messages.hdr", 400},
                                                {"echos.dat", 100000}}) {
    const std::string once = ReadFile(data + "/" + name);
    std::string grown;
    grown.reserve(once.size() * static_cast<size_t>(times));
    for (int i = 0; i < times; ++i) grown += once;
    WriteFile(data + "/" + name, grown);
  }
}

// Why a slowed run cannot be watched here, or "".
std::string WhyNoSlowedRun() {
  if (!HaveTmux()) return "no tmux";
  if (crash::Sanitized()) return "timed by the screen: the plain build only";
  SlowCgroup probe(100);
  return probe.procs.empty() ? probe.why_not : "";
}

// The shell line of a slowed run: the shell joins the group and becomes the
// command, so that nothing else is slowed.
std::string SlowedRun(const SlowCgroup& slow, const std::string& board) {
  return "echo $$ > " + Quoted(slow.procs) + " && " + Quoted(UPGRADE_PATH) + " run " +
         Quoted(board);
}

// One look at the screen: the bar's phase, its percentage and the time
// left it shows (-1: none), when a bar is there.
struct BarSample {
  int64_t millis = 0;  // since the command started
  std::string phase;
  int percent = -1;
  int64_t left_millis = -1;
};

bool ReadBar(const std::string& screen, BarSample* s) {
  for (const char* phase : {"check", "backup", "QUORIN", "VESTOR", "PELLAM", "verify"}) {
    for (const std::string& line : LinesWith(screen, phase)) {
      const size_t pct = line.find("%");
      if (pct == std::string::npos || pct < 3) continue;
      size_t digits = pct;
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
      if (digits == pct) continue;
      s->phase = phase;
      s->percent = std::stoi(line.substr(digits, pct - digits));
      const size_t left = line.find(" left");
      if (left != std::string::npos) {
        size_t start = line.rfind(' ', left - 1);
        const std::string clock = line.substr(start + 1, left - start - 1);
        int minutes = 0, seconds = 0;
        if (std::sscanf(clock.c_str(), "%d:%d", &minutes, &seconds) == 2)
          s->left_millis = (minutes * 60 + seconds) * 1000;
      }
      return true;
    }
  }
  return false;
}

// A run slowed in a CPU cgroup, watched at 50, 80 and 200 columns: every
// phase's bar shows at least two values and never goes back, the time left
// once a quarter of the run is done is within a factor of two of the truth,
// and no bar is left behind.
TEST(UpgradeTerminal, EveryPhasesBarMovesAndTheTimeLeftHolds) {
  if (const std::string why = WhyNoSlowedRun(); !why.empty()) GTEST_SKIP() << why;
  for (const int columns : {50, 80, 200}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    board::TempDir dir;
    GrowSample(dir.path);
    SlowCgroup slow(2);
    ASSERT_FALSE(slow.procs.empty()) << slow.why_not;
    Tmux tmux;
    ASSERT_TRUE(tmux.Start(dir.path, SlowedRun(slow, dir.path), columns));
    const auto start = std::chrono::steady_clock::now();
    auto now = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
          .count();
    };
    std::vector<BarSample> samples;
    int64_t end = -1;
    while (now() < 60000) {
      if (!tmux.Status().empty() || tmux.Screen().find("Result: ") != std::string::npos) {
        end = now();
        break;
      }
      BarSample s;
      s.millis = now();
      if (ReadBar(tmux.Screen(), &s)) samples.push_back(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_GE(end, 0) << tmux.Screen();
    ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << tmux.Screen();
    EXPECT_EQ(tmux.Status(), "0") << tmux.Screen();
    const std::string screen = tmux.Screen();
    EXPECT_NE(screen.find("Result: complete and verified"), std::string::npos) << screen;
    // No bar, whole or cut, is left on the screen once the run is over.
    for (const char* phase : {"check", "backup", "QUORIN", "VESTOR", "PELLAM", "verify"}) {
      for (const std::string& line : LinesWith(screen, phase)) {
        EXPECT_EQ(line.find("%"), std::string::npos) << "stray row: " << line << "\n" << screen;
      }
    }
    EXPECT_EQ(screen.find("-]"), std::string::npos) << screen;
    // Every phase watched long enough shows two values, never going back.
    std::map<std::string, std::vector<int>> seen;
    std::string looks;
    for (const BarSample& s : samples) {
      seen[s.phase].push_back(s.percent);
      looks += std::to_string(s.millis) + " " + s.phase + " " + std::to_string(s.percent) + "% " +
               std::to_string(s.left_millis) + "\n";
    }
    SCOPED_TRACE("looks at the bar:\n" + looks);
    // QUORIN prints its groups before the long pass over the users,
    // VESTOR writes msgbases.new in large pieces, and check's reading is
    // followed by its look at the other processes: on a board this small
    // their counts come at the start and the end, so only their order is
    // judged.
    for (const char* phase : {"check", "backup", "QUORIN", "VESTOR", "PELLAM", "verify"}) {
      const std::vector<int>& v = seen[phase];
      for (size_t i = 1; i < v.size(); ++i) EXPECT_GE(v[i], v[i - 1]) << phase << " went back";
      if (std::string(phase) == "QUORIN" || std::string(phase) == "VESTOR" ||
          std::string(phase) == "check")
        continue;
      ASSERT_FALSE(v.empty()) << phase << " never seen";
      // Half a second of looks, at the least, shows it move.
      if (v.size() >= 12) {
        EXPECT_NE(v.front(), v.back()) << phase << " stood still over " << v.size() << " looks";
      }
    }
    // The time left, once a quarter of the run is done, against the truth.
    int judged = 0;
    for (const BarSample& s : samples) {
      // While the phase in hand has not moved, its speed is unknown and the
      // time shown only counts down the earlier phases' guess.
      if (s.millis < end / 4 || s.left_millis < 0 || s.percent == 0) continue;
      const int64_t truth = end - s.millis;
      if (truth < 1000) continue;  // the clock's whole seconds are too coarse there
      EXPECT_LE(s.left_millis, 2 * truth + 1000) << s.phase << " at " << s.millis << " of " << end;
      EXPECT_GE(2 * (s.left_millis + 1000), truth)
          << s.phase << " at " << s.millis << " of " << end;
      ++judged;
    }
    EXPECT_GT(judged, 0) << "no time left shown after a quarter of " << end << " ms";
  }
}

// The screen's lines (rows the terminal wrapped joined again) that hold a
// piece of a bar: its frame, a percentage, a count or a time left.
std::vector<std::string> BarRows(const std::string& rows) {
  static const std::regex piece(
      R"([#-]{3}|[#-]\]|\d%|\d+:\d\d left|/\d+ (users|groups|areas|headers|files|runs)|\d+(\.\d+)? [KMG]?i?B of )");
  std::vector<std::string> found;
  for (const std::string& row : LinesWith(rows, ""))
    if (std::regex_search(row, piece)) found.push_back(row);
  return found;
}

// Resized back and forth between 50, 80 and 200 columns, faster than the
// slowed command redraws, in every phase: the bar is one line, the last,
// whole, and nothing of an earlier bar is left above the plain lines or
// joined to one.
TEST(UpgradeTerminal, ResizingInEveryPhaseLeavesNoStrayRow) {
  if (const std::string why = WhyNoSlowedRun(); !why.empty()) GTEST_SKIP() << why;
  board::TempDir dir;
  GrowSample(dir.path);
  SlowCgroup slow(2);
  ASSERT_FALSE(slow.procs.empty()) << slow.why_not;
  Tmux tmux;
  ASSERT_TRUE(tmux.Start(dir.path, SlowedRun(slow, dir.path), 80));
  const std::vector<std::vector<int>> bursts = {{50, 200, 80}, {200, 50, 80}, {80, 200, 50},
                                                {50, 80, 200}, {200, 80, 50}, {80, 50, 200}};
  std::map<std::string, int> looked;  // looks at a settled bar, by phase
  const auto start = std::chrono::steady_clock::now();
  for (size_t round = 0; tmux.Status().empty(); ++round) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90)) << tmux.Screen();
    const std::vector<int>& widths = bursts[round % bursts.size()];
    bool over = false;
    // A stray row, once made, stays: the screen is judged after every
    // resize, and after a pause of a few of the slowed command's redraws.
    for (size_t i = 0; i <= widths.size() && !over; ++i) {
      if (i < widths.size()) tmux.Resize(widths[i]);
      std::this_thread::sleep_for(std::chrono::milliseconds(i < widths.size() ? 70 : 450));
      const std::string rows = tmux.History();
      const std::vector<std::string> bars = BarRows(rows);
      const std::string after = "after " + std::to_string(widths[std::min(i, widths.size() - 1)]) +
                                " columns in round " + std::to_string(round) + "\n";
      if (rows.find("Result: ") != std::string::npos) {
        EXPECT_TRUE(bars.empty()) << "stray row: " << bars.front() << "\n" << after << rows;
        over = true;
        break;
      }
      std::vector<std::string> lines = LinesWith(rows, "");
      while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos)
        lines.pop_back();
      if (bars.empty()) continue;  // between two phases
      ASSERT_EQ(bars.size(), 1u) << after << rows;
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(bars[0], lines.back()) << "the bar is not the last line\n" << after << rows;
      BarSample s;
      if (ReadBar(bars[0], &s)) ++looked[s.phase];
      else ADD_FAILURE() << "a bar cut short: " << bars[0] << "\n" << after << rows;
    }
    if (over) break;
  }
  ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << tmux.Screen();
  EXPECT_EQ(tmux.Status(), "0") << tmux.Screen();
  std::string counts;
  for (const auto& [phase, n] : looked) counts += phase + " " + std::to_string(n) + "\n";
  // Every phase that lasts under the slow-down was resized under, again and
  // again (QUORIN's bar is up for a moment only on this board).
  for (const char* phase : {"backup", "VESTOR", "PELLAM", "verify"})
    EXPECT_GE(looked[phase], 3) << phase << " looked at too seldom:\n" << counts;
}

// A count that shrinks within a phase (VESTOR's msgbases.new renamed away
// as it finishes) leaves the bar where it was: never back.
TEST(UpgradeTerminal, ABarNeverGoesBackWithinItsPhase) {
  if (!HaveTmux()) GTEST_SKIP() << "no tmux";
  board::TempDir dir;
  CopySample(dir.path);
  const std::string bin = OwnBin(dir.path);
  // Half the sample's 8 areas written, then the file gone, then the end.
  Script(bin + "/vestor",
         "head -c 776 /dev/zero > bbs/sys_use/data/msgbases.new\nsleep 1\n"
         "rm bbs/sys_use/data/msgbases.new\nsleep 1\nexit 1\n");
  Tmux tmux;
  ASSERT_TRUE(
      tmux.Start(dir.path, Quoted(bin + "/stormhold-upgrade") + " run " + Quoted(dir.path), 100));
  std::vector<int> seen;
  while (tmux.Status().empty() && seen.size() < 400) {
    BarSample s;
    if (ReadBar(tmux.Screen(), &s) && s.phase == "VESTOR") seen.push_back(s.percent);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << tmux.Screen();
  EXPECT_EQ(tmux.Status(), "3") << tmux.Screen();
  ASSERT_FALSE(seen.empty()) << tmux.Screen();
  EXPECT_EQ(seen.back(), 50) << "the bar after the file went";
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << "at look " << i;
}

// --help fits the terminal it is printed on: every line shorter than the
// width, words whole (the terminal never wraps one mid-word).
TEST(UpgradeTerminal, HelpIsWrappedToTheTerminal) {
  if (!HaveTmux()) GTEST_SKIP() << "no tmux";
  for (const int columns : {50, 80, 200}) {
    for (const char* args : {"--help", "undo --help"}) {
      SCOPED_TRACE(std::to_string(columns) + " columns, " + args);
      board::TempDir dir;
      Tmux tmux;
      ASSERT_TRUE(tmux.Start(dir.path, Quoted(UPGRADE_PATH) + " " + args, columns));
      ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << tmux.Screen();
      EXPECT_EQ(tmux.Status(), "0");
      // Joined: a line the terminal wrapped comes back as one.
      const std::string screen = tmux.Screen();
      size_t lines = 0;
      for (size_t at = 0, nl; at < screen.size(); at = nl + 1) {
        nl = screen.find('\n', at);
        if (nl == std::string::npos) nl = screen.size();
        EXPECT_LT(nl - at, static_cast<size_t>(columns)) << screen.substr(at, nl - at);
        ++lines;
      }
      EXPECT_GT(lines, 10u) << screen;
    }
  }
}

// The keys in every job-control case of an interactive shell: started
// with &, brought back with fg; stopped with Ctrl-Z and brought back; with
// standard input from /dev/null. Once in the foreground the command holds
// the terminal (no echo: ESC never lands in the bar) and answers ESC within
// a second; stopped or ended, the terminal's modes are the shell's again
// (stty -g the same before, while stopped and after).
TEST(UpgradeTerminal, KeysAfterFgAndCtrlZAndTheTerminalGivenBack) {
  if (!HaveTmux()) GTEST_SKIP() << "no tmux";
  struct Case {
    const char* name;
    const char* start;  // how the job is started, after the command and its board
    bool ctrl_z;        // stopped with Ctrl-Z once its bar shows, then fg
    bool keys;          // ESC reaches it (else Ctrl-C ends it)
  };
  const Case cases[] = {
      {"started with & then fg", " &", false, true},
      {"Ctrl-Z then fg", "", true, true},
      {"& then fg, then Ctrl-Z and fg", " &", true, true},
      {"standard input from /dev/null", " </dev/null", false, false},
  };
  const int64_t answer_millis = crash::Sanitized() ? 3000 : 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board::TempDir dir;
    CopySample(dir.path);
    const std::string bin = OwnBin(dir.path);
    Script(bin + "/pellam", "exec sleep 60\n");  // PELLAM's bar stays up
    Tmux tmux;
    ASSERT_TRUE(tmux.Start(dir.path, "", 80, true));
    const std::string before = dir.path + "/before", after = dir.path + "/after",
                      stopped = dir.path + "/stopped";
    auto type = [&](const std::string& line) { tmux.Keys(Quoted(line) + " Enter"); };
    type("cd " + dir.path + "; stty -g > " + before);
    ASSERT_TRUE(tmux.WaitFor([&] { return !ReadFile(before).empty(); })) << tmux.Screen();
    // The status and the modes, once the job that holds the terminal last ends.
    const std::string then = "; echo $? > " + tmux.status_file + "; stty -g > " + after;
    const bool background = std::string(c.start) == " &";
    type(bin + "/stormhold-upgrade run " + dir.path + c.start +
         (background || c.ctrl_z ? "" : then));
    const std::string bar = "PELLAM  [";
    if (background) {
      // In the background: plain lines, no bar, the keys the shell's.
      ASSERT_TRUE(tmux.WaitFor([&] {
        return tmux.Screen().find("PELLAM: started") != std::string::npos;
      })) << tmux.Screen();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(tmux.Screen().find(bar), std::string::npos) << tmux.Screen();
      type("fg" + (c.ctrl_z ? "" : then));
    }
    ASSERT_TRUE(tmux.WaitFor([&] { return tmux.Screen().find(bar) != std::string::npos; }))
        << tmux.Screen();
    if (c.ctrl_z) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      tmux.Keys("C-z");
      ASSERT_TRUE(tmux.WaitFor([&] { return tmux.Screen().find("Stopped") != std::string::npos; }))
          << tmux.Screen();
      type("stty -g > " + stopped + "; fg" + then);
      ASSERT_TRUE(tmux.WaitFor([&] { return !ReadFile(stopped).empty(); })) << tmux.Screen();
      EXPECT_EQ(ReadFile(stopped), ReadFile(before)) << "the terminal while stopped";
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // redrawn in front
    }
    // The command's next look at the foreground takes the terminal over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sent = std::chrono::steady_clock::now();
    tmux.Keys(c.keys ? "Escape" : "C-c");
    ASSERT_TRUE(tmux.WaitFor([&] { return !tmux.Status().empty(); })) << tmux.Screen();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - sent)
                            .count();
    EXPECT_LT(millis, answer_millis) << "to the status";
    EXPECT_EQ(tmux.Status(), "4") << tmux.Screen();
    ASSERT_TRUE(tmux.WaitFor([&] { return !ReadFile(after).empty(); })) << tmux.Screen();
    EXPECT_EQ(ReadFile(after), ReadFile(before)) << "the terminal after the command";
    const std::string screen = tmux.Screen();
    // The key was not echoed into the bar.
    EXPECT_EQ(screen.find("^["), std::string::npos) << screen;
    EXPECT_NE(screen.find(std::string("Stopping: ") + (c.keys ? "ESC" : "SIGINT")),
              std::string::npos)
        << screen;
  }
}

// --- the record of a run ---------------------------------------------------------------------

// What a sysop's own tool gives for a file: the manifest's hashes are these.
std::string Sha256sum(const std::string& path) {
  board::RunOptions o;
  o.args = {path};
  const board::RunResult r = board::Run("/usr/bin/sha256sum", o);
  return r.status == 0 ? r.out.substr(0, r.out.find(' ')) : "sha256sum failed: " + r.err;
}

// FNV-1a from the starting value the command used before its hashes were
// SHA-256 (one digit short of FNV's usual one): earlier runs' manifests
// hold it.
std::string EarlierManifestHash(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (const char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

std::string EntryName(const Json& e) {
  return e["dir"].get<std::string>().empty()
             ? e["name"].get<std::string>()
             : e["dir"].get<std::string>() + "/" + e["name"].get<std::string>();
}

// What the run records of the converters' files at its end holds their
// bytes then, for the inputs only renamed (whose hash the backup has) as
// for the rest; a renamed input whose bytes changed is hashed anew, and so
// is a converter's file changed after it was hashed beside the next one.
TEST(UpgradeRecord, TheRecordAtTheEndHoldsTheFilesBytes) {
  const std::string upgrade = UPGRADE_PATH;
  const std::string pellam = upgrade.substr(0, upgrade.rfind('/')) + "/pellam";
  struct Case {
    const char* name;
    const char* program;  // the converter a stand-in replaces, or ""
    std::string body;
  };
  const Case cases[] = {
      {"real converters", "", ""},
      {"msgbases.dat renamed and then changed", "vestor",
       "cd bbs/sys_use/data && mv msgbases.dat msgbases.old && "
       "printf '\\377\\377' | dd of=msgbases.old conv=notrunc 2>/dev/null\n"},
      // Once PELLAM is done, as a node might.
      {"QUORIN's and VESTOR's files changed while PELLAM ran", "pellam",
       Quoted(pellam) + " && cd bbs/sys_use/data && printf x >> usergrps.dat && " +
           "printf y >> msgbases.dat\n"},
  };
  for (const Case& c : cases) {
    board::TempDir dir;
    CopySample(dir.path);
    std::string exe = UPGRADE_PATH;
    if (*c.program) {
      const std::string bin = OwnBin(dir.path);
      Script(bin + "/" + c.program, c.body);
      exe = bin + "/stormhold-upgrade";
    }
    board::RunOptions options;
    options.args = {"run", dir.path};
    const board::RunResult run = board::Run(exe, options);
    const Json m =
        Json::parse(ReadFile(Data(dir.path) + "/upgrade/run-1/manifest.json"), nullptr, false);
    ASSERT_TRUE(m.contains("after")) << c.name << "\n" << run.out;
    std::set<std::string> seen;
    for (const Json& e : m["after"]) {
      const std::string name = EntryName(e);
      seen.insert(name);
      EXPECT_EQ(e["hash"], Sha256sum(Data(dir.path) + "/" + name)) << c.name << ": " << name;
    }
    EXPECT_TRUE(seen.count("msgbases.old")) << c.name;
    if (std::string(c.program) == "pellam") {
      EXPECT_TRUE(seen.count("usergrps.dat") && seen.count("msgbases.dat")) << run.out;
    }
    if (!*c.program) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_TRUE(seen.count("messages.old") && seen.count("groupusr.old")) << c.name;
    }
  }
}

// The backup's hashes are the ones sha256sum gives for the files as they
// were before the run (the sample board's own bytes).
TEST(UpgradeRecord, TheBackupHashesAreSha256OfTheFilesBefore) {
  board::TempDir dir, pristine;
  CopySample(dir.path);
  CopySample(pristine.path);
  ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
  const Json m =
      Json::parse(ReadFile(Data(dir.path) + "/upgrade/run-1/manifest.json"), nullptr, false);
  int hashed = 0;
  for (const Json& e : m["entries"]) {
    if (!e.contains("hash") || e["hash"].get<std::string>().empty()) continue;
    ++hashed;
    EXPECT_EQ(e["hash"], Sha256sum(Data(pristine.path) + "/" + EntryName(e))) << EntryName(e);
  }
  EXPECT_GE(hashed, 5);
}

// A run recorded before the hashes were SHA-256 holds FNV-1a: undo still
// checks its files by it, and still finds a file that changed since.
TEST(UpgradeUndo, UndoesARunWhoseManifestHoldsTheEarlierHashes) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "usergrps.dat changed since the run" : "as the run left it");
    board::TempDir dir, pristine;
    CopySample(dir.path);
    CopySample(pristine.path);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    const std::string path = Data(dir.path) + "/upgrade/run-1/manifest.json";
    Json m = Json::parse(ReadFile(path));
    for (Json& e : m["entries"]) {
      if (e.contains("hash") && !e["hash"].get<std::string>().empty())
        e["hash"] = EarlierManifestHash(ReadFile(Data(pristine.path) + "/" + EntryName(e)));
    }
    for (Json& e : m["after"])
      e["hash"] = EarlierManifestHash(ReadFile(Data(dir.path) + "/" + EntryName(e)));
    WriteFile(path, m.dump(2));
    if (changed) {
      std::string groups = ReadFile(Data(dir.path) + "/usergrps.dat");
      groups[0] = static_cast<char>(groups[0] ^ 1);
      WriteFile(Data(dir.path) + "/usergrps.dat", groups);
    }
    const auto undo = Upgrade({"undo", dir.path});
    if (!changed) {
      EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
      for (const auto& f : fs::directory_iterator(Data(pristine.path))) {
        if (!f.is_regular_file()) continue;
        const std::string name = f.path().filename().string();
        EXPECT_EQ(ReadFile(Data(dir.path) + "/" + name), ReadFile(f.path().string())) << name;
      }
    } else {
      EXPECT_NE(undo.status, 0) << undo.out;
      EXPECT_NE(undo.out.find("usergrps.dat"), std::string::npos) << undo.out;
    }
  }
}

// --- what the board and other processes supply --------------------------------------------

// Processes whose command lines hold ESC sequences and a newline, or the
// four characters \x1B, have a board file open: check names each on one
// line, on the screen and in the log, and the two never read alike.
TEST(UpgradeOutput, ControlCharactersFromOtherProcessesAreShownEscaped) {
  struct Holder {
    const char* argv0;
    const char* last;   // its last argument
    const char* shown;  // the whole command line as check shows it
  };
  // clang-format off
  const Holder holders[] = {
      {"\033[2J\033]0;owned\a", "60\nstatus 0", "\\x1B[2J\\x1B]0;owned\\x07 -c sleep 60; : 60\\x0Astatus 0"},
      {"\\x1B[2Jtyped", "C:\\BBS", "\\\\x1B[2Jtyped -c sleep 60; : C:\\\\BBS"},
  };
  // clang-format on
  board::TempDir dir;
  CopySample(dir.path);
  const std::string file = Data(dir.path) + "/users.hdr";
  std::vector<pid_t> pids;
  for (const Holder& h : holders) {
    const pid_t holder = fork();
    if (holder == 0) {
      setpgid(0, 0);  // the shell and its sleep end together
      const int fd = open(file.c_str(), O_RDONLY);
      (void)fd;
      execl("/bin/sh", h.argv0, "-c", "sleep 60; :", h.last, static_cast<char*>(nullptr));
      _exit(127);
    }
    pids.push_back(holder);
    // Its command line is there once exec has happened.
    for (int i = 0;
         i < 200 && ReadFile("/proc/" + std::to_string(holder) + "/cmdline").find("sleep") ==
                        std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const board::RunResult check = Upgrade({"check", dir.path});
  const Json j = Parsed(Upgrade({"check", "--json", dir.path}));
  for (const pid_t holder : pids) {
    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_EQ(check.out.find('\033'), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find('\a'), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("\nstatus 0"), std::string::npos) << check.out;
  std::string log;
  for (const std::string& n : board::ListDir(Data(dir.path) + "/upgrade")) {
    if (n.find("-check") != std::string::npos) log += ReadFile(Data(dir.path) + "/upgrade/" + n);
  }
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find('\033'), std::string::npos) << log;
  for (const Holder& h : holders) {
    // Preceded by "(": a backslash in front would be a third reading.
    const std::string shown = std::string("(") + h.shown + ")";
    EXPECT_NE(check.out.find(shown), std::string::npos) << h.shown << "\n" << check.out;
    EXPECT_NE(log.find(shown), std::string::npos) << h.shown << "\n" << log;
  }
  EXPECT_GE(j["other_processes"].size(), 2u) << j.dump(1);  // each shell and its sleep
}

// --- another command at work --------------------------------------------------------------

// While another run or undo holds the board's lock, run and undo refuse at
// once and verify says so; every document still follows the schema.
TEST(UpgradeJson, RefusalsWhileTheBoardIsLockedFollowTheSchema) {
  board::TempDir dir;
  CopySample(dir.path);
  ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
  const std::string lock = Data(dir.path) + "/upgrade/lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    const char ok = (fd >= 0 && fcntl(fd, F_OFD_SETLK, &l) == 0) ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, '1');
  const Json run = Parsed(Upgrade({"run", "--json", dir.path}));
  const Json undo = Parsed(Upgrade({"undo", "--json", dir.path}));
  const Json verify = Parsed(Upgrade({"verify", "--json", dir.path}));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(run["status"], 7) << run.dump(1);
  EXPECT_EQ(undo["status"], 7) << undo.dump(1);
  EXPECT_EQ(verify["status"], 0) << verify.dump(1);
}

// --- undo without a backup ----------------------------------------------------------------

TEST(UpgradeUndo, WithoutABackupSaysWhatIsLeft) {
  struct Case {
    const char* name;
    bool run;  // converted first, then the command's folder removed
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"never upgraded", false, 0, "Nothing to undo: the board is .12"},
      {"converted, backup gone", true, 5, "the backup of the run that converted it is missing"},
  };
  for (const Case& c : cases) {
    board::TempDir dir;
    CopySample(dir.path);
    if (c.run) {
      ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
      fs::remove_all(Data(dir.path) + "/upgrade");
    }
    const board::RunResult undo = Upgrade({"undo", dir.path});
    EXPECT_EQ(undo.status, c.status) << c.name << "\n" << undo.out;
    EXPECT_NE(undo.out.find(c.says), std::string::npos) << undo.out;
    if (c.run) {
      EXPECT_NE(undo.out.find("groupusr.old, msgbases.old, echos.old, messages.old"),
                std::string::npos)
          << undo.out;
    }
    const Json j = Parsed(Upgrade({"undo", "--json", dir.path}));
    EXPECT_EQ(j["status"], c.status) << c.name;
  }
}

TEST(UpgradeVerify, SchemaValidatorIsThere) {
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-jsonschema is not installed (tools/ensure-deps installs it)";
  }
}

}  // namespace
