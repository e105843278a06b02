#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/drives.h"
#include "platform/process.h"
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

struct Failure {
  std::string text;  // "<linux path>: <reason>"
  bool refusal = false;
};

Failure& LastFailure() {
  static Failure failure;
  return failure;
}

// Paths on the current drive's root start with "./"; the message shows
// them as the sysop would type them.
void NoteFailure(const std::string& linux_path, const std::string& reason, bool refusal = false) {
  std::string shown = linux_path.compare(0, 2, "./") == 0 ? linux_path.substr(2) : linux_path;
  LastFailure().text = shown + ": " + reason;
  LastFailure().refusal = refusal;
}

void NoteErrno(const std::string& linux_path, int e) { NoteFailure(linux_path, std::strerror(e)); }

// What a non-regular entry is, for the refusal; "" for a regular file.
std::string KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "not a regular file (a directory)";
  if (S_ISFIFO(mode)) return "not a regular file (a FIFO)";
  if (S_ISCHR(mode)) return "not a regular file (a character device)";
  if (S_ISBLK(mode)) return "not a regular file (a block device)";
  if (S_ISSOCK(mode)) return "not a regular file (a socket)";
  return "not a regular file";
}

// The kind of what stands at `path` itself (links not followed).
std::string KindAt(const std::string& path) {
  struct stat st {};
  if (Uninterrupted(Sys().lstat, path.c_str(), &st) != 0) return "";
  return KindOf(st.st_mode);
}

int Refuse(const std::string& path, const std::string& kind) {
  NoteFailure(path, kind, true);
  return kDosAccessDenied;
}

int DosError(int e) {
  switch (e) {
    case 0:
      return 0;
    case ENOENT:
      return kDosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EBUSY:
    case EISDIR:
      return kDosAccessDenied;
    default:
      return kDosGeneralFailure;
  }
}

int WriteError(int e) {
  if (e == ENOSPC || e == EDQUOT) return kDosDiskFull;
  return DosError(e);
}

// Handles are 16-bit: a descriptor beyond that cannot be handed out.
int HandOut(int fd, const std::string& name, int16_t* handle) {
  if (fd > INT16_MAX) {
    Sys().close(fd);
    return kDosTooManyOpenFiles;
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
  if (Uninterrupted(Sys().fcntl_lock, fd, F_OFD_SETLK, &l) == 0) return 0;
  if (errno != EINVAL) return -1;
  l.l_pid = 0;
  return Uninterrupted(Sys().fcntl_lock, fd, F_SETLK, &l);
}

int LockError(int e) {
  switch (e) {
    case EAGAIN:
    case EACCES:
      return kDosLockViolation;
    case EINVAL:
    case ENOLCK:
    case ENOSYS:
    case EOPNOTSUPP:
      return kDosInvalidFunction;
    default:
      return kDosGeneralFailure;
  }
}

}  // namespace

namespace {

// Opens a regular file, and nothing else: no symbolic link in its place
// (O_NOFOLLOW), no FIFO or device (looked at first, and opened without
// blocking so that one swapped in meanwhile cannot hang the open; checked
// again on the open file). Gives 5 for a refusal; else 0, with *fd_out the
// descriptor or -1 and errno. ENOENT is left to the caller to note.
int OpenRegular(const ResolvedPath& r, int flags, mode_t mode, int* fd_out) {
  const std::string& path = r.linux_path;
  if (r.exists && !S_ISREG(r.mode)) {
    std::string kind = KindAt(path);
    return Refuse(path, kind.empty() ? KindOf(r.mode) : kind);
  }
  flags |= O_NOFOLLOW | O_NOCTTY;
  int fd = Uninterrupted(Sys().open, path.c_str(), flags | O_NONBLOCK, mode);
  if (fd < 0 && errno == EAGAIN) {
    // A lease held by a file server: wait for it as a plain open does.
    fd = Uninterrupted(Sys().open, path.c_str(), flags, mode);
  }
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENXIO || e == EISDIR || e == EWOULDBLOCK) {
      std::string kind = KindAt(path);
      if (!kind.empty()) return Refuse(path, kind);
    }
    if (e != ENOENT) NoteErrno(path, e);
    *fd_out = -1;
    errno = e;
    return 0;  // the caller maps errno
  }
  struct stat st {};
  if (Uninterrupted(Sys().fstat, fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    Sys().close(fd);
    return Refuse(path, KindOf(st.st_mode));
  }
  // The only status flag the open set that F_SETFL changes is O_NONBLOCK.
  Sys().fcntl_int(fd, F_SETFL, 0);
  *fd_out = fd;
  return 0;
}

