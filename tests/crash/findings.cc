/*
 * Gathers findings from worker threads under a mutex and turns them into one test result, with
 * helpers for describing a run and choosing the seed.
 */
#include "tests/crash/findings.h"

#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

namespace crash {

void Findings::Add(int state, const std::string& s) {
  std::lock_guard<std::mutex> l(m);
  lines.push_back(s);
  failed.insert(state);
}

// Takes no lock, so the workers must have finished. Failed states are a set: of 10 tried, two
// findings about one state leave 9 held.
void Findings::Report(const std::string& what) {
  const int held = tried - static_cast<int>(failed.size());
  std::cout << "[figures] " << what << ": " << tried << " states tried, " << held << " held\n";
  std::string all;
  for (size_t i = 0; i < lines.size() && i < 8; ++i) all += lines[i];
  if (lines.size() > 8) all += "... and " + std::to_string(lines.size() - 8) + " more\n";
  EXPECT_TRUE(lines.empty()) << what << ": " << failed.size() << " of " << tried
                             << " states not recovered\n"
                             << all;
}

std::string Summary(const board::RunResult& r) {
  return "status " + std::to_string(r.status) + ", stderr \"" + board::Visible(r.err) + "\"";
}

// An empty CRASH_SEED counts as unset; text without a leading number gives 0.
unsigned Seed() {
  const char* s = std::getenv("CRASH_SEED");
  return s && *s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : 20261221u;
}

}  // namespace crash
