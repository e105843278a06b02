// The command's own writes cut by a power cut at each of its calls: while
// it writes the backup's manifest and sums, and while undo puts the board
// back and removes the backup. After each cut the manifest is whole,
// `sha256sum -c` passes (but for the manifest in the moment between its
// rename and the sums' rename), and undo given then ends with the board as
// it was before the run.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/crash/driver.h"
#include "tests/crash/findings.h"
#include "tests/support/upgrade.h"

namespace {

using namespace upgrade_test;

void MakeBoard(const std::string& root) {
  CopySample(root);
  board::WriteFile(Data(root) + "/usergrps", "stale table");
}

// The calls k with `from` < k <= `to`, for each pair of a call naming
// `from_text` and the next one naming `to_text`: the moments between them.
std::vector<std::pair<uint64_t, uint64_t>> Windows(const std::string& trace,
                                                   const std::string& from_text,
                                                   const std::string& to_text) {
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  uint64_t open = 0;
  for (const std::string& l : board::Lines(trace)) {
    if (l.empty()) continue;
    const uint64_t k = std::stoull(l);
    if (l.find(from_text) != std::string::npos) open = k;
    if (open && l.find(to_text) != std::string::npos) {
      windows.push_back({open, k});
      open = 0;
    }
  }
  return windows;
}

bool Inside(const std::vector<std::pair<uint64_t, uint64_t>>& windows, uint64_t k) {
  for (const auto& [from, to] : windows) {
    if (k > from && k <= to + 1) return true;  // the sums' folder flushed after their rename
  }
  return false;
}

crash::Outcome Command(const std::string& root, const std::vector<std::string>& args,
                       const crash::Plan& plan) {
  board::RunOptions o;
  o.args = args;
  o.args.push_back(root);
  o.timeout_seconds = 120;
  crash::Plan p = plan;
  p.self_only = true;  // the converters run as they are
  return crash::RunUnder(UPGRADE_PATH, o, root, p);
}

// What undo given after the cut must leave: the board before the run.
void ExpectUndoneWhole(crash::Findings* f, int state, const std::string& root, const Tree& old,
                       const std::string& where) {
  const board::RunResult undo = Upgrade({"undo", root});
  const std::string diff = TreeDiff(old, BoardTree(root));
  if (undo.status != 0 || !diff.empty())
    f->Add(state, where + ": undo then: " + crash::Summary(undo) + " " + diff + "\n" +
                      undo.out.substr(0, 600));
  if (!Backups(root).empty()) f->Add(state, where + ": a backup is left after undo");
}

struct Cut {
  const char* data;
  const char* meta;
};
const Cut kCuts[] = {{"lose", "keep"}, {"lose", "undo"}, {"mixed", "mixed"}};

// A power cut before call k, the mixed choices seeded by k.
crash::Plan PowerCut(uint64_t k, const Cut& cut) {
  crash::Plan plan;
  plan.stop_at = k;
  plan.stop_mode = "power";
  plan.power_data = cut.data;
  plan.power_meta = cut.meta;
  plan.power_seed = k;
  return plan;
}

std::string Where(const crash::Outcome& whole, uint64_t k, const Cut& cut) {
  return "cut at " + std::to_string(k) + " (" + crash::TraceLine(whole.trace, k) + "), data " +
         cut.data + ", names " + cut.meta;
}

// Each point of the command's calls with each kind of cut, side by side:
// `body` gets the job's number, the point, the cut and where it stands.
template <class Body>
void EachCut(const std::vector<uint64_t>& points, const crash::Outcome& whole, Body body) {
  const int per = static_cast<int>(std::size(kCuts));
  crash::ParallelFor(static_cast<int>(points.size()) * per, [&](int job) {
    const uint64_t k = points[static_cast<size_t>(job / per)];
    const Cut& cut = kCuts[job % per];
    body(job, k, cut, Where(whole, k, cut));
  });
}

TEST(FlushWindows, TheBackupsRecordCutAtEachCallIsWholeAndUndoes) {
  board::TempDir ref_dir;
  MakeBoard(ref_dir.path);
  const Tree old = BoardTree(ref_dir.path);
  crash::Plan count;
  count.trace = true;
  const crash::Outcome whole = Command(ref_dir.path, {"run"}, count);
  ASSERT_EQ(whole.run.status, 0) << whole.run.out;
  const std::string own = "bbs/sys_use/data/upgrade/run-1/";
  const auto stale =
      Windows(whole.trace, "rename " + own + "manifest.json.new", "rename " + own + "SHA256SUMS");
  // Before the converters (begun, complete), before PELLAM (the hashes of
  // what PELLAM only reads), at the end.
  ASSERT_EQ(stale.size(), 4u) << whole.trace;
  // The command's own calls with no converter at work: around the backup's
  // first record, its record before PELLAM, and from its last record on.
  const auto backup =
      Windows(whole.trace, "mkdir bbs/sys_use/data/upgrade/run-1", "rename " + own + "SHA256SUMS");
  ASSERT_FALSE(backup.empty());
  std::vector<uint64_t> points;
  for (uint64_t k = backup.front().first; k <= backup.front().second + 1; ++k) points.push_back(k);
  for (uint64_t k = stale[2].first - 3; k <= stale[2].second + 1; ++k) points.push_back(k);
  for (uint64_t k = stale.back().first - 3; k <= whole.calls + 1; ++k) points.push_back(k);

  crash::Findings f;
  EachCut(points, whole, [&](int job, uint64_t k, const Cut& cut, const std::string& where) {
    board::TempDir dir;
    MakeBoard(dir.path);
    Command(dir.path, {"run"}, PowerCut(k, cut));
    {
      std::lock_guard<std::mutex> lock(f.m);
      ++f.tried;
    }
    const std::string folder = Own(dir.path) + "/run-1";
    const std::string manifest = folder + "/manifest.json";
    if (board::Exists(manifest)) {
      if (!nlohmann::json::accept(board::ReadFile(manifest))) {
        f.Add(job, where + ": manifest.json is not whole (" +
                       std::to_string(board::FileSize(manifest)) + " bytes)");
      }
    }
    if (board::Exists(folder + "/SHA256SUMS")) {
      board::RunOptions c;
      c.args = {"-c", "--quiet", "SHA256SUMS"};
      c.cwd = folder;
      const board::RunResult sums = board::Run("/usr/bin/sha256sum", c);
      for (const std::string& l : board::Lines(sums.out)) {
        if (l.empty()) continue;
        const bool manifest_stale = l.rfind("manifest.json:", 0) == 0 && Inside(stale, k);
        if (!manifest_stale) f.Add(job, where + ": sha256sum -c: " + l);
      }
    }
    ExpectUndoneWhole(&f, job, dir.path, old, where);
  });
  f.Report("the backup's record cut by a power cut");
}

TEST(FlushWindows, UndoCutAtEachCallIsFinishedByTheNextUndo) {
  board::TempDir ref_dir;
  MakeBoard(ref_dir.path);
  const Tree old = BoardTree(ref_dir.path);
  ASSERT_EQ(Upgrade({"run", ref_dir.path}).status, 0);
  crash::Plan count;
  count.trace = true;
  const crash::Outcome whole = Command(ref_dir.path, {"undo"}, count);
  ASSERT_EQ(whole.run.status, 0) << whole.run.out;
  ASSERT_NE(whole.trace.find("-> bbs/sys_use/data/upgrade/undone-1"), std::string::npos)
      << whole.trace;
  const std::vector<uint64_t> points = crash::StopPoints(whole.calls);

  crash::Findings f;
  EachCut(points, whole, [&](int job, uint64_t k, const Cut& cut, const std::string& where) {
    board::TempDir dir;
    MakeBoard(dir.path);
    const board::RunResult run = Upgrade({"run", dir.path});
    if (run.status != 0) {
      f.Add(job, where + ": the run failed: " + crash::Summary(run) + run.out.substr(0, 2000));
      return;
    }
    Command(dir.path, {"undo"}, PowerCut(k, cut));
    {
      std::lock_guard<std::mutex> lock(f.m);
      ++f.tried;
    }
    ExpectUndoneWhole(&f, job, dir.path, old, where);
  });
  f.Report("undo cut by a power cut");
}

}  // namespace
