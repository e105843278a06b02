// Times REPLACES, run as a process, moving the install path C:\BBS to drive
// D in a generated text file much larger than one text. The program timed
// is the one built beside this benchmark, or the one named by
// REPLACES_BENCH_PROGRAM.
//
//   replaces_bench [--benchmark_filter=...]
//
// Each file lives in a fresh directory under $TMPDIR (or /tmp); between
// runs, outside the timing, it is written again as generated.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

#include "bench_support.h"

namespace {

namespace fs = bench::fs;

// About `bytes` bytes of a board's text configuration: description lines
// with, every bytes / `paths` bytes or so, a line naming a directory under
// the install path, spelled in one of a few cases. Cut to exactly `bytes`.
std::string PathsFile(int64_t bytes, int64_t paths) {
  static const char* const kWords[] = {"upload",  "files",   "callers", "weekly", "archive",
                                       "network", "games",   "sysop",   "modem",  "nodelist",
                                       "pascal",  "drivers", "mail",    "news",   "door"};
  static const char* const kDrive[] = {"C:\\BBS", "c:\\bbs", "C:\\Bbs", "c:\\BBS"};
  static const char* const kDirs[] = {"\\FILES\\", "\\msgs\\", "\\Doors\\", "\\TEXT\\"};
  std::mt19937 random(99);
  const auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
  const int64_t spacing = bytes / paths;
  int64_t next_path = spacing / 2;
  std::string out;
  out.reserve(static_cast<size_t>(bytes) + 200);
  for (int line = 1; static_cast<int64_t>(out.size()) < bytes; ++line) {
    if (static_cast<int64_t>(out.size()) >= next_path) {
      out += "AREA" + std::to_string(line) + "  " + kDrive[pick(std::size(kDrive))] +
             kDirs[pick(std::size(kDirs))] + "AREA" + std::to_string(line % 10000) + "\\  " +
             kWords[pick(std::size(kWords))] + "\r\n";
      next_path += spacing / 2 + static_cast<int64_t>(pick(static_cast<size_t>(spacing)));
      continue;
    }
    std::string text = "; " + std::to_string(line);
    for (size_t words = 4 + pick(10); words > 0; --words) {
      text += std::string(" ") + kWords[pick(std::size(kWords))];
    }
    out += text + "\r\n";
  }
  out.resize(static_cast<size_t>(bytes));
  return out;
}

int64_t Count(const std::string& text, const std::string& what) {
  int64_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

// Arguments: file size in bytes, about how many occurrences.
void BM_Replaces(benchmark::State& state) {
  const fs::path root = bench::MakeBoardRoot("replaces-bench");
  const fs::path file = root / "paths.cfg";
  const std::string content = PathsFile(state.range(0), state.range(1));
  const int64_t occurrences = Count(bench::Upper(content), "C:\\BBS");
  bench::WriteFile(file, content);
  const std::string program = bench::ProgramPath("REPLACES_BENCH_PROGRAM", REPLACES_PATH);
  bench::Usage usage;
  for (auto _ : state) {
    // The default texts on drive D: C:\BBS becomes D:\BBS.
    if (!bench::TimedRun(state, "replaces", program, root, usage, {"paths.cfg"}, 'D')) break;
    const std::string result = bench::ReadFile(file);
    if (result.size() != content.size() || Count(result, "D:\\BBS") != occurrences) {
      state.SkipWithError("replaces did not replace every occurrence in place");
      break;
    }
    bench::WriteFile(file, content);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["occurrences"] = static_cast<double>(occurrences);
  bench::Report(state, "replaces", usage);
  fs::remove_all(root);
}

BENCHMARK(BM_Replaces)
    ->ArgNames({"bytes", "paths"})
    ->Args({1 << 20, 3000})
    ->Args({20 << 20, 5000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
