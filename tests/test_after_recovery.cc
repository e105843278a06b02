// What PELLAM's put-back leaves the moment it is done, before the split
// that follows appends anything: the board as it was before the run cut
// short (no new area file left empty, no journal), with another node's
// header posted since kept, and the same after a power cut at that moment.
// The rerun's end alone would hide a faulty put-back, since the split
// appends again.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/boards.h"
#include "tests/crash/driver.h"
#include "tests/support/pellam_texts.h"

namespace {

const std::string kData = "bbs/sys_use/data/";

// The first call of `trace` whose line holds `what`, 0 when none does.
uint64_t FirstCall(const std::string& trace, const std::string& what) {
  for (size_t at = 0, nl; at < trace.size(); at = nl + 1) {
    nl = trace.find('\n', at);
    if (nl == std::string::npos) nl = trace.size();
    const std::string line = trace.substr(at, nl - at);
    if (line.find(what) != std::string::npos) return std::stoull(line);
  }
  return 0;
}

struct Between {
  const char* what;
  bool node_posts;  // a node appends a header of area 3 after the stop
};

TEST(AfterRecovery, ThePutBackLeavesTheBoardAsItWasBeforeTheSplitAppendsAgain) {
  const Between betweens[] = {{"nothing between", false}, {"a node posts between", true}};
  const std::string node_header = pellam_texts::Header(3, 77);
  const std::string area = kData + "ma/msgs0003.hdr";
  for (const crash::Converter& c : crash::Converters(QUORIN_PATH, VESTOR_PATH, PELLAM_PATH,
                                                     REPLACES_PATH, PELLAM_BLOCKS_PATH)) {
    if (c.name.rfind("PELLAM", 0) != 0) continue;
    const crash::Reference ref = crash::Uninterrupted(c, false);
    int inspected = 0;
    for (const Between& b : betweens) {
      for (uint64_t k = 1; k <= ref.outcome.calls; ++k) {
        const std::string where = c.name + ", " + b.what + ", stopped at call " +
                                  std::to_string(k) + " (" +
                                  crash::TraceLine(ref.outcome.trace, k) + ")";
        // A fresh board, its run killed before call k, and the node's post.
        crash::Plan stop;
        stop.stop_at = k;
        stop.stop_mode = "kill";
        const auto cut_short = [&](const std::string& root) {
          c.build(root, false);
          crash::RunUnder(c.exe, crash::Options(c, root), root, stop);
          const std::string path = root + "/" + area;
          if (b.node_posts) board::WriteFile(path, board::ReadFile(path) + node_header);
        };
        crash::Tree want;
        {
          board::TempDir start;
          c.build(start.path, false);
          want = crash::Snapshot(start.path);
          if (b.node_posts) want[area] += node_header;
        }
        // Only a split cut short, its journal beside messages.hdr, is put back.
        board::TempDir probe;
        cut_short(probe.path);
        const crash::Tree cut = crash::Snapshot(probe.path);
        if (!cut.count(kData + "messages.jnl") || !cut.count(kData + "messages.hdr")) continue;
        // Where the rerun starts its new journal, the put-back is over.
        crash::Plan trace;
        trace.trace = true;
        const crash::Outcome rerun =
            crash::RunUnder(c.exe, crash::Options(c, probe.path), probe.path, trace);
        crash::Plan at_end;
        at_end.stop_at = FirstCall(rerun.trace, "open " + kData + "messages.jnl creat");
        ASSERT_GT(at_end.stop_at, 1u) << where << "\n" << rerun.trace;
        for (const char* mode : {"kill", "power"}) {
          board::TempDir again;
          cut_short(again.path);
          at_end.stop_mode = mode;
          at_end.power_data = "lose";
          at_end.power_meta = "undo";
          crash::RunUnder(c.exe, crash::Options(c, again.path), again.path, at_end);
          EXPECT_EQ(crash::Diff(want, crash::Snapshot(again.path)), "") << where << ", " << mode;
          ++inspected;
        }
      }
    }
    // Stops before the journal or after the rename are no split cut short.
    EXPECT_GT(inspected, 0) << c.name;
    std::printf("[figures] %s: %d put-backs inspected\n", c.name.c_str(), inspected);
  }
}

}  // namespace
