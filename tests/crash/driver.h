// Runs a converter under the crash interposer (tests/crash/interpose.cc)
// and compares whole boards; shared by the crash and fault tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace crash {

// What the interposer does in one run. All zero: count only.
struct Plan {
  uint64_t stop_at = 0;       // stop before this state-changing call
  std::string stop_mode;      // "kill", "power" or "signal:N"
  uint64_t fault_at = 0;      // this write fails
  std::string fault;          // "enospc", "eio" or "short"
  bool sticky = false;        // and every write after it
  bool trace = false;         // keep the list of calls
};

struct Outcome {
  board::RunResult run;
  uint64_t calls = 0;         // state-changing calls on the board
  uint64_t writes = 0;        // of which write and pwrite
  std::string trace;          // one line per call when asked for
};

// Runs `exe` with the interposer preloaded; only calls on paths under
// `board_dir` count.
Outcome RunUnder(const std::string& exe, board::RunOptions options,
                 const std::string& board_dir, const Plan& plan);

// Runs `exe` as board::Run does (standard input empty), and sends it
// `signal` after `micros` microseconds, wherever it is then.
board::RunResult RunAndSignal(const std::string& exe, const board::RunOptions& options,
                              int signal, long micros);

// Every entry under `root` by relative path: "file:" and its bytes (for a
// file over 16 MiB "big:" with its size and times), "dir", "link:" and its
// target, "fifo", "device:" and its number, or "other".
using Tree = std::map<std::string, std::string>;
Tree Snapshot(const std::string& root);

// "" when equal, else the first differences, readable.
std::string Diff(const Tree& want, const Tree& got);

// The line of `trace` for call k ("" when there is none).
std::string TraceLine(const std::string& trace, uint64_t k);

// Runs fn(0) .. fn(n-1) on a few threads (each job on its own board): as
// many as there are processors (2 to 8), or `threads` when given, for jobs
// that mostly wait.
void ParallelFor(int n, const std::function<void(int)>& fn, int threads = 0);

// True in the sanitizer build, where every state is several times dearer.
bool Sanitized();

// The stop points tried out of 1..last+1 (last+1: at the exit, after the
// last call): all of them normally, every n-th (with the first and the last
// few) under the sanitizers.
std::vector<uint64_t> StopPoints(uint64_t last);

}  // namespace crash
