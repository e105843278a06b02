// REPLACES with one of its writes failing (a full disk, a device error, a
// write that falls short), at each write in turn, once and for the rest of
// the run: the numbered report says where the file is done, the file is
// exactly that, and a run after the fault completes it.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "replaces/replacing.h"
#include "tests/crash/driver.h"
#include "tests/support/board.h"

namespace {

// Three windows of install paths in both cases, two across window edges.
std::string Config() {
  const size_t window = stormhold::kReplacesWindow;
  std::string text;
  for (int n = 0; text.size() < 2 * window + 1000; ++n) {
    text += (n % 2 ? "c:\\bbs\\files " : "C:\\BBS\\MSGS ") + std::string(50 + n % 41, '.') + "\r\n";
  }
  text.resize(2 * window + 1000);
  text.replace(window - 3, 6, "C:\\bbs");
  text.replace(2 * window - 2, 6, "c:\\BBS");
  return text;
}

std::string Replaced(std::string text) {
  stormhold::ReplacesOnePass(text, "C:\\BBS", "D:\\BBS");
  return text;
}

board::RunOptions Options(const std::string& root) {
  board::RunOptions o;
  o.cwd = root;
  o.args = {"bbs\\config.dat"};
  o.env = {{"STORMHOLD_DRIVE", "D"}, {"STORMHOLD_DRIVE_D", root}};
  return o;
}

TEST(ReplacesFaults, AFailedWriteIsReportedWhereTheFileIsDone) {
  const std::string before = Config();
  const std::string after = Replaced(before);
  const struct {
    const char* fault;
    const char* number;
    const char* cause;
  } faults[] = {{"enospc", "61", " (the disk is full)"},
                {"short", "61", " (the disk is full)"},
                {"eio", "57", ""}};
  int tried = 0;
  for (const auto& f : faults) {
    for (bool sticky : {false, true}) {
      for (uint64_t k = 1;; ++k) {
        board::TempDir dir;
        std::filesystem::create_directories(dir.path + "/bbs");
        const std::string path = dir.path + "/bbs/config.dat";
        board::WriteFile(path, before);
        crash::Plan plan;
        plan.fault_at = k;
        plan.fault = f.fault;
        plan.sticky = sticky;
        const crash::Outcome o = crash::RunUnder(REPLACES_PATH, Options(dir.path), dir.path, plan);
        const std::string what = std::string(f.fault) + (sticky ? " from" : " at") + " write " +
                                 std::to_string(k) + ": status " + std::to_string(o.run.status) +
                                 " " + board::Visible(o.run.err);
        if (o.run.status == 0) {
          // Past the last write: nothing failed.
          EXPECT_GT(k, 1u) << what;
          EXPECT_EQ(board::ReadFile(path), after) << what;
          break;
        }
        ++tried;
        ASSERT_EQ(o.run.status, 255) << what;
        EXPECT_EQ(o.run.out, "") << what;
        const std::string head = std::string("\nError 000") + f.number +
                                 " occurred in REPLACES, writing back BBS\\CONFIG.DAT at byte ";
        ASSERT_EQ(o.run.err.rfind(head, 0), 0u) << what;
        const int64_t at = std::stoll(o.run.err.substr(head.size()));
        const std::string got = board::ReadFile(path);
        const std::string put_back = std::to_string(at) + f.cause +
                                     "; nothing from there on is changed, every occurrence before "
                                     "it is replaced: run it again once the cause is mended\n";
        if (o.run.err == head + put_back) {
          EXPECT_EQ(got.substr(0, at), after.substr(0, at)) << what;
          EXPECT_EQ(got.substr(at), before.substr(at)) << what;
          // Once the device works again, a second run completes the file.
          const board::RunResult again = board::Run(REPLACES_PATH, Options(dir.path));
          EXPECT_EQ(again.status, 0) << what;
          EXPECT_EQ(board::ReadFile(path), after) << what;
        } else {
          // Only where nothing could be written back: the half of a short
          // write stays, and the report gives its range.
          EXPECT_TRUE(sticky && std::string(f.fault) == "short") << what;
          const int64_t end = std::min<int64_t>(at + stormhold::kReplacesWindow, before.size()) - 1;
          EXPECT_EQ(o.run.err, head + std::to_string(at) + f.cause + "; bytes " +
                                   std::to_string(at) + " to " + std::to_string(end) +
                                   " may be partly rewritten\n")
              << what;
          EXPECT_EQ(got.substr(0, at), after.substr(0, at)) << what;
        }
      }
    }
  }
  std::printf("[figures] REPLACES write faults: %d failed runs checked\n", tried);
}

// A read that fails is never taken for data: the window is not written,
// the report (57) says where the file is done, the file is exactly that,
// and a run after the fault completes it.
TEST(ReplacesFaults, AFailedReadIsNeverWrittenBack) {
  const std::string before = Config();
  const std::string after = Replaced(before);
  int faulted = 0;
  for (int k = 1; k <= 8; ++k) {
    board::TempDir dir;
    std::filesystem::create_directories(dir.path + "/bbs");
    const std::string path = dir.path + "/bbs/config.dat";
    board::WriteFile(path, before);
    crash::Plan plan;
    plan.fail_call = "read";
    plan.fail_at = static_cast<uint64_t>(k);
    plan.fail_errno = "eio";
    const board::RunResult r =
        crash::RunUnder(REPLACES_PATH, Options(dir.path), dir.path, plan).run;
    const std::string what = "read " + std::to_string(k) + ": status " + std::to_string(r.status) +
                             " " + board::Visible(r.err);
    EXPECT_EQ(r.out, "") << what;
    if (r.status == 0) {  // past the last read
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(board::ReadFile(path), after) << what;
      continue;
    }
    ++faulted;
    ASSERT_EQ(r.status, 255) << what;
    const std::string head = "\nError 00057 occurred in REPLACES, reading BBS\\CONFIG.DAT at byte ";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << what;
    const int64_t at = std::stoll(r.err.substr(head.size()));
    EXPECT_EQ(r.err, head + std::to_string(at) +
                         "; nothing from there on is changed, every occurrence before it is "
                         "replaced: run it again once the device reads\n")
        << what;
    const std::string got = board::ReadFile(path);
    EXPECT_EQ(got.substr(0, at), after.substr(0, at)) << what;
    EXPECT_EQ(got.substr(at), before.substr(at)) << what;
    const board::RunResult again = board::Run(REPLACES_PATH, Options(dir.path));
    EXPECT_EQ(again.status, 0) << what;
    EXPECT_EQ(board::ReadFile(path), after) << what;
  }
  EXPECT_EQ(faulted, 3) << "one fault for each window's read";
}

}  // namespace
