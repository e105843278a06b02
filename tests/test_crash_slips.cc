// What a sysop meets when the disk or another node does what it may at
// the worst moment: a disk that kept the appends and lost the journal, a
// rerun that cannot read the journal or anything at all, a node that
// changes or cuts a file while the converter works on it. Each at every
// call of a run on the small boards.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/boards.h"
#include "tests/crash/driver.h"
#include "tests/crash/findings.h"

namespace {

using crash::Converter;
using crash::Findings;
using crash::Summary;

std::vector<Converter> All() {
  return crash::Converters(QUORIN_PATH, VESTOR_PATH, PELLAM_PATH, REPLACES_PATH,
                           PELLAM_BLOCKS_PATH);
}

std::string Where(const crash::Reference& ref, uint64_t k) {
  return std::to_string(k) + (k > ref.outcome.calls
                                  ? " (at the exit)"
                                  : " (before \"" + crash::TraceLine(ref.outcome.trace, k) + "\")");
}

const char* kNames[] = {"Quorin", "Vestor", "Pellam", "Replaces", "PellamBlocks"};

// PELLAM: the disk kept every append to the area files but not the journal
// section written before them. The rerun must still put back exactly what
// the cut run appended.
class LostJournal : public ::testing::TestWithParam<int> {};

TEST_P(LostJournal, DiskThatKeptTheAppendsAndLostTheJournalGivesTheBoard) {
  const Converter c = All()[static_cast<size_t>(GetParam())];
  const crash::Reference ref = crash::Uninterrupted(c, false);
  ASSERT_EQ(ref.outcome.run.status, 0) << Summary(ref.outcome.run);
  const std::vector<uint64_t> ks = crash::StopPoints(ref.outcome.calls);
  Findings f;
  f.tried = static_cast<int>(ks.size());
  crash::ParallelFor(static_cast<int>(ks.size()), [&](int i) {
    const uint64_t k = ks[static_cast<size_t>(i)];
    board::TempDir dir;
    c.build(dir.path, false);
    const board::RunOptions opts = crash::Options(c, dir.path);
    crash::Plan stop;
    stop.stop_at = k;
    stop.stop_mode = "power";
    stop.power_data = "keep";
    stop.power_lose = "/messages.jnl";
    crash::RunUnder(c.exe, opts, dir.path, stop);
    const board::RunResult rerun = board::Run(c.exe, opts);
    const std::string diff = crash::Diff(ref.tree, crash::Snapshot(dir.path));
    if (!diff.empty()) {
      f.Add(i, "power at " + Where(ref, k) + ", journal lost, appends kept: rerun " +
                   Summary(rerun) + ", board differs:\n" + diff);
    }
  });
  f.Report(c.name + " journal lost, appends kept");
}

INSTANTIATE_TEST_SUITE_P(Pellam, LostJournal, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& p) { return kNames[p.param]; });

// A run cut short (kill -9), then a rerun on a failing device: for PELLAM,
// every read of its journal fails; for every converter, every read from
// one on, for each of them. The rerun must give the uninterrupted board,
// or stop with a non-zero status and a report or refusal, renaming nothing
// into place; once the device reads again, a run gives the uninterrupted
// board.
struct ReadMode {
  const char* name;
  const char* file;  // "": any file
  bool pellam_only;
};

const ReadMode kReadModes[] = {
    {"journal_unreadable", "/messages.jnl", true},
    {"device_fails", "", false},
};

class RerunReads : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(RerunReads, RerunThatCannotReadStopsAndPublishesNothing) {
  const Converter c = All()[static_cast<size_t>(std::get<0>(GetParam()))];
  const ReadMode& mode = kReadModes[std::get<1>(GetParam())];
  if (mode.pellam_only && c.name.find("PELLAM") == std::string::npos) {
    GTEST_SKIP() << c.name << " keeps no journal";
  }
  const crash::Reference ref = crash::Uninterrupted(c, false);
  ASSERT_EQ(ref.outcome.run.status, 0) << Summary(ref.outcome.run);
  // Each stop point with the reads failing from each read on (a rerun
  // reads a little more than a run: the journal, what it puts back), or
  // from one seeded read under the sanitizers.
  std::mt19937 rng(crash::Seed() * 5 + static_cast<unsigned>(std::get<0>(GetParam())));
  std::vector<std::pair<uint64_t, uint64_t>> jobs;
  for (uint64_t k : crash::StopPoints(ref.outcome.calls)) {
    const uint64_t reads = mode.file[0] ? 1 : ref.outcome.reads + 3;
    if (crash::Sanitized()) {
      jobs.push_back({k, 1 + rng() % reads});
      continue;
    }
    for (uint64_t j = 1; j <= reads; ++j) jobs.push_back({k, j});
  }
  Findings f;
  f.tried = static_cast<int>(jobs.size());
  crash::ParallelFor(static_cast<int>(jobs.size()), [&](int i) {
    const uint64_t k = jobs[static_cast<size_t>(i)].first;
    board::TempDir dir;
    c.build(dir.path, false);
    const board::RunOptions opts = crash::Options(c, dir.path);
    crash::Plan stop;
    stop.stop_at = k;
    crash::RunUnder(c.exe, opts, dir.path, stop);
    const crash::Tree cut = crash::Snapshot(dir.path);
    crash::Plan failing;
    failing.fail_call = "read";
    failing.fail_at = jobs[static_cast<size_t>(i)].second;
    failing.fail_errno = "eio";
    failing.fail_sticky = true;
    failing.fail_file = mode.file;
    const crash::Outcome o = crash::RunUnder(c.exe, opts, dir.path, failing);
    const crash::Tree after = crash::Snapshot(dir.path);
    const std::string story = "kill at " + Where(ref, k) + ", rerun with reads failing from " +
                              std::to_string(failing.fail_at) + (mode.file[0] ? " of " : "") +
                              mode.file;
    const bool complete = o.run.status == 0 && crash::Diff(ref.tree, after).empty();
    if (!complete) {
      // What the rerun put back or rewrote before its read failed may
      // differ; a name it published may not.
      // A refusal may first have taken back a rename of the cut run.
      if (o.run.status == 0 || o.run.err.empty()) {
        f.Add(i, story + ": stopped without a report, " + Summary(o.run) + "\n");
      }
      for (const auto& [name, entry] : after) {
        if (!cut.count(name) && name.size() > 4 && name.compare(name.size() - 4, 4, ".old") == 0) {
          f.Add(i, story + ": " + Summary(o.run) + ", " + name + " renamed into place\n");
        }
      }
    }
    const board::RunResult last = board::Run(c.exe, opts);
    const std::string diff = crash::Diff(ref.tree, crash::Snapshot(dir.path));
    if (!diff.empty()) {
      f.Add(i, story + ": the run after it " + Summary(last) + ", board differs:\n" + diff);
    }
  });
  f.Report(c.name + " " + mode.name);
}

