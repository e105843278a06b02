#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <vector>

#include <unistd.h>

#include "platform/drives.h"
#include "platform/syscalls.h"

namespace stormhold {

namespace {

// The DOS name of every open handle, indexed by descriptor.
std::vector<std::string>& HandleNames() {
  static std::vector<std::string> names;
  return names;
}

void RememberName(int fd, const std::string& name) {
  if (fd < 0) return;
  std::vector<std::string>& names = HandleNames();
  if (static_cast<size_t>(fd) >= names.size()) names.resize(static_cast<size_t>(fd) + 1);
  names[static_cast<size_t>(fd)] = name;
}

int DosError(int e) {
  switch (e) {
    case 0:
      return 0;
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EBUSY:
    case EISDIR:
      return 5;
    default:
      return 31;
  }
}

int WriteError(int e) {
  if (e == ENOSPC || e == EDQUOT) return 39;
  return DosError(e);
}

// Handles are 16-bit: a descriptor beyond that cannot be handed out.
int HandOut(int fd, const std::string& name, int16_t* handle) {
  if (fd > INT16_MAX) {
    Sys().close(fd);
    return 4;
  }
  RememberName(fd, name);
  *handle = static_cast<int16_t>(fd);
  return 0;
}

// Open-file-description locks first; where the kernel refuses them
// (EINVAL), classic process locks.
int LockCall(int fd, short type, uint32_t offset, uint32_t length) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = static_cast<off_t>(offset);
  l.l_len = static_cast<off_t>(length);
  l.l_pid = 0;
  if (Sys().fcntl_lock(fd, F_OFD_SETLK, &l) == 0) return 0;
  if (errno != EINVAL) return -1;
  l.l_pid = 0;
  return Sys().fcntl_lock(fd, F_SETLK, &l);
}

int LockError(int e) {
  switch (e) {
    case EAGAIN:
    case EACCES:
      return 33;
    case EINVAL:
    case ENOLCK:
    case ENOSYS:
    case EOPNOTSUPP:
      return 1;
    default:
      return 31;
  }
}

}  // namespace

int DosOpen(const std::string& dos_name, uint8_t mode, int16_t* handle) {
  *handle = -1;
  int flags;
  switch (mode & 0x07) {
    case 0:
      flags = O_RDONLY;
      break;
    case 1:
      flags = O_WRONLY;
      break;
    case 2:
      flags = O_RDWR;
      break;
    default:
      return 12;  // invalid access code
  }
  if (mode & 0x80) flags |= O_CLOEXEC;
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) return 3;
  // DOS refuses to open a directory as a file.
  if (r.is_directory) return 5;
  int fd = Sys().open(r.linux_path.c_str(), flags, 0);
  if (fd < 0) return DosError(errno);
  return HandOut(fd, dos_name, handle);
}

int DosCreate(const std::string& dos_name, int16_t* handle) {
  *handle = -1;
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) return 3;
  if (r.is_directory) return 5;
  int fd = Sys().open(r.linux_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno == ENOENT ? 3 : DosError(errno);
  return HandOut(fd, dos_name, handle);
}

int DosClose(int16_t handle) {
  if (Sys().close(handle) != 0) return DosError(errno);
  RememberName(handle, "");
  return 0;
}

