/*
 * Sets up a copy of the sample board under a root directory, runs the upgrade command and turns
 * the board into a map from path to content. A tree taken before a run can be held against one
 * taken after it, and the first difference comes back as text. The functions share no state but
 * the files under the root.
 */
#include "tests/support/upgrade.h"

#include <sys/stat.h>

#include <filesystem>

namespace upgrade_test {

namespace fs = std::filesystem;

std::string Data(const std::string& root) { return root + "/bbs/sys_use/data"; }
std::string Own(const std::string& root) { return Data(root) + "/upgrade"; }

void CopySample(const std::string& root) {
  fs::copy(std::string(SAMPLE_BOARD_DIR) + "/bbs", root + "/bbs", fs::copy_options::recursive);
}

// The copies are real files, so a Script put over one leaves the built program alone. A second
// call for the same dir throws, as copy_file does not overwrite.
std::string OwnBin(const std::string& dir) {
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  fs::copy_file(UPGRADE_PATH, bin + "/stormhold-upgrade");
  for (const char* exe : {QUORIN_PATH, VESTOR_PATH, PELLAM_PATH}) {
    fs::copy_file(exe, bin + "/" + fs::path(exe).filename().string());
  }
  return bin;
}

void Script(const std::string& path, const std::string& body) {
  // Removed first so that a link at path is itself replaced, not written through.
  fs::remove(path);
  board::WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

namespace {

void Walk(const std::string& base, const std::string& rel, Tree* tree) {
  for (const std::string& name : board::ListDir(base + rel)) {
    const std::string r = rel + "/" + name;
    if (r == "/bbs/sys_use/data/upgrade") continue;
    struct stat st;
    // lstat does not follow links, so a link to a directory is never walked into.
    if (lstat((base + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*tree)[r] = "<dir>";
      Walk(base, r, tree);
    } else if (S_ISREG(st.st_mode) && st.st_size > (64 << 20)) {
      // A sparse file of gigabytes stands for itself by size and time.
      (*tree)[r] =
          "<" + std::to_string(st.st_size) + " bytes, " + std::to_string(st.st_mtim.tv_sec) + ">";
    } else if (S_ISREG(st.st_mode)) {
      (*tree)[r] = board::ReadFile(base + r);
    } else {
      (*tree)[r] = S_ISLNK(st.st_mode) ? "<link>" : "<other>";
    }
  }
}

}  // namespace

Tree BoardTree(const std::string& root) {
  Tree tree;
  Walk(root, "/bbs", &tree);
  return tree;
}

std::string TreeDiff(const Tree& want, const Tree& got) {
  // Equal sizes in the message mean that only the content differs.
  for (const auto& [path, bytes] : want) {
    auto it = got.find(path);
    if (it == got.end()) return path + " is missing";
    if (it->second != bytes) {
      return path + " differs (" + std::to_string(bytes.size()) + " bytes wanted, " +
             std::to_string(it->second.size()) + " found)";
    }
  }
  for (const auto& [path, bytes] : got) {
    if (!want.count(path)) return path + " should not be there";
  }
  return "";
}

board::RunResult Upgrade(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  board::RunOptions options;
  options.args = args;
  options.env = env;
  options.timeout_seconds = 120;
  return board::Run(UPGRADE_PATH, options);
}

std::vector<std::string> Backups(const std::string& root) {
  std::vector<std::string> runs;
  for (const std::string& n : board::ListDir(Own(root))) {
    // Only the prefix is tested: "run-x" would count too.
    if (n.rfind("run-", 0) == 0) runs.push_back(n);
  }
  return runs;
}

}  // namespace upgrade_test
