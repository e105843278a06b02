// The backup's hashes are SHA-256 as the sha256sum program gives them, for
// files of every size around the pieces the command reads (512 KiB, 1 MiB)
// and around SHA-256's own 64-byte blocks, before and after the run.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/pellam_texts.h"
#include "tests/support/upgrade.h"

namespace {

using namespace upgrade_test;
using Json = nlohmann::json;

// sha256sum's digest of the file, "" when it cannot be had.
std::string Sha256sum(const std::string& path) {
  board::RunOptions o;
  o.args = {"-b", path};
  const board::RunResult r = board::Run("/usr/bin/sha256sum", o);
  if (r.status != 0 || r.out.size() < 64) return "";
  return r.out.substr(0, 64);
}

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

TEST(Sums, ManifestHashesAreWhatSha256sumGivesAtEverySizeAroundThePieces) {
  if (Sha256sum("/dev/null").empty()) GTEST_SKIP() << "no sha256sum program";
  const size_t kib = 1024, mib = 1024 * kib;
  // A copy's sizes, and an area file's headers, across the pieces' and the
  // blocks' edges.
  const std::vector<size_t> sizes = {0,       55,  56,      64,           512 * kib + 1,
                                     mib - 1, mib, mib + 1, 2 * mib + 55, 4 * mib + 64 + 63};
  const std::vector<int> headers = {7710, 7711, 3855};  // around 1 MiB, around 512 KiB
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t size = sizes[i];
    const int count = headers[i % headers.size()];
    SCOPED_TRACE("a copy of " + std::to_string(size) + " bytes, an area file of " +
                 std::to_string(count) + " headers");
    board::TempDir dir;
    CopySample(dir.path);
    const std::string d = Data(dir.path);
    board::WriteFile(d + "/usergrps", Bytes(size, static_cast<unsigned>(i)));
    std::filesystem::create_directory(d + "/ma");
    std::string area;
    for (int h = 0; h < count; ++h) area += pellam_texts::Header(1, h);
    board::WriteFile(d + "/ma/msgs0001.hdr", area);
    // What sha256sum says of each file before the run.
    std::map<std::string, std::string> before;
    for (const char* name : {"usergrps", "messages.hdr", "ma/msgs0001.hdr", "users.hdr"})
      before[name] = Sha256sum(d + "/" + name);

    const board::RunResult run = Upgrade({"run", dir.path});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string folder = Own(dir.path) + "/run-1";
    const Json m = Json::parse(board::ReadFile(folder + "/manifest.json"));
    int checked = 0;
    for (const Json& e : m["entries"]) {
      const std::string name =
          (e["dir"].get<std::string>().empty() ? "" : e["dir"].get<std::string>() + "/") +
          e["name"].get<std::string>();
      if (!before.count(name)) continue;
      EXPECT_EQ(e["hash"], before[name]) << name;
      ++checked;
    }
    EXPECT_EQ(checked, 4);
    // The record after the run, against the files as they now are.
    for (const Json& e : m["after"]) {
      const std::string name =
          (e["dir"].get<std::string>().empty() ? "" : e["dir"].get<std::string>() + "/") +
          e["name"].get<std::string>();
      EXPECT_EQ(e["hash"], Sha256sum(d + "/" + name)) << name;
      EXPECT_EQ(e["size"].get<int64_t>(), board::FileSize(d + "/" + name)) << name;
    }
    // The copy itself, and the sums file as sha256sum -c reads it.
    EXPECT_EQ(Sha256sum(folder + "/files/usergrps"), before["usergrps"]);
    board::RunOptions c;
    c.args = {"-c", "--strict", "SHA256SUMS"};
    c.cwd = folder;
    const board::RunResult sums = board::Run("/usr/bin/sha256sum", c);
    EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
    EXPECT_NE(sums.out.find("files/usergrps: OK"), std::string::npos) << sums.out;
  }
}

}  // namespace
