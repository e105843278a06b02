// Results of many runs made on worker threads, reported once per test with
// the figures (states tried, states held).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace crash {

struct Findings {
  std::mutex m;
  std::vector<std::string> lines;
  std::set<int> failed;  // the states that did not hold
  int tried = 0;
  // A finding about state `state` (one state may have several).
  void Add(int state, const std::string& s);
  // Prints "[figures] <what>: N states tried, M held" and fails the test
  // with the first few findings when there are any.
  void Report(const std::string& what);
};

// "status N, stderr "..."" of a run, for findings.
std::string Summary(const board::RunResult& r);

// The seed of the seeded choices; CRASH_SEED overrides it.
unsigned Seed();

}  // namespace crash
