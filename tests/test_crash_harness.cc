// The crash interposer checked on a tiny program of known calls: what it
// counts, what a kill -9 and a power cut at each call leave, and its write
// faults. The converter tests trust exactly these behaviours.
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/driver.h"

namespace {

struct Fixture {
  board::TempDir dir;
  board::TempDir outside;
  std::string root = dir.path;
  Fixture() {
    board::WriteFile(root + "/b.dat", "abcdef");
    board::WriteFile(root + "/old.txt", "old");
  }
  crash::Outcome Run(const std::string& variant, const crash::Plan& plan) {
    board::RunOptions o;
    o.args = {variant, outside.path + "/out.txt"};
    o.cwd = root;
    return crash::RunUnder(CRASH_WRITER_PATH, o, root, plan);
  }
};

const char* kSyncTrace =
    "1 open a.tmp creat trunc\n"
    "2 write a.tmp 5\n"
    "3 write a.tmp 6\n"
    "4 fsync a.tmp\n"
    "5 pwrite b.dat 2 @1\n"
    "6 ftruncate b.dat 3\n"
    "7 rename a.tmp -> a.dat\n"
    "8 mkdir d\n"
    "9 unlink old.txt\n"
    "10 open d/c.dat creat\n"
    "11 write d/c.dat 1\n"
    "12 fdatasync d/c.dat\n";

TEST(CrashHarness, CountsOnlyStateChangesOnTheBoard) {
  Fixture f;
  crash::Plan plan;
  plan.trace = true;
  const crash::Outcome o = f.Run("sync", plan);
  EXPECT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.trace, kSyncTrace);
  EXPECT_EQ(o.calls, 12u);
  EXPECT_EQ(o.writes, 4u);
  // The file outside the board was written all the same, and not counted.
  EXPECT_EQ(board::ReadFile(f.outside.path + "/out.txt"), "x");
  const crash::Tree want = {
      {"a.dat", "file:hello world"}, {"b.dat", "file:aXY"}, {"d", "dir"}, {"d/c.dat", "file:c"}};
  EXPECT_EQ(crash::Diff(want, crash::Snapshot(f.root)), "");
}

TEST(CrashHarness, CountsTheOtherNamesOfTheCalls) {
  Fixture f;
  board::WriteFile(f.outside.path + "/out.txt", "o");
  crash::Plan plan;
  plan.trace = true;
  const crash::Outcome o = f.Run("at", plan);
  EXPECT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.run.out.find("-1"), std::string::npos) << o.run.out;
  EXPECT_EQ(o.trace,
            "1 openat x.tmp creat\n"
            "2 pwrite x.tmp 2 @0\n"
            "3 fsync x.tmp\n"
            "4 rename x.tmp -> x.dat\n"
            "5 link x.dat -> y.dat\n"
            "6 unlink y.dat\n"
            "7 mkdir e\n"
            "8 creat e/z.dat creat trunc\n"
            "9 syncfs e/z.dat\n"
            "10 rename e/z.dat -> e/w.dat\n");
}

struct StopCase {
  const char* variant;
  const char* mode;
  uint64_t k;
  crash::Tree want;
};

