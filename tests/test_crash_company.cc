// PELLAM and VESTOR stopped before each of their state-changing calls, as
// kill -9 and as a power cut, and then, before the rerun, other nodes post
// the way a node does (the range at the end locked, one whole record):
// into every area file there, into a new one, into messages.hdr, into the
// file that holds the .12 areas. After the rerun every post is on the board
// exactly once, where the board looks for it, and without the posts the
// board is the uninterrupted run's, byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crash/boards.h"
#include "tests/crash/driver.h"
#include "tests/crash/findings.h"

namespace {

using crash::Converter;
using crash::Summary;

const std::string kData = "bbs/sys_use/data/";

bool Post(const std::string& path, const std::string& record) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  struct flock lock = {};
  bool ok = fstat(fd, &st) == 0;
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = st.st_size;
  lock.l_len = static_cast<off_t>(record.size());
  ok = ok && fcntl(fd, F_OFD_SETLKW, &lock) == 0;
  ok = ok &&
       pwrite(fd, record.data(), record.size(), st.st_size) == static_cast<ssize_t>(record.size());
  close(fd);
  return ok;
}

// A header of `area` that says whose it is in its first bytes.
std::string NodeHeader(int area, int n) {
  std::string h = "NODEPOST" + std::to_string(n);
  h.resize(stormhold::kMsgHeaderLength, '.');
  h.replace(stormhold::kMsgHeaderAreaAt, 2, board::Le16(area));
  return h;
}

bool IsNodeHeader(const std::string& bytes, size_t at) {
  return bytes.compare(at, 8, "NODEPOST") == 0;
}

// The posts PELLAM's board gets after a stop: one into each area file there
// (of its own area), one into a file no run made, one into messages.hdr
// while it is there. Their headers, by the file they must end in.
std::map<std::string, std::vector<std::string>> PostToPellamsBoard(const std::string& root) {
  std::map<std::string, std::vector<std::string>> posts;
  int n = 0;
  const std::string ma = root + "/" + kData + "ma";
  for (const auto& e : std::filesystem::directory_iterator(ma)) {
    const std::string name = e.path().filename();
    const int area = std::stoi(name.substr(4, 4));
    const std::string h = NodeHeader(area, ++n);
    if (Post(e.path(), h)) posts[kData + "ma/" + name].push_back(h);
  }
  const std::string fresh = NodeHeader(4343, ++n);
  if (Post(ma + "/msgs4343.hdr", fresh)) posts[kData + "ma/msgs4343.hdr"].push_back(fresh);
  const std::string messages = root + "/" + kData + "messages.hdr";
  if (std::filesystem::exists(messages)) {
    const std::string h = NodeHeader(4242, ++n);
    if (Post(messages, h)) {
      posts[kData + "ma/msgs4242.hdr"].push_back(h);
      posts[kData + "messages.old"].push_back(h);
    }
  }
  return posts;
}

// Each post once in its file, and the board without them the uninterrupted
// run's: "" when so.
std::string PellamJudged(const crash::Tree& want, crash::Tree got,
                         const std::map<std::string, std::vector<std::string>>& posts) {
  std::string out;
  for (auto& [name, entry] : got) {
    if (entry.compare(0, 5, "file:") != 0) continue;
    const bool headers =
        name.compare(0, kData.size() + 3, kData + "ma/") == 0 || name == kData + "messages.old";
    if (!headers) continue;
    std::string bytes = entry.substr(5);
    std::string kept;
    std::vector<std::string> found;
    for (size_t at = 0; at < bytes.size(); at += 136) {
      if (at + 136 <= bytes.size() && IsNodeHeader(bytes, at)) {
        found.push_back(bytes.substr(at, 136));
      } else {
        kept += bytes.substr(at, 136);
      }
    }
    const auto p = posts.find(name);
    const std::vector<std::string> expected =
        p == posts.end() ? std::vector<std::string>{} : p->second;
    if (found != expected) {
      out += "  " + name + ": " + std::to_string(found.size()) + " posts, want " +
             std::to_string(expected.size()) + "\n";
    }
    entry = "file:" + kept;
  }
  for (auto it = got.begin(); it != got.end();) {
    if (it->second == "file:" && !want.count(it->first)) {
      it = got.erase(it);
    } else {
      ++it;
    }
  }
  return out + crash::Diff(want, got);
}

