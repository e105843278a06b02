// Times PELLAM, run as a process, splitting a generated messages.hdr into
// its per-area files. The program timed is the one built beside this
// benchmark, or the one named by PELLAM_BENCH_PROGRAM.
//
//   pellam_bench [--benchmark_filter=...]
//
// Each board lives in a fresh directory under $TMPDIR (or /tmp); between
// runs, outside the timing, the ma directory is removed and messages.old
// is given its old name back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using bench::Field;
using bench::Le16;
using bench::Le32;
namespace fs = bench::fs;

constexpr int kHeaderBytes = stormhold::kMsgHeaderLength;

std::string TwoDigits(int value) {
  return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// `headers` headers over areas 1 to `areas`, in the order of writing, as on
// a board that has run for years: half of them in the busiest tenth of the
// areas, the rest anywhere. The other fields look like a lived-in board's.
// `areas_used` counts the area files they make.
std::string MessagesHdr(int headers, int areas, int& areas_used) {
  static const char* const kFirst[] = {"Margit", "Jose",  "Renee",  "Bjorn", "Kwame", "Priya",
                                       "Dieter", "Helen", "Tomasz", "Ana",   "Sam",   "Lars"};
  static const char* const kLast[] = {"Halvorsen", "Ramirez", "Dubois", "Lindqvist", "Mensah",
                                      "Natarajan", "Muller",  "OBrien", "Nowak",     "Okafor"};
  static const char* const kSubjects[] = {"Welcome, new callers!", "Modem settings",
                                          "Which printer to buy?", "Board down on Sunday",
                                          "Nodelist update",       "Turbo Pascal units",
                                          "Best platform game",    "Disk almost full"};
  std::mt19937 random(4242);
  const auto pick = [&random](size_t count) { return static_cast<size_t>(random() % count); };
  const auto name = [&]() {
    return std::string(kFirst[pick(std::size(kFirst))]) + " " + kLast[pick(std::size(kLast))];
  };
  const int busy = areas / 10 > 0 ? areas / 10 : 1;
  std::vector<int32_t> next_number(static_cast<size_t>(areas) + 1, 1);
  std::set<int> used;
  std::string out;
  out.reserve(static_cast<size_t>(headers) * kHeaderBytes);
  int minute = 0;
  int32_t text_offset = 0;
  for (int n = 0; n < headers; ++n) {
    const int area = 1 + static_cast<int>(random() % 2 == 0 ? pick(static_cast<size_t>(busy))
                                                            : pick(static_cast<size_t>(areas)));
    used.insert(area % 10000);  // areas 12345 and 2345 share msgs2345.hdr
    minute += 1 + static_cast<int>(pick(30));
    const int day = minute / 1440;
    const std::string date = TwoDigits(1 + day / 28 % 12) + "-" + TwoDigits(1 + day % 28) + "-" +
                             TwoDigits(90 + day / 336);
    const std::string time = TwoDigits(minute / 60 % 24) + ":" + TwoDigits(minute % 60);
    const int32_t text_length = 180 + static_cast<int32_t>(pick(3000));
    const size_t start = out.size();
    out += Field(name(), 30);
    out += Field(pick(3) == 0 ? name() : "All", 30);
    out += Field(kSubjects[pick(std::size(kSubjects))], 40);
    out += Field(date, 8);
    out += Field(time, 5);
    out += static_cast<char>(pick(4) == 0 ? 0x02 : 0x00);
    out += Le16(area);
    out += Le32(next_number[static_cast<size_t>(area)]++);
    out += Le32(0);
    out += Le32(text_offset);
    out += Le32(text_length);
    out += Le16(text_length / 64 + 1);
    out.append(start + kHeaderBytes - out.size(), '\0');
    text_offset += text_length;
  }
  areas_used = static_cast<int>(used.size());
  return out;
}

// Arguments: headers, areas.
void BM_Pellam(benchmark::State& state) {
  const int headers = static_cast<int>(state.range(0));
  const int areas = static_cast<int>(state.range(1));
  const fs::path root = bench::MakeBoardRoot("pellam-bench");
  const fs::path data = bench::DataDir(root);
  int areas_used = 0;
  bench::WriteFile(data / "messages.hdr", MessagesHdr(headers, areas, areas_used));
  const std::string program = bench::ProgramPath("PELLAM_BENCH_PROGRAM", PELLAM_PATH);
  bench::Usage usage;
  for (auto _ : state) {
    if (!bench::TimedRun(state, "pellam", program, root, usage)) break;
    // Every header went somewhere, into one file per area.
    int files = 0;
    uintmax_t bytes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(data / "ma")) {
      ++files;
      bytes += entry.file_size();
    }
    if (files != areas_used || bytes != static_cast<uintmax_t>(headers) * kHeaderBytes) {
      state.SkipWithError("pellam did not split every header into its area file");
      break;
    }
    fs::remove_all(data / "ma");
    fs::rename(data / "messages.old", data / "messages.hdr");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * headers);
  state.counters["area_files"] = areas_used;
  bench::Report(state, "pellam", usage);
  fs::remove_all(root);
}

BENCHMARK(BM_Pellam)
    ->ArgNames({"headers", "areas"})
    ->Args({300000, 400})
    ->Args({1000000, 400})
    ->Args({1000000, 2000})
    ->Args({100000, 2000})
    ->Args({1000000, 20000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv); }
