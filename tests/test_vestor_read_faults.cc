// VESTOR when a read fails (a device error, made to happen by the crash
// interposer at the n-th read of one file): it stops with error 57 before what
// it read could be written or renamed into place, the board keeps every
// byte, and a run after the fault gives the uninterrupted board.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/driver.h"
#include "tests/support/board.h"

namespace {

using Files = std::map<std::string, std::string>;

const std::string kTitle =
    "\n\nVESTOR.EXE   Stormhold message area update utility for .12 -> .13 conversion\n";

// VESTOR on `b`; with `file`, the nth read of that file fails with EIO.
board::RunResult Vestor(const board::Board& b, const std::string& file = "", uint64_t nth = 0) {
  board::RunOptions options;
  options.cwd = b.dir.path;
  options.env = {{"STORMHOLD_DRIVE", "C"}};
  if (file.empty()) return board::Run(VESTOR_PATH, options);
  crash::Plan plan;
  plan.fail_call = "read";
  plan.fail_at = nth;
  plan.fail_errno = "eio";
  plan.fail_file = "/" + file;
  return crash::RunUnder(VESTOR_PATH, options, b.dir.path, plan).run;
}

TEST(VestorReadFaults, AFailedReadStopsWith57AndTheBoardKeepsEveryByte) {
  // Two batches of areas (4096 and 1500), each read in one request: two
  // reads in the conversion, then the same two again under the final lock.
  std::mt19937 random(9);
  std::string msgbases((4096 + 1500) * 108, '\0');
  for (char& c : msgbases) c = static_cast<char>(random());
  std::string echos;
  for (int n = 1; n <= 40; ++n)
    echos += board::Le16(n * 7) + board::Field("echo" + std::to_string(n), 30);
  const Files before = {{"msgbases.dat", msgbases}, {"echos.dat", echos}};
  board::Board reference;
  reference.PutAll(before);
  ASSERT_EQ(Vestor(reference).status, 0);
  const Files expected = reference.Snapshot();

  struct Case {
    std::string named;
    uint64_t nth;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"echos.dat", 1},    {"msgbases.dat", 1},
      {"msgbases.dat", 2},  // the second batch
      {"msgbases.dat", 3},  // read again under the lock
      {"msgbases.dat", 4},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named + " read " + std::to_string(c.nth));
    board::Board b;
    b.PutAll(before);

    board::RunResult r = Vestor(b, c.named, c.nth);

    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(board::Visible(r.out), board::Visible(kTitle));
    EXPECT_NE(
        r.err.find("Error 00057 occurred in VESTOR, reading C:\\bbs\\sys_use\\data\\" + c.named),
        std::string::npos)
        << r.err;
    Files left = b.Snapshot();
    left.erase("msgbases.new");  // written again by the next run
    EXPECT_TRUE(left == before);

    board::RunResult again = Vestor(b);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(b.Snapshot() == expected);
  }
}

}  // namespace