int DosRead(int16_t handle, void* buffer, uint16_t count, uint16_t* done) {
  *done = 0;
  ssize_t n;
  do {
    n = Sys().read(handle, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return DosError(errno);
  *done = static_cast<uint16_t>(n);
  return 0;
}

int DosWrite(int16_t handle, const void* buffer, uint16_t count, uint16_t* done) {
  *done = 0;
  if (count == 0) {
    off_t here = Sys().lseek(handle, 0, SEEK_CUR);
    if (here < 0) return DosError(errno);
    if (Sys().ftruncate(handle, here) != 0) return WriteError(errno);
    return 0;
  }
  // One transfer, as DOS makes it: a short count is handed back as it is.
  ssize_t n;
  do {
    n = Sys().write(handle, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WriteError(errno);
  *done = static_cast<uint16_t>(n);
  return 0;
}

int DosSeek(int16_t handle, int32_t distance, int whence, int32_t* position) {
  int w;
  switch (whence) {
    case 0:
      w = SEEK_SET;
      break;
    case 1:
      w = SEEK_CUR;
      break;
    case 2:
      w = SEEK_END;
      break;
    default:
      return 1;
  }
  off_t at = Sys().lseek(handle, distance, w);
  if (at < 0) return DosError(errno);
  if (at > INT32_MAX) return 31;  // beyond what a 32-bit offset can say
  *position = static_cast<int32_t>(at);
  return 0;
}

int DosLock(int16_t handle, uint32_t offset, uint32_t length) {
  // A length of 0 would mean "to the end and beyond" to fcntl; DOS locks
  // nothing for it.
  if (length == 0) return 0;
  if (LockCall(handle, F_WRLCK, offset, length) == 0) return 0;
  int e = errno;
  // A write lock needs write access; a read-only handle still excludes
  // writers with a read lock.
  if (e == EBADF) {
    if (LockCall(handle, F_RDLCK, offset, length) == 0) return 0;
    e = errno;
  }
  return LockError(e);
}

int DosUnlock(int16_t handle, uint32_t offset, uint32_t length) {
  if (length == 0) return 0;
  if (LockCall(handle, F_UNLCK, offset, length) == 0) return 0;
  return LockError(errno);
}

int DosDelete(const std::string& dos_name) {
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) return 3;
  if (!r.exists) return 2;
  if (r.is_directory) return 5;
  if (Sys().unlink(r.linux_path.c_str()) != 0) return DosError(errno);
  return 0;
}

int DosSetAttributes(const std::string& dos_name, uint16_t attributes) {
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) return 3;
  if (!r.exists) return 2;
  struct stat st {};
  if (Sys().stat(r.linux_path.c_str(), &st) != 0) return DosError(errno);
  mode_t mode = st.st_mode & 07777;
  // Read-only takes every write bit away; clearing it gives the owner
  // write access back and leaves group and others as they were.
  mode_t wanted = (attributes & 0x01) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (wanted == mode) return 0;
  if (Sys().chmod(r.linux_path.c_str(), wanted) != 0) return DosError(errno);
  return 0;
}

int DosMakeDir(const std::string& dos_name) {
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) return 3;
  if (r.exists) return 5;
  if (Sys().mkdir(r.linux_path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return 5;
    if (errno == ENOENT) return 3;
    return DosError(errno);
  }
  return 0;
}

int DosRename(const std::string& from, const std::string& to) {
  if (from.empty()) return 53;
  if (to.empty()) return 76;
  ResolvedPath source;
  if (ResolveDosPath(from, &source) != 0) return 76;
  if (!source.exists) return 53;
  ResolvedPath target;
  if (ResolveDosPath(to, &target) != 0) return 76;
  if (source.drive != target.drive) return 74;
  if (target.exists) return 58;

  const char* a = source.linux_path.c_str();
  const char* b = target.linux_path.c_str();
  int e = 0;
  if (Sys().rename_noreplace(a, b) == 0) return 0;
  e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // No renameat2 here (older kernel, or a file system without it): a
    // hard link refuses an existing target just as well.
    if (Sys().link(a, b) != 0) {
      e = errno;
    } else if (Sys().unlink(a) != 0) {
      Sys().unlink(b);
      return 5;
    } else {
      return 0;
    }
  }
  switch (e) {
    case EEXIST:
    case ENOTEMPTY:
      return 58;
    case EXDEV:
      return 74;
    case ENOENT:
      return 53;
    case ENOTDIR:
      return 76;
    default:
      return 5;
  }
}

bool DosExists(const std::string& dos_name) {
  if (dos_name.empty()) return false;
  ResolvedPath r;
  return ResolveDosPath(dos_name, &r) == 0 && r.exists;
}

int32_t DosFreeBytes(int drive) {
  std::string root;
  if (!DriveRoot(drive, &root)) return -1;
  struct statvfs st {};
  if (Sys().statvfs(root.c_str(), &st) != 0) return -1;
  unsigned long long bytes =
      static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_frsize);
  if (bytes > static_cast<unsigned long long>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(bytes);
}

bool DosBeyondOffsets(int16_t handle) {
  struct stat st {};
  return Sys().fstat(handle, &st) == 0 && st.st_size > INT32_MAX;
}

std::string DosHandleName(int16_t handle) {
  const std::vector<std::string>& names = HandleNames();
  if (handle < 0 || static_cast<size_t>(handle) >= names.size()) return "";
  return names[static_cast<size_t>(handle)];
}

}  // namespace stormhold