// The result of OpenRegular as a DOS error, the handle handed out.
int OpenResult(int result, int fd, const std::string& dos_name, int16_t* handle,
               bool missing_is_path) {
  if (result != 0) return result;
  if (fd < 0) {
    if (errno == ENOENT && missing_is_path) return kDosPathNotFound;
    return DosError(errno);
  }
  return HandOut(fd, dos_name, handle);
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
      return kDosInvalidAccess;  // invalid access code
  }
  if (mode & 0x80) flags |= O_CLOEXEC;
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) {
    NoteErrno(r.linux_path.empty() ? dos_name : r.linux_path, ENOENT);
    return kDosPathNotFound;
  }
  int fd = -1;
  int result = OpenRegular(r, flags, 0, &fd);
  return OpenResult(result, fd, dos_name, handle, false);
}

int DosCreate(const std::string& dos_name, int16_t* handle) {
  *handle = -1;
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) {
    NoteErrno(r.linux_path.empty() ? dos_name : r.linux_path, ENOENT);
    return kDosPathNotFound;
  }
  int fd = -1;
  int result = OpenRegular(r, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, &fd);
  if (result == 0 && fd < 0 && errno == ENOENT) NoteErrno(r.linux_path, ENOENT);
  if (result == 0 && fd >= 0) NoteNameAdded(r.linux_path);
  return OpenResult(result, fd, dos_name, handle, true);
}

int DosCreateNew(const std::string& dos_name, int16_t* handle) {
  *handle = -1;
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) {
    NoteErrno(r.linux_path.empty() ? dos_name : r.linux_path, ENOENT);
    return kDosPathNotFound;
  }
  int fd = -1;
  int result = OpenRegular(r, O_RDWR | O_CREAT | O_CLOEXEC, 0666, &fd);
  if (result == 0 && fd < 0 && errno == ENOENT) NoteErrno(r.linux_path, ENOENT);
  if (result == 0 && fd >= 0) NoteNameAdded(r.linux_path);
  return OpenResult(result, fd, dos_name, handle, true);
}

int DosClose(int16_t handle) {
  if (Sys().close(handle) != 0) return DosError(errno);
  RememberName(handle, "");
  return 0;
}

int DosRead(int16_t handle, void* buffer, uint16_t count, uint16_t* done) {
  *done = 0;
  // A DOS read of a file falls short only at its end, and callers take a
  // short count for the end. Linux may hand back less before it (a network
  // or user-space file system): the rest is asked for until the end.
  char* bytes = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < count) {
    ssize_t n = Uninterrupted(Sys().read, static_cast<int>(handle), static_cast<void*>(bytes + got),
                              static_cast<size_t>(count) - got);
    if (n < 0) return DosError(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
    *done = static_cast<uint16_t>(got);
    struct stat st {};
    if (got < count &&
        (Uninterrupted(Sys().fstat, static_cast<int>(handle), &st) != 0 || !S_ISREG(st.st_mode))) {
      break;  // a pipe or a terminal: one transfer, as it comes
    }
  }
  return 0;
}

