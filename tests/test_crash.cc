// Every converter stopped before each of its state-changing calls, once as
// kill -9 and once as a power cut, then run again (and, separately, run
// again with that rerun itself stopped at a seeded step, then once more):
// the board must be the uninterrupted run's, byte for byte, with nothing
// extra.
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

  // Each stop point is tried with a plain rerun, and (every one normally,
  // one in three under the sanitizers) with a rerun that is itself stopped
  // at a seeded call, as a kill or a power cut, and then run once more. The
  // draws are made here, so they do not depend on how the threads run.
  struct Job {
    uint64_t k;
    uint64_t again_at;  // 0: a plain rerun
    std::string again_mode;
  };
  std::mt19937 rng(crash::Seed() ^ static_cast<uint32_t>(last));
  std::vector<Job> jobs;
  for (uint64_t k : ks) {
    jobs.push_back({k, 0, ""});
    if (!crash::Sanitized() || rng() % 3 == 0) {
      const uint64_t at = 1 + rng() % last;
      jobs.push_back({k, at, rng() % 2 ? "kill" : "power"});
    }
  }

  Findings f;
  f.tried = static_cast<int>(jobs.size());
  crash::ParallelFor(static_cast<int>(jobs.size()), [&](int i) {
    const Job& job = jobs[static_cast<size_t>(i)];
    const uint64_t k = job.k;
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
      f.Add(i, story + ": the stop did not happen, " + Summary(first.run) + "\n");
      return;
    }
    if (job.again_at) {
      crash::Plan again;
      again.stop_at = job.again_at;
      again.stop_mode = job.again_mode;
      crash::RunUnder(c.exe, opts, dir.path, again);
      story += ", rerun stopped by " + job.again_mode + " at " + std::to_string(job.again_at);
    }
    const board::RunResult rerun = board::Run(c.exe, opts);
    const std::string diff = crash::Diff(ref.tree, crash::Snapshot(dir.path));
    if (!diff.empty()) f.Add(i, story + ": rerun " + Summary(rerun) + ", board differs:\n" + diff);
  });
  f.Report(c.name + " " + mode);
}

std::string Name(const ::testing::TestParamInfo<std::tuple<int, const char*>>& p) {
  static const char* names[] = {"Quorin", "Vestor", "Pellam", "Replaces", "PellamBlocks"};
  return std::string(names[std::get<0>(p.param)]) + "_" + std::get<1>(p.param);
}

INSTANTIATE_TEST_SUITE_P(Converters, Crash,
                         ::testing::Combine(::testing::Range(0, 5),
                                            ::testing::Values("kill", "power")),
                         Name);

}  // namespace

namespace {

// The same on the larger boards of the signal tests, at seeded calls: the
// batches, passes and windows of a real run are many there.
class CrashLarge : public ::testing::TestWithParam<int> {};

TEST_P(CrashLarge, RerunAfterSeededStopsGivesTheUninterruptedBoard) {
  const Converter c = All()[static_cast<size_t>(GetParam())];
  const crash::Reference ref = crash::Uninterrupted(c, true);
  ASSERT_EQ(ref.outcome.run.status, 0) << c.name << " " << Summary(ref.outcome.run);
  const uint64_t last = ref.outcome.calls;
  std::mt19937 rng(crash::Seed() * 7 + static_cast<unsigned>(GetParam()));
  struct Job {
    uint64_t k;
    const char* mode;
  };
  std::vector<Job> jobs;
  const int points = crash::Sanitized() ? 3 : 8;
  for (int p = 0; p < 2 * points; ++p) {
    jobs.push_back({1 + rng() % (last + 1), p % 2 ? "power" : "kill"});
  }
  Findings f;
  f.tried = static_cast<int>(jobs.size());
  crash::ParallelFor(static_cast<int>(jobs.size()), [&](int i) {
    const Job& job = jobs[static_cast<size_t>(i)];
    board::TempDir dir;
    c.build(dir.path, true);
    const board::RunOptions opts = crash::Options(c, dir.path);
    crash::Plan stop;
    stop.stop_at = job.k;
    stop.stop_mode = job.mode;
    crash::RunUnder(c.exe, opts, dir.path, stop);
    const board::RunResult rerun = board::Run(c.exe, opts);
    const std::string diff = crash::Diff(ref.tree, crash::Snapshot(dir.path));
    if (!diff.empty()) {
      f.Add(i, std::string(job.mode) + " at " + std::to_string(job.k) + " (\"" +
                   crash::TraceLine(ref.outcome.trace, job.k) + "\"): rerun " + Summary(rerun) +
                   ", board differs:\n" + diff);
    }
  });
  f.Report(c.name + " larger board, seeded stops");
}

std::string LargeName(const ::testing::TestParamInfo<int>& p) {
  static const char* names[] = {"Quorin", "Vestor", "Pellam", "Replaces", "PellamBlocks"};
  return names[p.param];
}

INSTANTIATE_TEST_SUITE_P(Converters, CrashLarge, ::testing::Range(0, 5), LargeName);

}  // namespace

