#include "platform/syscalls.h"

#include <cerrno>
#include <cstdio>

#include <sys/syscall.h>
#include <unistd.h>

namespace stormhold {

namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealClose(int fd) { return ::close(fd); }
ssize_t RealRead(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t RealWrite(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
off_t RealLseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int RealFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int RealFcntlLock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }
int RealUnlink(const char* path) { return ::unlink(path); }
int RealChmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
int RealMkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

int RealRenameNoReplace(const char* from, const char* to) {
#if defined(SYS_renameat2)
  // Called through syscall(2) so that an older C library without the
  // wrapper still gets the kernel's answer (EINVAL or ENOSYS when refused).
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kNoReplace));
#else
  (void)from;
  (void)to;
  errno = ENOSYS;
  return -1;
#endif
}

int RealLink(const char* from, const char* to) { return ::link(from, to); }
int RealStat(const char* path, struct stat* st) { return ::stat(path, st); }
int RealFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int RealStatvfs(const char* path, struct statvfs* st) { return ::statvfs(path, st); }
DIR* RealOpendir(const char* path) { return ::opendir(path); }
struct dirent* RealReaddir(DIR* dir) { return ::readdir(dir); }
int RealClosedir(DIR* dir) { return ::closedir(dir); }
int RealFutimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }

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
  return t;
}

}  // namespace

SysCallTable& Sys() {
  static SysCallTable table = RealTable();
  return table;
}

void ResetSysCalls() { Sys() = RealTable(); }

}  // namespace stormhold
