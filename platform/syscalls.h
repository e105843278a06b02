// The few system calls the DOS layer makes, behind one replaceable table.
//
// Tests swap a single entry (say `write`) to make the k-th call fail or fall
// short, and count calls; nothing above platform/ can tell the difference.
// Every call the layer makes goes through `Sys()`: never call these
// functions directly from platform code, or a fault test cannot reach them.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <dirent.h>
#include <fcntl.h>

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
};

// The table in force. Tests may assign to its entries.
SysCallTable& Sys();

// Puts every entry back to the real system call.
void ResetSysCalls();

}  // namespace stormhold
