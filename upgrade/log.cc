// The log of every command and the folder that holds it and the backups.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "upgrade/output.h"
#include "upgrade/upgrade.h"

namespace upgrade {

std::string OwnFolder(const Board& board) { return board.data + "/" + kOwnFolder; }

std::vector<std::string> BackupFolders(const Board& board) {
  // Only the run-<n> names are kept as the folder streams by: anything else
  // the board's owner puts there costs nothing.
  struct Found {
    std::string folder;
    std::vector<std::pair<int, std::string>> numbered;
  } found{OwnFolder(board), {}};
  EachName(
      found.folder,
      [](const std::string& name, void* context) {
        if (name.rfind("run-", 0) != 0) return;
        const int32_t n = SmallDecimal(name.substr(4));
        if (n < 0) return;  // never one of ours
        auto* f = static_cast<Found*>(context);
        f->numbered.push_back({n, f->folder + "/" + name});
      },
      &found);
  std::vector<std::pair<int, std::string>>& numbered = found.numbered;
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> folders;
  for (const auto& [n, path] : numbered) folders.push_back(path);
  return folders;
}

Log LogStart(const Board& board, const std::string& command) {
  Log log;
  if (!board.data_found) {
    log.problem = "no data directory";
    return log;
  }
  const std::string folder = OwnFolder(board);
  log.problem = MakeDir(folder);
  if (!log.problem.empty()) return log;
  if (Inspect(folder).kind != 'd') {  // never through a link
    log.problem = folder + " is " + KindName(Inspect(folder).kind) + ", not a directory";
    return log;
  }
  const std::string stem = folder + "/" + LocalTimeText("%Y%m%d-%H%M%S") + "-" + command;
  std::string path = stem + ".log";
  for (int n = 2; Inspect(path).exists; ++n) path = stem + "-" + std::to_string(n) + ".log";
  log.problem = WriteNewFile(path, "");
  if (log.problem.empty()) log.path = path;
  return log;
}

namespace {

// The first failed write of each log: the output then says the log is
// incomplete, rather than name a file that may be empty.
std::map<std::string, std::string>& LogProblems() {
  static std::map<std::string, std::string> problems;
  return problems;
}

void Append(const Log& log, const std::string& bytes) {
  const std::string problem = AppendToFile(log.path, bytes);
  if (problem.empty() || LogProblems().count(log.path) > 0) return;
  LogProblems()[log.path] = problem;
  Warn("the log " + log.path + " could not be written on: " + problem);
}

}  // namespace

std::string LogShown(const Log& log) {
  if (log.path.empty()) return "not written: " + log.problem;
  const auto it = LogProblems().find(log.path);
  return it == LogProblems().end() ? log.path : log.path + " (incomplete: " + it->second + ")";
}

void LogLine(const Log& log, const std::string& line) {
  if (log.path.empty()) return;
  // One entry, one line, whatever came from the board or another process.
  Append(log, LocalTimeText("%Y-%m-%d %H:%M:%S ") + Harmless(line) + "\n");
  if (ScreenVerbosityNow() == Verbosity::kVerbose) Say("  log: " + Harmless(line) + "\n");
}

namespace {

void LogBlock(const Log& log, const std::string& label, const std::string& text,
              std::string (*shown)(const std::string&)) {
  if (log.path.empty()) return;
  std::string body = LocalTimeText("%Y-%m-%d %H:%M:%S ") + label + ":\n";
  if (text.empty()) body += "    (nothing)\n";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    body += "    " + shown(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  Append(log, body);
}

}  // namespace

void LogText(const Log& log, const std::string& label, const std::string& text) {
  LogBlock(log, label, text, Harmless);
}

void LogOutput(const Log& log, const std::string& label, const std::string& text) {
  LogBlock(log, label, text, Shown);
}

}  // namespace upgrade