int DosWrite(int16_t handle, const void* buffer, uint16_t count, uint16_t* done) {
  *done = 0;
  if (count == 0) {
    off_t here = Sys().lseek(handle, 0, SEEK_CUR);
    if (here < 0) return DosError(errno);
    if (Uninterrupted(Sys().ftruncate, static_cast<int>(handle), here) != 0)
      return WriteError(errno);
    return 0;
  }
  // One transfer, as DOS makes it: a short count is handed back as it is.
  ssize_t n =
      Uninterrupted(Sys().write, static_cast<int>(handle), buffer, static_cast<size_t>(count));
  if (n < 0) return WriteError(errno);
  *done = static_cast<uint16_t>(n);
  return 0;
}

int DosWriteLong(int16_t handle, const void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (count <= 0xFFFF) {
    uint16_t short_done = 0;
    const int error = DosWrite(handle, buffer, static_cast<uint16_t>(count), &short_done);
    *done = short_done;
    return error;
  }
  ssize_t n =
      Uninterrupted(Sys().write, static_cast<int>(handle), buffer, static_cast<size_t>(count));
  if (n < 0) return WriteError(errno);
  *done = static_cast<uint32_t>(n);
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
      return kDosInvalidFunction;
  }
  off_t at = Sys().lseek(handle, distance, w);
  if (at < 0) return DosError(errno);
  if (at > INT32_MAX) return kDosGeneralFailure;  // beyond what a 32-bit offset can say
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

namespace {

// One line of /proc/locks: "1: POSIX  ADVISORY  WRITE 4242 08:01:1234 0 EOF".
// Lines of waiters ("1: -> POSIX ...") hold nothing and are skipped.
bool HolderOnLine(const std::string& line, unsigned long major_no, unsigned long minor_no,
                  unsigned long long inode, unsigned long long first, unsigned long long last,
                  long* pid) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 8 || fields[1] == "->") return false;
  unsigned long ma = 0, mi = 0;
  unsigned long long ino = 0;
  if (std::sscanf(fields[5].c_str(), "%lx:%lx:%llu", &ma, &mi, &ino) != 3) return false;
  if (ma != major_no || mi != minor_no || ino != inode) return false;
  const unsigned long long from = std::strtoull(fields[6].c_str(), nullptr, 10);
  const unsigned long long to =
      fields[7] == "EOF" ? ~0ULL : std::strtoull(fields[7].c_str(), nullptr, 10);
  if (to < first || from > last) return false;
  *pid = std::strtol(fields[4].c_str(), nullptr, 10);
  return true;
}

}  // namespace

int DosLockHolder(int16_t handle, uint32_t offset, uint32_t length) {
  struct stat st {};
  if (length == 0 || Uninterrupted(Sys().fstat, handle, &st) != 0) return 0;
  int fd = Uninterrupted(Sys().open, "/proc/locks", O_RDONLY | O_CLOEXEC, static_cast<mode_t>(0));
  if (fd < 0) return 0;
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = Uninterrupted(Sys().read, fd, static_cast<void*>(buffer), sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  Sys().close(fd);
  const unsigned long long first = offset;
  const unsigned long long last = static_cast<unsigned long long>(offset) + length - 1;
  const long self = static_cast<long>(Sys().getpid());
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    long pid = 0;
    if (HolderOnLine(text.substr(at, end - at), major(st.st_dev), minor(st.st_dev), st.st_ino,
                     first, last, &pid) &&
        pid > 0 && pid != self && pid <= INT_MAX) {
      return static_cast<int>(pid);
    }
    at = end + 1;
  }
  return 0;
}

