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
//   CRASH_FAIL_CALL    flush, read, lock or open: the kind of call failed
//   CRASH_FAIL_AT      k: the k-th call of that kind on the board fails
//   CRASH_FAIL_ERRNO   eio, eintr, enolck, emfile, eacces, or short (a read
//                      gets half the bytes asked for)
//   CRASH_FAIL_STICKY  1: every later call of that kind fails the same way
//                      (a dead device, a file system without locks)
//   CRASH_FAIL_FILE    only calls on a path that ends so count towards
//                      CRASH_FAIL_AT, and only they fail
//   CRASH_POWER_DATA   at a power cut, what each file keeps of its writes
//                      since its last flush: lose (default), keep, or mixed
//                      (each file, by seed: none, all, or the first few)
//   CRASH_POWER_META   what becomes of creates, renames, removals and new
//                      directories not made durable by a flush of their
//                      directory or a syncfs: keep (default), undo, mixed
//                      (by seed, each directory keeps the first few, in
//                      order), or, as a file system that does not keep them
//                      in order leaves them: renames (only the renames
//                      stay) or reorder (by seed, any of them stay); a change
//                      of a name whose earlier change was undone is undone
//                      too
//   CRASH_POWER_SEED   what the mixed choices are drawn from
//   CRASH_SELF_ONLY    1: only the process started is under test; the
//                      programs it starts run without the interposer
//   CRASH_POWER_LOSE   a file whose path ends so loses all of its unflushed
//                      writes, whatever CRASH_POWER_DATA gives the others
//   CRASH_HOOK_READ    a path ending: CRASH_HOOK_AT counts the reads of the
//                      files whose path ends so instead of the counted calls
//                      (a stop in the middle of reading one large file)
//   CRASH_HOOK_AT      k: before the k-th counted call, run CRASH_HOOK (a
//                      shell command, without the interposer) and wait for
//                      it: another node at work at that moment
//
// The count file holds, after calls and writes, the flushes, reads, lock
// calls and opens made on the board, and the reads of CRASH_HOOK_READ's
// files.
//
// The power-cut model: the data of a file is durable up to its last fsync,
// fdatasync or syncfs; what was written after that may be lost, all of it,
// none, or all but the first few writes. A change of a directory (create,
// rename, unlink, link, mkdir, rmdir) is durable once that directory is
// flushed or its file system synced; before that it may be undone, a
// directory's changes undone from its last backwards. For each file
// written, the interposer keeps the content it had at its last flush point
// (empty when created in this run) and the writes since, keyed by inode,
// and a descriptor of its own to reach the inode after renames and closes.
#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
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
using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using Pread64Fn = ssize_t (*)(int, void*, size_t, off64_t);
using FcntlFn = int (*)(int, int, ...);
using FlockFn = int (*)(int, int);
using LockfFn = int (*)(int, int, off_t);
using RmdirFn = int (*)(const char*);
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
  ReadFn read;
  PreadFn pread;
  Pread64Fn pread64;
  FcntlFn fcntl, fcntl64;
  FlockFn flock;
  LockfFn lockf;
  RmdirFn rmdir;
};

// A write or truncation since a file's last flush, for the power cuts that
// keep only the first few of them.
struct Change {
  off_t offset;  // where the bytes went, or the length truncated to
  size_t size;
  char* bytes;  // nullptr: a truncation
};

// A file written in this run: its inode, a descriptor of ours on it, and,
// while it has writes not yet flushed, its content at the last flush and
// (when a power cut may keep some of them) the changes since.
struct Tracked {
  dev_t dev;
  ino_t ino;
  int fd;
  bool dirty;
  char* saved;
  size_t saved_size;
  Change* changes;
  int change_count, change_room;
  bool changes_lost;  // too many to keep: only "none" or "all" then
};

constexpr int kMaxTracked = 512;

