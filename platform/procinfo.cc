/*
 * Answers questions about processes from the text and links under /proc, keeping nothing between
 * calls. OthersWithOpen does the most: it walks the numbered directories, compares the device and
 * inode behind each descriptor with the wanted set, and reads the command line and fdinfo only for
 * a match. The helpers turn a directory or file that cannot be read into an empty result, so a
 * process that ends midway or belongs to another user shortens the answer and raises no error.
 */
#include "platform/procinfo.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "platform/dirfiles.h"
#include "platform/syscalls.h"

namespace stormhold {

namespace {

namespace fs = std::filesystem;

// The error_code forms do not throw: a directory that cannot be opened gives an empty list, which
// SeesAllProcesses relies on, and an error midway keeps the names read so far.
std::vector<std::string> Listed(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// `path` must be absolute: its leading slash is cut off so that the rest is looked up relative to
// the descriptor of "/".
std::string SmallFile(const std::string& path, int64_t limit) {
  const int dir = OpenDirectory("/");
  const std::string bytes = dir < 0 ? "" : ReadSmallAt(dir, path.substr(1), limit);
  CloseDescriptor(dir);
  return bytes;
}

std::string CommandLine(const std::string& pid) {
  std::string bytes = SmallFile("/proc/" + pid + "/cmdline", 4096);
  // Kernel threads and zombies have an empty cmdline; their short name is shown in brackets
  // instead, as ps does.
  if (bytes.empty()) {
    bytes = SmallFile("/proc/" + pid + "/comm", 256);
    while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    return "[" + bytes + "]";
  }
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  // Arguments are separated by NUL. The trailing ones went first, so "ls\0-l\0" becomes "ls -l"
  // with no blank at the end.
  std::replace(bytes.begin(), bytes.end(), '\0', ' ');
  return bytes;
}

// "lock:\t1: OFDLCK  ADVISORY  WRITE -1 08:02:131 0 EOF" -> "write lock on bytes 0 to end"
std::string LockLine(const std::string& line) {
  std::istringstream in(line);
  std::string tag, number, kind, advisory, type, pid, id, start, end;
  in >> tag >> number >> kind;
  if (kind == "->") in >> kind;  // a waiter
  in >> advisory >> type >> pid >> id >> start >> end;
  return (type == "READ" ? "read" : "write") + std::string(" lock on bytes ") + start + " to " +
         (end == "EOF" ? "end" : end);
}

void ReadFdInfo(const std::string& path, OpenFile* file) {
  std::istringstream info(SmallFile(path, 65536));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("flags:", 0) == 0) {
      // The flags are octal: 0100002 masked with O_ACCMODE leaves 2, O_RDWR. Read-only is 0 and
      // sets nothing here, so the caller must have put "read" in `access` before.
      const unsigned long flags = std::strtoul(line.c_str() + 6, nullptr, 8);
      if ((flags & O_ACCMODE) == O_WRONLY) file->access = "write";
      if ((flags & O_ACCMODE) == O_RDWR) file->access = "read-write";
    } else if (line.rfind("lock:", 0) == 0) {
      file->locks.push_back(LockLine(line));
    }
  }
}

}  // namespace

std::string ProgramDir() {
  char buf[PATH_MAX];
  const ssize_t n = Sys().readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating NUL, so the length comes from `n`.
  const std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  // "/opt/x/prog" gives "/opt/x"; for "/prog" the slash is at 0 and one character is kept, giving
  // "/" and not an empty string.
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string AbsolutePath(const std::string& path) {
  char* real = Sys().realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string result = real;
  std::free(real);
  return result;
}

std::vector<OpenFile> OthersWithOpen(const std::set<FileKey>& files) {
  std::vector<OpenFile> found;
  if (files.empty()) return found;
  const std::string self = std::to_string(Sys().getpid());
  std::vector<std::string> pids = Listed("/proc");
  std::sort(pids.begin(), pids.end());
  for (const std::string& pid : pids) {
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    std::vector<std::string> fds = Listed(fd_dir);
    std::sort(fds.begin(), fds.end());
    for (const std::string& fd : fds) {
      struct stat st;
      // stat follows the descriptor's link to the open file itself, so a file that was renamed or
      // deleted since is still recognised by its inode.
      if (Sys().stat((fd_dir + "/" + fd).c_str(), &st) != 0) continue;
      const FileKey key{st.st_dev, st.st_ino};
      if (!files.count(key)) continue;
      OpenFile f;
      f.pid = std::atoi(pid.c_str());
      f.command = CommandLine(pid);
      f.file = key;
      f.access = "read";
      ReadFdInfo("/proc/" + pid + "/fdinfo/" + fd, &f);
      // One entry per descriptor: a process that has the same file open twice is listed twice.
      found.push_back(f);
    }
  }
  return found;
}

bool SeesAllProcesses() { return !Listed("/proc/1/fd").empty(); }

bool ProcessRuns(int pid) {
  if (pid <= 0) return false;
  const std::string stat = SmallFile("/proc/" + std::to_string(pid) + "/stat", 512);
  // The state follows the command's closing parenthesis: Z and X have ended.
  const size_t close = stat.rfind(')');
  // The command may hold parentheses itself, hence the search from the end: "7 (a) b) S 1" gives
  // S. An empty read, as for a process that is gone, ends here too.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace stormhold
