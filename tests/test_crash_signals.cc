// SIGINT, SIGTERM, SIGHUP and SIGPIPE delivered to every converter at seeded
// points of a run on a larger board (the interposer sends the signal just
// before the chosen call): status 128 + the signal and one line on standard
// error, or, when the signal came with the first rename next (the last
// window of REPLACES), a complete run; either way a rerun gives the
// uninterrupted board.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/boards.h"
#include "tests/crash/driver.h"
#include "tests/crash/findings.h"

namespace {

using crash::Converter;
using crash::Summary;

std::vector<Converter> All() {
  return crash::Converters(QUORIN_PATH, VESTOR_PATH, PELLAM_PATH, REPLACES_PATH,
                           PELLAM_BLOCKS_PATH);
}

size_t Lines(const std::string& s) {
  size_t n = 0;
  for (char ch : s) n += ch == '\n';
  return n;
}

class Signals : public ::testing::TestWithParam<int> {};

TEST_P(Signals, StopPutsBackAndARerunCompletes) {
  const Converter c = All()[static_cast<size_t>(GetParam())];
  const crash::Reference ref = crash::Uninterrupted(c, true);
  ASSERT_EQ(ref.outcome.run.status, 0) << c.name << " " << Summary(ref.outcome.run);
  ASSERT_EQ(ref.untouched_diff, "") << "the interposer changed the run";
  const uint64_t last = ref.outcome.calls;
  ASSERT_GT(last, 0u);

  // Before the run's first rename the work is not done yet, and a signal
  // must stop it; from there on (a signal that comes after the last check
  // before the rename), finishing is right too. REPLACES finishes the
  // window in hand, so from its last window's write on it may end complete.
  uint64_t commit = 0;
  for (uint64_t k = 1; k <= last && commit == 0; ++k) {
    if (crash::TraceLine(ref.outcome.trace, k).find(" rename ") != std::string::npos) commit = k;
  }
  std::vector<uint64_t> writes;
  for (uint64_t k = 1; k <= last && c.name == "REPLACES"; ++k) {
    if (crash::TraceLine(ref.outcome.trace, k).find("write ") != std::string::npos)
      writes.push_back(k);
  }
  if (!writes.empty()) commit = writes.back();
  ASSERT_GT(commit, 0u) << ref.outcome.trace;

  struct Job {
    int signal;
    uint64_t at;
  };
  std::vector<Job> jobs;
  std::mt19937 rng(crash::Seed() + static_cast<unsigned>(GetParam()));
  const int points = crash::Sanitized() ? 2 : 4;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    for (int p = 0; p < points; ++p) jobs.push_back({sig, 1 + rng() % last});
  }

  crash::Findings f;
  f.tried = static_cast<int>(jobs.size());
  crash::ParallelFor(static_cast<int>(jobs.size()), [&](int i) {
    const Job& job = jobs[static_cast<size_t>(i)];
    board::TempDir dir;
    c.build(dir.path, true);
    const board::RunOptions opts = crash::Options(c, dir.path);
    crash::Plan plan;
    plan.stop_at = job.at;
    plan.stop_mode = "signal:" + std::to_string(job.signal);
    const crash::Outcome o = crash::RunUnder(c.exe, opts, dir.path, plan);
    const std::string story = std::string(sigabbrev_np(job.signal)) + " before call " +
                              std::to_string(job.at) + " (\"" +
                              crash::TraceLine(ref.outcome.trace, job.at) + "\")";
    const bool completed = job.at >= commit && o.run.status == 0 &&
                           crash::Diff(ref.tree, crash::Snapshot(dir.path)).empty();
    if (!completed) {
      if (o.run.status != 128 + job.signal) {
        f.Add(i, story + ": " + Summary(o.run) + "\n");
        return;
      }
      if (Lines(o.run.err) != 1 || o.run.err.back() != '\n') {
        f.Add(i, story + ": not one line on stderr, " + Summary(o.run) + "\n");
      }
    }
    const board::RunResult rerun = board::Run(c.exe, opts);
    const std::string diff = crash::Diff(ref.tree, crash::Snapshot(dir.path));
    if (!diff.empty()) f.Add(i, story + ": rerun " + Summary(rerun) + ", board differs:\n" + diff);
  });
  f.Report(c.name + " signals");
}