TEST(CrashHarness, StopLeavesWhatTheModelSays) {
  // clang-format off
  const std::vector<StopCase> cases = {
      // kill -9: every call before k is done, k itself is not.
      {"sync", "kill", 1, {{"b.dat", "file:abcdef"}, {"old.txt", "file:old"}}},
      {"sync", "kill", 3, {{"a.tmp", "file:hello"}, {"b.dat", "file:abcdef"}, {"old.txt", "file:old"}}},
      {"sync", "kill", 7, {{"a.tmp", "file:hello world"}, {"b.dat", "file:aXY"}, {"old.txt", "file:old"}}},
      {"sync", "kill", 12,
       {{"a.dat", "file:hello world"}, {"b.dat", "file:aXY"}, {"d", "dir"}, {"d/c.dat", "file:c"}}},
      // Power cut: a created file is there but holds only what was flushed;
      // a file changed in place goes back to its content at the start.
      {"sync", "power", 3, {{"a.tmp", "file:"}, {"b.dat", "file:abcdef"}, {"old.txt", "file:old"}}},
      {"sync", "power", 5, {{"a.tmp", "file:hello world"}, {"b.dat", "file:abcdef"}, {"old.txt", "file:old"}}},
      {"sync", "power", 7, {{"a.tmp", "file:hello world"}, {"b.dat", "file:abcdef"}, {"old.txt", "file:old"}}},
      {"sync", "power", 12,
       {{"a.dat", "file:hello world"}, {"b.dat", "file:abcdef"}, {"d", "dir"}, {"d/c.dat", "file:"}}},
      // At the exit, after the last call: only what was flushed is kept.
      {"sync", "power", 13,
       {{"a.dat", "file:hello world"}, {"b.dat", "file:abcdef"}, {"d", "dir"}, {"d/c.dat", "file:c"}}},
      {"sync", "kill", 13,
       {{"a.dat", "file:hello world"}, {"b.dat", "file:aXY"}, {"d", "dir"}, {"d/c.dat", "file:c"}}},
      {"nosync", "power", 12,
       {{"a.dat", "file:"}, {"b.dat", "file:abcdef"}, {"d", "dir"}, {"d/c.dat", "file:c"}}},
      // Renaming without a flush publishes an empty file.
      {"nosync", "power", 6, {{"a.tmp", "file:"}, {"b.dat", "file:abcdef"}, {"old.txt", "file:old"}}},
      {"nosync", "power", 7, {{"a.dat", "file:"}, {"b.dat", "file:abcdef"}, {"old.txt", "file:old"}}},
      {"nosync", "kill", 7, {{"a.dat", "file:hello world"}, {"b.dat", "file:aXY"}, {"old.txt", "file:old"}}},
  };
  // clang-format on
  for (const StopCase& c : cases) {
    Fixture f;
    crash::Plan plan;
    plan.stop_at = c.k;
    plan.stop_mode = c.mode;
    const crash::Outcome o = f.Run(c.variant, plan);
    const std::string where = std::string(c.variant) + " " + c.mode + " at " + std::to_string(c.k);
    EXPECT_EQ(o.run.status, 128 + SIGKILL) << where;
    EXPECT_EQ(o.calls, c.k) << where;
    EXPECT_EQ(crash::Diff(c.want, crash::Snapshot(f.root)), "") << where;
  }
}

TEST(CrashHarness, SignalModeSendsTheSignalAndGoesOn) {
  Fixture f;
  crash::Plan plan;
  plan.stop_at = 5;
  plan.stop_mode = "signal:" + std::to_string(SIGTERM);
  const crash::Outcome o = f.Run("sync", plan);
  // The writer keeps the default action: it ends before the call is made.
  EXPECT_EQ(o.run.status, 128 + SIGTERM);
  EXPECT_EQ(board::ReadFile(f.root + "/b.dat"), "abcdef");
}

struct FaultCase {
  const char* fault;
  bool sticky;
  const char* out;     // standard output of the writer, its results
  const char* a_file;  // what a.dat holds afterwards
  const char* b_file;
};

TEST(CrashHarness, WriteFaultsAtTheSecondWrite) {
  // clang-format off
  const std::vector<FaultCase> cases = {
      {"enospc", false,
       "write 5\nwrite -1 28\nfsync 0\npwrite 2\n", "hello", "aXY"},
      {"eio", false, "write 5\nwrite -1 5\nfsync 0\npwrite 2\n", "hello", "aXY"},
      {"short", false, "write 5\nwrite 3\nfsync 0\npwrite 2\n", "hello wo", "aXY"},
      {"eio", true, "write 5\nwrite -1 5\nfsync 0\npwrite -1 5\n", "hello", "abc"},
      {"short", true, "write 5\nwrite 3\nfsync 0\npwrite -1 28\n", "hello wo", "abc"},
  };
  // clang-format on
  for (const FaultCase& c : cases) {
    Fixture f;
    crash::Plan plan;
    plan.fault_at = 2;
    plan.fault = c.fault;
    plan.sticky = c.sticky;
    const crash::Outcome o = f.Run("sync", plan);
    const std::string where = std::string(c.fault) + (c.sticky ? " sticky" : "");
    EXPECT_EQ(o.run.status, 0) << where;
    EXPECT_NE(o.run.out.find(c.out), std::string::npos) << where << "\n" << o.run.out;
    EXPECT_EQ(board::ReadFile(f.root + "/a.dat"), c.a_file) << where;
    EXPECT_EQ(board::ReadFile(f.root + "/b.dat"), c.b_file) << where;
  }
}

struct PowerCase {
  const char* variant;
  uint64_t k;
  const char* data;
  const char* meta;
  crash::Tree want;
};

