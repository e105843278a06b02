// The crash interposer's model of a cut and of a full disk, held against
// what a file system does: a rename over an existing file undone by a cut
// brings that file back, a rename from one folder to another is kept only
// when both are flushed and never leaves the file in both or neither, and a
// sticky fault fails every later write as a full tmpfs does.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/driver.h"

namespace {

struct Fixture {
  board::TempDir dir;
  std::string root = dir.path;
  crash::Outcome Run(const std::string& variant, const std::string& arg, const crash::Plan& plan) {
    board::RunOptions o;
    o.args = {variant, arg};
    o.cwd = root;
    return crash::RunUnder(CRASH_MOVER_PATH, o, root, plan);
  }
  // A cut at the program's exit, after its last call: a first run counts
  // the calls, and the fixture's files are made again for the second.
  crash::Outcome CutAtExit(const std::string& variant, const std::string& arg,
                           const std::string& meta, uint64_t seed = 0) {
    setup(root);
    const uint64_t calls = Run(variant, arg, crash::Plan{}).calls;
    setup(root);
    crash::Plan plan;
    plan.stop_at = calls + 1;
    plan.stop_mode = "power";
    plan.power_meta = meta;
    plan.power_seed = seed;
    return Run(variant, arg, plan);
  }
  void (*setup)(const std::string& root) = nullptr;
};

void ReplaceBoard(const std::string& root) {
  board::WriteFile(root + "/a.dat", "old");
  ::unlink((root + "/b.new").c_str());
}

void AcrossBoard(const std::string& root) {
  ::mkdir((root + "/one").c_str(), 0755);
  ::mkdir((root + "/two").c_str(), 0755);
  ::unlink((root + "/two/f.dat").c_str());
  board::WriteFile(root + "/one/f.dat", "f");
}

struct CutCase {
  const char* variant;
  const char* flush;
  const char* meta;
  crash::Tree want;
};

TEST(CrashSemantics, CutsUndoWhatNoFlushOfItsFoldersMadeDurable) {
  // clang-format off
  const std::vector<CutCase> cases = {
      // The replaced file comes back with its bytes (the new one goes with
      // its creation, which no flush of the folder kept either).
      {"replace", "none", "undo", {{"a.dat", "file:old"}}},
      {"replace", "none", "keep", {{"a.dat", "file:new"}}},
      {"replace", "dir", "undo", {{"a.dat", "file:new"}}},
      // Only the renames stay, but this one renames a file whose creation
      // went: it goes too, and the old file is back.
      {"replace", "none", "renames", {{"a.dat", "file:old"}}},
      // From one folder to another: kept only when both folders are flushed.
      {"across", "none", "undo", {{"one", "dir"}, {"one/f.dat", "file:f"}, {"two", "dir"}}},
      {"across", "one", "undo", {{"one", "dir"}, {"one/f.dat", "file:f"}, {"two", "dir"}}},
      {"across", "two", "undo", {{"one", "dir"}, {"one/f.dat", "file:f"}, {"two", "dir"}}},
      {"across", "both", "undo", {{"one", "dir"}, {"two", "dir"}, {"two/f.dat", "file:f"}}},
      {"across", "none", "keep", {{"one", "dir"}, {"two", "dir"}, {"two/f.dat", "file:f"}}},
      {"across", "none", "renames", {{"one", "dir"}, {"two", "dir"}, {"two/f.dat", "file:f"}}},
  };
  // clang-format on
  for (const CutCase& c : cases) {
    const std::string where = std::string(c.variant) + " " + c.flush + ", names " + c.meta;
    Fixture f;
    f.setup = std::string(c.variant) == "replace" ? ReplaceBoard : AcrossBoard;
    const crash::Outcome o = f.CutAtExit(c.variant, c.flush, c.meta);
    EXPECT_EQ(o.run.status, 128 + SIGKILL) << where;
    EXPECT_EQ(crash::Diff(c.want, crash::Snapshot(f.root)), "") << where;
  }
}

// Whichever of the two folders' unflushed changes a cut keeps, and in
// whatever order, the moved file is in exactly one of them with its bytes,
// and the replaced name holds one whole file, never an empty or a missing one.
TEST(CrashSemantics, MixedAndReorderedCutsNeverLoseOrDoubleARenamedFile) {
  for (const char* meta : {"mixed", "reorder"}) {
    for (uint64_t seed = 1; seed <= 24; ++seed) {
      const std::string where = std::string(meta) + " seed " + std::to_string(seed);
      {
        Fixture f;
        f.setup = AcrossBoard;
        f.CutAtExit("across", "one", meta, seed);
        const crash::Tree t = crash::Snapshot(f.root);
        EXPECT_EQ(t.count("one/f.dat") + t.count("two/f.dat"), 1u) << where;
        for (const char* name : {"one/f.dat", "two/f.dat"}) {
          if (t.count(name)) {
            EXPECT_EQ(t.at(name), "file:f") << where;
          }
        }
      }
      {
        Fixture f;
        f.setup = ReplaceBoard;
        f.CutAtExit("replace", "none", meta, seed);
        const crash::Tree t = crash::Snapshot(f.root);
        ASSERT_TRUE(t.count("a.dat")) << where;
        EXPECT_TRUE(t.at("a.dat") == "file:old" || t.at("a.dat") == "file:new") << where;
        if (t.at("a.dat") == "file:new") {
          EXPECT_FALSE(t.count("b.new")) << where;
        }
      }
    }
  }
}

struct FullCase {
  int64_t disk;     // bytes of the tmpfs
  size_t size;      // of each write
  uint64_t fault;   // the write that fails under the interposer
  const char* how;  // and how
};

// A sticky fault is a full disk: after the write that found it full (or
// wrote only part), every later write fails with ENOSPC, the same file's
// next one, another file's and a write past the end. A tmpfs of that size
// is the reference.
TEST(CrashSemantics, StickyFaultFailsEveryLaterWriteAsAFullDiskDoes) {
  if (!board::IsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::vector<FullCase> cases = {
      {64 * 1024, 4096, 17, "enospc"},  // the disk full at a write's start
      {64 * 1024, 3000, 22, "short"},   // full part way through a write
  };
  for (const FullCase& c : cases) {
    const std::string where = std::to_string(c.size) + "-byte writes";
    board::TempDir mount;
    if (!board::MountTmpfs(mount.path, c.disk)) GTEST_SKIP() << "no tmpfs could be mounted";
    board::RunOptions o;
    o.args = {"fill", std::to_string(c.size)};
    o.cwd = mount.path;
    const board::RunResult real = board::Run(CRASH_MOVER_PATH, o);
    board::Unmount(mount.path);
    ASSERT_EQ(real.status, 0) << where << real.err;

    Fixture f;
    crash::Plan plan;
    plan.fault_at = c.fault;
    plan.fault = c.how;
    plan.sticky = true;
    const crash::Outcome modelled = f.Run("fill", std::to_string(c.size), plan);
    EXPECT_EQ(modelled.run.status, 0) << where;
    EXPECT_EQ(modelled.run.out, real.out) << where;
    EXPECT_NE(real.out.find("again err 28\nother err 28\npwrite err 28\n"), std::string::npos)
        << where << "\n"
        << real.out;

    // Not sticky, only that one write fails: a passing fault, no full disk.
    Fixture g;
    plan.sticky = false;
    const crash::Outcome passing = g.Run("fill", std::to_string(c.size), plan);
    EXPECT_NE(passing.run.out.find("again ok\nother ok\npwrite ok\n"), std::string::npos)
        << where << "\n"
        << passing.run.out;
  }
}

}  // namespace
