// Every converter with each of its flushes, reads, lock calls and opens on
// the board failed in turn: a device error, an interrupted call, a read
// that falls short, a file system without locks, no descriptors left, a
// refusal. The run must either give the uninterrupted board or stop with
// the board as it was; a failed flush must never end in success. Then a
// run without the fault gives the uninterrupted board.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/boards.h"
#include "tests/crash/driver.h"
#include "tests/crash/findings.h"

namespace {

using crash::Converter;
using crash::Summary;

enum class Expect {
  kComplete,          // retried or done without: the uninterrupted board, status 0
  kCompleteOrRefuse,  // that, or a stop with the board as it was
  kReport,            // a stop with the numbered report, never status 0
};

struct CallMode {
  const char* name;
  const char* call;
  const char* error;
  bool sticky;
  bool once;  // only from the first call on, not at every k
  Expect expect;
};

const CallMode kModes[] = {
    {"flush_eio", "flush", "eio", false, false, Expect::kReport},
    {"flush_eintr", "flush", "eintr", false, false, Expect::kComplete},
    {"read_eio", "read", "eio", false, false, Expect::kCompleteOrRefuse},
    {"read_eio_from_k_on", "read", "eio", true, false, Expect::kCompleteOrRefuse},
    {"read_short", "read", "short", false, false, Expect::kCompleteOrRefuse},
    {"lock_enolck", "lock", "enolck", false, false, Expect::kComplete},
    // A file system without byte-range locks: every write goes on unlocked.
    {"no_locks", "lock", "enolck", true, true, Expect::kComplete},
    {"lock_eintr", "lock", "eintr", false, false, Expect::kComplete},
    {"open_emfile", "open", "emfile", false, false, Expect::kCompleteOrRefuse},
    {"open_eacces", "open", "eacces", false, false, Expect::kCompleteOrRefuse},
};

std::vector<Converter> All() {
  return crash::Converters(QUORIN_PATH, VESTOR_PATH, PELLAM_PATH, REPLACES_PATH,
                           PELLAM_BLOCKS_PATH);
}

bool IsOld(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".old") == 0;
}

// How a board that should be as it was differs from it: every file of the
// board before the run by name and content (the outputs a converter
// rebuilds from scratch may be gone or changed), nothing new but leftovers
// a rerun clears, and no .old file.
std::string Kept(const Converter& c, const crash::Tree& before, const crash::Tree& after) {
  std::string out;
  for (const auto& [name, entry] : before) {
    bool rebuilt = false;
    for (const auto& r : c.rebuilt) rebuilt = rebuilt || r == name;
    auto it = after.find(name);
    if (it == after.end()) {
      if (!rebuilt) out += "  " + name + ": gone\n";
    } else if (!rebuilt && it->second != entry) {
      out += "  " + name + ": changed\n";
    }
  }
  for (const auto& [name, entry] : after) {
    if (!before.count(name) && IsOld(name)) out += "  " + name + ": renamed into place\n";
  }
  return out;
}

class Calls : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(Calls, FailedCallGivesTheBoardOrAStopAndTheRerunRecovers) {
  const Converter c = All()[static_cast<size_t>(std::get<0>(GetParam()))];
  const CallMode& mode = kModes[std::get<1>(GetParam())];
  const crash::Reference ref = crash::Uninterrupted(c, false);
  ASSERT_EQ(ref.outcome.run.status, 0) << c.name << " " << Summary(ref.outcome.run);
  const uint64_t count = crash::CallsOfKind(ref.outcome, mode.call);
  if (count == 0) GTEST_SKIP() << c.name << " makes no " << mode.call << " call on its board";
  crash::Tree before;
  {
    board::TempDir dir;
    c.build(dir.path, false);
    before = crash::Snapshot(dir.path);
  }
  std::vector<uint64_t> ks{1};
  if (!mode.once) {
    ks = crash::StopPoints(count);
    ks.pop_back();  // the exit is no call
  }
  const std::regex report("Error [0-9]{5} occurred");

  crash::Findings f;
  f.tried = static_cast<int>(ks.size());
  crash::ParallelFor(static_cast<int>(ks.size()), [&](int i) {
    const uint64_t k = ks[static_cast<size_t>(i)];
    board::TempDir dir;
    c.build(dir.path, false);
    const board::RunOptions opts = crash::Options(c, dir.path);
    crash::Plan plan;
    plan.fail_call = mode.call;
    plan.fail_at = k;
    plan.fail_errno = mode.error;
    plan.fail_sticky = mode.sticky;
    plan.trace = true;
    const crash::Outcome o = crash::RunUnder(c.exe, opts, dir.path, plan);
    const crash::Tree after = crash::Snapshot(dir.path);
    const std::string story = std::string(mode.name) + " at " + mode.call + " " +
                              std::to_string(k) + " of " + std::to_string(count);
    const bool completed = o.run.status == 0 && crash::Diff(ref.tree, after).empty();
    // A fault after the board was published (the flush of the directory
    // after the renames) reported as such.
    const bool reported = o.run.status != 0 && std::regex_search(o.run.err, report);
    // PELLAM's journal stays when that flush fails, for the rerun to remove:
    // removed first, a power cut could keep its removal and lose the rename.
    crash::Tree published = after;
    if (o.run.err.find("after messages.hdr was renamed") != std::string::npos) {
      published.erase("bbs/sys_use/data/messages.jnl");
    }
    const bool published_with_report = reported && crash::Diff(ref.tree, published).empty();
    switch (mode.expect) {
      case Expect::kComplete:
        if (!completed) {
          f.Add(i, story + ": not the uninterrupted board, " + Summary(o.run) + "\n" +
                       crash::Diff(ref.tree, after));
        }
        break;
      case Expect::kCompleteOrRefuse:
        if (!completed && !published_with_report) {
          const std::string kept = Kept(c, before, after);
          if (!kept.empty()) f.Add(i, story + ": " + Summary(o.run) + ", board not kept:\n" + kept);
          if (o.run.status == 0 && o.run.err.empty() &&
              o.run.out.find("could not") == std::string::npos) {
            f.Add(i, story + ": stopped without a word, " + Summary(o.run) + "\n");
          }
        }
        break;
      case Expect::kReport:
        // The flush of the directory after the last rename too: a power cut
        // could still take that rename back.
        if (!reported) {
          f.Add(i, story + ": no numbered report, " + Summary(o.run) + "\n");
        }
        break;
    }
    const board::RunResult rerun = board::Run(c.exe, opts);
    const std::string diff = crash::Diff(ref.tree, crash::Snapshot(dir.path));
    if (!diff.empty()) f.Add(i, story + ": rerun " + Summary(rerun) + ", board differs:\n" + diff);
  });
  f.Report(c.name + " " + mode.name);
}

std::string Name(const ::testing::TestParamInfo<std::tuple<int, int>>& p) {
  static const char* names[] = {"Quorin", "Vestor", "Pellam", "Replaces", "PellamBlocks"};
  return std::string(names[std::get<0>(p.param)]) + "_" + kModes[std::get<1>(p.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Converters, Calls,
                         ::testing::Combine(::testing::Range(0, 5),
                                            ::testing::Range(0,
                                                             static_cast<int>(std::size(kModes)))),
                         Name);

}  // namespace
