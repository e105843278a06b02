// Test-only interposer, loaded with LD_PRELOAD into a converter: counts the
// calls that change the state of a board, stops the process at the k-th of
// them as `kill -9` or as a power cut would, or makes the k-th write fail.
// Nothing in the programs knows it is there; it is never installed.
//
// Environment (all optional except CRASH_BOARD):
//   CRASH_BOARD        directory; only calls on paths under it count
//   CRASH_COUNT        file that holds {calls, writes} as two uint64, kept
//                      up to date at every call (survives SIGKILL)
//   CRASH_TRACE        file that gets one line per counted call
//   CRASH_STOP_AT      k: stop before the k-th counted call; one more
//                      than the calls of a run stops at its exit
//   CRASH_STOP_MODE    kill (default): SIGKILL, everything done stays
//                      power: every file's writes since its last flush are
//                      put back first, then SIGKILL
//                      signal:N: send signal N to itself and go on
//   CRASH_FAULT_AT     k: the k-th write or pwrite under the board fails
//   CRASH_FAULT        enospc, eio, or short (half the bytes are written)
//   CRASH_FAULT_STICKY 1: every later write fails too (ENOSPC after a short
//                      one), as a full disk or a dead device does
//
// The power-cut model: the data of a file is durable up to its last fsync,
// fdatasync or syncfs; what was written after that is lost. Metadata
// (creates, renames, unlinks, mkdir) is kept, in the order it was made.
// For each file written, the interposer keeps the content it had at its
// last flush point (empty when created in this run), keyed by inode, and a
// descriptor of its own to reach the inode after renames and closes.
#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CreatFn = int (*)(const char*, mode_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);
using FtruncateFn = int (*)(int, off_t);
using Ftruncate64Fn = int (*)(int, off64_t);
using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);
using UnlinkFn = int (*)(const char*);
using UnlinkatFn = int (*)(int, const char*, int);
using MkdirFn = int (*)(const char*, mode_t);
using MkdiratFn = int (*)(int, const char*, mode_t);
using LinkFn = int (*)(const char*, const char*);
using LinkatFn = int (*)(int, const char*, int, const char*, int);
using FdFn = int (*)(int);
using SyscallFn = long (*)(long, ...);
using ExitFn = void (*)(int);

struct Real {
  OpenFn open, open64;
  OpenatFn openat, openat64;
  CreatFn creat, creat64;
  WriteFn write;
  PwriteFn pwrite;
  Pwrite64Fn pwrite64;
  FtruncateFn ftruncate;
  Ftruncate64Fn ftruncate64;
  RenameFn rename;
  RenameatFn renameat;
  Renameat2Fn renameat2;
  UnlinkFn unlink;
  UnlinkatFn unlinkat;
  MkdirFn mkdir;
  MkdiratFn mkdirat;
  LinkFn link;
  LinkatFn linkat;
  FdFn fsync, fdatasync, syncfs;
  SyscallFn syscall;
  ExitFn exit_now;
};

// A file written in this run: its inode, a descriptor of ours on it, and,
// while it has writes not yet flushed, its content at the last flush.
struct Tracked {
  dev_t dev;
  ino_t ino;
  int fd;
  bool dirty;
  char* saved;
  size_t saved_size;
};

constexpr int kMaxTracked = 512;

struct State {
  bool ready;
  Real real;
  char board[PATH_MAX];
  size_t board_len;
  uint64_t* counts;  // shared with the count file: calls, writes
  uint64_t calls, writes;
  int trace_fd;
  uint64_t stop_at;
  int stop_mode;  // 0 kill, 1 power, 2 signal
  int stop_signal;
  uint64_t fault_at;
  int fault;  // 0 none, 1 enospc, 2 eio, 3 short
  bool fault_sticky;
  bool faulted;
  Tracked tracked[kMaxTracked];
  int tracked_count;
};

State g;

template <typename F>
void Bind(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

uint64_t EnvNumber(const char* name) {
  const char* v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 10) : 0;
}

