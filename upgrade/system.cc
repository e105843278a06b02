#include "upgrade/system.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace upgrade {

namespace {

std::string Reason(const std::string& path) { return path + ": " + std::strerror(errno); }

// Retries a call that a caught signal interrupted.
template <typename Call>
auto Retry(Call call) {
  for (;;) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = Retry([&] { return ::write(fd, data, size); });
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

volatile sig_atomic_t g_stop_signal = 0;

void RecordStop(int number) {
  if (g_stop_signal == 0) g_stop_signal = number;
}

}  // namespace

FileInfo Inspect(const std::string& path) {
  FileInfo info;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return info;
  info.exists = true;
  if (S_ISREG(st.st_mode)) info.kind = 'f';
  else if (S_ISDIR(st.st_mode)) info.kind = 'd';
  else if (S_ISLNK(st.st_mode)) info.kind = 'l';
  else if (S_ISFIFO(st.st_mode)) info.kind = 'p';
  else if (S_ISSOCK(st.st_mode)) info.kind = 's';
  else info.kind = 'c';
  info.size = st.st_size;
  info.mode = st.st_mode & 07777;
  info.mtime_sec = st.st_mtim.tv_sec;
  info.mtime_nsec = st.st_mtim.tv_nsec;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

std::string KindName(char kind) {
  // clang-format off
  switch (kind) {
    case 'f': return "a file";
    case 'd': return "a directory";
    case 'l': return "a symbolic link";
    case 'p': return "a FIFO";
    case 's': return "a socket";
    case 'c': return "a device";
    default: return "missing";
  }
  // clang-format on
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string OpenProblem(const std::string& path, bool write) {
  int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = Retry([&] { return ::open(path.c_str(), flags); });
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "";
}

bool ReadOnlyFileSystem(const std::string& path) {
  struct statvfs st;
  return ::statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

int64_t FreeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

int64_t FreeInodes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0 || st.f_files == 0) return -1;
  return static_cast<int64_t>(st.f_favail);
}

bool MayWrite(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

int64_t BlockBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0 || st.f_frsize == 0) return 4096;
  return static_cast<int64_t>(st.f_frsize);
}

bool ReadInPieces(const std::string& path, int64_t limit,
                  void (*take)(const char* data, size_t size, void* context), void* context) {
  int fd = Retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::vector<char> buf(1 << 20);
  int64_t left = limit < 0 ? INT64_MAX : limit;
  bool ok = true;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n = Retry([&] { return ::read(fd, buf.data(), want); });
    if (n < 0) ok = false;
    if (n <= 0) break;
    take(buf.data(), static_cast<size_t>(n), context);
    left -= n;
  }
  ::close(fd);
  return ok;
}

bool ReadBytes(const std::string& path, int64_t limit, std::string* bytes) {
  bytes->clear();
  return ReadInPieces(
      path, limit,
      [](const char* data, size_t size, void* context) {
        static_cast<std::string*>(context)->append(data, size);
      },
      bytes);
}

bool HashFile(const std::string& path, int64_t length, uint64_t* hash) {
  struct State {
    uint64_t h = 1469598103934665603ull;
    int64_t count = 0;
  } state;
  bool ok = ReadInPieces(
      path, length,
      [](const char* data, size_t size, void* context) {
        auto* s = static_cast<State*>(context);
        for (size_t i = 0; i < size; ++i) {
          s->h ^= static_cast<uint8_t>(data[i]);
          s->h *= 1099511628211ull;
        }
        s->count += static_cast<int64_t>(size);
      },
      &state);
  *hash = state.h;
  return ok && (length < 0 || state.count == length);
}

void HashFiles(std::vector<HashJob>* jobs, bool stoppable) {
  // FNV-1a is one chain of multiplies per file, slower than reading it from
  // the page cache: only more files in flight make the hashing faster.
  std::vector<size_t> order(jobs->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return (*jobs)[a].size > (*jobs)[b].size; });
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  // Only the calling thread looks at the signal flag; the others follow it.
  auto work = [&](bool watches_signals) {
    for (;;) {
      if (watches_signals && StopSignalSeen() != 0) stop = true;
      if (stop) return;
      const size_t i = next++;
      if (i >= order.size()) return;
      HashJob& job = (*jobs)[order[i]];
      job.ok = HashFile(job.path, job.length, &job.hash);
      job.done = true;
    }
  };
  const size_t helpers =
      std::min<size_t>({3, std::max(1u, std::thread::hardware_concurrency()) - 1, jobs->size() / 2});
  std::vector<std::thread> threads;
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work, false);
  work(stoppable);
  for (std::thread& t : threads) t.join();
}