// The extreme states of a power cut. Nothing of "sync" makes a directory
// change durable (no directory is flushed), so undoing them all leaves the
// names of the start; "at" syncs its file system before its last rename.
TEST(CrashHarness, PowerCutStatesAtTheExtremes) {
  const crash::Tree start = {{"b.dat", "file:abcdef"}, {"old.txt", "file:old"}};
  // clang-format off
  const std::vector<PowerCase> cases = {
      {"sync", 13, "lose", "undo", start},
      {"sync", 13, "keep", "undo", {{"b.dat", "file:aXY"}, {"old.txt", "file:old"}}},
      {"sync", 13, "keep", "keep",
       {{"a.dat", "file:hello world"}, {"b.dat", "file:aXY"}, {"d", "dir"}, {"d/c.dat", "file:c"}}},
      {"nosync", 6, "keep", "keep",
       {{"a.tmp", "file:hello world"}, {"b.dat", "file:aXY"}, {"old.txt", "file:old"}}},
      {"nosync", 7, "lose", "keep", {{"a.dat", "file:"}, {"b.dat", "file:abcdef"}, {"old.txt", "file:old"}}},
      {"nosync", 7, "lose", "undo", start},
      // After the syncfs only the last rename is undone; the unflushed
      // link and unlink before it stay.
      {"at", 11, "lose", "undo",
       {{"x.dat", "file:xy"}, {"e", "dir"}, {"e/z.dat", "file:"}, {"b.dat", "file:abcdef"},
        {"old.txt", "file:old"}}},
      // Only the renames stay: there the last rename; in "sync" every
      // change goes, since its rename moves a file whose creation went.
      {"at", 11, "lose", "renames",
       {{"x.dat", "file:xy"}, {"e", "dir"}, {"e/w.dat", "file:"}, {"b.dat", "file:abcdef"},
        {"old.txt", "file:old"}}},
      {"sync", 13, "keep", "renames", {{"b.dat", "file:aXY"}, {"old.txt", "file:old"}}},
  };
  // clang-format on
  for (const PowerCase& c : cases) {
    Fixture f;
    crash::Plan plan;
    plan.stop_at = c.k;
    plan.stop_mode = "power";
    plan.power_data = c.data;
    plan.power_meta = c.meta;
    const crash::Outcome o = f.Run(c.variant, plan);
    const std::string where = std::string(c.variant) + " at " + std::to_string(c.k) + " data " +
                              c.data + ", names " + c.meta;
    EXPECT_EQ(o.run.status, 128 + SIGKILL) << where;
    EXPECT_EQ(crash::Diff(c.want, crash::Snapshot(f.root)), "") << where;
  }
}

// Mixed states: b.dat keeps none, the first or both of its two changes;
// the board directory keeps a prefix of its five changes in their order,
// d its one. Every seeded state must be one of these, and the seeds must
// reach most of them.
TEST(CrashHarness, MixedPowerCutStatesKeepEachFilesWritesAndEachDirectorysChangesInOrder) {
  const std::set<std::string> b_states = {"file:abcdef", "file:aXYdef", "file:aXY"};
  auto names_of = [](const crash::Tree& t) {
    std::string s;
    for (const auto& [name, entry] : t) {
      if (name != "b.dat")
        s += name + (name == "a.tmp" || name == "a.dat" ? "=" + entry : "") + " ";
    }
    return s;
  };
  // The prefixes of: create a.tmp, rename to a.dat, mkdir d, unlink old.txt;
  // inside d: create c.dat (empty, its write unflushed, or kept).
  const std::set<std::string> name_states = {
      "old.txt ",
      "a.tmp=file:hello world old.txt ",
      "a.dat=file:hello world old.txt ",
      "a.dat=file:hello world d old.txt ",
      "a.dat=file:hello world d d/c.dat old.txt ",
      "a.dat=file:hello world d ",
      "a.dat=file:hello world d d/c.dat ",
  };
  std::set<std::string> seen_b, seen_names;
  std::set<std::string> seen_c;
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    Fixture f;
    crash::Plan plan;
    plan.stop_at = 12;  // before the flush of d/c.dat
    plan.stop_mode = "power";
    plan.power_data = "mixed";
    plan.power_meta = "mixed";
    plan.power_seed = seed;
    f.Run("sync", plan);
    const crash::Tree t = crash::Snapshot(f.root);
    const std::string b = t.count("b.dat") ? t.at("b.dat") : "missing";
    EXPECT_TRUE(b_states.count(b)) << "seed " << seed << ": b.dat " << b;
    const std::string names = names_of(t);
    EXPECT_TRUE(name_states.count(names)) << "seed " << seed << ": " << names;
    if (t.count("d/c.dat")) seen_c.insert(t.at("d/c.dat"));
    seen_b.insert(b);
    seen_names.insert(names);
  }
  EXPECT_EQ(seen_b.size(), b_states.size());
  EXPECT_GE(seen_names.size(), 5u);
  EXPECT_EQ(seen_c, (std::set<std::string>{"file:", "file:c"}));
}