void Init() {
  if (g.ready) return;
  g.ready = true;
  Real& r = g.real;
  Bind(r.open, "open");
  Bind(r.open64, "open64");
  Bind(r.openat, "openat");
  Bind(r.openat64, "openat64");
  Bind(r.creat, "creat");
  Bind(r.creat64, "creat64");
  Bind(r.write, "write");
  Bind(r.pwrite, "pwrite");
  Bind(r.pwrite64, "pwrite64");
  Bind(r.ftruncate, "ftruncate");
  Bind(r.ftruncate64, "ftruncate64");
  Bind(r.rename, "rename");
  Bind(r.renameat, "renameat");
  Bind(r.renameat2, "renameat2");
  Bind(r.unlink, "unlink");
  Bind(r.unlinkat, "unlinkat");
  Bind(r.mkdir, "mkdir");
  Bind(r.mkdirat, "mkdirat");
  Bind(r.link, "link");
  Bind(r.linkat, "linkat");
  Bind(r.fsync, "fsync");
  Bind(r.fdatasync, "fdatasync");
  Bind(r.syncfs, "syncfs");
  Bind(r.syscall, "syscall");
  Bind(r.exit_now, "_exit");

  const char* board = getenv("CRASH_BOARD");
  if (board && *board && realpath(board, g.board)) g.board_len = strlen(g.board);
  g.trace_fd = -1;
  if (const char* t = getenv("CRASH_TRACE"); t && *t) {
    g.trace_fd = r.open(t, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (const char* c = getenv("CRASH_COUNT"); c && *c) {
    int fd = r.open(c, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0 && r.ftruncate(fd, 2 * sizeof(uint64_t)) == 0) {
      void* m = mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) g.counts = static_cast<uint64_t*>(m);
    }
    if (fd >= 0) close(fd);
  }
  g.stop_at = EnvNumber("CRASH_STOP_AT");
  if (const char* m = getenv("CRASH_STOP_MODE")) {
    if (strcmp(m, "power") == 0) g.stop_mode = 1;
    if (strncmp(m, "signal:", 7) == 0) {
      g.stop_mode = 2;
      g.stop_signal = atoi(m + 7);
    }
  }
  g.fault_at = EnvNumber("CRASH_FAULT_AT");
  if (const char* f = getenv("CRASH_FAULT")) {
    if (strcmp(f, "enospc") == 0) g.fault = 1;
    if (strcmp(f, "eio") == 0) g.fault = 2;
    if (strcmp(f, "short") == 0) g.fault = 3;
  }
  g.fault_sticky = EnvNumber("CRASH_FAULT_STICKY") != 0;
}

// --- paths ---------------------------------------------------------------

// Lexical clean-up of an absolute path: "." and empty parts dropped, ".."
// taking one part back. Enough for the paths the DOS layer builds.
void Normalize(char* p) {
  char out[PATH_MAX];
  size_t n = 0;
  const char* s = p;
  while (*s) {
    while (*s == '/') ++s;
    const char* e = s;
    while (*e && *e != '/') ++e;
    size_t len = static_cast<size_t>(e - s);
    if (len == 0 || (len == 1 && s[0] == '.')) {
    } else if (len == 2 && s[0] == '.' && s[1] == '.') {
      while (n > 0 && out[n - 1] != '/') --n;
      if (n > 0) --n;
    } else if (n + 1 + len < sizeof out) {
      out[n++] = '/';
      memcpy(out + n, s, len);
      n += len;
    }
    s = e;
  }
  if (n == 0) out[n++] = '/';
  out[n] = '\0';
  memcpy(p, out, n + 1);
}

bool FdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return false;
  out[n] = '\0';
  return true;
}

// Absolute form of `path` seen from directory descriptor `dirfd`.
bool Absolute(int dirfd, const char* path, char* out, size_t size) {
  if (!path) return false;
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
  } else {
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) return false;
    } else if (!FdPath(dirfd, base, sizeof base)) {
      return false;
    }
    size_t n = strlen(base);
    if (n + 1 + strlen(path) + 1 > size) return false;
    memcpy(out, base, n);
    out[n] = '/';
    memcpy(out + n + 1, path, strlen(path) + 1);
  }
  Normalize(out);
  return true;
}

bool UnderBoard(const char* abs) {
  if (g.board_len == 0) return false;
  return strncmp(abs, g.board, g.board_len) == 0 &&
         (abs[g.board_len] == '/' || abs[g.board_len] == '\0');
}

bool PathCounts(int dirfd, const char* path, char* abs) {
  Init();
  return Absolute(dirfd, path, abs, PATH_MAX) && UnderBoard(abs);
}

