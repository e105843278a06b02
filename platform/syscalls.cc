/*
 * Gathers the system calls behind one table of function pointers, which callers reach as
 * Sys().name(...). The wrappers pass arguments, results and errno through unchanged, so retrying
 * after EINTR and finishing short reads or writes stay with the caller. RealTable fills a table
 * with these wrappers; Sys() hands out the one shared copy by reference, so that an entry can be
 * replaced, and ResetSysCalls puts the real ones back. A new call needs a wrapper here, a member
 * in the table and a line in RealTable.
 */
#include "platform/syscalls.h"

#include <linux/fs.h>

#include <cstdio>
#include <cstdlib>

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace stormhold {

namespace {

// Each entry calls the C library's function of the same name, never
// syscall(2): a test interposer loaded with LD_PRELOAD must see every call.
int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealClose(int fd) { return ::close(fd); }
ssize_t RealRead(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t RealWrite(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
off_t RealLseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int RealFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
// fcntl is variadic and the type of its third argument depends on `cmd`, so it has two entries:
// this one for the commands that take a struct flock, RealFcntlInt for those that take an int,
// such as F_GETFD.
int RealFcntlLock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }
int RealUnlink(const char* path) { return ::unlink(path); }
int RealChmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
int RealMkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
// Fails with EEXIST when `to` exists, tested and renamed in one step by the kernel; RealRename
// would replace the target. A file system without support for the flag answers EINVAL.
int RealRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int RealLink(const char* from, const char* to) { return ::link(from, to); }
int RealStat(const char* path, struct stat* st) { return ::stat(path, st); }
int RealFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int RealStatvfs(const char* path, struct statvfs* st) { return ::statvfs(path, st); }
DIR* RealOpendir(const char* path) { return ::opendir(path); }
// A null result means the end or an error; only errno, set to 0 before the call, tells them apart.
// The entry may be overwritten by the next call on the same stream.
dirent* RealReaddir(DIR* dir) { return ::readdir(dir); }
int RealClosedir(DIR* dir) { return ::closedir(dir); }
int RealFutimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
// Describes a symbolic link itself, where RealStat describes what it points to.
int RealLstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int RealRename(const char* from, const char* to) { return ::rename(from, to); }
int RealRmdir(const char* path) { return ::rmdir(path); }
int RealFsync(int fd) { return ::fsync(fd); }
// May leave out metadata that is not needed to read the data back, such as the times; RealFsync
// writes that too, and RealSyncfs the whole file system that holds `fd`.
int RealFdatasync(int fd) { return ::fdatasync(fd); }
int RealSyncfs(int fd) { return ::syncfs(fd); }
int RealFcntlInt(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int RealDup2(int from, int to) { return ::dup2(from, to); }
char* RealGetcwd(char* buf, size_t size) { return ::getcwd(buf, size); }
// A timeout of 0 returns at once, a negative one waits without limit.
int RealPoll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}
int RealIsatty(int fd) { return ::isatty(fd); }
pid_t RealTcgetpgrp(int fd) { return ::tcgetpgrp(fd); }
pid_t RealGetpgrp() { return ::getpgrp(); }
int RealTcgetattr(int fd, struct termios* t) { return ::tcgetattr(fd, t); }
// Reports success when any of the requested changes took hold, not only when all did.
int RealTcsetattr(int fd, int when, const struct termios* t) { return ::tcsetattr(fd, when, t); }
int RealClockGettime(clockid_t clock, struct timespec* now) { return ::clock_gettime(clock, now); }
int RealNanosleep(const struct timespec* pause, struct timespec* left) {
  return ::nanosleep(pause, left);
}

pid_t RealGetpid() { return ::getpid(); }
pid_t RealGetppid() { return ::getppid(); }
// Failure is MAP_FAILED, not a null pointer, as MemoryBlockAllocate tests.
void* RealMmap(void* at, size_t length, int protection, int flags, int fd, off_t offset) {
  return ::mmap(at, length, protection, flags, fd, offset);
}
int RealMunmap(void* at, size_t length) { return ::munmap(at, length); }
int RealMadvise(void* at, size_t length, int advice) { return ::madvise(at, length, advice); }
uid_t RealGeteuid() { return ::geteuid(); }
int RealGetresuid(uid_t* r, uid_t* e, uid_t* s) { return ::getresuid(r, e, s); }
int RealGetresgid(gid_t* r, gid_t* e, gid_t* s) { return ::getresgid(r, e, s); }
// With `size` 0 it returns the number of groups and leaves `list` alone, which is how to learn the
// size needed.
int RealGetgroups(int size, gid_t* list) { return ::getgroups(size, list); }
// Returns the error number itself instead of -1. A 0 with `*found` null means that there is no
// such user. The strings in `entry` point into `buf`, which must live as long as they are used.
int RealGetpwuidR(uid_t uid, struct passwd* entry, char* buf, size_t size, struct passwd** found) {
  return ::getpwuid_r(uid, entry, buf, size, found);
}
// When a process gives up root, the groups and the group ids have to change before the user ids:
// once those are dropped, the right to change the others is gone.
int RealInitgroups(const char* user, gid_t group) { return ::initgroups(user, group); }
int RealSetgroups(size_t size, const gid_t* list) { return ::setgroups(size, list); }
int RealSetresgid(gid_t r, gid_t e, gid_t s) { return ::setresgid(r, e, s); }
int RealSetresuid(uid_t r, uid_t e, uid_t s) { return ::setresuid(r, e, s); }
// `dir` counts only for a relative path, and `mode` only when the call creates a file.
int RealOpenat(int dir, const char* path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}
// The C library has no function for it: syscall(2), which the test
// interposer sees as well.
int RealOpenat2(int dir, const char* path, struct open_how* how, size_t size) {
  // syscall(2) returns a long, but here it is a descriptor or -1 with errno set, so the cast loses
  // nothing. `size` tells the kernel which form of open_how the caller was built with.
  return static_cast<int>(::syscall(SYS_openat2, dir, path, how, size));
}
int RealMkdirat(int dir, const char* path, mode_t mode) { return ::mkdirat(dir, path, mode); }
// Removes a directory only when `flags` has AT_REMOVEDIR, and other names only without it.
int RealUnlinkat(int dir, const char* path, int flags) { return ::unlinkat(dir, path, flags); }
int RealRenameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}
int RealLinkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return ::linkat(from_dir, from, to_dir, to, flags);
}
int RealFstatat(int dir, const char* path, struct stat* st, int flags) {
  return ::fstatat(dir, path, st, flags);
}
// Checks with the real user and group ids unless `flags` has AT_EACCESS.
int RealFaccessat(int dir, const char* path, int mode, int flags) {
  return ::faccessat(dir, path, mode, flags);
}
int RealFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int RealFstatvfs(int fd, struct statvfs* st) { return ::fstatvfs(fd, st); }
// On success the stream owns `fd`, and closedir closes it: the caller must not close it again. On
// failure it is still the caller's.
DIR* RealFdopendir(int fd) { return ::fdopendir(fd); }
// Reads at `offset` without moving the descriptor's own position, so users of one descriptor do
// not disturb each other.
ssize_t RealPread(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}
// On Linux a descriptor opened with O_APPEND writes at the end of the file, whatever `offset`
// says.
ssize_t RealPwrite(int fd, const void* buf, size_t count, off_t offset) {
  return ::pwrite(fd, buf, count, offset);
}
// The result is not NUL-terminated and is cut without an error when it does not fit: a return
// equal to `size` may be a shortened path.
ssize_t RealReadlink(const char* path, char* buf, size_t size) {
  return ::readlink(path, buf, size);
}
// With `resolved` null the result is allocated, and the caller frees it, as AbsolutePath does.
char* RealRealpath(const char* path, char* resolved) { return ::realpath(path, resolved); }
pid_t RealFork() { return ::fork(); }
// Returns only when it failed.
int RealExecve(const char* path, char* const argv[], char* const envp[]) {
  return ::execve(path, argv, envp);
}
int RealPipe2(int fds[2], int flags) { return ::pipe2(fds, flags); }
// With WNOHANG, 0 means that the child exists but has not changed state yet.
pid_t RealWaitpid(pid_t pid, int* status, int options) { return ::waitpid(pid, status, options); }
// Signal 0 sends nothing and only tests whether the process can be signalled; a `pid` below -1
// addresses a whole process group.
int RealKill(pid_t pid, int signal_number) { return ::kill(pid, signal_number); }
int RealSetpgid(pid_t pid, pid_t group) { return ::setpgid(pid, group); }
int RealChdir(const char* path) { return ::chdir(path); }
int RealIoctlWinsize(int fd, struct winsize* size) { return ::ioctl(fd, TIOCGWINSZ, size); }
// Makes `to_fd` share the data blocks of `from_fd` instead of copying them. It fails where the
// file system cannot do that or the two lie on different ones, so callers need another way to
// copy.
int RealIoctlClone(int to_fd, int from_fd) { return ::ioctl(to_fd, FICLONE, from_fd); }
// May copy less than `count`, and gives 0 at the end of the input. A null offset pointer uses and
// moves the descriptor's own position.
ssize_t RealCopyFileRange(int in_fd, off_t* in_at, int out_fd, off_t* out_at, size_t count,
                          unsigned flags) {
  return ::copy_file_range(in_fd, in_at, out_fd, out_at, count, flags);
}
// Writes no file metadata and so does not replace fsync for data that must survive a crash.
int RealSyncFileRange(int fd, off_t offset, off_t count, unsigned flags) {
  return ::sync_file_range(fd, offset, count, flags);
}
// Fails for a process that already leads its group, which is why it is usually called in a fresh
// child.
pid_t RealSetsid() { return ::setsid(); }
// Cannot fail, and returns the former mask; reading the mask this way also changes it.
mode_t RealUmask(mode_t mask) { return ::umask(mask); }
// `last` is included in the range.
int RealCloseRange(unsigned first, unsigned last, int flags) {
  return ::close_range(first, last, flags);
}
ssize_t RealReadlinkat(int dir, const char* path, char* buf, size_t size) {
  return ::readlinkat(dir, path, buf, size);
}
int RealFchdir(int fd) { return ::fchdir(fd); }

// Each wrapper is assigned by name, so the order of the table's members does not matter here.
SysCallTable RealTable() {
  SysCallTable t{};
  t.open = RealOpen;
  t.close = RealClose;
  t.read = RealRead;
  t.write = RealWrite;
  t.lseek = RealLseek;
  t.ftruncate = RealFtruncate;
  t.fcntl_lock = RealFcntlLock;
  t.unlink = RealUnlink;
  t.chmod = RealChmod;
  t.mkdir = RealMkdir;
  t.rename_noreplace = RealRenameNoReplace;
  t.link = RealLink;
  t.stat = RealStat;
  t.fstat = RealFstat;
  t.statvfs = RealStatvfs;
  t.opendir = RealOpendir;
  t.readdir = RealReaddir;
  t.closedir = RealClosedir;
  t.futimens = RealFutimens;
  t.lstat = RealLstat;
  t.rename = RealRename;
  t.rmdir = RealRmdir;
  t.fsync = RealFsync;
  t.fdatasync = RealFdatasync;
  t.syncfs = RealSyncfs;
  t.fcntl_int = RealFcntlInt;
  t.dup2 = RealDup2;
  t.getcwd = RealGetcwd;
  t.poll = RealPoll;
  t.isatty = RealIsatty;
  t.tcgetpgrp = RealTcgetpgrp;
  t.getpgrp = RealGetpgrp;
  t.tcgetattr = RealTcgetattr;
  t.tcsetattr = RealTcsetattr;
  t.clock_gettime = RealClockGettime;
  t.nanosleep = RealNanosleep;
  t.getpid = RealGetpid;
  t.getppid = RealGetppid;
  t.mmap = RealMmap;
  t.munmap = RealMunmap;
  t.madvise = RealMadvise;
  t.geteuid = RealGeteuid;
  t.getresuid = RealGetresuid;
  t.getresgid = RealGetresgid;
  t.getgroups = RealGetgroups;
  t.getpwuid_r = RealGetpwuidR;
  t.initgroups = RealInitgroups;
  t.setgroups = RealSetgroups;
  t.setresgid = RealSetresgid;
  t.setresuid = RealSetresuid;
  t.openat = RealOpenat;
  t.openat2 = RealOpenat2;
  t.mkdirat = RealMkdirat;
  t.unlinkat = RealUnlinkat;
  t.renameat2 = RealRenameat2;
  t.linkat = RealLinkat;
  t.fstatat = RealFstatat;
  t.faccessat = RealFaccessat;
  t.fchmod = RealFchmod;
  t.fstatvfs = RealFstatvfs;
  t.fdopendir = RealFdopendir;
  t.pread = RealPread;
  t.pwrite = RealPwrite;
  t.readlink = RealReadlink;
  t.realpath = RealRealpath;
  t.fork = RealFork;
  t.execve = RealExecve;
  t.pipe2 = RealPipe2;
  t.waitpid = RealWaitpid;
  t.kill = RealKill;
  t.setpgid = RealSetpgid;
  t.chdir = RealChdir;
  t.ioctl_winsize = RealIoctlWinsize;
  t.ioctl_clone = RealIoctlClone;
  t.copy_file_range = RealCopyFileRange;
  t.sync_file_range = RealSyncFileRange;
  t.setsid = RealSetsid;
  t.umask = RealUmask;
  t.close_range = RealCloseRange;
  t.readlinkat = RealReadlinkat;
  t.fchdir = RealFchdir;
  return t;
}

}  // namespace

// The table is built on the first call, so it is ready even for code that runs before main.
// ProgramStart goes through it before it installs its handlers, so these find it built. Replacing
// an entry takes no lock: do it while no other thread is making calls.
SysCallTable& Sys() {
  static SysCallTable table = RealTable();
  return table;
}

// Overwrites the table in place: references from Sys() stay valid, but a function pointer copied
// out earlier keeps its old target.
void ResetSysCalls() { Sys() = RealTable(); }

}  // namespace stormhold