INSTANTIATE_TEST_SUITE_P(Converters, RerunReads,
                         ::testing::Combine(::testing::Range(0, 5), ::testing::Range(0, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& p) {
                           return std::string(kNames[std::get<0>(p.param)]) + "_" +
                                  kReadModes[std::get<1>(p.param)].name;
                         });

// Another node changes a file under a lock just before a call of the run
// (any call before the first rename; later the converter holds the file
// locked, or it is no longer the .12 file). When the node got its lock,
// the board must be the one an uninterrupted run gives on the board as
// the node left it; when the converter held the range, the plain one.
struct NodeCase {
  const char* name;
  int converter;
  const char* file;  // under bbs/sys_use/data/
  const char* op;    // crash_node's operation and its arguments
};

const NodeCase kNodeCases[] = {
    {"VestorNodeEditsTheLastBytesOfTheLastArea", 1, "msgbases.dat", "write 4 WXYZ"},
    {"VestorNodeCutsMsgbasesShort", 1, "msgbases.dat", "cut 324"},
    {"QuorinNodeCutsUsersShort", 0, "users.hdr", "cut 384"},
};

class Node : public ::testing::TestWithParam<int> {};

TEST_P(Node, NodeChangingAFileDuringTheRunGivesTheBoardOfItsChange) {
  const NodeCase& nc = kNodeCases[GetParam()];
  const Converter c = All()[static_cast<size_t>(nc.converter)];
  const crash::Reference ref = crash::Uninterrupted(c, false);
  ASSERT_EQ(ref.outcome.run.status, 0) << Summary(ref.outcome.run);
  const std::string rel = "/bbs/sys_use/data/" + std::string(nc.file);
  auto node = [&](const std::string& root, const std::string& mark) {
    return std::string(CRASH_NODE_PATH) + " " + mark + " " + root + rel + " " + nc.op;
  };
  // The board of the node's change made before the run.
  crash::Tree changed;
  {
    board::TempDir dir, side;
    c.build(dir.path, false);
    ASSERT_EQ(std::system(node(dir.path, side.path + "/mark").c_str()), 0);
    const board::RunResult r = board::Run(c.exe, crash::Options(c, dir.path));
    ASSERT_EQ(r.status, 0) << Summary(r);
    changed = crash::Snapshot(dir.path);
  }
  uint64_t first_rename = ref.outcome.calls + 1;
  for (uint64_t n = ref.outcome.calls; n >= 1; --n) {
    if (crash::TraceLine(ref.outcome.trace, n).find(" rename ") != std::string::npos)
      first_rename = n;
  }
  std::vector<uint64_t> ks;
  for (uint64_t k : crash::StopPoints(ref.outcome.calls)) {
    if (k <= first_rename) ks.push_back(k);
  }
  Findings f;
  f.tried = static_cast<int>(ks.size());
  crash::ParallelFor(static_cast<int>(ks.size()), [&](int i) {
    const uint64_t k = ks[static_cast<size_t>(i)];
    board::TempDir dir, side;
    c.build(dir.path, false);
    crash::Plan plan;
    plan.hook_at = k;
    plan.hook = node(dir.path, side.path + "/mark");
    const crash::Outcome o = crash::RunUnder(c.exe, crash::Options(c, dir.path), dir.path, plan);
    const bool done = board::ReadFile(side.path + "/mark") == "done\n";
    const std::string diff = crash::Diff(done ? changed : ref.tree, crash::Snapshot(dir.path));
    if (o.run.status != 0 || !diff.empty()) {
      f.Add(i, std::string("node ") + (done ? "changed " : "locked out of ") + nc.file +
                   " before call " + Where(ref, k) + ": " + Summary(o.run) + ", board differs:\n" +
                   diff);
    }
  });
  f.Report(c.name + " " + nc.name);
}

INSTANTIATE_TEST_SUITE_P(Nodes, Node, ::testing::Range(0, static_cast<int>(std::size(kNodeCases))),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return kNodeCases[p.param].name;
                         });

}  // namespace
