/*
 * Gives tests a throwaway board on disk and ways to run programs against it. A temporary folder
 * holds the data directory, whose files are written, read back and compared as whole byte strings.
 * Run starts a program in a child process with controlled input, environment and descriptors, and
 * collects its output and exit status under a deadline. The remaining helpers build little-endian
 * fields and fixed-width user records, mount small tmpfs file systems, and keep a file lock in a
 * separate process so that a program under test meets a real competitor.
 */
#include "tests/support/board.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/boardfiles.h"

extern char** environ;

namespace board {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/stormhold-test-XXXXXX";
  // mkdtemp writes the generated name over the X's, so it gets a writable copy with its own
  // terminator.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path = buf.data();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  // A test may leave files read-only or a tmpfs mounted; neither must leak.
  Unmount(path);
  std::filesystem::remove_all(path, ec);
}

std::string MakeDataDir(const std::string& root) {
  std::string dir = root + "/bbs/sys_use/data";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string Board::Path(const std::string& name) const { return data + "/" + name; }
void Board::Put(const std::string& name, const std::string& bytes) const {
  WriteFile(Path(name), bytes);
}
// A missing file and an empty one both read as "", so only Has tells them apart.
std::string Board::Get(const std::string& name) const { return ReadFile(Path(name)); }
bool Board::Has(const std::string& name) const { return Exists(Path(name)); }
std::vector<std::string> Board::Names() const { return ListDir(data); }
std::map<std::string, std::string> Board::Snapshot() const {
  std::map<std::string, std::string> files;
  for (const std::string& name : Names()) files[name] = Get(name);
  return files;
}
// Overwrites the files named in the map and leaves others in place, so putting back a snapshot
// does not remove files added since.
void Board::PutAll(const std::map<std::string, std::string>& files) const {
  for (const auto& [name, bytes] : files) Put(name, bytes);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat looks at the link itself: a dangling symlink exists here, while FileSize follows it and
// gives -1.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting makes listings comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Does one read of at most 64 KiB. End of file and errors leave the sink unchanged, which Run
// takes as the end of that stream.
void DrainInto(int fd, std::string& sink) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) sink.append(buf, static_cast<size_t>(n));
}

}  // namespace

// The status is the program's exit code, or 128 plus the signal that ended it, so a run killed at
// the deadline gives 128 + 9 = 137. The child uses 125, 126 and 127 when its hook, chdir or execve
// fails.
RunResult Run(const std::string& exe, const RunOptions& options) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    std::perror("pipe");
    return result;
  }
  // The whole of standard input is waiting before the program starts, so
  // key bytes are seen at the first poll, never later by chance.
  if (!options.stdin_bytes.empty()) {
    // Nothing reads the pipe yet, so input beyond its capacity would block this write forever.
    if (options.stdin_bytes.size() > 60000) std::abort();  // pipe capacity
    ssize_t w = write(in_pipe[1], options.stdin_bytes.data(), options.stdin_bytes.size());
    (void)w;
  }
  // Closed before the fork, so no process holds the write end and the program sees end of input
  // after the last byte.
  close(in_pipe[1]);

  std::vector<std::string> env_strings;
  // A variable the test sets replaces the inherited one: the first of two
  // with one name is the one a program sees (ASAN_OPTIONS under the
  // sanitizer preset, say).
  const auto set_by_test = [&options](const char* entry) {
    for (const auto& [k, v] : options.env) {
      // The '=' must follow directly, or setting PATH would also drop an inherited PATHS.
      if (std::strncmp(entry, k.c_str(), k.size()) == 0 && entry[k.size()] == '=') return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    // Inherited STORMHOLD_ variables are dropped, so the program sees just those the test sets.
    if (std::strncmp(*e, "STORMHOLD_", 10) != 0 && !set_by_test(*e)) env_strings.emplace_back(*e);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once the vector is full; growing it later could move the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{exe};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (options.stdin_closed) {
      close(0);
    } else {
      dup2(in_pipe[0], 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      // A pipe end numbered 0 to 2 now serves as a standard stream and must stay open.
      if (fd > 2) close(fd);
    }
    if (options.in_child && !options.in_child(options.in_child_arg)) _exit(125);
    // Nothing another thread of the test has open (a file being written, a
    // pipe of another run) reaches the program: a command that looks for
    // other processes on its board would find this one.
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 4096; ++fd) close(fd);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held the write ends, the output pipes would never report their end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  time_t deadline = time(nullptr) + options.timeout_seconds;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // Waking every 200 ms lets the deadline be checked even when the program prints nothing.
    int r = poll(fds, 2, 200);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        std::string& sink = i == 0 ? result.out : result.err;
        size_t before = sink.size();
        DrainInto(fds[i].fd, sink);
        if (sink.size() == before) (i == 0 ? out_open : err_open) = false;
      }
    }
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

