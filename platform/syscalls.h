// The few system calls the DOS layer makes, behind one replaceable table.
//
// Tests swap a single entry (say `write`) to make the k-th call fail or fall
// short, and count calls; nothing above platform/ can tell the difference.
// Every call the layer makes goes through `Sys()`: never call these
// functions directly from platform code, or a fault test cannot reach them.
#pragma once

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <termios.h>

namespace stormhold {

struct SysCallTable {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  int (*fcntl_lock)(int fd, int cmd, struct flock* lock);  // F_OFD_SETLK & co.
  int (*unlink)(const char* path);
  int (*chmod)(const char* path, mode_t mode);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rename_noreplace)(const char* from, const char* to);  // renameat2
  int (*link)(const char* from, const char* to);
  int (*stat)(const char* path, struct stat* st);
  int (*fstat)(int fd, struct stat* st);
  int (*statvfs)(const char* path, struct statvfs* st);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  int (*futimens)(int fd, const struct timespec times[2]);  // file time stamps
  // Added for durability, refusals, the keyboard, the terminal and the clock.
  int (*lstat)(const char* path, struct stat* st);
  int (*rename)(const char* from, const char* to);  // replaces: only onto our own placeholder
  int (*rmdir)(const char* path);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*syncfs)(int fd);
  int (*fcntl_int)(int fd, int cmd, int arg);  // F_GETFD, F_GETFL, F_SETFL
  int (*dup2)(int from, int to);
  char* (*getcwd)(char* buf, size_t size);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
  int (*isatty)(int fd);
  int (*tcgetattr)(int fd, struct termios* t);
  int (*tcsetattr)(int fd, int when, const struct termios* t);
  int (*clock_gettime)(clockid_t clock, struct timespec* now);
  int (*nanosleep)(const struct timespec* pause, struct timespec* left);
  pid_t (*getpid)();
  pid_t (*getppid)();
  // Working memory for large blocks.
  void* (*mmap)(void* at, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* at, size_t length);
  int (*madvise)(void* at, size_t length, int advice);
  // Who the process is, and becoming another user.
  uid_t (*geteuid)();
  int (*getresuid)(uid_t* real, uid_t* effective, uid_t* saved);
  int (*getresgid)(gid_t* real, gid_t* effective, gid_t* saved);
  int (*getgroups)(int size, gid_t* list);
  int (*getpwuid_r)(uid_t uid, struct passwd* entry, char* buf, size_t size, struct passwd** found);
  int (*initgroups)(const char* user, gid_t group);
  int (*setgroups)(size_t size, const gid_t* list);
  int (*setresgid)(gid_t real, gid_t effective, gid_t saved);
  int (*setresuid)(uid_t real, uid_t effective, uid_t saved);
  // Whose terminal it is: the modes are changed only by its foreground.
  pid_t (*tcgetpgrp)(int fd);
  pid_t (*getpgrp)();
  // Work below a directory held open, never through a path looked up again.
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  int (*openat2)(int dir, const char* path, struct open_how* how,
                 size_t size);  // ENOSYS on old kernels
  int (*mkdirat)(int dir, const char* path, mode_t mode);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
  int (*faccessat)(int dir, const char* path, int mode, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*fstatvfs)(int fd, struct statvfs* st);
  DIR* (*fdopendir)(int fd);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  ssize_t (*readlink)(const char* path, char* buf, size_t size);
  char* (*realpath)(const char* path, char* resolved);
  // Child processes.
  pid_t (*fork)();
  int (*execve)(const char* path, char* const argv[], char* const envp[]);
  int (*pipe2)(int fds[2], int flags);
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  int (*kill)(pid_t pid, int signal_number);
  int (*setpgid)(pid_t pid, pid_t group);
  int (*chdir)(const char* path);
  // The terminal's size (TIOCGWINSZ).
  int (*ioctl_winsize)(int fd, struct winsize* size);
  // Copies the kernel makes for us: a shared-extent clone of a whole file
  // (FICLONE, where the file system has it) and an in-kernel copy.
  int (*ioctl_clone)(int to_fd, int from_fd);
  ssize_t (*copy_file_range)(int in_fd, off_t* in_at, int out_fd, off_t* out_at, size_t count,
                             unsigned flags);
  // Starts the write-out of a file's dirty pages ahead of its flush.
  int (*sync_file_range)(int fd, off_t offset, off_t count, unsigned flags);
  // What root hands a child or the board's owner: a session of its own, the
  // mode bits of what is made, no inherited descriptor, links read in place.
  pid_t (*setsid)();
  mode_t (*umask)(mode_t mask);
  int (*close_range)(unsigned first, unsigned last, int flags);
  ssize_t (*readlinkat)(int dir, const char* path, char* buf, size_t size);
  int (*fchdir)(int fd);
};

// The table in force. Tests may assign to its entries.
SysCallTable& Sys();

// Puts every entry back to the real system call.
void ResetSysCalls();

// Makes `call` again for as long as a signal interrupts it (-1 and EINTR).
// The one place where interrupted calls are retried: a stop signal is only
// recorded, so whatever it interrupted must still happen. Not for close,
// which Linux has already done when it reports EINTR.
template <typename Result, typename... Params, typename... Args>
Result Uninterrupted(Result (*call)(Params...), Args... args) {
  Result r;
  do {
    r = call(args...);
  } while (r == static_cast<Result>(-1) && errno == EINTR);
  return r;
}

}  // namespace stormhold
