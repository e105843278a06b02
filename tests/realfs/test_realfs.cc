// Power cuts as ext4, xfs and btrfs leave them. The sample board is put on
// a file system on a loop device over a recording disk (blocklog), and one
// uninterrupted `stormhold-upgrade run` is recorded write by write. Each
// crash state is the disk as a cut leaves it: a prefix of the log, or what
// was flushed plus any part of what came after the last flush. It is
// mounted on another loop device than the one recorded (the kernel
// recovers its journal; the device number differs), and then `run` must
// give the uninterrupted .13 board byte for byte, `verify` 0, and `undo`
// the .12 board. A run that refuses must say what to do, and doing it must
// lead there. A copy (cp -a) of every board cut short is finished too.
//
// CI takes a fixed seeded selection of states per file system;
// STORMHOLD_REALFS_ALL=1 takes every prefix and seeded parts of every
// epoch. STORMHOLD_REALFS_KEEP=DIR keeps the images of failed states there,
// as the cut left them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/boardfiles.h"
#include "tests/support/board.h"
#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using upgrade_test::BoardTree;
using upgrade_test::Tree;
using upgrade_test::TreeDiff;
using upgrade_test::Upgrade;

constexpr int64_t kImageBytes = 320 << 20;  // xfs takes no less than 300 MiB

struct Shell {
  int status = -1;
  std::string out;
};

Shell Sh(const std::string& command) {
  board::RunOptions o;
  o.args = {"-c", command + " 2>&1"};
  o.timeout_seconds = 120;
  const board::RunResult r = board::Run("/bin/sh", o);
  return {r.status, r.out};
}

bool Have(const std::string& program) {
  return Sh("command -v " + program + " >/dev/null").status == 0;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A file system on a loop device over an image, mounted at `dir`.
struct Mounted {
  std::string device;
  std::string dir;
  std::string problem;  // why it could not be mounted
  dev_t number = 0;

  Mounted(const std::string& image, const std::string& at, const std::string& options = "")
      : dir(at) {
    const Shell loop = Sh("losetup -f --show '" + image + "'");
    if (loop.status != 0) {
      problem = "losetup: " + loop.out;
      return;
    }
    device = Trim(loop.out);
    const Shell m = Sh("mount " + (options.empty() ? "" : "-o " + options + " ") + "'" + device +
                       "' '" + dir + "'");
    if (m.status != 0) {
      problem = "mount: " + m.out;
      return;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) number = st.st_dev;
  }
  void Unmount() {
    if (problem.empty() && !device.empty()) {
      Sh("umount '" + dir + "'");
    }
    if (!device.empty()) Sh("losetup -d '" + device + "'");
    device.clear();
  }
  ~Mounted() { Unmount(); }
};

// The log's records, as blocklog writes them.
struct Op {
  char type = 'W';
  uint64_t offset = 0, length = 0;
  size_t bytes = 0;  // where a write's bytes begin in the log
};

uint64_t Get64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

std::vector<Op> ReadLog(const std::string& log) {
  std::vector<Op> ops;
  for (size_t at = 0; at + 17 <= log.size();) {
    Op op;
    op.type = log[at];
    op.offset = Get64(log, at + 1);
    op.length = Get64(log, at + 9);
    at += 17;
    op.bytes = at;
    if (op.type == 'W') at += op.length;
    if (at > log.size()) break;
    ops.push_back(op);
  }
  return ops;
}

// One crash state: the ops applied, in order.
struct State {
  std::string name;
  std::vector<size_t> ops;
};

bool Apply(const std::string& image, const std::string& log, const std::vector<Op>& all,
           const std::vector<size_t>& chosen) {
  const int fd = open(image.c_str(), O_RDWR);
  if (fd < 0) return false;
  const std::string zeros(1 << 20, '\0');
  bool ok = true;
  for (size_t i : chosen) {
    const Op& op = all[i];
    if (op.type == 'W') {
      ok = ok && pwrite(fd, log.data() + op.bytes, op.length, static_cast<off_t>(op.offset)) ==
                     static_cast<ssize_t>(op.length);
    } else if (op.type == 'Z') {
      for (uint64_t at = 0; at < op.length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), op.length - at));
        ok = ok && pwrite(fd, zeros.data(), n, static_cast<off_t>(op.offset + at)) ==
                       static_cast<ssize_t>(n);
        at += n;
      }
    }
  }
  close(fd);
  return ok;
}