// A change of a directory, undone at a power cut unless made durable.
enum MetaKind { kCreate, kMkdir, kRename, kUnlink, kRmdir, kLink };
struct MetaOp {
  MetaKind kind;
  char* path;      // the name made, removed, or renamed to
  char* from;      // a rename's old name
  char* dir;       // the directory of `path`
  char* from_dir;  // the directory of `from`, when another one
  bool durable, from_durable;
  int displaced;  // the tracked inode a rename replaced or an unlink removed, or -1
  bool displaced_dir;
  mode_t mode;
};

constexpr int kMaxMeta = 8192;

enum CallKind { kNoKind, kFlushKind, kReadKind, kLockKind, kOpenKind };

struct State {
  bool ready;
  Real real;
  char board[PATH_MAX];
  size_t board_len;
  uint64_t* counts;  // shared with the count file: calls, writes, and kinds
  uint64_t calls, writes;
  uint64_t kinds[5];  // by CallKind: flushes, reads, lock calls, opens
  int trace_fd;
  uint64_t stop_at;
  int stop_mode;  // 0 kill, 1 power, 2 signal
  int stop_signal;
  uint64_t fault_at;
  int fault;  // 0 none, 1 enospc, 2 eio, 3 short
  bool fault_sticky;
  bool faulted;
  int fail_kind;
  uint64_t fail_at;
  int fail_errno;  // -1: a short read
  bool fail_sticky;
  char fail_file[PATH_MAX];
  uint64_t fail_seen;  // calls of the kind failed, on that file
  int power_data;      // 0 lose, 1 keep, 2 mixed
  int power_meta;      // 0 keep, 1 undo, 2 mixed, 3 renames, 4 reorder
  uint64_t power_seed;
  char power_lose[PATH_MAX];
  uint64_t hook_at;
  const char* hook;
  char hook_read[PATH_MAX];  // "": the hook counts the state-changing calls
  uint64_t hook_reads;
  Tracked tracked[kMaxTracked];
  int tracked_count;
  MetaOp* meta;
  int meta_count;
  bool meta_full;
};