// VESTOR: a .12 area appended to whichever file holds the .12 areas while
// the board is not .13 yet (msgbases.old once renamed, as a node that had
// it open would). The board then must be the uninterrupted run's of the
// board with that area from the start.
bool PostToVestorsBoard(const std::string& root, const std::string& record) {
  const std::string d = root + "/" + kData;
  if (std::filesystem::exists(d + "echos.old")) return false;
  if (std::filesystem::exists(d + "msgbases.old")) return Post(d + "msgbases.old", record);
  return Post(d + "msgbases.dat", record);
}

class Company : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

TEST_P(Company, NodesPostingBetweenAStopAndTheRerunLoseNothing) {
  const std::vector<Converter> all =
      crash::Converters(QUORIN_PATH, VESTOR_PATH, PELLAM_PATH, REPLACES_PATH, PELLAM_BLOCKS_PATH);
  const Converter c = all[static_cast<size_t>(std::get<0>(GetParam()))];
  const std::string mode = std::get<1>(GetParam());
  const bool vestor = c.name == "VESTOR";
  const crash::Reference ref = crash::Uninterrupted(c, false);
  ASSERT_EQ(ref.outcome.run.status, 0) << c.name << " " << Summary(ref.outcome.run);

  // VESTOR's board with the posted area there from the start.
  const std::string area = std::string(108, 'N');
  crash::Tree ref_posted;
  if (vestor) {
    board::TempDir dir;
    c.build(dir.path, false);
    ASSERT_TRUE(Post(dir.path + "/" + kData + "msgbases.dat", area));
    const board::RunResult r = board::Run(c.exe, crash::Options(c, dir.path));
    ASSERT_EQ(r.status, 0) << Summary(r);
    ref_posted = crash::Snapshot(dir.path);
  }

  // Each stop point with a plain rerun, and with a rerun that is itself
  // stopped at a seeded call (the put-back that keeps the posts among
  // them) and then run once more.
  struct Job {
    uint64_t k;
    uint64_t again_at;  // 0: a plain rerun
  };
  std::mt19937 rng(crash::Seed() ^ static_cast<uint32_t>(ref.outcome.calls));
  std::vector<Job> jobs;
  for (uint64_t k : crash::StopPoints(ref.outcome.calls)) {
    jobs.push_back({k, 0});
    if (!crash::Sanitized() || rng() % 3 == 0) jobs.push_back({k, 1 + rng() % ref.outcome.calls});
  }
  crash::Findings f;
  f.tried = static_cast<int>(jobs.size());
  crash::ParallelFor(static_cast<int>(jobs.size()), [&](int i) {
    const uint64_t k = jobs[static_cast<size_t>(i)].k;
    const uint64_t again_at = jobs[static_cast<size_t>(i)].again_at;
    board::TempDir dir;
    c.build(dir.path, false);
    const board::RunOptions opts = crash::Options(c, dir.path);
    crash::Plan stop;
    stop.stop_at = k;
    stop.stop_mode = mode;
    const crash::Outcome first = crash::RunUnder(c.exe, opts, dir.path, stop);
    std::string story =
        mode + " at " + std::to_string(k) + " (\"" + crash::TraceLine(ref.outcome.trace, k) + "\")";
    const auto stopped_rerun = [&] {
      if (again_at == 0) return;
      crash::Plan again;
      again.stop_at = again_at;
      again.stop_mode = mode;
      crash::RunUnder(c.exe, opts, dir.path, again);
      story += ", rerun stopped at " + std::to_string(again_at);
    };
    if (vestor) {
      const bool posted = PostToVestorsBoard(dir.path, area);
      stopped_rerun();
      const board::RunResult rerun = board::Run(c.exe, opts);
      const std::string diff =
          crash::Diff(posted ? ref_posted : ref.tree, crash::Snapshot(dir.path));
      if (!diff.empty()) {
        f.Add(i, story + (posted ? ", an area posted" : "") + ": rerun " + Summary(rerun) +
                     ", board differs:\n" + diff);
      }
      return;
    }
    const auto posts = PostToPellamsBoard(dir.path);
    stopped_rerun();
    const board::RunResult rerun = board::Run(c.exe, opts);
    const std::string judged = PellamJudged(ref.tree, crash::Snapshot(dir.path), posts);
    if (!judged.empty()) f.Add(i, story + ": rerun " + Summary(rerun) + ":\n" + judged);
  });
  f.Report(c.name + " " + mode + " with nodes posting");
}

