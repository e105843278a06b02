// stormhold-upgrade stopped at each of its own state-changing calls (kill -9,
// a power cut), its writes failed (EIO, ENOSPC), and each converter it
// starts killed part way. After every stop: check tells the truth, undo
// gives the .12 board byte for byte, and run from the same stop gives the
// board of an uninterrupted run (and undo after it the .12 board).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/driver.h"
#include "tests/crash/findings.h"
#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace upgrade_test;

struct Shape {
  const char* name;
  void (*build)(const std::string& root);
};

// The sample board, and the sample with area files from before and
// leftover outputs that the converters write over.
const Shape kShapes[] = {
    {"sample", [](const std::string& root) { CopySample(root); }},
    {"leftovers",
     [](const std::string& root) {
       CopySample(root);
       const std::string d = Data(root);
       fs::create_directories(d + "/ma");
       board::WriteFile(d + "/ma/msgs0001.hdr", std::string(136 * 2, 'a'));
       board::WriteFile(d + "/ma/MSGS0003.HDR", std::string(136, 'c'));
       board::WriteFile(d + "/usergrps.dat", "stale groups");
       board::WriteFile(d + "/usergrps", "stale table");
       board::WriteFile(d + "/msgbases.new", std::string(194, 'n'));
     }},
};

struct Reference {
  Tree old_board;  // .12
  Tree new_board;  // after an uninterrupted run
};

Reference ReferenceOf(const Shape& s) {
  board::TempDir dir;
  s.build(dir.path);
  Reference r;
  r.old_board = BoardTree(dir.path);
  const board::RunResult run = Upgrade({"run", dir.path});
  EXPECT_EQ(run.status, 0) << run.out;
  r.new_board = BoardTree(dir.path);
  return r;
}