bool FdCounts(int fd, char* abs) {
  Init();
  return fd > 2 && FdPath(fd, abs, PATH_MAX) && UnderBoard(abs);
}

const char* Short(const char* abs) {
  const char* s = abs + g.board_len;
  return *s == '/' ? s + 1 : s;
}

// --- the power cut -------------------------------------------------------

Tracked* Find(dev_t dev, ino_t ino) {
  for (int i = 0; i < g.tracked_count; ++i) {
    if (g.tracked[i].dev == dev && g.tracked[i].ino == ino) return &g.tracked[i];
  }
  return nullptr;
}

Tracked* Track(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (Tracked* t = Find(st.st_dev, st.st_ino)) return t;
  if (g.tracked_count == kMaxTracked) abort();
  // A descriptor of our own on the inode, on a new open file description,
  // so that the program's locks and closes are not disturbed.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  int own = g.real.open(link, O_RDWR | O_CLOEXEC);
  if (own < 0) own = fcntl(fd, F_DUPFD_CLOEXEC, 100);
  if (own < 0) abort();
  Tracked* t = &g.tracked[g.tracked_count++];
  *t = Tracked{st.st_dev, st.st_ino, own, false, nullptr, 0};
  return t;
}

// Before the first change since the file's last flush: keep what the disk
// holds now.
void Save(Tracked* t) {
  if (!t || t->dirty) return;
  struct stat st;
  if (fstat(t->fd, &st) != 0) abort();
  size_t size = static_cast<size_t>(st.st_size);
  char* buf = static_cast<char*>(malloc(size ? size : 1));
  if (!buf) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(t->fd, buf + done, size - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  t->saved = buf;
  t->saved_size = done;
  t->dirty = true;
}

void SaveFd(int fd) { Save(Track(fd)); }

void Flushed(Tracked* t) {
  if (!t || !t->dirty) return;
  free(t->saved);
  t->saved = nullptr;
  t->dirty = false;
}

void FlushedFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0) Flushed(Find(st.st_dev, st.st_ino));
}

void PowerCut() {
  for (int i = 0; i < g.tracked_count; ++i) {
    Tracked* t = &g.tracked[i];
    if (!t->dirty) continue;
    size_t done = 0;
    while (done < t->saved_size) {
      ssize_t n = g.real.pwrite(t->fd, t->saved + done, t->saved_size - done,
                                static_cast<off_t>(done));
      if (n <= 0) abort();
      done += static_cast<size_t>(n);
    }
    if (g.real.ftruncate(t->fd, static_cast<off_t>(t->saved_size)) != 0) abort();
  }
}

// --- counting, stopping, faults -----------------------------------------

void Trace(const char* fmt, ...) {
  if (g.trace_fd < 0) return;
  char line[2 * PATH_MAX + 128];
  int n = snprintf(line, sizeof line, "%llu ", static_cast<unsigned long long>(g.calls));
  va_list ap;
  va_start(ap, fmt);
  n += vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, fmt, ap);
  va_end(ap);
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  ssize_t w = g.real.write(g.trace_fd, line, static_cast<size_t>(n));
  (void)w;
}