std::string Le16(int32_t value) {
  // Going through the unsigned type keeps the low 16 bits: 65535 is passed on as -1.
  return stormhold::Le16Bytes(static_cast<int16_t>(static_cast<uint16_t>(value)));
}

std::string Le32(int64_t value) {
  return stormhold::Le32Bytes(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

int16_t GetLe16(const std::string& bytes, size_t offset) {
  // at() checks the field's last byte and throws if it is outside; then the pointer steps back to
  // the first. Offset 4 needs at least 6 bytes.
  return stormhold::GetLe16(&bytes.at(offset + 1) - 1);
}

int32_t GetLe32(const std::string& bytes, size_t offset) {
  return stormhold::GetLe32(&bytes.at(offset + 3) - 3);
}

std::string UserRecord(const std::string& name, int32_t level, char filler) {
  std::string record(stormhold::kUserHeaderLength, filler);
  // Field returns exactly the width it replaces, so the record keeps its length and later offsets
  // hold.
  record.replace(stormhold::kUserNameOffset, stormhold::kGroupNameWidth,
                 Field(name, stormhold::kGroupNameWidth));
  record.replace(stormhold::kSecurityLevelOffset, 2, Le16(level));
  return record;
}

std::string Field(const std::string& text, size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  // A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and "b".
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

std::string Visible(const std::string& bytes) {
  std::string s;
  char buf[8];
  for (unsigned char c : bytes) {
    // The backslash is escaped too, as \x5C, so a literal "\x41" in the data cannot be mistaken
    // for an escaped byte.
    if (c >= 32 && c < 127 && c != '\\') {
      s.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      s += buf;
    }
  }
  return s;
}

// Returns the previous working directory for the caller to go back to, or "" on failure. The drive
// variables are cleared in either case.
std::string WorkInAsDriveC(const std::string& dir) {
  unsetenv("STORMHOLD_DRIVE");
  unsetenv("STORMHOLD_DRIVE_C");
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr || chdir(dir.c_str()) != 0) return "";
  return buf;
}

bool IsRoot() { return geteuid() == 0; }

bool MountTmpfs(const std::string& dir, int64_t bytes, bool read_only) {
  if (!IsRoot()) return false;
  // Written by its owner alone, as a board's folder must be for root to
  // work in it (a tmpfs is 1777 by default).
  std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  unsigned long flags = read_only ? MS_RDONLY : 0;
  return mount("tmpfs", dir.c_str(), "tmpfs", flags, opts.c_str()) == 0;
}

bool RemountTmpfs(const std::string& dir, bool read_only) {
  unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return mount("tmpfs", dir.c_str(), "tmpfs", flags, nullptr) == 0;
}

void Unmount(const std::string& dir) {
  // Nested mounts under a test directory come off innermost first.
  std::ifstream mounts("/proc/self/mounts");
  std::vector<std::string> targets;
  std::string dev, target, rest;
  while (mounts >> dev >> target) {
    std::getline(mounts, rest);
    // The added slash keeps a sibling such as /tmp/ab from matching /tmp/a.
    if (target == dir || target.rfind(dir + "/", 0) == 0) targets.push_back(target);
  }
  // A path sorts before the longer paths that begin with it, so descending order puts nested
  // mounts first.
  std::sort(targets.rbegin(), targets.rend());
  for (const auto& t : targets) umount2(t.c_str(), MNT_DETACH);
}

// Returns true only after the child reports that it has the lock, so the caller can start its
// program at once. A length of 0 locks through the end of the file, however far it grows.
bool LockHolder::Hold(const std::string& path, int64_t start, int64_t length, bool create,
                      const std::string& note) {
  Release();
  int ready[2];
  if (pipe(ready) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    const int fd = open(path.c_str(), O_RDWR | (create ? O_CREAT : 0), 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(start);
    lock.l_len = static_cast<off_t>(length);
    // F_OFD_SETLK does not wait: a conflicting lock makes Hold fail at once.
    bool ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
    if (ok && !note.empty())
      ok = ftruncate(fd, 0) == 0 &&
           write(fd, note.data(), note.size()) == static_cast<ssize_t>(note.size());
    const char answer = ok ? '1' : '0';
    if (write(ready[1], &answer, 1) != 1 || !ok) _exit(1);
    for (;;) pause();
  }
  // With this copy closed, a child that dies before answering makes the read return 0 instead of
  // hanging.
  close(ready[1]);
  char answer = 0;
  const bool told = pid_ > 0 && read(ready[0], &answer, 1) == 1;
  close(ready[0]);
  if (told && answer == '1') return true;
  Release();
  return false;
}

void LockHolder::Release() {
  // The check matters because kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Waiting until the child is gone means its descriptor is closed, and the lock with it, before
    // Release returns.
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

}  // namespace board
