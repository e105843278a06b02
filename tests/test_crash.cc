// Every converter stopped before each of its state-changing calls, once as
// kill -9 and once as a power cut, then run again (for some stops the rerun
// is itself stopped at a seeded step and run once more): the board must be
// the uninterrupted run's, byte for byte, with nothing extra.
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
  return crash::Converters(QUORIN_PATH, VESTOR_PATH, PELLAM_PATH, REPLACES_PATH);
}

class Crash : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

TEST_P(Crash, RerunAfterAStopAtEveryCallGivesTheUninterruptedBoard) {
  const Converter c = All()[static_cast<size_t>(std::get<0>(GetParam()))];
  const std::string mode = std::get<1>(GetParam());
  const crash::Reference ref = crash::Uninterrupted(c, false);
  ASSERT_EQ(ref.outcome.run.status, 0) << c.name << " " << Summary(ref.outcome.run);
  ASSERT_EQ(ref.untouched_diff, "") << "the interposer changed the run";
  const uint64_t last = ref.outcome.calls;
  ASSERT_GT(last, 0u);
  const std::vector<uint64_t> ks = crash::StopPoints(last);

  // The seeded second stops are drawn here, so that they do not depend on
  // the order in which the threads run.
  std::mt19937 rng(crash::Seed() ^ static_cast<uint32_t>(last));
  struct Second {
    uint64_t at = 0;
    std::string mode;
  };
  std::vector<Second> second(ks.size());
  for (auto& s : second) {
    if (rng() % 3 == 0) {
      s.at = 1 + rng() % last;
      s.mode = rng() % 2 ? "kill" : "power";
    }
  }

  Findings f;
  f.tried = static_cast<int>(ks.size());
  crash::ParallelFor(static_cast<int>(ks.size()), [&](int i) {
    const uint64_t k = ks[static_cast<size_t>(i)];
    board::TempDir dir;
    c.build(dir.path, false);
    const board::RunOptions opts = crash::Options(c, dir.path);
    crash::Plan stop;
    stop.stop_at = k;
    stop.stop_mode = mode;
    const crash::Outcome first = crash::RunUnder(c.exe, opts, dir.path, stop);
    std::string story = mode + " at " + std::to_string(k) +
                        (k > last ? " (at the exit)"
                                  : " (before \"" + crash::TraceLine(ref.outcome.trace, k) + "\")");
    if (first.run.status != 128 + 9) {
      f.Add(story + ": the stop did not happen, " + Summary(first.run) + "\n");
      return;
    }
    const Second& s = second[static_cast<size_t>(i)];
    board::RunResult rerun;
    if (s.at) {
      crash::Plan again;
      again.stop_at = s.at;
      again.stop_mode = s.mode;
      crash::RunUnder(c.exe, opts, dir.path, again);
      story += ", rerun stopped by " + s.mode + " at " + std::to_string(s.at);
    }
    rerun = board::Run(c.exe, opts);
    const std::string diff = crash::Diff(ref.tree, crash::Snapshot(dir.path));
    if (!diff.empty()) f.Add(story + ": rerun " + Summary(rerun) + ", board differs:\n" + diff);
  });
  f.Report(c.name + " " + mode);
}

std::string Name(const ::testing::TestParamInfo<std::tuple<int, const char*>>& p) {
  static const char* names[] = {"Quorin", "Vestor", "Pellam", "Replaces"};
  return std::string(names[std::get<0>(p.param)]) + "_" + std::get<1>(p.param);
}

INSTANTIATE_TEST_SUITE_P(Converters, Crash,
                         ::testing::Combine(::testing::Range(0, 4),
                                            ::testing::Values("kill", "power")),
                         Name);

}  // namespace