// Out of order, any change may stay without the ones before it, but never
// one whose name an undone change made.
TEST(CrashHarness, ReorderedPowerCutsNeverKeepAChangeOfANameThatWasNeverMade) {
  std::set<std::string> seen;
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    Fixture f;
    crash::Plan plan;
    plan.stop_at = 13;
    plan.stop_mode = "power";
    plan.power_meta = "reorder";
    plan.power_seed = seed;
    f.Run("sync", plan);
    const crash::Tree t = crash::Snapshot(f.root);
    std::string names;
    for (const auto& [name, entry] : t) names += name + " ";
    const std::string where = "seed " + std::to_string(seed) + ": " + names;
    EXPECT_FALSE(t.count("a.tmp") && t.count("a.dat")) << where;
    EXPECT_FALSE(t.count("d/c.dat") && !t.count("d")) << where;
    if (t.count("a.dat")) {
      EXPECT_EQ(t.at("a.dat"), "file:hello world") << where;
    }
    seen.insert(names);
  }
  // Among them, the unlink of old.txt kept with the earlier changes undone.
  EXPECT_TRUE(seen.count("b.dat ")) << seen.size();
  EXPECT_GE(seen.size(), 8u);
}

struct CallFaultCase {
  const char* call;
  const char* error;
  uint64_t at;
  bool sticky;
  const char* out;  // the writer's results, in order
};

TEST(CrashHarness, FailsTheChosenFlushReadLockOrOpen) {
  const std::vector<CallFaultCase> cases = {
      {"read", "eio", 1, false,
       "open 0\nread -1 5\npread 4\nlock 0\nunlock 0\nfsync 0\nopen 0\nread 3\n"},
      {"read", "eio", 2, true,
       "open 0\nread 4\npread -1 5\nlock 0\nunlock 0\nfsync 0\nopen 0\nread -1 5\n"},
      {"read", "short", 1, false,
       "open 0\nread 2\npread 4\nlock 0\nunlock 0\nfsync 0\nopen 0\nread 3\n"},
      {"lock", "enolck", 1, false,
       "open 0\nread 4\npread 4\nlock -1 37\nunlock 0\nfsync 0\nopen 0\nread 3\n"},
      {"lock", "eintr", 1, false,
       "open 0\nread 4\npread 4\nlock -1 4\nunlock 0\nfsync 0\nopen 0\nread 3\n"},
      {"flush", "eio", 1, false,
       "open 0\nread 4\npread 4\nlock 0\nunlock 0\nfsync -1 5\nopen 0\nread 3\n"},
      {"flush", "eintr", 1, false,
       "open 0\nread 4\npread 4\nlock 0\nunlock 0\nfsync -1 4\nopen 0\nread 3\n"},
      {"open", "emfile", 2, false,
       "open 0\nread 4\npread 4\nlock 0\nunlock 0\nfsync 0\nopen -1 24\nread -1 9\n"},
      {"open", "eacces", 1, false, "open -1 13\nread -1 9\n"},
  };
  for (const CallFaultCase& c : cases) {
    Fixture f;
    crash::Plan plan;
    plan.fail_call = c.call;
    plan.fail_at = c.at;
    plan.fail_errno = c.error;
    plan.fail_sticky = c.sticky;
    const crash::Outcome o = f.Run("io", plan);
    const std::string where = std::string(c.call) + " " + c.error + " at " + std::to_string(c.at);
    EXPECT_EQ(o.run.status, 0) << where;
    EXPECT_EQ(o.run.out.substr(0, std::string(c.out).size()), c.out) << where;
  }
  // Counted without a fault: two opens, three reads, one lock (the unlock
  // is none), one flush; none of them a stop point.
  Fixture f;
  const crash::Outcome o = f.Run("io", crash::Plan{});
  EXPECT_EQ(o.opens, 2u);
  EXPECT_EQ(o.reads, 3u);
  EXPECT_EQ(o.locks, 1u);
  EXPECT_EQ(o.flushes, 1u);
  EXPECT_EQ(o.calls, 1u);  // the fsync
}

}  // namespace
