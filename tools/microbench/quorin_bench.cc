// Times QUORIN, run as a process, on generated boards of growing size, and
// beside it its floor on the same board: cp of the three sources and of a
// file as large as both outputs, and sync of the copies. The program timed
// is the one built beside this benchmark, or the one named by
// QUORIN_BENCH_PROGRAM (to time another build of it on the same boards).
//
//   quorin_bench [--benchmark_filter=...]
//
// Each board lives in a fresh directory under $TMPDIR (or /tmp); between
// runs, outside the timing, groupusr.old is given its old name back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Field;
using bench::Le16;
namespace fs = bench::fs;

// `users` users of levels 0 to 99, `lines` group lines of 1 to 40 members
// each, `levels` security levels.
fs::path MakeBoard(int users, int lines, int levels) {
  const fs::path root = bench::MakeBoardRoot("quorin-bench");
  const fs::path data = bench::DataDir(root);

  std::mt19937 random(12345);
  std::vector<std::string> names;
  std::string header;
  for (int i = 0; i < users; ++i) {
    names.push_back(Field("user number " + std::to_string(i), 30));
    std::string record(stormhold::kUserHeaderLength, '\0');
    record.replace(stormhold::kUserNameOffset, names.back().size(), names.back());
    record.replace(stormhold::kSecurityLevelOffset, 2, Le16(static_cast<int32_t>(random() % 100)));
    header += record;
  }
  std::string list;
  for (int n = 0; n < lines; ++n) {
    std::string line = Field("Group " + std::to_string(n), 40);
    const int members = 1 + static_cast<int>(random() % 40);
    for (int m = 0; m < members; ++m) line += bench::Upper(names[random() % names.size()]);
    list += line + "\r\n";
  }
  std::string table;
  for (int l = 0; l < levels; ++l) table += Le16(l * 10) + std::string(26, '\0');
  bench::WriteFile(data / "users.hdr", header);
  bench::WriteFile(data / "groupusr.dat", list);
  bench::WriteFile(data / "sl.dat", table);
  return root;
}

// Arguments: users, group lines, levels. The CPU column is this process's
// own; quorin_cpu_s is the program's, per run.
void BM_Quorin(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const int lines = static_cast<int>(state.range(1));
  const int levels = static_cast<int>(state.range(2));
  const fs::path root = MakeBoard(users, lines, levels);
  const fs::path data = bench::DataDir(root);
  const std::string program = bench::ProgramPath("QUORIN_BENCH_PROGRAM", QUORIN_PATH);
  bench::Usage usage;
  for (auto _ : state) {
    if (!bench::TimedRun(state, "quorin", program, root, usage)) break;
    fs::rename(data / "groupusr.old", data / "groupusr.dat");
    state.ResumeTiming();
  }
  const int64_t groups = 1 + lines + levels;
  state.counters["table_bytes"] = static_cast<double>(2 * groups * users);
  bench::Report(state, "quorin", usage);
  fs::remove_all(root);
}

// Argument: as BM_Quorin. What QUORIN cannot beat: its bytes copied and
// flushed.
void BM_QuorinFloor(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const int lines = static_cast<int>(state.range(1));
  const int levels = static_cast<int>(state.range(2));
  const fs::path root = MakeBoard(users, lines, levels);
  const int64_t groups = 1 + lines + levels;
  const auto output_bytes = static_cast<size_t>(2 * groups * users + 32 * groups);
  bench::WriteFile(root / "outputs", std::string(output_bytes, 'o'));
  const std::vector<std::string> copy = {
      "-c",
      "cp bbs/sys_use/data/users.hdr copy1 && cp bbs/sys_use/data/groupusr.dat copy2 && "
      "cp bbs/sys_use/data/sl.dat copy3 && cp outputs copy4 && sync copy1 copy2 copy3 copy4"};
  bench::Usage usage;
  for (auto _ : state) {
    if (!bench::TimedRun(state, "floor", "/bin/sh", root, usage, copy)) break;
    for (const char* name : {"copy1", "copy2", "copy3", "copy4"}) fs::remove(root / name);
    state.ResumeTiming();
  }
  bench::Report(state, "floor", usage);
  fs::remove_all(root);
}

// The last three grow the users tenfold at a time, at 511 groups.
void Boards(benchmark::internal::Benchmark* b) {
  b->ArgNames({"users", "lines", "levels"})
      ->Args({1000, 20, 5})
      ->Args({20000, 100, 20})
      ->Args({1000, 500, 10})
      ->Args({10000, 500, 10})
      ->Args({100000, 500, 10})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
BENCHMARK(BM_Quorin)->Apply(Boards);
BENCHMARK(BM_QuorinFloor)->Apply(Boards);

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