namespace {

// Power cuts as file systems leave them: at every stop point, besides the
// state above (every unflushed write lost, every directory change kept),
// every change since its directory's last flush undone (with the unflushed
// writes lost or kept), the unflushed writes kept, only the renames kept
// (a file system that does not keep directory changes in order), and
// seeded states in which each file keeps none, all or the first few of its
// unflushed writes and each directory the first few of its changes, or
// any of them. Nothing that was on the disk is lost in any of them, so
// the rerun must give the uninterrupted board.
class PowerStates : public ::testing::TestWithParam<int> {};

TEST_P(PowerStates, RerunAfterEveryKindOfPowerCutGivesTheUninterruptedBoard) {
  const Converter c = All()[static_cast<size_t>(GetParam())];
  const crash::Reference ref = crash::Uninterrupted(c, false);
  ASSERT_EQ(ref.outcome.run.status, 0) << c.name << " " << Summary(ref.outcome.run);
  const uint64_t last = ref.outcome.calls;
  struct Job {
    uint64_t k;
    const char* data;
    const char* meta;
    uint64_t seed;
  };
  std::mt19937 rng(crash::Seed() * 13 + static_cast<unsigned>(GetParam()));
  std::vector<Job> jobs;
  for (uint64_t k : crash::StopPoints(last)) {
    jobs.push_back({k, "lose", "undo", 0});
    jobs.push_back({k, "keep", "undo", 0});
    jobs.push_back({k, "keep", "keep", 0});
    jobs.push_back({k, "lose", "renames", 0});
    const int seeded = crash::Sanitized() ? 1 : 4;
    for (int s = 0; s < seeded; ++s)
      jobs.push_back({k, "mixed", (s + k) % 2 ? "reorder" : "mixed", 1 + rng()});
  }
  Findings f;
  f.tried = static_cast<int>(jobs.size());
  crash::ParallelFor(static_cast<int>(jobs.size()), [&](int i) {
    const Job& job = jobs[static_cast<size_t>(i)];
    board::TempDir dir;
    c.build(dir.path, false);
    const board::RunOptions opts = crash::Options(c, dir.path);
    crash::Plan stop;
    stop.stop_at = job.k;
    stop.stop_mode = "power";
    stop.power_data = job.data;
    stop.power_meta = job.meta;
    stop.power_seed = job.seed;
    const crash::Outcome first = crash::RunUnder(c.exe, opts, dir.path, stop);
    std::string story =
        std::string("power at ") + std::to_string(job.k) +
        (job.k > last ? " (at the exit)"
                      : " (before \"" + crash::TraceLine(ref.outcome.trace, job.k) + "\")") +
        ", writes " + job.data + ", names " + job.meta +
        (job.seed ? ", seed " + std::to_string(job.seed) : "");
    if (first.run.status != 128 + 9) {
      f.Add(i, story + ": the stop did not happen, " + Summary(first.run) + "\n");
      return;
    }
    const crash::Tree cut = crash::Snapshot(dir.path);
    const board::RunResult rerun = board::Run(c.exe, opts);
    const crash::Tree after = crash::Snapshot(dir.path);
    const std::string diff = crash::Diff(ref.tree, after);
    if (diff.empty()) return;
    // A refusal keeps the board, but leaves the sysop a step by hand: the
    // cut lost nothing that was on the disk, so the rerun could have gone on.
    const bool refused = rerun.status != 0 && crash::Diff(cut, after).empty();
    f.Add(i, story + (refused ? ": rerun refused, " : ": rerun ") + Summary(rerun) +
                 ", board differs:\n" + diff);
  });
  f.Report(c.name + " power-cut states");
}

INSTANTIATE_TEST_SUITE_P(Converters, PowerStates, ::testing::Range(0, 5), LargeName);

}  // namespace
