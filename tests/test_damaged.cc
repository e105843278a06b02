// Every damaged board of tests/damaged/ through the converter it concerns:
// the status, the texts standard error must hold, and the board keeping
// every byte (or the files named in the case). The cases of a converter run
// at the same time: several refusals end after the described pauses.
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/boards.h"
#include "tests/crash/driver.h"
#include "tests/crash/findings.h"
#include "tests/damaged/generator.h"

namespace {

// Builds each damaged board in its own temporary directory, runs the converter on it once and
// takes a snapshot before and after. RunCase asserts nothing and only hands back a Result; the
// test body checks the results one by one once the parallel loop has returned. When skipped is not
// empty the run never happened and both trees are empty, so such a Result must be passed over
// before the checks.
struct Result {
  std::string skipped;  // why the board could not be built here
  board::RunResult run;
  crash::Tree before, after;
};

Result RunCase(const damaged::Case& c, const crash::Converter& conv) {
  Result res;
  board::TempDir dir;
  res.skipped = c.make(dir.path);
  if (res.skipped.empty()) {
    res.before = crash::Snapshot(dir.path);
    board::RunOptions o = crash::Options(conv, dir.path);
    // A case's own arguments replace the usual ones whole, they are not appended to them.
    if (!c.args.empty()) o.args = c.args;
    o.timeout_seconds = 30;  // a converter reading a FIFO would wait forever
    res.run = board::Run(conv.exe, o);
    res.after = crash::Snapshot(dir.path);
  }
  // Reached for skipped boards too, and while dir is still alive.
  damaged::Release(dir.path);
  return res;
}

class Damaged : public ::testing::TestWithParam<damaged::Program> {};

TEST_P(Damaged, RefusedOrSoundAndNothingLost) {
  const damaged::Program program = GetParam();
  // The program's value is the index here, so the enumerators must keep the order of these paths;
  // Name relies on the same order.
  const crash::Converter conv = crash::Converters(QUORIN_PATH, VESTOR_PATH, PELLAM_PATH,
                                                  REPLACES_PATH)[static_cast<size_t>(program)];
  std::vector<damaged::Case> cases;
  for (const damaged::Case& c : damaged::Cases()) {
    if (c.program == program) cases.push_back(c);
  }
  // Sized before the loop, so each worker writes only its own element and nothing reallocates.
  std::vector<Result> results(cases.size());
  crash::ParallelFor(
      static_cast<int>(cases.size()),
      [&](int i) {
        results[static_cast<size_t>(i)] = RunCase(cases[static_cast<size_t>(i)], conv);
      },
      static_cast<int>(cases.size()));

  int ran = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const damaged::Case& c = cases[i];
    const Result& res = results[i];
    if (!res.skipped.empty()) {
      std::cout << "[skipped] " << conv.name << " on " << c.name << ": " << res.skipped << "\n";
      continue;
    }
    ++ran;
    const board::RunResult& r = res.run;
    SCOPED_TRACE(conv.name + " on " + c.name + ": " + crash::Summary(r));
    if (c.status == damaged::kNonZero) {
      EXPECT_NE(r.status, 0);
    } else if (c.status != damaged::kAnyStatus) {
      EXPECT_EQ(r.status, c.status);
    }
    // Holds for kAnyStatus too. The range is 129 to 192, 128 plus signals 1 to 64: SIGTERM (15)
    // gives 143 and fails, 128 itself passes.
    EXPECT_FALSE(r.status > 128 && r.status < 128 + 65) << "ended by a signal or the timeout";
    for (const std::string& text : c.err_has) {
      EXPECT_NE(r.err.find(text), std::string::npos) << "want on stderr: " << text;
    }
    if (c.unchanged) {
      EXPECT_EQ(crash::Diff(res.before, res.after), "");
    }
    for (const std::string& name : c.intact) {
      const auto b = res.before.find(name);
      const auto a = res.after.find(name);
      // Guards the use of b below; a failure leaves the whole test body, so the remaining cases go
      // unchecked.
      ASSERT_TRUE(b != res.before.end()) << name;
      EXPECT_TRUE(a != res.after.end() && a->second == b->second) << name << " changed";
    }
  }
  std::cout << "[figures] " << conv.name << " damaged boards: " << ran << " run, "
            << cases.size() - static_cast<size_t>(ran) << " skipped\n";
}

std::string Name(const ::testing::TestParamInfo<damaged::Program>& p) {
  static const char* programs[] = {"Quorin", "Vestor", "Pellam", "Replaces"};
  return programs[p.param];
}

INSTANTIATE_TEST_SUITE_P(Boards, Damaged,
                         ::testing::Values(damaged::kQuorin, damaged::kVestor, damaged::kPellam,
                                           damaged::kReplaces),
                         Name);

}  // namespace
