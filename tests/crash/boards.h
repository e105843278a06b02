// Small and larger boards for the crash, fault and signal tests, and how
// each converter is run on them.
#pragma once

#include <string>
#include <vector>

#include "tests/crash/driver.h"
#include "tests/support/board.h"

namespace crash {

struct Converter {
  std::string name;  // "QUORIN", ...
  std::string exe;
  // Builds the board under `root`; `large` for the signal tests.
  void (*build)(const std::string& root, bool large);
  // Files (relative to the root) that a failed run may leave changed: the
  // outputs rebuilt from scratch, or the file rewritten in place.
  std::vector<std::string> rebuilt;
};

// The four converters, with their program paths; with `pellam_blocks`, a
// fifth: PELLAM built with blocks of a few headers, on PELLAM's boards.
std::vector<Converter> Converters(const std::string& quorin, const std::string& vestor,
                                  const std::string& pellam, const std::string& replaces,
                                  const std::string& pellam_blocks = "");

// How a converter is started on the board at `root`; the same for every run
// and rerun.
board::RunOptions Options(const Converter& c, const std::string& root);

// The uninterrupted run on a fresh board: the board it leaves and its list
// of calls.
struct Reference {
  Tree tree;
  Outcome outcome;
  // "" when a run without the interposer leaves the same board, else how
  // it differs.
  std::string untouched_diff;
};
Reference Uninterrupted(const Converter& c, bool large);

}  // namespace crash