std::string Name(const ::testing::TestParamInfo<int>& p) {
  static const char* names[] = {"Quorin", "Vestor", "Pellam", "Replaces", "PellamBlocks"};
  return names[p.param];
}

INSTANTIATE_TEST_SUITE_P(Converters, Signals, ::testing::Range(0, 5), Name);

}  // namespace

namespace {

// The same signals sent from outside after a random delay within the
// length of a run, so they also land in reads, lock waits and computing.
// The moment is not known, so a complete board with status 0 is right too,
// and so is a silent end that changed nothing (the program not started yet).
class SignalsFromOutside : public ::testing::TestWithParam<int> {};

TEST_P(SignalsFromOutside, StopOrFinishAndARerunCompletes) {
  const Converter c = All()[static_cast<size_t>(GetParam())];
  const crash::Reference ref = crash::Uninterrupted(c, true);
  ASSERT_EQ(ref.outcome.run.status, 0) << c.name << " " << Summary(ref.outcome.run);
  long length = 0;
  {
    board::TempDir dir;
    c.build(dir.path, true);
    const auto start = std::chrono::steady_clock::now();
    board::Run(c.exe, crash::Options(c, dir.path));
    length = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
  }
  struct Job {
    int signal;
    long micros;
  };
  std::vector<Job> jobs;
  std::mt19937 rng(crash::Seed() + 100 + static_cast<unsigned>(GetParam()));
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    for (int p = 0; p < 2; ++p) jobs.push_back({sig, static_cast<long>(rng() % (length + 1))});
  }
  crash::Findings f;
  f.tried = static_cast<int>(jobs.size());
  std::atomic<int> unstarted{0}, finished{0};
  crash::ParallelFor(static_cast<int>(jobs.size()), [&](int i) {
    const Job& job = jobs[static_cast<size_t>(i)];
    board::TempDir dir;
    c.build(dir.path, true);
    const board::RunOptions opts = crash::Options(c, dir.path);
    const crash::Tree before = crash::Snapshot(dir.path);
    const board::RunResult r = crash::RunAndSignal(c.exe, opts, job.signal, job.micros);
    const crash::Tree after = crash::Snapshot(dir.path);
    const std::string story = std::string(sigabbrev_np(job.signal)) + " after " +
                              std::to_string(job.micros) + " us of about " + std::to_string(length);
    const bool completed = r.status == 0 && crash::Diff(ref.tree, after).empty();
    // Before the program has its handlers (while it is being started), the
    // signal ends it silently; it must not have changed anything then.
    const bool before_start =
        r.status == 128 + job.signal && r.err.empty() && crash::Diff(before, after).empty();
    unstarted += before_start;
    finished += completed;
    if (!completed && !before_start) {
      if (r.status != 128 + job.signal) {
        f.Add(i, story + ": " + Summary(r) + "\n");
        return;
      }
      if (Lines(r.err) != 1 || r.err.back() != '\n') {
        f.Add(i, story + ": not one line on stderr, " + Summary(r) + "\n");
      }
    }
    const board::RunResult rerun = board::Run(c.exe, opts);
    const std::string diff = crash::Diff(ref.tree, crash::Snapshot(dir.path));
    if (!diff.empty()) f.Add(i, story + ": rerun " + Summary(rerun) + ", board differs:\n" + diff);
  });
  std::cout << "[figures] " << c.name << " signals from outside: " << unstarted
            << " came before the handlers, " << finished << " after the work\n";
  f.Report(c.name + " signals from outside");
}

INSTANTIATE_TEST_SUITE_P(Converters, SignalsFromOutside, ::testing::Range(0, 5), Name);

}  // namespace