// Every prefix, or a seeded choice of them; and for chosen epochs (the ops
// after one flush, before the next) what was flushed plus a seeded subset.
std::vector<State> States(const std::vector<Op>& ops, bool all, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<size_t> flushes;  // index of each flush op
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].type == 'F') flushes.push_back(i);
  }
  std::vector<size_t> cuts;
  for (size_t k = 0; k <= ops.size(); ++k) {
    if (k == 0 || ops[k - 1].type != 'F') cuts.push_back(k);
  }
  if (!all) {
    std::shuffle(cuts.begin(), cuts.end(), random);
    cuts.resize(std::min<size_t>(cuts.size(), 24));
    std::sort(cuts.begin(), cuts.end());
  }
  std::vector<State> states;
  for (size_t k : cuts) {
    State s;
    s.name = "prefix of " + std::to_string(k) + " of " + std::to_string(ops.size()) + " ops";
    for (size_t i = 0; i < k; ++i) s.ops.push_back(i);
    states.push_back(s);
  }
  // Epochs with at least two unflushed ops: there the order can break.
  std::vector<std::pair<size_t, size_t>> epochs;
  size_t begin = 0;
  for (size_t f = 0; f <= flushes.size(); ++f) {
    const size_t end = f < flushes.size() ? flushes[f] : ops.size();
    if (end - begin >= 2) epochs.push_back({begin, end});
    begin = end + 1;
  }
  std::vector<std::pair<size_t, size_t>> chosen = epochs;
  if (!all) {
    std::shuffle(chosen.begin(), chosen.end(), random);
    chosen.resize(std::min<size_t>(chosen.size(), 8));
  }
  const int per_epoch = all ? 4 : 1;
  for (const auto& [from, to] : chosen) {
    for (int n = 0; n < per_epoch; ++n) {
      State s;
      s.name = "flushed through op " + std::to_string(from) + ", then of ops " +
               std::to_string(from) + ".." + std::to_string(to - 1) + ":";
      for (size_t i = 0; i < from; ++i) s.ops.push_back(i);
      for (size_t i = from; i < to; ++i) {
        if (random() % 2 == 0) {
          s.ops.push_back(i);
          if (s.name.size() < 200) s.name += " " + std::to_string(i);
        }
      }
      states.push_back(s);
    }
  }
  return states;
}

class RealFs : public ::testing::TestWithParam<const char*> {
 protected:
  board::TempDir tmp;
  pid_t blocklog = -1;
  std::string fuse_dir = tmp.path + "/fuse";
  std::unique_ptr<Mounted> recording;

