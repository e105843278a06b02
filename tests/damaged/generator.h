// Damaged boards, built fresh in a temporary directory for every run: a
// sound small board of one converter, then one thing wrong with it (an odd
// file where an input belongs, a link where a converter writes, case twins,
// a leftover that cannot be erased, a huge input, a read-only board, a
// record of odd size).
#pragma once

#include <string>
#include <vector>

namespace damaged {

enum Program { kQuorin, kVestor, kPellam, kReplaces };

// Expected status: a number, or one of these.
constexpr int kNonZero = -1;
constexpr int kAnyStatus = -2;

struct Case {
  std::string name;
  Program program;
  // Builds the damaged board under `root`; gives "" when done, else why it
  // cannot be built here (the case is then skipped).
  std::string (*make)(const std::string& root);
  int status;
  // Texts standard error must hold (the Linux path, and the system's
  // reason where it is fixed).
  std::vector<std::string> err_has;
  // True: the board keeps every byte. False: only `intact` must.
  bool unchanged = true;
  std::vector<std::string> intact = {};
  // Arguments for REPLACES, when not the default file.
  std::vector<std::string> args = {};
};

std::vector<Case> Cases();

// Makes the board removable again (clears immutable flags, write bits).
void Release(const std::string& root);

}  // namespace damaged
