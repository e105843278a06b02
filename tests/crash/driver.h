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
  uint64_t stop_at = 0;   // stop before this state-changing call
  std::string stop_mode;  // "kill", "power" or "signal:N"
  uint64_t fault_at = 0;  // this write fails
  std::string fault;      // "enospc", "eio" or "short"
  bool sticky = false;    // and every write after it
  bool trace = false;     // keep the list of calls
  // Another call failed: the fail_at-th call of kind fail_call ("flush",
  // "read", "lock" or "open") on the board fails with fail_errno ("eio",
  // "eintr", "enolck", "emfile", "eacces", or "short" for a read that gets
  // half the bytes); with fail_sticky every later one of that kind too.
  std::string fail_call;
  uint64_t fail_at = 0;
  std::string fail_errno;
  bool fail_sticky = false;
  std::string fail_file;  // only calls on a path ending so count and fail
  // The state a power cut leaves: what each file keeps of its unflushed
  // writes ("lose", "keep", "mixed") and what becomes of directory changes
  // not made durable ("keep", "undo", "mixed" in order; "renames", "reorder"
  // out of order); the mixed choices by seed.
  std::string power_data;
  std::string power_meta;
  uint64_t power_seed = 0;
  // Only the program started is under the interposer, not its children
  // (the converters that stormhold-upgrade starts).
  bool self_only = false;
  std::string power_lose;  // a file (path ending) that keeps none of them
  // Another node: the shell command `hook` run before call hook_at.
  uint64_t hook_at = 0;
  std::string hook;
  // hook_at counts the reads of the files whose path ends so instead.
  std::string hook_read;
};

struct Outcome {
  board::RunResult run;
  uint64_t calls = 0;         // state-changing calls on the board
  uint64_t writes = 0;        // of which write and pwrite
  uint64_t flushes = 0;       // fsync, fdatasync, syncfs on the board
  uint64_t reads = 0;         // read, pread
  uint64_t locks = 0;         // lock calls (not unlocks)
  uint64_t opens = 0;         // opens of paths under the board, any kind
  uint64_t hooked_reads = 0;  // reads of the files of hook_read
  std::string trace;          // one line per call when asked for
};

// Runs `exe` with the interposer preloaded; only calls on paths under
// `board_dir` count.
Outcome RunUnder(const std::string& exe, board::RunOptions options, const std::string& board_dir,
                 const Plan& plan);

// Runs `exe` as board::Run does (standard input empty), and sends it
// `signal` after `micros` microseconds, wherever it is then.
board::RunResult RunAndSignal(const std::string& exe, const board::RunOptions& options, int signal,
                              long micros);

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

// How many calls of `kind` ("flush", "read", "lock", "open", "write",
// "call") the outcome counted.
uint64_t CallsOfKind(const Outcome& o, const std::string& kind);

// True in the sanitizer build, where every state is several times dearer.
bool Sanitized();

// The stop points tried out of 1..last+1 (last+1: at the exit, after the
// last call): all of them normally, every n-th (with the first and the last
// few) under the sanitizers.
std::vector<uint64_t> StopPoints(uint64_t last);

}  // namespace crash
