// What the program benchmarks share: boards in fresh temporary directories,
// record fields, and a program run as a real process with its own processor
// time and peak memory.
#pragma once

#include <benchmark/benchmark.h>

#include "lib/boardfiles.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// `text` cut or blank-filled to exactly `width` bytes.
std::string Field(const std::string& text, size_t width);
std::string Le16(int32_t value);
std::string Le32(int64_t value);
// a to z made capitals; other bytes kept.
std::string Upper(std::string text);

void WriteFile(const fs::path& path, const std::string& bytes);
std::string ReadFile(const fs::path& path);

// A fresh directory "<name>-XXXXXX" under $TMPDIR (or /tmp) holding an
// empty bbs/sys_use/data. The caller removes it.
fs::path MakeBoardRoot(const std::string& name);
fs::path DataDir(const fs::path& root);

// The program to time: the one named by `variable` when that is set (to
// time another build on the same boards), else `built`.
std::string ProgramPath(const char* variable, const char* built);

struct RunResult {
  int status = -1;         // exit status, or 128 + signal
  double cpu_seconds = 0;  // user plus system time of the child
  int64_t peak_bytes = 0;  // the child's peak resident set
};

// Runs `program` with `args` in `root` on drive `drive`, which is rooted
// there, with no keys waiting and the console output thrown away. The
// program is started by a small launcher process that Main forks before
// any board is made: a child's peak resident set starts at its parent's
// size at the fork, so a child of this process would count the boards.
RunResult RunProgram(const std::string& program, const fs::path& root,
                     const std::vector<std::string>& args = {}, char drive = 'C');

// What the runs of one benchmark used, reported as counters: "<name>_cpu_s"
// per run and "peak_rss" as the largest of all runs.
struct Usage {
  double cpu_seconds = 0;
  int64_t peak_bytes = 0;
};
void Add(Usage& usage, const RunResult& run);

// One timed run inside a benchmark loop: runs the program, pauses the timer
// (the caller checks the board and resumes it) and counts the run in
// `usage`. False, with the benchmark marked failed, when the program did not
// end with status 0; the caller then leaves its loop.
bool TimedRun(benchmark::State& state, const std::string& name, const std::string& program,
              const fs::path& root, Usage& usage, const std::vector<std::string>& args = {},
              char drive = 'C');
void Report(benchmark::State& state, const std::string& name, const Usage& usage);

// Starts the launcher, then runs the benchmarks as BENCHMARK_MAIN would.
int Main(int argc, char** argv);

}  // namespace bench
