// What /proc tells of this program and of the others: where this program
// lies, and which other processes have given files open.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace stormhold {

std::string ProgramDir();                           // the directory of this program
std::string AbsolutePath(const std::string& path);  // links resolved; as given when that fails

// A file (device, inode) that another process has open.
using FileKey = std::pair<uint64_t, uint64_t>;
struct OpenFile {
  int pid = 0;
  std::string command;  // its command line, blanks between the arguments
  FileKey file;
  std::string access;              // "read", "write", "read-write"
  std::vector<std::string> locks;  // "write lock on bytes 0 to end", ...
};
// Every process but this one that has one of `files` open, as far as this
// user may look into other processes.
std::vector<OpenFile> OthersWithOpen(const std::set<FileKey>& files);
// Whether this user may see which files other users' processes hold open.
bool SeesAllProcesses();
// Whether the process runs: one that has ended but was not yet waited for
// by its parent (a zombie) does not.
bool ProcessRuns(int pid);

}  // namespace stormhold