std::string Sha256OfFile(const std::string& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return "";
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ok = ok && ReadInPieces(
                 path, -1,
                 [](const char* data, size_t size, void* context) {
                   EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context), data, size);
                 },
                 ctx);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

std::string HashText(uint64_t hash) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  return buf;
}

std::string MakeDir(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return Reason(path);
  return "";
}

std::string CopyFile(const std::string& from, const std::string& to) {
  int in = Retry([&] { return ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (in < 0) return Reason(from);
  int out = Retry([&] {
    return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (out < 0) {
    std::string r = Reason(to);
    ::close(in);
    return r;
  }
  std::vector<char> buf(1 << 20);
  std::string problem;
  for (;;) {
    ssize_t n = Retry([&] { return ::read(in, buf.data(), buf.size()); });
    if (n < 0) problem = Reason(from);
    if (n <= 0) break;
    if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) {
      problem = Reason(to);
      break;
    }
  }
  if (problem.empty() && ::fsync(out) != 0) problem = Reason(to);
  ::close(in);
  if (::close(out) != 0 && problem.empty()) problem = Reason(to);
  return problem;
}

std::string WriteNewFile(const std::string& path, const std::string& bytes) {
  int fd = Retry([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return Reason(path);
  std::string problem;
  if (!WriteAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) problem = Reason(path);
  if (::close(fd) != 0 && problem.empty()) problem = Reason(path);
  return problem;
}

std::string AppendToFile(const std::string& path, const std::string& bytes) {
  int fd = Retry([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return Reason(path);
  std::string problem;
  if (!WriteAll(fd, bytes.data(), bytes.size())) problem = Reason(path);
  ::close(fd);
  return problem;
}

std::string CutFile(const std::string& path, int64_t size) {
  int fd = Retry([&] { return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return Reason(path);
  std::string problem;
  if (Retry([&] { return ::ftruncate(fd, size); }) != 0 || ::fsync(fd) != 0) problem = Reason(path);
  ::close(fd);
  return problem;
}

std::string RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return "";
  if (errno != EINVAL && errno != ENOSYS) return Reason(from);
  // File systems without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return Reason(from);
  if (::unlink(from.c_str()) != 0) return Reason(from);
  return "";
}

std::string RenameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? "" : Reason(from);
}

std::string CopyFileWhole(const std::string& from, const std::string& to, const std::string& temp) {
  std::string problem = RemoveEntry(temp);  // left by a stopped copy
  if (problem.empty()) problem = CopyFile(from, temp);
  if (problem.empty()) problem = RenameNoReplace(temp, to);
  if (!problem.empty()) RemoveEntry(temp);
  return problem;
}

std::string RemoveEntry(const std::string& path) {
  FileInfo info = Inspect(path);
  if (!info.exists) return "";
  int r = info.kind == 'd' ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  return r == 0 ? "" : Reason(path);
}

namespace {

// Removes everything in the open directory `fd`. A directory is entered only
// through a descriptor opened without following a link, so a folder swapped
// for a link while this runs leads nowhere outside.
std::string EmptyDirAt(int fd, const std::string& shown, int depth) {
  if (depth > 32) return shown + ": folders nested too deep";
  const int list_fd = ::dup(fd);
  DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (!d) {
    if (list_fd >= 0) ::close(list_fd);
    return Reason(shown);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string here = shown + "/" + name;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Reason(here);
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = Retry([&] { return ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
      if (sub < 0) return Reason(here);
      const std::string problem = EmptyDirAt(sub, here, depth + 1);
      ::close(sub);
      if (!problem.empty()) return problem;
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Reason(here);
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Reason(here);
    }
  }
  return "";
}

}  // namespace

std::string RemoveTree(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  const int parent_fd = Retry([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (parent_fd < 0) return errno == ENOENT ? "" : Reason(parent);
  std::string problem;
  struct stat st;
  if (::fstatat(parent_fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) problem = Reason(path);
  } else if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, last.c_str(), 0) != 0) problem = Reason(path);
  } else {
    const int fd = Retry([&] { return ::openat(parent_fd, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
      problem = Reason(path);
    } else {
      problem = EmptyDirAt(fd, path, 0);
      ::close(fd);
      if (problem.empty() && ::unlinkat(parent_fd, last.c_str(), AT_REMOVEDIR) != 0) problem = Reason(path);
    }
  }
  ::close(parent_fd);
  return problem;
}

std::string SetModeAndTime(const std::string& path, uint32_t mode, int64_t sec, int64_t nsec) {
  // Through a descriptor of the file itself: a link put in its place is
  // refused, never followed.
  int fd = Retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0 && errno == EACCES) {
    fd = Retry([&] { return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  }
  if (fd < 0) return Reason(path);
  struct stat st;
  std::string problem;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = path + ": not a plain file";
  } else if (::fchmod(fd, static_cast<mode_t>(mode & kPlainModeBits)) != 0) {
    problem = Reason(path);
  } else {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(nsec);
    if (::futimens(fd, times) != 0) problem = Reason(path);
  }
  ::close(fd);
  return problem;
}

std::string SyncDir(const std::string& dir) {
  int fd = Retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Reason(dir);
  std::string problem;
  if (Retry([&] { return ::fsync(fd); }) != 0) problem = Reason(dir);
  ::close(fd);
  return problem;
}

int OpenOwnFolder(const std::string& data, const std::string& name, bool create, std::string* problem) {
  int data_fd = Retry([&] { return ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (data_fd < 0) {
    *problem = Reason(data);
    return -1;
  }
  const std::string path = data + "/" + name;
  // The folder's name on the disk before anything undo relies on goes in it.
  if (create && ::mkdirat(data_fd, name.c_str(), 0700) == 0 && ::fsync(data_fd) != 0) {
    *problem = Reason(data);
    ::close(data_fd);
    return -1;
  }
  int fd = Retry([&] {
    return ::openat(data_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  // Logs and backups are private, also in a folder made by an older version.
  struct stat own;
  if (fd >= 0 && create && ::fstat(fd, &own) == 0 && (own.st_mode & 077) != 0) ::fchmod(fd, 0700);
  if (fd < 0) {
    struct stat st;
    if (::fstatat(data_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      *problem = path + " is " + KindName(S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : 'c') +
                 ", not a directory";
    } else {
      *problem = Reason(path);
    }
  }
  ::close(data_fd);
  return fd;
}

int TryLockFile(int dir_fd, const std::string& name, int* fd, std::string* problem) {
  // No O_CLOEXEC: the converters inherit the lock.
  int f = Retry([&] { return ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600); });
  if (f < 0) {
    *problem = name + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    *problem = name + ": not a plain file";
    ::close(f);
    return -1;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (Retry([&] { return ::fcntl(f, F_OFD_SETLK, &lock); }) == 0) {
    *fd = f;
    return 1;
  }
  const int e = errno;
  ::close(f);
  if (e == EAGAIN || e == EACCES) return 0;
  *problem = name + ": " + std::strerror(e);
  return -1;
}

bool LockedByAnother(int dir_fd, const std::string& name) {
  int f = Retry([&] { return ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (f < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = ::fcntl(f, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(f);
  return held;
}

std::string ReadSmallFileIn(int dir_fd, const std::string& name, int64_t limit) {
  int f = Retry([&] { return ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (f < 0) return "";
  std::string bytes;
  struct stat st;
  if (::fstat(f, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<char> buf(static_cast<size_t>(limit));
    ssize_t n = Retry([&] { return ::pread(f, buf.data(), buf.size(), 0); });
    if (n > 0) bytes.assign(buf.data(), static_cast<size_t>(n));
  }
  ::close(f);
  return bytes;
}

std::string RewriteOpenFile(int fd, const std::string& bytes) {
  if (Retry([&] { return ::ftruncate(fd, 0); }) != 0) return std::strerror(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = Retry([&] {
      return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    });
    if (n <= 0) return std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd) != 0) return std::strerror(errno);
  return "";
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool ProcessExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

int ProcessId() { return ::getpid(); }

void SleepMillis(int millis) { ::usleep(static_cast<useconds_t>(millis) * 1000); }

std::string ProgramDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string AbsolutePath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string result = real;
  std::free(real);
  return result;
}

std::string LocalTimeText(const char* format) {
  std::time_t now = std::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

namespace {

std::string CommandLine(int pid) {
  std::string bytes;
  if (!ReadBytes("/proc/" + std::to_string(pid) + "/cmdline", 4096, &bytes) || bytes.empty()) {
    ReadBytes("/proc/" + std::to_string(pid) + "/comm", 256, &bytes);
    while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    return "[" + bytes + "]";
  }
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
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
  std::string text = (type == "READ" ? "read" : "write") + std::string(" lock on bytes ") + start +
                     " to " + (end == "EOF" ? "end" : end);
  return text;
}

}  // namespace

std::vector<Holder> OtherHolders(const std::vector<std::string>& files) {
  std::map<std::pair<uint64_t, uint64_t>, std::string> wanted;
  for (const std::string& f : files) {
    struct stat st;
    if (::stat(f.c_str(), &st) == 0) wanted[{st.st_dev, st.st_ino}] = f;
  }
  std::vector<Holder> holders;
  if (wanted.empty()) return holders;
  const int self = ::getpid();
  for (const std::string& entry : ListNames("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(entry.c_str());
    if (pid == self) continue;
    const std::string fd_dir = "/proc/" + entry + "/fd";
    for (const std::string& fd : ListNames(fd_dir)) {
      struct stat st;
      if (::stat((fd_dir + "/" + fd).c_str(), &st) != 0) continue;
      auto it = wanted.find({st.st_dev, st.st_ino});
      if (it == wanted.end()) continue;
      Holder h;
      h.pid = pid;
      h.command = CommandLine(pid);
      h.file = it->second;
      h.access = "read";
      std::ifstream info("/proc/" + entry + "/fdinfo/" + fd);
      std::string line;
      while (std::getline(info, line)) {
        if (line.rfind("flags:", 0) == 0) {
          unsigned long flags = std::strtoul(line.c_str() + 6, nullptr, 8);
          if ((flags & O_ACCMODE) == O_WRONLY) h.access = "write";
          if ((flags & O_ACCMODE) == O_RDWR) h.access = "read-write";
        } else if (line.rfind("lock:", 0) == 0) {
          h.locks.push_back(LockLine(line));
        }
      }
      holders.push_back(h);
    }
  }
  return holders;
}

std::string LockOnFile(const std::string& path) {
  int fd = Retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return "";
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  std::string text;
  int r = ::fcntl(fd, F_OFD_GETLK, &lock);
  if (r != 0) {
    lock = {};
    lock.l_type = F_WRLCK;
    r = ::fcntl(fd, F_GETLK, &lock);
  }
  if (r == 0 && lock.l_type != F_UNLCK) {
    text = std::string(lock.l_type == F_RDLCK ? "read" : "write") + " lock on bytes " +
           std::to_string(lock.l_start) + " to " +
           (lock.l_len == 0 ? std::string("end") : std::to_string(lock.l_start + lock.l_len - 1));
    if (lock.l_pid > 0) text += " by process " + std::to_string(lock.l_pid);
  }
  ::close(fd);
  return text;
}

std::vector<std::string> EnvironmentWithoutDrives() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "STORMHOLD_DRIVE", 15) != 0) env.emplace_back(*e);
  }
  return env;
}

std::string StartChild(const std::string& exe, const std::string& cwd,
                       const std::vector<std::string>& env, Child* child) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Reason("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return Reason("pipe");
  }
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& s : env_copy) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe_copy = exe;
  char* argv[] = {exe_copy.data(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return Reason("fork");
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child starts with the signals as a shell would give them.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out[1]);
  ::close(err[1]);
  child->pid = pid;
  child->out_fd = out[0];
  child->err_fd = err[0];
  return "";
}

void PumpChild(Child* child, int millis, std::string* out, std::string* err) {
  struct pollfd fds[2] = {{child->out_fd, POLLIN, 0}, {child->err_fd, POLLIN, 0}};
  if (child->out_fd < 0 && child->err_fd < 0) {
    ::usleep(static_cast<useconds_t>(millis) * 1000);
    return;
  }
  if (::poll(fds, 2, millis) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[65536];
    ssize_t n = Retry([&] { return ::read(fds[i].fd, buf, sizeof buf); });
    if (n > 0) {
      (i == 0 ? out : err)->append(buf, static_cast<size_t>(n));
    } else {
      ::close(fds[i].fd);
      (i == 0 ? child->out_fd : child->err_fd) = -1;
    }
  }
}

int ChildStatus(Child* child, bool wait) {
  if (child->pid < 0) return -1;
  int status = 0;
  pid_t r = Retry([&] { return ::waitpid(child->pid, &status, wait ? 0 : WNOHANG); });
  if (r != child->pid) return -1;
  child->pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void SignalChild(const Child& child, int signal_number) {
  if (child.pid > 0) ::kill(child.pid, signal_number);
}

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = RecordStop;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    // One ignored at start (nohup) stays ignored.
    struct sigaction before {};
    if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

int StopSignalSeen() { return g_stop_signal; }

bool OpenReader(const std::string& path, FileReader* reader) {
  CloseReader(reader);
  const int fd = Retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  reader->fd = fd;
  reader->size = st.st_size;
  return true;
}

int64_t ReadAt(const FileReader& reader, int64_t offset, char* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = Retry([&] { return ::pread(reader.fd, into + got, size - got, offset + static_cast<off_t>(got)); });
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

void CloseReader(FileReader* reader) {
  if (reader->fd >= 0) ::close(reader->fd);
  reader->fd = -1;
  reader->size = 0;
}

}  // namespace upgrade
