// Times QUORIN, run as a process, on generated boards of growing size. The
// program timed is the one built beside this benchmark, or the one named by
// QUORIN_BENCH_PROGRAM (to time another build of it on the same boards).
//
//   quorin_bench [--benchmark_filter=...]
//
// Each board lives in a fresh directory under $TMPDIR (or /tmp); between
// runs, outside the timing, groupusr.old is given its old name back.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Field(const std::string& text, size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

std::string Le16(int32_t value) {
  const auto bits = static_cast<uint16_t>(value);
  return std::string{static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

// `users` users of levels 0 to 99, `lines` group lines of 1 to 40 members
// each, `levels` security levels.
fs::path MakeBoard(int users, int lines, int levels) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorin-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  const fs::path data = root / "bbs" / "sys_use" / "data";
  fs::create_directories(data);

  std::mt19937 random(12345);
  std::vector<std::string> names;
  std::string header;
  for (int i = 0; i < users; ++i) {
    names.push_back(Field("user number " + std::to_string(i), 30));
    header += names.back() + std::string(55, '\0') + Le16(static_cast<int32_t>(random() % 100)) +
              std::string(297, '\0');
  }
  std::string list;
  for (int n = 0; n < lines; ++n) {
    std::string line = Field("Group " + std::to_string(n), 40);
    const int members = 1 + static_cast<int>(random() % 40);
    for (int m = 0; m < members; ++m) line += Upper(names[random() % names.size()]);
    list += line + "\r\n";
  }
  std::string table;
  for (int l = 0; l < levels; ++l) table += Le16(l * 10) + std::string(26, '\0');
  WriteFile(data / "users.hdr", header);
  WriteFile(data / "groupusr.dat", list);
  WriteFile(data / "sl.dat", table);
  return root;
}

// Runs the program in `root` with no keys and no console; its exit status.
int RunQuorin(const std::string& program, const fs::path& root) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || chdir(root.c_str()) != 0) _exit(127);
    dup2(null, 0);
    dup2(null, 1);
    setenv("STORMHOLD_DRIVE", "C", 1);
    unsetenv("STORMHOLD_DRIVE_C");
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Program() {
  const char* chosen = std::getenv("QUORIN_BENCH_PROGRAM");
  return chosen && *chosen ? chosen : QUORIN_PATH;
}

// Processor seconds (user and system) of the children waited for so far.
double ChildSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Arguments: users, group lines, levels. The CPU column is this process's
// own; quorin_cpu_s is the program's, per run.
void BM_Quorin(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const int lines = static_cast<int>(state.range(1));
  const int levels = static_cast<int>(state.range(2));
  const fs::path root = MakeBoard(users, lines, levels);
  const fs::path data = root / "bbs" / "sys_use" / "data";
  const std::string program = Program();
  const double cpu_before = ChildSeconds();
  for (auto _ : state) {
    const int status = RunQuorin(program, root);
    state.PauseTiming();
    if (status != 0) {
      state.SkipWithError("quorin did not end with status 0");
      break;
    }
    fs::rename(data / "groupusr.old", data / "groupusr.dat");
    state.ResumeTiming();
  }
  const int64_t groups = 1 + lines + levels;
  state.counters["table_bytes"] = static_cast<double>(2 * groups * users);
  state.counters["quorin_cpu_s"] = benchmark::Counter(
      ChildSeconds() - cpu_before, benchmark::Counter::kAvgIterations);
  fs::remove_all(root);
}

BENCHMARK(BM_Quorin)
    ->ArgNames({"users", "lines", "levels"})
    ->Args({1000, 20, 5})
    ->Args({5000, 40, 10})
    ->Args({10000, 49, 10})
    ->Args({20000, 100, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