// One state-changing call is about to be made. Stops here when it is the
// chosen one: the call itself is never made.
void Count(bool is_write, const char* fmt, ...) {
  ++g.calls;
  if (is_write) ++g.writes;
  if (g.counts) {
    g.counts[0] = g.calls;
    g.counts[1] = g.writes;
  }
  if (g.trace_fd >= 0) {
    char detail[2 * PATH_MAX + 64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
    Trace("%s", detail);
  }
  if (g.calls != g.stop_at) return;
  if (g.stop_mode == 2) {
    kill(getpid(), g.stop_signal);
    return;
  }
  if (g.stop_mode == 1) PowerCut();
  kill(getpid(), SIGKILL);
  _exit(137);  // not reached
}

// The end of the process is one more point to stop at, right after the
// last call: a power cut there loses whatever the run never flushed.
void AtExit() {
  if (!g.ready || g.stop_at == 0 || g.stop_at != g.calls + 1 || g.stop_mode == 2) return;
  Count(false, "exit");
}

__attribute__((destructor)) void AtExitDestructor() { AtExit(); }

// For writes: 0 to go on, else the errno to fail with (-1: write short).
int WriteFault() {
  if (g.fault == 0 || g.fault_at == 0) return 0;
  if (g.writes == g.fault_at) {
    g.faulted = true;
    return g.fault == 1 ? ENOSPC : g.fault == 2 ? EIO : -1;
  }
  if (g.faulted && g.fault_sticky && g.writes > g.fault_at) return g.fault == 2 ? EIO : ENOSPC;
  return 0;
}

int OpenFlagsChange(int flags) { return flags & (O_CREAT | O_TRUNC); }

// The common part of every creating or truncating open.
template <typename F>
int DoOpen(int dirfd, const char* path, int flags, mode_t mode, const char* name, F call) {
  char abs[PATH_MAX];
  if (!OpenFlagsChange(flags) || !PathCounts(dirfd, path, abs)) return call();
  Count(false, "%s %s%s%s", name, Short(abs), flags & O_CREAT ? " creat" : "",
        flags & O_TRUNC ? " trunc" : "");
  (void)mode;
  struct stat before;
  bool existed = lstat(abs, &before) == 0;
  bool truncating = existed && (flags & O_TRUNC) && S_ISREG(before.st_mode);
  if (truncating) {
    int probe = g.real.open(abs, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (probe >= 0) {
      SaveFd(probe);
      close(probe);
    }
  }
  int fd = call();
  if (fd >= 0 && !existed) {
    // Created now: at a power cut it is there, and empty.
    Tracked* t = Track(fd);
    if (t && !t->dirty) {
      t->saved = static_cast<char*>(malloc(1));
      t->saved_size = 0;
      t->dirty = true;
    }
  }
  return fd;
}

mode_t VaMode(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

template <typename F>
ssize_t DoWrite(int fd, size_t count, const char* name, long long offset, F call) {
  char abs[PATH_MAX];
  if (!FdCounts(fd, abs)) return call(count);
  if (offset >= 0) {
    Count(true, "%s %s %zu @%lld", name, Short(abs), count, offset);
  } else {
    Count(true, "%s %s %zu", name, Short(abs), count);
  }
  SaveFd(fd);
  int fault = WriteFault();
  if (fault > 0) {
    errno = fault;
    return -1;
  }
  if (fault < 0) {
    if (count < 2) {
      errno = ENOSPC;
      return -1;
    }
    return call(count / 2);
  }
  return call(count);
}

template <typename F>
int DoTruncate(int fd, long long length, const char* name, F call) {
  char abs[PATH_MAX];
  if (!FdCounts(fd, abs)) return call();
  Count(false, "%s %s %lld", name, Short(abs), length);
  SaveFd(fd);
  return call();
}

template <typename F>
int DoFlush(int fd, const char* name, bool whole_fs, F call) {
  char abs[PATH_MAX];
  if (!FdCounts(fd, abs)) return call();
  Count(false, "%s %s", name, Short(abs));
  int r = call();
  if (r == 0) {
    if (whole_fs) {
      for (int i = 0; i < g.tracked_count; ++i) Flushed(&g.tracked[i]);
    } else {
      FlushedFd(fd);
    }
  }
  return r;
}

// Path calls (rename, unlink, mkdir, link): one or two paths.
template <typename F>
int DoPath2(int dfd1, const char* p1, int dfd2, const char* p2, const char* name, F call) {
  char a1[PATH_MAX], a2[PATH_MAX];
  bool c1 = PathCounts(dfd1, p1, a1);
  bool c2 = p2 && PathCounts(dfd2, p2, a2);
  if (!c1 && !c2) return call();
  if (p2) {
    Count(false, "%s %s -> %s", name, c1 ? Short(a1) : a1, c2 ? Short(a2) : a2);
  } else {
    Count(false, "%s %s", name, Short(a1));
  }
  return call();
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = VaMode(flags, ap);
  va_end(ap);
  Init();
  return DoOpen(AT_FDCWD, path, flags, mode, "open",
                [&] { return g.real.open(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = VaMode(flags, ap);
  va_end(ap);
  Init();
  return DoOpen(AT_FDCWD, path, flags, mode, "open",
                [&] { return g.real.open64(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = VaMode(flags, ap);
  va_end(ap);
  Init();
  return DoOpen(dirfd, path, flags, mode, "openat",
                [&] { return g.real.openat(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = VaMode(flags, ap);
  va_end(ap);
  Init();
  return DoOpen(dirfd, path, flags, mode, "openat",
                [&] { return g.real.openat64(dirfd, path, flags, mode); });
}

int creat(const char* path, mode_t mode) {
  Init();
  return DoOpen(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, "creat",
                [&] { return g.real.creat(path, mode); });
}

int creat64(const char* path, mode_t mode) {
  Init();
  return DoOpen(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, "creat",
                [&] { return g.real.creat64(path, mode); });
}

ssize_t write(int fd, const void* buf, size_t count) {
  Init();
  return DoWrite(fd, count, "write", -1, [&](size_t n) { return g.real.write(fd, buf, n); });
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  Init();
  return DoWrite(fd, count, "pwrite", offset,
                 [&](size_t n) { return g.real.pwrite(fd, buf, n, offset); });
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  Init();
  return DoWrite(fd, count, "pwrite", offset,
                 [&](size_t n) { return g.real.pwrite64(fd, buf, n, offset); });
}

int ftruncate(int fd, off_t length) {
  Init();
  return DoTruncate(fd, length, "ftruncate", [&] { return g.real.ftruncate(fd, length); });
}

int ftruncate64(int fd, off64_t length) {
  Init();
  return DoTruncate(fd, length, "ftruncate", [&] { return g.real.ftruncate64(fd, length); });
}

int fsync(int fd) {
  Init();
  return DoFlush(fd, "fsync", false, [&] { return g.real.fsync(fd); });
}

int fdatasync(int fd) {
  Init();
  return DoFlush(fd, "fdatasync", false, [&] { return g.real.fdatasync(fd); });
}

int syncfs(int fd) {
  Init();
  return DoFlush(fd, "syncfs", true, [&] { return g.real.syncfs(fd); });
}

int rename(const char* from, const char* to) {
  Init();
  return DoPath2(AT_FDCWD, from, AT_FDCWD, to, "rename", [&] { return g.real.rename(from, to); });
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
  Init();
  return DoPath2(fd1, from, fd2, to, "rename",
                 [&] { return g.real.renameat(fd1, from, fd2, to); });
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  Init();
  return DoPath2(fd1, from, fd2, to, "rename",
                 [&] { return g.real.renameat2(fd1, from, fd2, to, flags); });
}

int unlink(const char* path) {
  Init();
  return DoPath2(AT_FDCWD, path, AT_FDCWD, nullptr, "unlink",
                 [&] { return g.real.unlink(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
  Init();
  return DoPath2(dirfd, path, AT_FDCWD, nullptr, "unlink",
                 [&] { return g.real.unlinkat(dirfd, path, flags); });
}

int mkdir(const char* path, mode_t mode) {
  Init();
  return DoPath2(AT_FDCWD, path, AT_FDCWD, nullptr, "mkdir",
                 [&] { return g.real.mkdir(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  Init();
  return DoPath2(dirfd, path, AT_FDCWD, nullptr, "mkdir",
                 [&] { return g.real.mkdirat(dirfd, path, mode); });
}

int link(const char* from, const char* to) {
  Init();
  return DoPath2(AT_FDCWD, from, AT_FDCWD, to, "link", [&] { return g.real.link(from, to); });
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  Init();
  return DoPath2(fd1, from, fd2, to, "link",
                 [&] { return g.real.linkat(fd1, from, fd2, to, flags); });
}

void _exit(int status) {
  Init();
  AtExit();
  g.real.exit_now(status);
  __builtin_unreachable();
}

void _Exit(int status) { _exit(status); }

// A rename made through syscall(2) counts as well.
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  Init();
#if defined(SYS_renameat2)
  if (number == SYS_renameat2) {
    int fd1 = static_cast<int>(a[0]), fd2 = static_cast<int>(a[2]);
    const char* from = reinterpret_cast<const char*>(a[1]);
    const char* to = reinterpret_cast<const char*>(a[3]);
    return DoPath2(fd1, from, fd2, to, "rename",
                   [&] { return static_cast<int>(g.real.syscall(number, a[0], a[1], a[2], a[3], a[4])); });
  }
#endif
  return g.real.syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