void CopyBoard(const std::string& from, const std::string& to) {
  fs::copy(from + "/bbs", to + "/bbs",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// --live throughout: the jobs run side by side, and a program one starts
// inherits, until it ends, whatever files of another job's board the test
// process had open at that moment.
board::RunOptions CommandOptions(const std::string& command, const std::string& root) {
  board::RunOptions o;
  o.args = {command, "--live", root};
  o.timeout_seconds = 120;
  return o;
}

// At most `n` of the stop points, evenly spread, the first and last kept.
std::vector<uint64_t> Spread(std::vector<uint64_t> ks, size_t n) {
  if (ks.size() <= n) return ks;
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(ks[i * (ks.size() - 1) / (n - 1)]);
  return out;
}

// After a stop: check runs and never sends the sysop to move files by hand
// while a backup holds the way back; undo gives the .12 board; from a copy
// of the same stop, run gives the converted board (or, after an interrupted
// undo, refuses naming it and changes nothing) and undo after it the .12.
// `again` makes the same stop on the second board, where a copy will not
// do: PELLAM's journal names the data directory it was begun for.
void ExpectRecovers(const std::string& root, const Reference& ref, const std::string& what,
                    const std::function<void(const std::string& second)>& again = nullptr) {
  SCOPED_TRACE(what);
  // A converter that a killed command left running ends by itself (one
  // held before its switch stops once it sees its command gone), and lets
  // the board's lock go; the sysop is told to wait for that.
  for (int i = 0; i < 400; ++i) {
    if (Upgrade({"check", "--live", root}).out.find("no run or undo at work") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  board::TempDir second;
  if (again) {
    again(second.path);
  } else {
    CopyBoard(root, second.path);
  }

  const board::RunResult check = Upgrade({"check", "--live", root});
  EXPECT_TRUE(check.status == 0 || check.status == 1) << check.out;
  EXPECT_EQ(check.out.find("move the stale"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("move it away"), std::string::npos) << check.out;
  const bool undo_interrupted =
      check.out.find("was interrupted: the board is half put back") != std::string::npos;

  const board::RunResult undo = Upgrade({"undo", "--live", root});
  const bool nothing =
      undo.status == 5 && undo.out.find("Nothing to undo: no backup") != std::string::npos;
  EXPECT_TRUE(undo.status == 0 || nothing) << undo.out;
  EXPECT_EQ(TreeDiff(ref.old_board, BoardTree(root)), "") << undo.out;

  const Tree stopped = BoardTree(second.path);
  const board::RunResult run = Upgrade({"run", "--live", second.path});
  if (undo_interrupted) {
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("was interrupted"), std::string::npos) << run.out;
    EXPECT_EQ(TreeDiff(stopped, BoardTree(second.path)), "");
  } else {
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(TreeDiff(ref.new_board, BoardTree(second.path)), "") << run.out;
  }
  const board::RunResult undo2 = Upgrade({"undo", "--live", second.path});
  EXPECT_EQ(undo2.status, 0) << undo2.out;
  EXPECT_EQ(TreeDiff(ref.old_board, BoardTree(second.path)), "") << undo2.out;
}

struct Mode {
  const char* name;
  crash::Plan plan;  // without its point
  size_t points;     // at most so many stop points, spread (0: all)
};

std::vector<Mode> Modes() {
  crash::Plan kill;
  kill.self_only = true;
  kill.stop_mode = "kill";
  crash::Plan power = kill;
  power.stop_mode = "power";
  power.power_meta = "undo";  // directory changes not flushed are lost too
  crash::Plan eio;
  eio.self_only = true;
  eio.fault = "eio";
  crash::Plan enospc = eio;
  enospc.fault = "enospc";
  enospc.sticky = true;
  crash::Plan sigint = kill;
  sigint.stop_mode = "signal:2";  // Ctrl-C, and the command goes on to see it
  return {{"kill", kill, 0},
          {"power", power, 16},
          {"eio", eio, 0},
          {"enospc", enospc, 12},
          {"sigint", sigint, 16}};
}

// The command itself stopped or failed at each of its calls, in `run` and
// in `undo`.
TEST(UpgradeStops, CommandStoppedAnywhereRecovers) {
  for (const Shape& shape : kShapes) {
    const Reference ref = ReferenceOf(shape);
    for (const char* command : {"run", "undo"}) {
      const bool undo = std::string(command) == "undo";
      // The board the command starts from, and its count of calls.
      auto prepare = [&](const std::string& root) {
        shape.build(root);
        if (undo) {
          ASSERT_EQ(Upgrade({"run", "--live", root}).status, 0);
        }
      };
      board::TempDir counted;
      prepare(counted.path);
      crash::Plan count;
      count.self_only = true;
      const crash::Outcome base =
          crash::RunUnder(UPGRADE_PATH, CommandOptions(command, counted.path), counted.path, count);
      ASSERT_EQ(base.run.status, 0) << base.run.out;
      ASSERT_GT(base.calls, 10u);
      for (const Mode& mode : Modes()) {
        const bool fault = !mode.plan.fault.empty();
        std::vector<uint64_t> ks = fault ? std::vector<uint64_t>{} : crash::StopPoints(base.calls);
        for (uint64_t w = 1; fault && w <= base.writes; w += crash::Sanitized() ? 7 : 1)
          ks.push_back(w);
        if (mode.points > 0) ks = Spread(ks, mode.points);
        crash::ParallelFor(static_cast<int>(ks.size()), [&](int i) {
          board::TempDir dir;
          prepare(dir.path);
          crash::Plan plan = mode.plan;
          (fault ? plan.fault_at : plan.stop_at) = ks[static_cast<size_t>(i)];
          const crash::Outcome o =
              crash::RunUnder(UPGRADE_PATH, CommandOptions(command, dir.path), dir.path, plan);
          ExpectRecovers(dir.path, ref,
                         std::string(shape.name) + " board, " + command + ", " + mode.name +
                             " at " + std::to_string(ks[static_cast<size_t>(i)]) + "\n" +
                             o.run.out);
        });
      }
    }
  }
}

// A bin folder where one converter runs under the interposer, killed at
// the call that <board root>/stop-at names (counted only when there is
// none: the converters get no environment of the command's, so the
// sanitizer's leave to preload comes from here too) with its
// count in <board root>/count, the others as they are. Made before the jobs
// start: a program written while another thread starts one is busy.
std::string BinKilling(const std::string& dir, const std::string& victim) {
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  fs::copy_file(UPGRADE_PATH, bin + "/stormhold-upgrade");
  for (const char* exe : {QUORIN_PATH, VESTOR_PATH, PELLAM_PATH}) {
    const std::string name = fs::path(exe).filename().string();
    if (name != victim) {
      fs::copy_file(exe, bin + "/" + name);
      continue;
    }
    // The converter's working directory is the board's root.
    board::WriteFile(
        bin + "/" + name,
        "#!/bin/sh\nexec env ASAN_OPTIONS=verify_asan_link_order=0 "
        "LD_PRELOAD='" CRASH_INTERPOSER_PATH
        "' CRASH_BOARD=\"$PWD/bbs\" "
        "CRASH_COUNT=\"$PWD/count\" CRASH_STOP_AT=\"$(cat \"$PWD/stop-at\" 2>/dev/null)\" "
        "CRASH_STOP_MODE=kill '" +
            std::string(exe) + "'\n");
    chmod((bin + "/" + name).c_str(), 0755);
  }
  return bin + "/stormhold-upgrade";
}

uint64_t CallsCounted(const std::string& count_file) {
  const std::string bytes = board::ReadFile(count_file);
  uint64_t calls = 0;
  if (bytes.size() >= sizeof calls)
    std::copy_n(bytes.data(), sizeof calls, reinterpret_cast<char*>(&calls));
  return calls;
}

// A converter killed part way (kill -9 from outside): the run says so with
// status 3, and undo or a second run recovers.
TEST(UpgradeStops, ConverterKilledPartWayRecovers) {
  for (const Shape& shape : kShapes) {
    const Reference ref = ReferenceOf(shape);
    for (const std::string victim : {"quorin", "vestor", "pellam"}) {
      board::TempDir bin_dir;
      const std::string exe = BinKilling(bin_dir.path, victim);
      board::TempDir counted;
      shape.build(counted.path);
      board::RunOptions o = CommandOptions("run", counted.path);
      ASSERT_EQ(board::Run(exe, o).status, 0);
      const uint64_t calls = CallsCounted(counted.path + "/count");
      ASSERT_GT(calls, 0u) << victim;
      std::vector<uint64_t> ks = Spread(crash::StopPoints(calls), crash::Sanitized() ? 3 : 8);
      // PELLAM's last calls settle its journal after the rename.
      if (victim == "pellam") {
        for (uint64_t k : {calls - 1, calls})
          if (std::find(ks.begin(), ks.end(), k) == ks.end()) ks.push_back(k);
      }
      crash::ParallelFor(static_cast<int>(ks.size()), [&](int i) {
        const uint64_t k = ks[static_cast<size_t>(i)];
        board::TempDir dir;
        shape.build(dir.path);
        board::RunOptions killing = CommandOptions("run", dir.path);
        board::WriteFile(dir.path + "/stop-at", std::to_string(k));
        const board::RunResult r = board::Run(exe, killing);
        const std::string what =
            std::string(shape.name) + " board, " + victim + " killed at " + std::to_string(k);
        if (k <= calls) {
          EXPECT_EQ(r.status, 3) << what << "\n" << r.out;
          EXPECT_NE(r.out.find("killed by signal 9 (SIGKILL)"), std::string::npos) << what << "\n"
                                                                                   << r.out;
        }
        fs::remove(dir.path + "/count");
        fs::remove(dir.path + "/stop-at");
        ExpectRecovers(dir.path, ref, what + "\n" + r.out, [&](const std::string& second) {
          shape.build(second);
          board::WriteFile(second + "/stop-at", std::to_string(k));
          board::RunOptions same = killing;
          same.args = {"run", "--live", second};
          board::Run(exe, same);
          fs::remove(second + "/count");
          fs::remove(second + "/stop-at");
        });
      });
    }
  }
}

}  // namespace

namespace {

// The command under the other states a power cut can leave and with its
// other calls failed: each file keeping some of its unflushed writes and
// each directory some of its changes, in order or not, or only the
// renames; a flush, a read or an open failing. At a few spread points of
// the sample board (at every flush), in run and in undo; every one must
// recover as above, and a failed flush must not end in status 0.
TEST(UpgradeStops, CommandUnderFileSystemStatesAndFailedCallsRecovers) {
  const Shape& shape = kShapes[0];
  const Reference ref = ReferenceOf(shape);
  struct Extra {
    const char* name;
    crash::Plan plan;
    std::string kind;  // the kind of call failed, "" for a power cut
  };
  std::vector<Extra> extras;
  crash::Plan power;
  power.self_only = true;
  power.stop_mode = "power";
  for (const char* meta : {"mixed", "reorder", "renames"}) {
    crash::Plan p = power;
    p.power_data = "mixed";
    p.power_meta = meta;
    p.power_seed = crash::Seed();
    extras.push_back({meta, p, ""});
  }
  for (const auto& [kind, error] :
       {std::pair{"flush", "eio"}, {"read", "eio"}, {"open", "eacces"}}) {
    crash::Plan p;
    p.self_only = true;
    p.fail_call = kind;
    p.fail_errno = error;
    extras.push_back({kind, p, kind});
  }
  const size_t points = crash::Sanitized() ? 3 : 8;
  for (const char* command : {"run", "undo"}) {
    const bool undo = std::string(command) == "undo";
    auto prepare = [&](const std::string& root) {
      shape.build(root);
      if (undo) {
        ASSERT_EQ(Upgrade({"run", "--live", root}).status, 0);
      }
    };
    board::TempDir counted;
    prepare(counted.path);
    crash::Plan count;
    count.self_only = true;
    const crash::Outcome base =
        crash::RunUnder(UPGRADE_PATH, CommandOptions(command, counted.path), counted.path, count);
    ASSERT_EQ(base.run.status, 0) << base.run.out;
    for (const Extra& e : extras) {
      std::vector<uint64_t> ks;
      if (e.kind.empty()) {
        ks = crash::StopPoints(base.calls);
      } else {
        for (uint64_t k = 1; k <= crash::CallsOfKind(base, e.kind); ++k) ks.push_back(k);
      }
      // Every flush: each one is a step undo or a later run relies on.
      if (e.kind != "flush" || crash::Sanitized()) ks = Spread(ks, points);
      crash::ParallelFor(static_cast<int>(ks.size()), [&](int i) {
        board::TempDir dir;
        prepare(dir.path);
        crash::Plan plan = e.plan;
        (e.kind.empty() ? plan.stop_at : plan.fail_at) = ks[static_cast<size_t>(i)];
        const crash::Outcome o =
            crash::RunUnder(UPGRADE_PATH, CommandOptions(command, dir.path), dir.path, plan);
        const std::string what = std::string(command) + ", " + e.name + " at " +
                                 std::to_string(ks[static_cast<size_t>(i)]) + "\n" + o.run.out;
        // A failed flush is never a success, but for the log's own, which
        // nothing relies on and the output names.
        if (e.kind == "flush" && o.run.out.find("not written: ") == std::string::npos) {
          EXPECT_NE(o.run.status, 0) << what;
        }
        ExpectRecovers(dir.path, ref, what);
      });
    }
  }
}

}  // namespace
