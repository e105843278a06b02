// Every converter with its k-th write failing, for every k: a full disk, a
// device error, a short write, and a device that fails for the rest of the
// run. The run must stop with the numbered report and rename nothing, and a
// rerun without the fault must give the uninterrupted board.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/boards.h"
#include "tests/crash/driver.h"
#include "tests/crash/findings.h"

namespace {

using crash::Converter;
using crash::Summary;

struct FaultMode {
  const char* name;
  const char* fault;
  bool sticky;
  // A short write that the program finishes with a second write is no
  // fault at all: then a complete run is right too.
  bool may_complete;
};

// clang-format off
const FaultMode kModes[] = {
    {"enospc", "enospc", false, false},
    {"eio", "eio", false, false},
    {"short", "short", false, true},
    {"eio_from_k_on", "eio", true, false},
    {"short_then_full", "short", true, false},
};
// clang-format on

std::vector<Converter> All() {
  return crash::Converters(QUORIN_PATH, VESTOR_PATH, PELLAM_PATH, REPLACES_PATH,
                           PELLAM_BLOCKS_PATH);
}

bool IsOld(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".old") == 0;
}

// What a failed run must have kept: every file of the board before it, by
// name, and (unless the device failed for good, or the file is one the run
// rebuilds) by content; no new .old file.
std::string Kept(const Converter& c, const crash::Tree& before, const crash::Tree& after,
                 bool sticky) {
  std::string out;
  for (const auto& [name, entry] : before) {
    bool rebuilt = false;
    for (const auto& r : c.rebuilt) rebuilt = rebuilt || r == name;
    auto it = after.find(name);
    if (it == after.end()) {
      if (!rebuilt) out += "  " + name + ": gone\n";
    } else if (!sticky && !rebuilt && it->second != entry) {
      out += "  " + name + ": changed\n";
    }
  }
  for (const auto& [name, entry] : after) {
    if (!before.count(name) && IsOld(name)) out += "  " + name + ": renamed into place\n";
  }
  return out;
}

class Fault : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(Fault, FailedWriteStopsWithTheReportAndTheRerunRecovers) {
  const Converter c = All()[static_cast<size_t>(std::get<0>(GetParam()))];
  const FaultMode& mode = kModes[std::get<1>(GetParam())];
  const crash::Reference ref = crash::Uninterrupted(c, false);
  ASSERT_EQ(ref.outcome.run.status, 0) << c.name << " " << Summary(ref.outcome.run);
  ASSERT_EQ(ref.untouched_diff, "") << "the interposer changed the run";
  ASSERT_GT(ref.outcome.writes, 0u);
  crash::Tree before;
  {
    board::TempDir dir;
    c.build(dir.path, false);
    before = crash::Snapshot(dir.path);
  }
  // Every write (every n-th under the sanitizers).
  std::vector<uint64_t> ks = crash::StopPoints(ref.outcome.writes);
  ks.pop_back();  // the exit is no write
  const std::regex report("Error [0-9]{5} occurred");

  crash::Findings f;
  f.tried = static_cast<int>(ks.size());
  crash::ParallelFor(static_cast<int>(ks.size()), [&](int i) {
    const uint64_t k = ks[static_cast<size_t>(i)];
    board::TempDir dir;
    c.build(dir.path, false);
    const board::RunOptions opts = crash::Options(c, dir.path);
    crash::Plan plan;
    plan.fault_at = k;
    plan.fault = mode.fault;
    plan.sticky = mode.sticky;
    plan.trace = true;
    const crash::Outcome o = crash::RunUnder(c.exe, opts, dir.path, plan);
    const crash::Tree after = crash::Snapshot(dir.path);
    std::string story = std::string(mode.name) + " at write " + std::to_string(k);
    // The write that failed, as the run itself saw it.
    std::string line;
    for (uint64_t n = 1, writes = 0; n <= o.calls && line.empty(); ++n) {
      const std::string l = crash::TraceLine(o.trace, n);
      const bool write =
          l.find(" write ") != std::string::npos || l.find(" pwrite ") != std::string::npos;
      if (write && ++writes == k) line = l;
    }
    story += " (\"" + line + "\")";
    const bool completed = o.run.status == 0 && crash::Diff(ref.tree, after).empty();
    if (!(mode.may_complete && completed)) {
      if (o.run.status == 0 || !std::regex_search(o.run.err, report)) {
        f.Add(i, story + ": no numbered report, " + Summary(o.run) + "\n");
        return;
      }
      const std::string kept = Kept(c, before, after, mode.sticky);
      if (!kept.empty()) f.Add(i, story + ": " + Summary(o.run) + ", board not kept:\n" + kept);
    }
    const board::RunResult rerun = board::Run(c.exe, opts);
    const std::string diff = crash::Diff(ref.tree, crash::Snapshot(dir.path));
    if (!diff.empty()) {
      f.Add(i, story + ": rerun " + Summary(rerun) + ", board differs:\n" + diff);
    }
  });
  f.Report(c.name + " " + mode.name);
}

std::string Name(const ::testing::TestParamInfo<std::tuple<int, int>>& p) {
  static const char* names[] = {"Quorin", "Vestor", "Pellam", "Replaces", "PellamBlocks"};
  return std::string(names[std::get<0>(p.param)]) + "_" + kModes[std::get<1>(p.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Converters, Fault,
                         ::testing::Combine(::testing::Range(0, 5), ::testing::Range(0, 5)), Name);

}  // namespace