namespace {

std::string ReadSmall(const std::string& path) {
  const int fd =
      Uninterrupted(Sys().open, path.c_str(), O_RDONLY | O_CLOEXEC, static_cast<mode_t>(0));
  if (fd < 0) return "";
  std::string text;
  char buffer[1024];
  ssize_t n;
  while (text.size() < 8192 &&
         (n = Uninterrupted(Sys().read, fd, static_cast<void*>(buffer), sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  Sys().close(fd);
  return text;
}

bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// The access mode in a descriptor's fdinfo: "flags:\t0100002".
bool OpenForWriting(const std::string& fdinfo) {
  const size_t at = fdinfo.find("flags:");
  if (at == std::string::npos) return false;
  const unsigned long flags = std::strtoul(fdinfo.c_str() + at + 6, nullptr, 8);
  return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

// True when no other descriptor anywhere has the file open: a write lease is
// granted only then. It is let go at once; an open that breaks it meanwhile
// waits that long, and its notice is SIGURG, which nothing here catches.
bool OpenNowhereElse(int fd) {
  if (Sys().fcntl_int(fd, F_SETSIG, SIGURG) != 0) return false;
  if (Sys().fcntl_int(fd, F_SETLEASE, F_WRLCK) != 0) return false;
  Sys().fcntl_int(fd, F_SETLEASE, F_UNLCK);
  return true;
}

}  // namespace

std::vector<int> DosOtherWriters(int16_t handle) {
  std::vector<int> writers;
  // Every process's descriptors looked at cost milliseconds on a busy
  // machine; a file open nowhere else needs no look.
  if (OpenNowhereElse(static_cast<int>(handle))) return writers;
  struct stat mine {};
  if (Uninterrupted(Sys().fstat, static_cast<int>(handle), &mine) != 0) return writers;
  const long self = static_cast<long>(Sys().getpid());
  DIR* proc = Sys().opendir("/proc");
  if (proc == nullptr) return writers;
  while (struct dirent* p = Sys().readdir(proc)) {
    if (!AllDigits(p->d_name)) continue;
    const long pid = std::strtol(p->d_name, nullptr, 10);
    if (pid == self || pid > INT_MAX) continue;
    const std::string base = std::string("/proc/") + p->d_name;
    DIR* fds = Sys().opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    bool writes = false;
    while (struct dirent* f = Sys().readdir(fds)) {
      if (!AllDigits(f->d_name)) continue;
      struct stat st {};
      // Looked up beside the open directory, not along the whole path again.
      if (Uninterrupted(Sys().fstatat, dirfd(fds), static_cast<const char*>(f->d_name), &st, 0) !=
          0) {
        // A process whose descriptors may not be looked at refuses every one
        // of them alike; one that closed this one may have others.
        if (errno == EACCES || errno == EPERM) break;
        continue;
      }
      if (st.st_dev != mine.st_dev || st.st_ino != mine.st_ino) continue;
      if (OpenForWriting(ReadSmall(base + "/fdinfo/" + f->d_name))) {
        writes = true;
        break;
      }
    }
    Sys().closedir(fds);
    if (writes) writers.push_back(static_cast<int>(pid));
  }
  Sys().closedir(proc);
  return writers;
}

std::string DosProcessName(int pid) {
  std::string name = ReadSmall("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  // Shown on a terminal: nothing of it may steer the terminal.
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return name;
}

int DosDelete(const std::string& dos_name) {
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) return kDosPathNotFound;
  if (!r.exists) return kDosFileNotFound;
  if (r.is_directory) return Refuse(r.linux_path, "not a regular file (a directory)");
  if (Uninterrupted(Sys().unlink, r.linux_path.c_str()) != 0) {
    NoteErrno(r.linux_path, errno);
    return DosError(errno);
  }
  NoteNameRemoved(r.linux_path);
  return 0;
}

int DosSetAttributes(const std::string& dos_name, uint16_t attributes) {
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) return kDosPathNotFound;
  if (!r.exists) return kDosFileNotFound;
  struct stat st {};
  if (Uninterrupted(Sys().stat, r.linux_path.c_str(), &st) != 0) return DosError(errno);
  mode_t mode = st.st_mode & 07777;
  // Read-only takes every write bit away; clearing it gives the owner
  // write access back and leaves group and others as they were.
  mode_t wanted = (attributes & 0x01) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (wanted == mode) return 0;
  if (Uninterrupted(Sys().chmod, r.linux_path.c_str(), wanted) != 0) return DosError(errno);
  return 0;
}

int DosMakeDir(const std::string& dos_name) {
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0) return kDosPathNotFound;
  if (r.exists) return kDosAccessDenied;
  if (Uninterrupted(Sys().mkdir, r.linux_path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return kDosAccessDenied;
    if (errno == ENOENT) return kDosPathNotFound;
    return DosError(errno);
  }
  NoteNameAdded(r.linux_path);
  return 0;
}

namespace {

int RenameError(int e) {
  switch (e) {
    case EEXIST:
    case ENOTEMPTY:
      return kErrorFileExists;
    case EXDEV:
      return kErrorRenameAcross;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    default:
      return kErrorIllegalCall;
  }
}

// Where renameat2 is refused (an older kernel, some network file systems):
// a hard link refuses an existing target just as well. A directory cannot
// be linked; it is moved onto an empty directory made for it, which only
// it can replace: mkdir refuses a name that exists.
int RenameWithoutReplacing(const char* a, const char* b, bool is_directory) {
  if (!is_directory) {
    if (Uninterrupted(Sys().link, a, b) != 0) return errno;
    if (Uninterrupted(Sys().unlink, a) != 0) {
      const int e = errno;
      Uninterrupted(Sys().unlink, b);
      return e == 0 ? EIO : e;
    }
    return 0;
  }
  if (Uninterrupted(Sys().mkdir, b, 0700) != 0) return errno;
  if (Uninterrupted(Sys().rename, a, b) != 0) {
    const int e = errno;
    Uninterrupted(Sys().rmdir, b);
    return e == 0 ? EIO : e;
  }
  return 0;
}

}  // namespace

int DosRename(const std::string& from, const std::string& to) {
  if (from.empty()) return kErrorFileNotFound;
  if (to.empty()) return kErrorPathNotFound;
  ResolvedPath source;
  if (ResolveDosPath(from, &source) != 0) {
    NoteErrno(source.linux_path.empty() ? from : source.linux_path, ENOENT);
    return kErrorPathNotFound;
  }
  if (!source.exists) {
    NoteErrno(source.linux_path, ENOENT);
    return kErrorFileNotFound;
  }
  ResolvedPath target;
  if (ResolveDosPath(to, &target) != 0) {
    NoteErrno(target.linux_path.empty() ? to : target.linux_path, ENOENT);
    return kErrorPathNotFound;
  }
  if (source.drive != target.drive) {
    NoteErrno(target.linux_path, EXDEV);
    return kErrorRenameAcross;
  }
  if (target.exists) {
    NoteErrno(target.linux_path, EEXIST);
    return kErrorFileExists;
  }

  const char* a = source.linux_path.c_str();
  const char* b = target.linux_path.c_str();
  int e = Uninterrupted(Sys().rename_noreplace, a, b) == 0 ? 0 : errno;
  if (e == EINVAL || e == ENOSYS) e = RenameWithoutReplacing(a, b, source.is_directory);
  if (e == 0) {
    NoteNameRemoved(source.linux_path);
    NoteNameAdded(target.linux_path);
    return 0;
  }
  NoteErrno(e == EXDEV || e == EEXIST || e == ENOTEMPTY ? target.linux_path : source.linux_path, e);
  return RenameError(e);
}

bool DosExists(const std::string& dos_name) {
  if (dos_name.empty()) return false;
  ResolvedPath r;
  return ResolveDosPath(dos_name, &r) == 0 && r.exists;
}

int64_t DosFreeBytesWide(int drive) {
  std::string root;
  if (!DriveRoot(drive, &root)) return -1;
  struct statvfs st {};
  if (Uninterrupted(Sys().statvfs, root.c_str(), &st) != 0) return -1;
  const unsigned long long bytes =
      static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_frsize);
  if (bytes > static_cast<unsigned long long>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

int32_t DosFreeBytes(int drive) {
  const int64_t bytes = DosFreeBytesWide(drive);
  return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

bool DosBeyondOffsets(int16_t handle) {
  struct stat st {};
  return Uninterrupted(Sys().fstat, handle, &st) == 0 && st.st_size > INT32_MAX;
}

namespace {

void FillIdentity(const struct stat& st, FileIdentity* id) {
  id->device = static_cast<uint64_t>(st.st_dev);
  id->inode = static_cast<uint64_t>(st.st_ino);
  id->size = static_cast<int64_t>(st.st_size);
  id->regular = S_ISREG(st.st_mode);
  id->directory = S_ISDIR(st.st_mode);
}

}  // namespace

bool DosHandleIdentity(int16_t handle, FileIdentity* id) {
  struct stat st {};
  if (Uninterrupted(Sys().fstat, static_cast<int>(handle), &st) != 0) return false;
  FillIdentity(st, id);
  return true;
}

bool DosNameIdentity(const std::string& dos_name, FileIdentity* id) {
  ResolvedPath r;
  if (ResolveDosPath(dos_name, &r) != 0 || !r.exists) return false;
  std::string path = r.linux_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (Uninterrupted(Sys().lstat, path.c_str(), &st) != 0) return false;
  FillIdentity(st, id);
  return true;
}

int DosCommit(int16_t handle) {
  if (Uninterrupted(Sys().fsync, static_cast<int>(handle)) == 0) return 0;
  if (errno == EINVAL || errno == EROFS) return 0;
  return WriteError(errno);
}

int DosReadAt(int16_t handle, int64_t offset, void* buffer, size_t count, size_t* done) {
  *done = 0;
  char* bytes = static_cast<char*>(buffer);
  while (*done < count) {
    const ssize_t n =
        Uninterrupted(Sys().pread, static_cast<int>(handle), static_cast<void*>(bytes + *done),
                      count - *done, static_cast<off_t>(offset + static_cast<int64_t>(*done)));
    if (n < 0) return DosError(errno);
    if (n == 0) break;
    *done += static_cast<size_t>(n);
  }
  return 0;
}

void DosStartWriteOut(int16_t handle) {
  Uninterrupted(Sys().sync_file_range, static_cast<int>(handle), off_t{0}, off_t{0},
                static_cast<unsigned>(SYNC_FILE_RANGE_WRITE));
}

namespace {

// fsync or syncfs of what the Linux path names, opened for the purpose.
int CommitPath(const std::string& path, int extra_flags, int (*commit)(int)) {
  int fd = Uninterrupted(Sys().open, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags,
                         static_cast<mode_t>(0));
  if (fd < 0) return DosError(errno);
  int result =
      Uninterrupted(commit, fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : WriteError(errno);
  Sys().close(fd);
  return result;
}

}  // namespace

int DosCommitDir(const std::string& dos_dir) {
  std::string name = dos_dir;
  if (name.empty() || (name.back() != '\\' && name.back() != '/')) name += '\\';
  ResolvedPath r;
  if (ResolveDosPath(name, &r) != 0 || !r.exists) return kDosPathNotFound;
  return CommitPath(r.linux_path, O_DIRECTORY, Sys().fsync);
}

int DosCommitDrive(const std::string& dos_path) {
  ResolvedPath r;
  if (ResolveDosPath(dos_path, &r) != 0) return kDosPathNotFound;
  std::string path = r.linux_path;
  if (!r.exists) {
    // A file not there yet: its directory is on the same file system.
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  return CommitPath(path, 0, Sys().syncfs);
}

std::string DosFailureReason() { return LastFailure().text; }
bool DosFailureIsRefusal() { return LastFailure().refusal; }

std::string DosHandleName(int16_t handle) {
  const std::vector<std::string>& names = HandleNames();
  if (handle < 0 || static_cast<size_t>(handle) >= names.size()) return "";
  return names[static_cast<size_t>(handle)];
}

}  // namespace stormhold