constexpr int kCountSlots = 7;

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
  Bind(r.read, "read");
  Bind(r.pread, "pread");
  Bind(r.pread64, "pread64");
  Bind(r.fcntl, "fcntl");
  Bind(r.fcntl64, "fcntl64");
  if (!r.fcntl64) r.fcntl64 = r.fcntl;
  Bind(r.flock, "flock");
  Bind(r.lockf, "lockf");
  Bind(r.rmdir, "rmdir");

  const char* board = getenv("CRASH_BOARD");
  if (board && *board && realpath(board, g.board)) g.board_len = strlen(g.board);
  g.trace_fd = -1;
  if (const char* t = getenv("CRASH_TRACE"); t && *t) {
    g.trace_fd = r.open(t, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (const char* c = getenv("CRASH_COUNT"); c && *c) {
    int fd = r.open(c, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0 && r.ftruncate(fd, kCountSlots * sizeof(uint64_t)) == 0) {
      void* m =
          mmap(nullptr, kCountSlots * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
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
  if (const char* k = getenv("CRASH_FAIL_CALL")) {
    if (strcmp(k, "flush") == 0) g.fail_kind = kFlushKind;
    if (strcmp(k, "read") == 0) g.fail_kind = kReadKind;
    if (strcmp(k, "lock") == 0) g.fail_kind = kLockKind;
    if (strcmp(k, "open") == 0) g.fail_kind = kOpenKind;
  }
  g.fail_at = EnvNumber("CRASH_FAIL_AT");
  if (const char* e = getenv("CRASH_FAIL_ERRNO")) {
    static const struct {
      const char* name;
      int value;
    } names[] = {{"eio", EIO},       {"eintr", EINTR},   {"enolck", ENOLCK},
                 {"emfile", EMFILE}, {"eacces", EACCES}, {"short", -1}};
    for (const auto& n : names) {
      if (strcmp(e, n.name) == 0) g.fail_errno = n.value;
    }
  }
  g.fail_sticky = EnvNumber("CRASH_FAIL_STICKY") != 0;
  if (const char* f = getenv("CRASH_FAIL_FILE")) snprintf(g.fail_file, sizeof g.fail_file, "%s", f);
  if (const char* d = getenv("CRASH_POWER_DATA")) {
    if (strcmp(d, "keep") == 0) g.power_data = 1;
    if (strcmp(d, "mixed") == 0) g.power_data = 2;
  }
  if (const char* m = getenv("CRASH_POWER_META")) {
    if (strcmp(m, "undo") == 0) g.power_meta = 1;
    if (strcmp(m, "mixed") == 0) g.power_meta = 2;
    if (strcmp(m, "renames") == 0) g.power_meta = 3;
    if (strcmp(m, "reorder") == 0) g.power_meta = 4;
  }
  g.power_seed = EnvNumber("CRASH_POWER_SEED");
  g.hook_at = EnvNumber("CRASH_HOOK_AT");
  if (const char* h = getenv("CRASH_HOOK")) g.hook = strdup(h);
  if (const char* h = getenv("CRASH_HOOK_READ")) snprintf(g.hook_read, sizeof g.hook_read, "%s", h);
  if (const char* l = getenv("CRASH_POWER_LOSE"))
    snprintf(g.power_lose, sizeof g.power_lose, "%s", l);
  if (EnvNumber("CRASH_SELF_ONLY") != 0) {
    char names[64][64];
    int n = 0;
    for (char** e = environ; *e && n < 64; ++e) {
      const char* eq = strchr(*e, '=');
      const size_t len = eq ? static_cast<size_t>(eq - *e) : 0;
      if (len > 0 && len < sizeof names[0] &&
          (strncmp(*e, "CRASH_", 6) == 0 || strncmp(*e, "LD_PRELOAD=", 11) == 0)) {
        memcpy(names[n], *e, len);
        names[n++][len] = '\0';
      }
    }
    for (int i = 0; i < n; ++i) unsetenv(names[i]);
  }
  if (g.stop_mode != 1) g.power_data = g.power_meta = 0;
  if (g.power_meta != 0) {
    g.meta = static_cast<MetaOp*>(calloc(kMaxMeta, sizeof(MetaOp)));
    if (!g.meta) abort();
  }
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

// With CRASH_SELF_ONLY the environment is cleaned before main runs.
__attribute__((constructor)) void InitEarly() {
  if (getenv("CRASH_SELF_ONLY")) Init();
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
  if (own < 0) own = g.real.open(link, O_RDONLY | O_CLOEXEC);
  if (own < 0) own = g.real.fcntl(fd, F_DUPFD_CLOEXEC, 100);
  if (own < 0) abort();
  Tracked* t = &g.tracked[g.tracked_count++];
  *t = Tracked{st.st_dev, st.st_ino, own, false, nullptr, 0, nullptr, 0, 0, false};
  return t;
}

int TrackedIndex(Tracked* t) { return t ? static_cast<int>(t - g.tracked) : -1; }

void DropChanges(Tracked* t) {
  for (int i = 0; i < t->change_count; ++i) free(t->changes[i].bytes);
  free(t->changes);
  t->changes = nullptr;
  t->change_count = t->change_room = 0;
  t->changes_lost = false;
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
    ssize_t n = g.real.pread(t->fd, buf + done, size - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  t->saved = buf;
  t->saved_size = done;
  t->dirty = true;
  DropChanges(t);
}

void SaveFd(int fd) { Save(Track(fd)); }

void Flushed(Tracked* t) {
  if (!t || !t->dirty) return;
  free(t->saved);
  t->saved = nullptr;
  t->dirty = false;
  DropChanges(t);
}

void FlushedFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0) Flushed(Find(st.st_dev, st.st_ino));
}

// The changes since the last flush are kept only when a power cut may keep
// some of them, and only up to a budget; beyond it the file keeps all or
// none.
size_t g_change_bytes = 0;
constexpr size_t kChangeBudget = size_t{256} << 20;

void Record(int fd, off_t offset, const void* bytes, size_t size) {
  if (g.power_data != 2) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  Tracked* t = Find(st.st_dev, st.st_ino);
  if (!t || !t->dirty || t->changes_lost) return;
  if (g_change_bytes + size > kChangeBudget) {
    DropChanges(t);
    t->changes_lost = true;
    return;
  }
  if (t->change_count == t->change_room) {
    int room = t->change_room ? 2 * t->change_room : 16;
    Change* c =
        static_cast<Change*>(realloc(t->changes, static_cast<size_t>(room) * sizeof(Change)));
    if (!c) abort();
    t->changes = c;
    t->change_room = room;
  }
  char* copy = nullptr;
  if (bytes) {
    copy = static_cast<char*>(malloc(size ? size : 1));
    if (!copy) abort();
    memcpy(copy, bytes, size);
    g_change_bytes += size;
  }
  t->changes[t->change_count++] = Change{offset, size, copy};
}

// Where a write() on `fd` is about to put its bytes.
off_t WriteOffset(int fd) {
  int flags = g.real.fcntl(fd, F_GETFL);
  struct stat st;
  if (flags >= 0 && (flags & O_APPEND) && fstat(fd, &st) == 0) return st.st_size;
  return lseek(fd, 0, SEEK_CUR);
}

// A changing directory: what its change was, to undo it at a power cut.
char* ParentOf(const char* abs) {
  char* d = strdup(abs);
  if (!d) abort();
  char* slash = strrchr(d, '/');
  if (slash && slash != d) *slash = '\0';
  if (slash == d) d[1] = '\0';
  return d;
}

void RecordMeta(MetaKind kind, const char* path, const char* from, int displaced,
                bool displaced_dir, mode_t mode) {
  if (!g.meta) return;
  if (g.meta_count == kMaxMeta) {
    g.meta_full = true;  // the rest stays, as a journalling file system keeps it
    return;
  }
  MetaOp& op = g.meta[g.meta_count++];
  op.kind = kind;
  op.path = strdup(path);
  op.dir = ParentOf(path);
  op.from = from ? strdup(from) : nullptr;
  op.from_dir = from ? ParentOf(from) : nullptr;
  if (op.from_dir && strcmp(op.from_dir, op.dir) == 0) {
    free(op.from_dir);
    op.from_dir = nullptr;
  }
  op.durable = op.from_durable = false;
  op.displaced = displaced;
  op.displaced_dir = displaced_dir;
  op.mode = mode;
}

void DirFlushed(const char* dir) {
  for (int i = 0; i < g.meta_count; ++i) {
    MetaOp& op = g.meta[i];
    if (strcmp(op.dir, dir) == 0) op.durable = true;
    if (op.from_dir && strcmp(op.from_dir, dir) == 0) op.from_durable = true;
  }
}

void AllFlushed() {
  for (int i = 0; i < g.tracked_count; ++i) Flushed(&g.tracked[i]);
  for (int i = 0; i < g.meta_count; ++i) g.meta[i].durable = g.meta[i].from_durable = true;
}

uint64_t g_rng;
uint64_t Next() {
  uint64_t z = (g_rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void WriteAll(int fd, const char* bytes, size_t size, off_t at) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = g.real.pwrite(fd, bytes + done, size - done, at + static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
}

// Each file with unflushed writes keeps none of them, all, or the first few.
void CutData() {
  for (int i = 0; i < g.tracked_count; ++i) {
    Tracked* t = &g.tracked[i];
    if (!t->dirty) continue;
    int keep = 0;  // changes kept; -1 all
    if (g.power_data == 1) keep = -1;
    if (g.power_data == 2) {
      const uint64_t pick = Next() % 3;
      if (pick == 1) keep = -1;
      if (pick == 2 && !t->changes_lost && t->change_count >= 2) {
        keep = 1 + static_cast<int>(Next() % static_cast<uint64_t>(t->change_count - 1));
      }
    }
    if (g.power_lose[0]) {
      char path[PATH_MAX];
      const size_t l = strlen(g.power_lose);
      if (FdPath(t->fd, path, sizeof path) && strlen(path) >= l &&
          strcmp(path + strlen(path) - l, g.power_lose) == 0) {
        keep = 0;
      }
    }
    if (keep < 0) continue;
    WriteAll(t->fd, t->saved, t->saved_size, 0);
    if (g.real.ftruncate(t->fd, static_cast<off_t>(t->saved_size)) != 0) abort();
    for (int c = 0; c < keep && c < t->change_count; ++c) {
      const Change& ch = t->changes[c];
      if (ch.bytes) {
        WriteAll(t->fd, ch.bytes, ch.size, ch.offset);
      } else if (g.real.ftruncate(t->fd, ch.offset) != 0) {
        abort();
      }
    }
  }
}

void RemoveTree(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    g.real.unlink(path);
    return;
  }
  if (DIR* d = opendir(path)) {
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      char child[PATH_MAX];
      snprintf(child, sizeof child, "%s/%s", path, e->d_name);
      RemoveTree(child);
    }
    closedir(d);
  }
  g.real.rmdir(path);
}

// A name that comes back: the inode it named, with what the disk holds of it.
void Restore(const char* path, int tracked, mode_t mode) {
  if (tracked < 0) return;
  Tracked* t = &g.tracked[tracked];
  struct stat st;
  if (fstat(t->fd, &st) != 0) abort();
  int fd = g.real.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) abort();
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = g.real.pread(t->fd, buf, sizeof buf, at);
    if (n < 0) abort();
    if (n == 0) break;
    WriteAll(fd, buf, static_cast<size_t>(n), at);
    at += n;
  }
  close(fd);
}

void Undo(const MetaOp& op) {
  switch (op.kind) {
    case kCreate:
    case kLink:
      g.real.unlink(op.path);
      break;
    case kMkdir:
      RemoveTree(op.path);
      break;
    case kRename:
      g.real.rename(op.path, op.from);
      if (op.displaced_dir) g.real.mkdir(op.path, op.mode & 07777);
      Restore(op.path, op.displaced, op.mode);
      break;
    case kUnlink:
      Restore(op.path, op.displaced, op.mode);
      break;
    case kRmdir:
      g.real.mkdir(op.path, op.mode & 07777);
      break;
  }
}

// Each directory keeps its changes up to its last flush and, after that,
// none of them, or (mixed) the first few. A change of two directories is
// kept when both keep it; once one change of a directory is lost, every
// later one of it is too.
void CutMeta() {
  if (!g.meta || g.meta_count == 0) return;
  struct Dir {
    const char* name;
    int pending, seen, keep;
    bool cut;
  };
  static Dir dirs[1024];
  int dir_count = 0;
  auto find = [&](const char* name) -> Dir* {
    for (int i = 0; i < dir_count; ++i) {
      if (strcmp(dirs[i].name, name) == 0) return &dirs[i];
    }
    if (dir_count == 1024) return nullptr;
    dirs[dir_count] = Dir{name, 0, 0, 0, false};
    return &dirs[dir_count++];
  };
  for (int i = 0; i < g.meta_count; ++i) {
    const MetaOp& op = g.meta[i];
    if (!op.durable) {
      if (Dir* d = find(op.dir)) ++d->pending;
    }
    if (op.from_dir && !op.from_durable) {
      if (Dir* d = find(op.from_dir)) ++d->pending;
    }
  }
  for (int i = 0; i < dir_count; ++i) {
    dirs[i].keep = g.power_meta == 2
                       ? static_cast<int>(Next() % static_cast<uint64_t>(dirs[i].pending + 1))
                       : 0;
  }
  bool* lost = static_cast<bool*>(calloc(static_cast<size_t>(g.meta_count), sizeof(bool)));
  if (!lost) abort();
  for (int i = 0; i < g.meta_count; ++i) {
    const MetaOp& op = g.meta[i];
    Dir* touched[2] = {nullptr, nullptr};
    if (!op.durable) touched[0] = find(op.dir);
    if (op.from_dir && !op.from_durable) touched[1] = find(op.from_dir);
    bool drop = false;
    for (Dir* d : touched) {
      if (d && (d->cut || d->seen++ >= d->keep)) drop = true;
    }
    if (!drop) continue;
    lost[i] = true;
    for (Dir* d : touched) {
      if (d) d->cut = true;
    }
  }
  for (int i = g.meta_count - 1; i >= 0; --i) {
    if (lost[i]) Undo(g.meta[i]);
  }
  free(lost);
}

// Out of order: each change stays or goes on its own (renames only, or by
// seed), except that a name whose change went keeps none of its later ones.
void CutMetaOutOfOrder() {
  bool* lost = static_cast<bool*>(calloc(static_cast<size_t>(g.meta_count), sizeof(bool)));
  if (!lost) abort();
  auto same = [](const char* a, const char* b) { return a && b && strcmp(a, b) == 0; };
  for (int i = 0; i < g.meta_count; ++i) {
    const MetaOp& op = g.meta[i];
    if (op.durable && (!op.from_dir || op.from_durable)) continue;
    bool drop = g.power_meta == 3 ? op.kind != kRename : Next() % 2 == 0;
    for (int j = 0; j < i && !drop; ++j) {
      const MetaOp& earlier = g.meta[j];
      if (!lost[j]) continue;
      drop = same(op.path, earlier.path) || same(op.path, earlier.from) ||
             same(op.from, earlier.path) || same(op.from, earlier.from);
    }
    lost[i] = drop;
  }
  for (int i = g.meta_count - 1; i >= 0; --i) {
    if (lost[i]) Undo(g.meta[i]);
  }
  free(lost);
}

void PowerCut() {
  g_rng = g.power_seed * 0x2545F4914F6CDD1Dull + g.stop_at;
  CutData();
  if (g.power_meta >= 3) {
    CutMetaOutOfOrder();
  } else {
    CutMeta();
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

void RunHook() {
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("LD_PRELOAD");
    execl("/bin/sh", "sh", "-c", g.hook, static_cast<char*>(nullptr));
    g.real.exit_now(127);
  }
  int status;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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
  if (g.hook && !g.hook_read[0] && g.calls == g.hook_at) RunHook();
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

// A flush, read, lock call or open on the board: 0 to go on, else the
// errno to fail with (-1: a short read).
int KindFault(int kind, const char* abs) {
  // The command hashes on several threads: counts must not be lost.
  const uint64_t n = __atomic_add_fetch(&g.kinds[kind], 1, __ATOMIC_RELAXED);
  if (g.counts) g.counts[1 + kind] = n;
  if (g.fail_kind != kind || g.fail_at == 0) return 0;
  if (g.fail_file[0]) {
    const size_t a = strlen(abs), f = strlen(g.fail_file);
    if (a < f || strcmp(abs + a - f, g.fail_file) != 0) return 0;
  }
  const uint64_t seen = __atomic_add_fetch(&g.fail_seen, 1, __ATOMIC_RELAXED);
  if (seen == g.fail_at || (g.fail_sticky && seen > g.fail_at)) return g.fail_errno;
  return 0;
}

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
  if (!PathCounts(dirfd, path, abs)) return call();
  if (int e = KindFault(kOpenKind, abs); e > 0) {
    errno = e;
    return -1;
  }
  if (!OpenFlagsChange(flags)) return call();
  Count(false, "%s %s%s%s", name, Short(abs), flags & O_CREAT ? " creat" : "",
        flags & O_TRUNC ? " trunc" : "");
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
    RecordMeta(kCreate, abs, nullptr, -1, false, mode);
  } else if (fd >= 0 && truncating) {
    Record(fd, 0, nullptr, 0);
  }
  return fd;
}

mode_t VaMode(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

template <typename F>
ssize_t DoWriteCounted(int fd, size_t count, const char* name, long long offset, const char* abs,
                       F call) {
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
ssize_t DoWrite(int fd, const void* buf, size_t count, const char* name, long long offset, F call) {
  char abs[PATH_MAX];
  if (!FdCounts(fd, abs)) return call(count);
  ssize_t r = DoWriteCounted(fd, count, name, offset, abs, call);
  if (r > 0) Record(fd, offset >= 0 ? offset : WriteOffset(fd) - r, buf, static_cast<size_t>(r));
  return r;
}

template <typename F>
int DoTruncate(int fd, long long length, const char* name, F call) {
  char abs[PATH_MAX];
  if (!FdCounts(fd, abs)) return call();
  Count(false, "%s %s %lld", name, Short(abs), length);
  SaveFd(fd);
  int r = call();
  if (r == 0) Record(fd, static_cast<off_t>(length), nullptr, 0);
  return r;
}

template <typename F>
int DoFlush(int fd, const char* name, bool whole_fs, F call) {
  char abs[PATH_MAX];
  if (!FdCounts(fd, abs)) return call();
  Count(false, "%s %s", name, Short(abs));
  if (int e = KindFault(kFlushKind, abs); e != 0) {
    errno = e > 0 ? e : EIO;
    return -1;
  }
  int r = call();
  if (r == 0) {
    struct stat st;
    if (whole_fs) {
      AllFlushed();
    } else if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      DirFlushed(abs);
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
  if (!g.meta) return call();
  // What the change replaces or removes, so that a power cut can bring it
  // back: the inode stays reachable through a descriptor of ours.
  const bool is_rename = strcmp(name, "rename") == 0;
  const bool is_unlink = strcmp(name, "unlink") == 0 || strcmp(name, "rmdir") == 0;
  const char* gone = is_rename ? a2 : is_unlink ? a1 : nullptr;
  int displaced = -1;
  bool gone_dir = false;
  mode_t mode = 0755;
  struct stat st;
  if (gone && lstat(gone, &st) == 0) {
    mode = st.st_mode;
    gone_dir = S_ISDIR(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      int probe = g.real.open(gone, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (probe >= 0) {
        displaced = TrackedIndex(Track(probe));
        close(probe);
      }
    }
  }
  int r = call();
  if (r != 0) return r;
  if (is_rename) {
    RecordMeta(kRename, a2, a1, displaced, gone_dir, mode);
  } else if (is_unlink) {
    RecordMeta(gone_dir ? kRmdir : kUnlink, a1, nullptr, displaced, false, mode);
  } else if (strcmp(name, "mkdir") == 0) {
    RecordMeta(kMkdir, a1, nullptr, -1, false, 0755);
  } else if (strcmp(name, "link") == 0) {
    RecordMeta(kLink, a2, nullptr, -1, false, 0644);
  }
  return r;
}

// Reads and lock calls on the board: counted, and failed when asked.
template <typename F>
ssize_t DoRead(int fd, size_t count, F call) {
  char abs[PATH_MAX];
  if (!FdCounts(fd, abs)) return call(count);
  if (const size_t a = strlen(abs), h = strlen(g.hook_read);
      h > 0 && a >= h && strcmp(abs + a - h, g.hook_read) == 0) {
    const uint64_t n = __atomic_add_fetch(&g.hook_reads, 1, __ATOMIC_RELAXED);
    if (g.counts) g.counts[6] = n;
    if (g.hook && n == g.hook_at) RunHook();
  }
  int e = KindFault(kReadKind, abs);
  if (e > 0) {
    errno = e;
    return -1;
  }
  return call(e < 0 && count >= 2 ? count / 2 : count);
}

bool Locks(int cmd, void* arg) {
  if (cmd != F_SETLK && cmd != F_SETLKW && cmd != F_OFD_SETLK && cmd != F_OFD_SETLKW) return false;
  return arg && static_cast<struct flock*>(arg)->l_type != F_UNLCK;
}

template <typename F>
int DoLock(int fd, bool locking, F call) {
  char abs[PATH_MAX];
  if (!locking || !FdCounts(fd, abs)) return call();
  if (int e = KindFault(kLockKind, abs); e > 0) {
    errno = e;
    return -1;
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
  return DoWrite(fd, buf, count, "write", -1, [&](size_t n) { return g.real.write(fd, buf, n); });
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  Init();
  return DoWrite(fd, buf, count, "pwrite", offset,
                 [&](size_t n) { return g.real.pwrite(fd, buf, n, offset); });
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  Init();
  return DoWrite(fd, buf, count, "pwrite", offset,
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
  return DoPath2(fd1, from, fd2, to, "rename", [&] { return g.real.renameat(fd1, from, fd2, to); });
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
  Init();
  return DoPath2(fd1, from, fd2, to, "rename",
                 [&] { return g.real.renameat2(fd1, from, fd2, to, flags); });
}

int unlink(const char* path) {
  Init();
  return DoPath2(AT_FDCWD, path, AT_FDCWD, nullptr, "unlink", [&] { return g.real.unlink(path); });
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

int rmdir(const char* path) {
  Init();
  return DoPath2(AT_FDCWD, path, AT_FDCWD, nullptr, "rmdir", [&] { return g.real.rmdir(path); });
}

ssize_t read(int fd, void* buf, size_t count) {
  Init();
  return DoRead(fd, count, [&](size_t n) { return g.real.read(fd, buf, n); });
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  Init();
  return DoRead(fd, count, [&](size_t n) { return g.real.pread(fd, buf, n, offset); });
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
  Init();
  return DoRead(fd, count, [&](size_t n) { return g.real.pread64(fd, buf, n, offset); });
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  Init();
  return DoLock(fd, Locks(cmd, arg), [&] { return g.real.fcntl(fd, cmd, arg); });
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  Init();
  return DoLock(fd, Locks(cmd, arg), [&] { return g.real.fcntl64(fd, cmd, arg); });
}

int flock(int fd, int operation) {
  Init();
  return DoLock(fd, !(operation & LOCK_UN), [&] { return g.real.flock(fd, operation); });
}

int lockf(int fd, int cmd, off_t length) {
  Init();
  return DoLock(fd, cmd != F_ULOCK, [&] { return g.real.lockf(fd, cmd, length); });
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

// A rename or an open made through syscall(2) counts as well.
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
    return DoPath2(fd1, from, fd2, to, "rename", [&] {
      return static_cast<int>(g.real.syscall(number, a[0], a[1], a[2], a[3], a[4]));
    });
  }
#endif
#if defined(SYS_openat2)
  if (number == SYS_openat2) {
    const auto* how = reinterpret_cast<const struct open_how*>(a[2]);
    const int flags = how ? static_cast<int>(how->flags) : 0;
    const mode_t mode = how ? static_cast<mode_t>(how->mode) : 0;
    return DoOpen(static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]), flags, mode,
                  "openat2",
                  [&] { return static_cast<int>(g.real.syscall(number, a[0], a[1], a[2], a[3])); });
  }
#endif
  return g.real.syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// The kernel's own copies write bytes this model never sees, so they are
// declined as a file system without them declines them: the program then
// copies by the writes the model records.
ssize_t copy_file_range(int, off64_t*, int, off64_t*, size_t, unsigned int) {
  errno = EXDEV;
  return -1;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == FICLONE || request == FICLONERANGE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  static int (*real)(int, unsigned long, ...) = nullptr;
  if (real == nullptr) Bind(real, "ioctl");
  return real(fd, request, arg);
}

}  // extern "C"