  void TearDown() override {
    if (recording) recording->Unmount();
    if (blocklog > 0) {
      Sh("fusermount3 -u '" + fuse_dir + "'");
      int status = 0;
      for (int i = 0; i < 50 && waitpid(blocklog, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      kill(blocklog, SIGKILL);
      waitpid(blocklog, &status, 0);
    }
  }

  // blocklog serving `image` at fuse_dir, logging to `log`.
  bool StartRecording(const std::string& image, const std::string& log) {
    fs::create_directory(fuse_dir);
    blocklog = fork();
    if (blocklog == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(BLOCKLOG_PATH, BLOCKLOG_PATH, image.c_str(), log.c_str(), fuse_dir.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (board::Exists(fuse_dir + "/disk")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

struct Outcome {
  bool held = false;
  bool advised = false;  // held once the refusal's advice was followed
  std::string why;
};

// run, verify and undo on a mounted crash state (or a copy of its board).
Outcome Finish(const std::string& root, const Tree& upgraded, const Tree& original) {
  Outcome o;
  board::RunResult r = Upgrade({"run", root});
  if (r.status != 0) {
    // A refusal must say what to do; the advice these states can give is
    // to undo the run cut short and run again.
    const std::string said = r.out + r.err;
    if (said.find("undo") == std::string::npos) {
      o.why = "run ended " + std::to_string(r.status) + " without advice: " + said.substr(0, 600);
      return o;
    }
    const board::RunResult u = Upgrade({"undo", root});
    if (u.status != 0) {
      o.why = "run ended " + std::to_string(r.status) + ", and the undo it advised ended " +
              std::to_string(u.status) + ": " + (u.out + u.err).substr(0, 600);
      return o;
    }
    o.advised = true;
    r = Upgrade({"run", root});
    if (r.status != 0) {
      o.why = "run after the advised undo ended " + std::to_string(r.status) + ": " +
              (r.out + r.err).substr(0, 600);
      return o;
    }
  }
  if (const std::string d = TreeDiff(upgraded, BoardTree(root)); !d.empty()) {
    o.why = "after run: " + d;
    return o;
  }
  const board::RunResult v = Upgrade({"verify", root});
  if (v.status != 0) {
    o.why = "verify ended " + std::to_string(v.status) + ": " + (v.out + v.err).substr(0, 600);
    return o;
  }
  const board::RunResult u = Upgrade({"undo", root});
  if (u.status != 0) {
    o.why = "undo ended " + std::to_string(u.status) + ": " + (u.out + u.err).substr(0, 600);
    return o;
  }
  if (const std::string d = TreeDiff(original, BoardTree(root)); !d.empty()) {
    o.why = "after undo: " + d;
    return o;
  }
  o.held = true;
  return o;
}

std::string MakeFs(const std::string& type, const std::string& image) {
  if (type == "ext4") return "mkfs.ext4 -q -F '" + image + "'";
  if (type == "xfs") return "mkfs.xfs -q -f '" + image + "'";
  return "mkfs.btrfs -q -f '" + image + "'";
}

// Skips (with the reason) where this machine cannot mount `type` on a
// loop device; "" when it can.
std::string CannotMount(const std::string& type) {
  if (!board::IsRoot()) return "needs root for loop devices and mounts";
  if (!board::Exists("/dev/fuse")) return "no /dev/fuse";
  if (!board::Exists("/dev/loop-control")) return "no loop devices";
  for (const char* tool : {"losetup", "fusermount3",
                           type == "ext4"  ? "mkfs.ext4"
                           : type == "xfs" ? "mkfs.xfs"
                                           : "mkfs.btrfs"}) {
    if (!Have(tool)) return std::string("no ") + tool;
  }
  if (Sh("grep -qw " + type + " /proc/filesystems || modprobe " + type).status != 0) {
    return "the kernel has no " + type;
  }
  return "";
}

int64_t Available(const std::string& dir) {
  struct statvfs v;
  return statvfs(dir.c_str(), &v) == 0 ? static_cast<int64_t>(v.f_bavail) * v.f_frsize : -1;
}

// The free space check's figures as --json gives them.
struct Room {
  bool ok = false;
  int64_t need = 0, free = 0;
};

// Each check leaves its log in the command's folder: removed, so that the
// space it took does not count.
Room CheckRoom(const std::string& root, int64_t block) {
  const board::RunResult r = Upgrade({"check", "--json", root});
  Sh("rm -f '" + upgrade_test::Own(root) + "'/*-check.log; sync");
  Room room;
  const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("plan")) return room;
  for (const auto& c : j["checks"]) {
    if (c.value("code", "") == "free_space") room.ok = c.value("ok", false);
  }
  const auto& p = j["plan"];
  room.free = p.value("free_bytes", int64_t{0});
  room.need =
      p.value("bytes_to_write", int64_t{0}) + p.value("backup_bytes", int64_t{0}) + 16 * block;
  return room;
}

// With the file system filled to just what check asks for, the run still
// finishes: the estimate counts what the file system spends beside the
// bytes (ma/, inodes, trees, the journal). 2,000 new area files of ten
// headers each.
TEST_P(RealFs, RoomCheckSaysOkOnlyWhereTheRunFits) {
  const std::string type = GetParam();
  if (const std::string why = CannotMount(type); !why.empty()) GTEST_SKIP() << why;
  const std::string image = tmp.path + "/room.img", mnt = tmp.path + "/mnt";
  fs::create_directory(mnt);
  board::WriteFile(image, "");
  ASSERT_EQ(truncate(image.c_str(), kImageBytes), 0);
  ASSERT_EQ(Sh(MakeFs(type, image)).status, 0);
  Mounted m(image, mnt);
  ASSERT_EQ(m.problem, "");
  upgrade_test::CopySample(mnt);
  std::string messages;
  for (int i = 0; i < 20000; ++i) {
    std::string h(stormhold::kMsgHeaderLength, '\0');
    for (size_t b = 0; b < h.size(); ++b) h[b] = static_cast<char>((i * 7 + b * 13 + 1) & 0xFF);
    h.replace(stormhold::kMsgHeaderAreaAt, 2, board::Le16(1 + i % 2000));
    messages += h;
  }
  board::WriteFile(upgrade_test::Data(mnt) + "/messages.hdr", messages);
  struct statvfs v;
  ASSERT_EQ(statvfs(mnt.c_str(), &v), 0);
  const auto block = static_cast<int64_t>(v.f_bsize);
  Sh("sync");

  // A filler takes all but what check asks for, then a few blocks at a
  // time less until check says ok; then four more for the lock and the log
  // the run writes before its own check.
  const std::string filler = mnt + "/filler";
  Room room = CheckRoom(mnt, block);
  ASSERT_GT(room.need, 0);
  ASSERT_GT(room.free, room.need) << "the image is too small for this board";
  int64_t size = (room.free - room.need) / block * block;
  const int fd = open(filler.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(posix_fallocate(fd, 0, size), 0);
  fsync(fd);
  Sh("sync");
  for (room = CheckRoom(mnt, block); !room.ok && size > 0; room = CheckRoom(mnt, block)) {
    size -= 4 * block;
    ASSERT_EQ(ftruncate(fd, size), 0);
    fsync(fd);
    Sh("sync");
  }
  ASSERT_TRUE(room.ok);
  size = std::max<int64_t>(size - 4 * block, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  fsync(fd);
  close(fd);
  Sh("sync");
  room = CheckRoom(mnt, block);
  EXPECT_LT(room.free - room.need, 64 * block)
      << "not at the edge: " << room.free << " free, " << room.need << " needed";

  const board::RunResult r = Upgrade({"run", mnt});
  EXPECT_EQ(r.status, 0) << type << ": " << Available(mnt) << " bytes left\n" << r.out << r.err;
  const board::RunResult verified = Upgrade({"verify", mnt});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST_P(RealFs, EveryCrashStateEndsUpgradedOrAsItWas) {
  const std::string type = GetParam();
  if (const std::string why = CannotMount(type); !why.empty()) GTEST_SKIP() << why;
  const bool all = std::getenv("STORMHOLD_REALFS_ALL") != nullptr &&
                   std::string(std::getenv("STORMHOLD_REALFS_ALL")) == "1";
  const char* keep = std::getenv("STORMHOLD_REALFS_KEEP");

  // The .12 board on a fresh file system.
  const std::string base = tmp.path + "/base.img", mnt = tmp.path + "/mnt";
  fs::create_directory(mnt);
  board::WriteFile(base, "");
  ASSERT_EQ(truncate(base.c_str(), kImageBytes), 0);
  Shell made = Sh(MakeFs(type, base));
  ASSERT_EQ(made.status, 0) << made.out;
  Tree original;
  {
    Mounted m(base, mnt);
    ASSERT_EQ(m.problem, "");
    upgrade_test::CopySample(mnt);
    original = BoardTree(mnt);
  }

  // One uninterrupted run, recorded.
  const std::string recorded = tmp.path + "/recorded.img", log_path = tmp.path + "/log";
  ASSERT_EQ(Sh("cp --sparse=always '" + base + "' '" + recorded + "'").status, 0);
  ASSERT_TRUE(StartRecording(recorded, log_path));
  Tree upgraded;
  // Discards on: what the file system frees reaches the log as zeroings.
  recording = std::make_unique<Mounted>(fuse_dir + "/disk", mnt, "discard");
  ASSERT_EQ(recording->problem, "");
  const std::string recorded_on = recording->device;
  {
    const board::RunResult r = Upgrade({"run", mnt});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    upgraded = BoardTree(mnt);
  }
  // Unmounted, but the loop device stays: every state gets another.
  ASSERT_EQ(Sh("umount '" + mnt + "'").status, 0);
  const std::string log = board::ReadFile(log_path);
  const std::vector<Op> ops = ReadLog(log);
  ASSERT_FALSE(ops.empty());

  const std::vector<State> states = States(ops, all, 30);
  size_t held = 0, advised = 0, copies = 0;
  std::vector<std::string> failed;
  const std::string image = tmp.path + "/state.img", copy = tmp.path + "/copy";
  for (const State& s : states) {
    fs::remove(image);
    ASSERT_EQ(Sh("cp --sparse=always '" + base + "' '" + image + "'").status, 0);
    ASSERT_TRUE(Apply(image, log, ops, s.ops));
    // Kept as the cut left it, until the state holds.
    const std::string kept = keep == nullptr ? ""
                                             : std::string(keep) + "/" + type + "-" +
                                                   std::to_string(&s - states.data()) + ".img";
    if (keep != nullptr) Sh("cp --sparse=always '" + image + "' '" + kept + "'");
    Mounted m(image, mnt);
    if (!m.problem.empty()) {
      failed.push_back(s.name + ": " + m.problem);
      continue;
    }
    EXPECT_NE(m.device, recorded_on) << s.name;
    // A board cut short in PELLAM's split, copied: finished as the original.
    Outcome copied{true, false, ""};
    if (board::Exists(upgrade_test::Data(mnt) + "/messages.jnl")) {
      fs::remove_all(copy);
      fs::create_directory(copy);
      if (Sh("cp -a '" + mnt + "/bbs' '" + copy + "/bbs'").status == 0) {
        ++copies;
        copied = Finish(copy, upgraded, original);
      }
    }
    const Outcome o = Finish(mnt, upgraded, original);
    if (o.held && copied.held) {
      ++held;
      if (o.advised || copied.advised) ++advised;
      if (keep != nullptr) fs::remove(kept);
      continue;
    }
    failed.push_back(s.name + ": " + (o.held ? "the copy: " + copied.why : o.why));
  }
  const auto count = [&ops](char type) {
    return std::count_if(ops.begin(), ops.end(), [type](const Op& op) { return op.type == type; });
  };
  std::cout << type << ": " << states.size() << " states (" << ops.size() << " ops: " << count('W')
            << " writes, " << count('Z') << " zeroings, " << count('F') << " flushes), " << held
            << " held (" << advised << " after the advice of a refusal), " << failed.size()
            << " failed; " << copies << " copies of a board cut short in PELLAM's split\n";
  for (const std::string& f : failed) ADD_FAILURE() << type << ", " << f;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RealFs, ::testing::Values("ext4", "xfs", "btrfs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
