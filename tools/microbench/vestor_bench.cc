// Times VESTOR, run as a process, converting a generated msgbases.dat with
// an echos.dat of the full 32767 bytes that it searches for every area, and
// beside it its floor on the same board: cp of msgbases.dat and of a file as
// large as the conversion, a read of echos.dat, and sync of the copies. The
// program timed is the one built beside this benchmark, or the one named by
// VESTOR_BENCH_PROGRAM.
//
//   vestor_bench [--benchmark_filter=...]
//
// Each board lives in a fresh directory under $TMPDIR (or /tmp); between
// runs, outside the timing, the .12 files are given their old names back.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Field;
using bench::Le16;
using bench::Le32;
namespace fs = bench::fs;

constexpr int kTextLimit = 32767;  // the part of echos.dat that is searched

// `areas` .12 records with flags of every area type.
std::string MsgbasesDat(int areas, std::mt19937& random) {
  static const uint16_t kFlags[] = {0x0001, 0x0011, 0x0110, 0x8000, 0x8003,
                                    0x0006, 0x0802, 0x0102, 0x0000, 0x8102};
  std::string out;
  for (int area = 1; area <= areas; ++area) {
    const std::string number = std::to_string(area);
    out += Le16(area) + std::string(4, '\0');
    out += Le16(static_cast<int32_t>(random() % 100));  // read level
    out += Le16(static_cast<int32_t>(random() % 100));  // write level
    out += Le16(100 + static_cast<int32_t>(random() % 900));
    out += Le32(static_cast<int64_t>(random() % 200000));
    out += Le16(kFlags[random() % std::size(kFlags)]);
    out += Field("Area " + number, 30);
    out += Field("Message area number " + number + " of the board", 58);
    out += std::string(2, '\0');
  }
  return out;
}

// Echo records for a random half of the areas (at most 1000 of them), in a
// random order, then records of areas deleted long ago, up to the 32767
// bytes that are searched; the last record is cut there, as on a board
// whose file has outgrown the search.
std::string EchosDat(int areas, std::mt19937& random) {
  std::vector<int> numbers;
  for (int area = 1; area <= areas; ++area) numbers.push_back(area);
  for (size_t i = numbers.size(); i > 1; --i) std::swap(numbers[i - 1], numbers[random() % i]);
  // Cut with erase: resize() here gets a false -Warray-bounds from GCC 12.
  numbers.erase(
      numbers.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(numbers.size() / 2, 1000)),
      numbers.end());
  std::string out;
  for (size_t i = 0; out.size() < static_cast<size_t>(kTextLimit); ++i) {
    const int area = i < numbers.size() ? numbers[i] : areas + 1 + static_cast<int>(i);
    out += Le16(area) + Field("echo_" + std::to_string(area) + "_net", 30);
  }
  out.resize(kTextLimit);
  return out;
}

// Argument: areas.
void BM_Vestor(benchmark::State& state) {
  const int areas = static_cast<int>(state.range(0));
  const fs::path root = bench::MakeBoardRoot("vestor-bench");
  const fs::path data = bench::DataDir(root);
  std::mt19937 random(777);
  bench::WriteFile(data / "msgbases.dat", MsgbasesDat(areas, random));
  bench::WriteFile(data / "echos.dat", EchosDat(areas, random));
  const std::string program = bench::ProgramPath("VESTOR_BENCH_PROGRAM", VESTOR_PATH);
  bench::Usage usage;
  for (auto _ : state) {
    if (!bench::TimedRun(state, "vestor", program, root, usage)) break;
    if (fs::file_size(data / "msgbases.dat") !=
        static_cast<uintmax_t>(areas) * stormhold::kAreaRecord13Length) {
      state.SkipWithError("vestor did not convert every area");
      break;
    }
    fs::remove(data / "msgbases.dat");
    fs::rename(data / "msgbases.old", data / "msgbases.dat");
    fs::rename(data / "echos.old", data / "echos.dat");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * areas);
  bench::Report(state, "vestor", usage);
  fs::remove_all(root);
}

// Argument: areas. What VESTOR cannot beat: its bytes copied and flushed.
void BM_VestorFloor(benchmark::State& state) {
  const int areas = static_cast<int>(state.range(0));
  const fs::path root = bench::MakeBoardRoot("vestor-floor");
  const fs::path data = bench::DataDir(root);
  std::mt19937 random(777);
  bench::WriteFile(data / "msgbases.dat", MsgbasesDat(areas, random));
  bench::WriteFile(data / "echos.dat", EchosDat(areas, random));
  bench::WriteFile(root / "converted",
                   std::string(static_cast<size_t>(areas) * stormhold::kAreaRecord13Length, 'c'));
  const std::vector<std::string> copy = {
      "-c",
      "cp bbs/sys_use/data/msgbases.dat copy1 && cp converted copy2 && "
      "cat bbs/sys_use/data/echos.dat >/dev/null && sync copy1 copy2"};
  bench::Usage usage;
  for (auto _ : state) {
    if (!bench::TimedRun(state, "floor", "/bin/sh", root, usage, copy)) break;
    fs::remove(root / "copy1");
    fs::remove(root / "copy2");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * areas);
  bench::Report(state, "floor", usage);
  fs::remove_all(root);
}

BENCHMARK(BM_Vestor)
    ->ArgNames({"areas"})
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_VestorFloor)
    ->ArgNames({"areas"})
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