// PELLAM killed just before its rename, nodes posting, and then the rerun's
// put-back (which keeps the posts, through its cut sections) stopped at
// every one of its calls in turn, and run once more.
class CompanyPutBack : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

TEST_P(CompanyPutBack, APutBackKeepingPostsStoppedAnywhereIsFinished) {
  const std::vector<Converter> all =
      crash::Converters(QUORIN_PATH, VESTOR_PATH, PELLAM_PATH, REPLACES_PATH, PELLAM_BLOCKS_PATH);
  const Converter c = all[static_cast<size_t>(std::get<0>(GetParam()))];
  const std::string mode = std::get<1>(GetParam());
  const crash::Reference ref = crash::Uninterrupted(c, false);
  ASSERT_EQ(ref.outcome.run.status, 0) << c.name << " " << Summary(ref.outcome.run);
  uint64_t k = 0;
  for (uint64_t n = 1; k == 0 && n <= ref.outcome.calls; ++n) {
    if (crash::TraceLine(ref.outcome.trace, n).find(" rename ") != std::string::npos) k = n;
  }
  ASSERT_GT(k, 0u) << "no rename in the run";
  // The board as the rerun meets it, and how many calls its rerun makes.
  const auto prepare = [&](const std::string& root) {
    c.build(root, false);
    crash::Plan stop;
    stop.stop_at = k;
    stop.stop_mode = "kill";
    crash::RunUnder(c.exe, crash::Options(c, root), root, stop);
    return PostToPellamsBoard(root);
  };
  uint64_t rerun_calls = 0;
  {
    board::TempDir dir;
    prepare(dir.path);
    rerun_calls =
        crash::RunUnder(c.exe, crash::Options(c, dir.path), dir.path, crash::Plan{}).calls;
  }
  ASSERT_GT(rerun_calls, 0u);
  const std::vector<uint64_t> js = crash::StopPoints(rerun_calls);
  crash::Findings f;
  f.tried = static_cast<int>(js.size());
  crash::ParallelFor(static_cast<int>(js.size()), [&](int i) {
    const uint64_t j = js[static_cast<size_t>(i)];
    board::TempDir dir;
    const auto posts = prepare(dir.path);
    const board::RunOptions opts = crash::Options(c, dir.path);
    crash::Plan again;
    again.stop_at = j;
    again.stop_mode = mode;
    again.trace = true;
    const crash::Outcome o = crash::RunUnder(c.exe, opts, dir.path, again);
    const board::RunResult last = board::Run(c.exe, opts);
    const std::string judged = PellamJudged(ref.tree, crash::Snapshot(dir.path), posts);
    if (!judged.empty()) {
      f.Add(i, "rerun stopped by " + mode + " at " + std::to_string(j) + " (\"" +
                   crash::TraceLine(o.trace, j) + "\"): then " + Summary(last) + ":\n" + judged);
    }
  });
  f.Report(c.name + " put-back keeping posts, stopped by " + mode);
}

INSTANTIATE_TEST_SUITE_P(Pellam, CompanyPutBack,
                         ::testing::Combine(::testing::Values(2, 4),
                                            ::testing::Values("kill", "power")),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) == 2 ? "Pellam"
                                                                        : "PellamBlocks") +
                                  "_" + std::get<1>(p.param);
                         });

std::string Name(const ::testing::TestParamInfo<std::tuple<int, const char*>>& p) {
  static const char* names[] = {"Quorin", "Vestor", "Pellam", "Replaces", "PellamBlocks"};
  return std::string(names[std::get<0>(p.param)]) + "_" + std::get<1>(p.param);
}

INSTANTIATE_TEST_SUITE_P(Converters, Company,
                         ::testing::Combine(::testing::Values(1, 2, 4),
                                            ::testing::Values("kill", "power")),
                         Name);

}  // namespace
