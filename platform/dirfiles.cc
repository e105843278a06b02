/*
 * Opens, copies, renames, locks and removes files relative to open directory descriptors, so that
 * a path changed meanwhile does not redirect the work. Files are mostly opened without following a
 * link and without blocking, and their type is then checked on the descriptor itself.
 * DirectoryWalk goes through a path name by name, holding one descriptor for the place reached and
 * recording each folder and link passed. Copying tries a clone, then an in-kernel copy, then plain
 * reads and writes through a piece buffer kept per thread. Results are 0 or errno, "" or a text,
 * or a descriptor or -1 with errno, so errno is saved before clean-up calls can change it.
 */
#include "platform/dirfiles.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/syscalls.h"

namespace stormhold {

namespace {

// O_NONBLOCK lets the open of a FIFO without a writer return at once. O_NOFOLLOW refuses a link
// only as the last name of a path, not in the folders before it.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string Why(int e) { return std::strerror(e); }

// "" stands for the directory itself.
const char* NameOrSelf(const std::string& name) { return name.empty() ? "." : name.c_str(); }

// Never a controlling terminal for a process of a session of its own.
int OpenAt(int dir_fd, const std::string& name, int flags, mode_t mode = 0) {
  return Uninterrupted(Sys().openat, dir_fd, NameOrSelf(name), flags | O_NOCTTY, mode);
}

// *size is written only when the answer is true.
bool PlainFile(int fd, int64_t* size = nullptr) {
  struct stat st;
  if (Sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

// A plain file opened, never blocking: the descriptor, or -1 with errno (a
// link, a directory, a FIFO or a device put in a file's place: EINVAL once
// opened, never waited on).
int OpenPlain(int dir_fd, const std::string& name, int flags) {
  // The mode 0600 counts only when `flags` holds O_CREAT and the file is new; an existing file
  // keeps its own.
  const int fd = OpenAt(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The type is checked on the descriptor, not by name beforehand, so the file checked is the file
  // used.
  if (!PlainFile(fd)) {
    Sys().close(fd);
    // Set after the close, which may itself change errno.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int OpenPlainForReading(int dir_fd, const std::string& name) {
  return OpenPlain(dir_fd, name, kReadFlags);
}

int OpenPlainForWriting(int dir_fd, const std::string& name, int flags) {
  return OpenPlain(dir_fd, name, flags | O_WRONLY);
}

// A short write goes on from where it stopped. A write of 0 bytes sets EIO, since callers hand
// errno on as the result and an old value there, perhaps 0, would read as success.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = Uninterrupted(Sys().write, fd, static_cast<const void*>(data), size);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Each thread keeps one piece buffer: a fresh 1 MiB for each of thousands
// of small files cost more in page faults than reading them. A read from
// inside another's `take` gets a buffer of its own.
thread_local std::unique_ptr<char[]> t_piece;
thread_local bool t_piece_busy = false;

// `own` is set only when the thread's buffer was already in use; empty, it means `data` points
// into t_piece.
struct Piece {
  char* data = nullptr;
  std::unique_ptr<char[]> own;
};

// Each call needs its GivePiece on the same thread: until then the busy flag makes further takers
// allocate.
void TakePiece(Piece* p) {
  if (t_piece_busy) {
    p->own.reset(new char[kPieceBytes]);
    p->data = p->own.get();
    return;
  }
  if (!t_piece) t_piece.reset(new char[kPieceBytes]);
  t_piece_busy = true;
  p->data = t_piece.get();
}

void GivePiece(Piece* p) {
  // Only the holder of the thread's buffer clears the flag. A nested piece leaves it set, because
  // the outer reader is still using t_piece.
  if (!p->own) t_piece_busy = false;
  p->own.reset();
  p->data = nullptr;
}

// 0 unknown, 1 the kernel resolves beneath a directory, -1 it cannot.
std::atomic<int> g_beneath{0};

int OpenBelowByOpenat2(int dir_fd, const std::string& relative) {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // The kernel itself refuses a path that would leave dir_fd or pass through a link, at every name
  // of it and not only the last.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return Uninterrupted(Sys().openat2, dir_fd, relative.c_str(), &how, sizeof how);
}

// One name at a time, each opened without following a link.
int OpenBelowStepByStep(int dir_fd, const std::string& relative) {
  int at = dir_fd;
  size_t start = 0;
  // The bound is <= so that the last name is taken too: for "a/b" (size 3) start goes 0, 2, 4,
  // giving "a" and "b".
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." fails with EXDEV, the error openat2 gives for a path that leads out, so both ways
    // report alike.
    const int next = part == ".." ? (errno = EXDEV, -1) : OpenAt(at, part, kDirFlags);
    const int e = errno;
    // The folder passed through is no longer needed once the next is open; dir_fd belongs to the
    // caller and stays open.
    if (at != dir_fd) Sys().close(at);
    if (next < 0) {
      errno = e;
      return -1;
    }
    at = next;
  }
  // When no name was opened the folder is opened afresh, so that the caller can close the result
  // without losing dir_fd.
  return at == dir_fd ? OpenAt(dir_fd, "", kDirFlags) : at;
}

char KindOf(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  // What remains here are character and block devices.
  return 'c';
}

}  // namespace

// Unlike the other opens of directories here, this one follows a link at the end of the path.
int OpenDirectory(const std::string& path) {
  return Uninterrupted(Sys().open, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                       static_cast<mode_t>(0));
}

// Refuses ".." anywhere, even in "a/..", which would end where it began. A path of only "." and
// slashes gives a new descriptor of dir_fd's folder.
int OpenDirectoryBelow(int dir_fd, const std::string& relative) {
  bool below = false;  // a name other than "." on the way
  for (size_t at = 0; at <= relative.size();) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(at, end - at);
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    below = below || (!part.empty() && part != ".");
    at = end + 1;
  }
  if (!below) return OpenAt(dir_fd, "", kDirFlags);
  if (g_beneath.load() >= 0) {
    const int fd = OpenBelowByOpenat2(dir_fd, relative);
    // Any other error, such as ENOENT, is a true answer about the path and shows that the kernel
    // knows the call. Only ENOSYS and EPERM switch this process to the step-by-step way for good.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
      g_beneath = 1;
      return fd;
    }
    g_beneath = -1;  // an old kernel, or a filter that forbids the call
  }
  return OpenBelowStepByStep(dir_fd, relative);
}

void CloseDescriptor(int fd) {
  if (fd >= 0) Sys().close(fd);
}

// Looks at a link itself, not at its target. When fstatat fails for whatever reason, the info is
// returned as constructed.
EntryInfo EntryAt(int dir_fd, const std::string& name) {
  EntryInfo info;
  struct stat st;
  if (Sys().fstatat(dir_fd, NameOrSelf(name), &st, AT_SYMLINK_NOFOLLOW) != 0) return info;
  info.exists = true;
  info.kind = KindOf(st.st_mode);
  info.size = st.st_size;
  // The permission bits with set-user-ID, set-group-ID and sticky, without the file type.
  info.mode = st.st_mode & 07777;
  info.mtime_sec = st.st_mtim.tv_sec;
  info.mtime_nsec = st.st_mtim.tv_nsec;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  return info;
}

namespace {

// {"a", "b"} gives "/a/b"; no parts give "/".
std::string PathOfParts(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& p : parts) path += "/" + p;
  return path.empty() ? "/" : path;
}

// A link's own entry and what it holds, read through a descriptor of the
// link itself: the target read is the one of the link looked at.
bool ReadLinkAt(int dir_fd, const std::string& name, struct stat* st, std::string* target) {
  // O_PATH with O_NOFOLLOW opens the link itself, and the empty name given to readlinkat below
  // then reads that same link.
  const int fd = OpenAt(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  const bool ok = Sys().fstat(fd, st) == 0 && S_ISLNK(st->st_mode);
  const ssize_t n = ok ? Sys().readlinkat(fd, "", buf, sizeof buf) : -1;
  const int e = errno;
  Sys().close(fd);
  // A target that fills the buffer may have been cut, so it counts as too long: at most 4095 bytes
  // are accepted.
  if (!ok || n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    errno = ok && n >= 0 ? ENAMETOOLONG : (ok ? e : EINVAL);
    return false;
  }
  target->assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

namespace {

// A folder on the way that may only be passed through (mode 0711) is
// held for the lookups below it, not for reading.
int OpenPassage(int dir_fd, const char* name) {
  int fd =
      Uninterrupted(Sys().openat, dir_fd, name, kDirFlags | O_NONBLOCK, static_cast<mode_t>(0));
  // Only a lack of read permission leads to O_PATH; a missing name, a link or a file in the
  // folder's place goes back to the caller as it is.
  if (fd < 0 && errno == EACCES) {
    fd = Uninterrupted(Sys().openat, dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(0));
  }
  return fd;
}

}  // namespace

DirectoryWalk::~DirectoryWalk() { CloseDescriptor(fd_); }

// Hands the descriptor to the caller, who must close it. The walk then holds none, so a later Into
// returns false.
int DirectoryWalk::TakeFd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Ends the walk: with fd_ at -1, Into refuses until a new Start. `e` is passed by value, so the
// close here cannot disturb it. The steps recorded so far stay readable.
bool DirectoryWalk::Fail(int e, const std::string& at) {
  CloseDescriptor(fd_);
  fd_ = -1;
  error_ = e;
  failed_at_ = at;
  return false;
}

// A relative path is put behind the current directory and walked from "/" as well, so the folders
// above it are recorded too: "b" in "/a" becomes "/a/b". State from an earlier walk is cleared.
bool DirectoryWalk::Start(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[4096];
    if (Sys().getcwd(cwd, sizeof cwd) == nullptr) return Fail(errno, ".");
    absolute = std::string(cwd) + "/" + path;
  }
  CloseDescriptor(fd_);
  fd_ = OpenPassage(AT_FDCWD, "/");
  if (fd_ < 0) return Fail(errno, "/");
  path_ = "/";
  parts_.clear();
  part_steps_.clear();
  steps_.clear();
  // One allowance for the whole walk, links inside links and later Into calls included: the 40th
  // link still passes, the 41st fails with ELOOP.
  links_left_ = 40;
  error_ = 0;
  failed_at_.clear();
  struct stat st;
  if (Sys().fstat(fd_, &st) != 0) return Fail(errno, "/");
  // The root is held by no other folder, hence -1 as its holder.
  steps_.push_back(WalkStep{"/", 'd', st.st_uid, st.st_gid,
                            static_cast<uint32_t>(st.st_mode & 07777), -1, false, "", 0});
  root_step_ = static_cast<int>(steps_.size()) - 1;
  return StepAlong(absolute, false);
}

// Empty names are skipped, so "/a//b/" steps into "a" and "b" only. Step calls this again for a
// link's target.
bool DirectoryWalk::StepAlong(const std::string& path, bool in_board) {
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (!part.empty() && !Step(part, in_board)) return false;
  }
  return true;
}

// Takes a single name from the place reached. An empty name or one with a slash does not just
// fail: it ends the walk.
bool DirectoryWalk::Into(const std::string& name, bool in_board) {
  if (fd_ < 0) return false;
  if (name.empty() || name.find('/') != std::string::npos) return Fail(EINVAL, path_);
  return Step(name, in_board);
}

bool DirectoryWalk::Step(const std::string& name, bool in_board) {
  if (name == ".") return true;
  // Index in steps_ of the folder that holds the entry; part_steps_ runs parallel to parts_ and is
  // empty at "/".
  const int holder = part_steps_.empty() ? root_step_ : part_steps_.back();
  if (name == "..") {
    // Above "/" there is nothing; ".." stays there, as the kernel has it.
    if (parts_.empty()) return true;
    // parts_ holds real folders with links already resolved, so ".." is the parent of the place
    // reached. With /a/l a link to /b/c, "l" then ".." leads to /b, not /a. The steps recorded on
    // the way stay in steps_.
    const int up = OpenPassage(fd_, "..");
    if (up < 0) return Fail(errno, path_);
    Sys().close(fd_);
    fd_ = up;
    parts_.pop_back();
    part_steps_.pop_back();
    path_ = PathOfParts(parts_);
    return true;
  }
  const std::string here = path_ == "/" ? "/" + name : path_ + "/" + name;
  struct stat st;
  if (Sys().fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno, here);
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    // `st` is filled again from the link's own descriptor, so the owner recorded below belongs to
    // the very link whose target was read.
    if (!ReadLinkAt(fd_, name, &st, &target)) return Fail(errno, here);
    if (--links_left_ < 0 || target.empty()) return Fail(ELOOP, here);
    steps_.push_back(WalkStep{here, 'l', st.st_uid, st.st_gid,
                              static_cast<uint32_t>(st.st_mode & 07777), holder, in_board, "", 0});
    // An index, not a reference: walking the target appends to steps_, which may move its
    // elements.
    const size_t link_step = steps_.size() - 1;
    // An absolute target starts over at "/". A relative one goes on from fd_, which is still the
    // folder holding the link.
    if (target[0] == '/') {
      const int top = OpenPassage(AT_FDCWD, "/");
      if (top < 0) return Fail(errno, "/");
      Sys().close(fd_);
      fd_ = top;
      parts_.clear();
      part_steps_.clear();
      path_ = "/";
    }
    if (!StepAlong(target, in_board)) return false;
    struct stat reached;
    if (Sys().fstat(fd_, &reached) != 0) return Fail(errno, path_);
    // Filled in only once the whole target has been walked, so path_ is the final place, behind
    // any further links. A walk that fails on the way leaves it "".
    steps_[link_step].target = path_;
    steps_[link_step].target_uid = reached.st_uid;
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR, here);
  const int next = OpenPassage(fd_, name.c_str());
  if (next < 0) return Fail(errno, here);
  struct stat opened;
  // The name could come to mean another folder between fstatat and the open; the same device and
  // inode prove that it did not.
  if (Sys().fstat(next, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    Sys().close(next);
    return Fail(EAGAIN, here);  // swapped between the look and the open
  }
  Sys().close(fd_);
  fd_ = next;
  // Owner and mode come from the opened folder, not from the earlier look by name.
  steps_.push_back(WalkStep{here, 'd', opened.st_uid, opened.st_gid,
                            static_cast<uint32_t>(opened.st_mode & 07777), holder, in_board, "",
                            0});
  parts_.push_back(name);
  part_steps_.push_back(static_cast<int>(steps_.size()) - 1);
  path_ = here;
  return true;
}

// Follows links, so a link whose target is missing counts as not existing. Size, mode and times
// are not filled in.
EntryInfo EntryReachedAt(int dir_fd, const std::string& relative) {
  EntryInfo info;
  struct stat st;
  if (Sys().fstatat(dir_fd, NameOrSelf(relative), &st, 0) != 0) return info;
  info.exists = true;
  info.kind = KindOf(st.st_mode);
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.uid = st.st_uid;
  return info;
}

namespace {

// Changes A to Z only, whatever the locale; bytes of UTF-8 letters stay as they are.
std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// `want` refers to the caller's string, which must outlive the search.
struct CaseBlindSearch {
  const std::string& want;
  std::string want_lower;
  std::string exact, blind;
};

void LookCaseBlind(const std::string& n, void* context) {
  auto* s = static_cast<CaseBlindSearch*>(context);
  // An exact match wins wherever it is listed; otherwise the first name equal but for case is
  // kept. For "Readme" beside "README" and "readme", that is whichever the directory lists first.
  if (n == s->want) s->exact = n;
  else if (s->blind.empty() && AsciiLower(n) == s->want_lower) s->blind = n;
}

}  // namespace

std::string CaseBlindNameIn(int dir_fd, const std::string& name) {
  CaseBlindSearch s{name, AsciiLower(name), "", ""};
  EachNameIn(dir_fd, LookCaseBlind, &s);
  return s.exact.empty() ? s.blind : s.exact;
}

bool EachNameIn(int dir_fd, void (*take)(const std::string& name, void* context), void* context) {
  // A descriptor of its own, so that the listing starts at the beginning.
  const int fd = OpenAt(dir_fd, "", kDirFlags);
  if (fd < 0) return false;
  // From here on the stream owns fd and closedir closes it; only when fdopendir fails is it closed
  // by hand.
  DIR* d = Sys().fdopendir(fd);
  if (!d) {
    Sys().close(fd);
    return false;
  }
  std::string name;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each time because `take` may have changed it.
    errno = 0;
    struct dirent* e = Sys().readdir(d);
    if (e == nullptr) break;
    name = e->d_name;
    if (name != "." && name != "..") take(name, context);
  }
  const int fault = errno;
  Sys().closedir(d);
  errno = fault;
  return fault == 0;
}

// Sorted, so that the order does not hang on the file system. On failure the names read so far
// remain and errno holds the reason.
bool NamesIn(int dir_fd, std::vector<std::string>* names) {
  names->clear();
  const bool read = EachNameIn(
      dir_fd,
      [](const std::string& name, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(name);
      },
      names);
  std::sort(names->begin(), names->end());
  return read;
}

// Tries the open and closes it again; without O_CREAT or O_TRUNC nothing is made or changed.
std::string OpenProblemAt(int dir_fd, const std::string& name, bool write) {
  const int fd =
      OpenAt(dir_fd, name, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Why(errno);
  Sys().close(fd);
  return "";
}

int MakeDirAt(int dir_fd, const std::string& name, uint32_t mode) {
  return Sys().mkdirat(dir_fd, name.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

namespace {

// kNotThisWay promises that nothing has been copied, so PlainCopy can start at the beginning.
enum class Copied { kWhole, kStopped, kFailed, kNotThisWay };
// By the kernel: a clone, else an in-kernel copy; errno on kFailed.
Copied KernelCopy(int in, int out, StopCheck stop);
// Read and written in pieces: 0 or errno.
int PlainCopy(int in, int out, StopCheck stop, bool* source_failed);

}  // namespace

// Returns 0, errno, or ECANCELED when `stop` asked for an end. *source_failed has a meaning only
// on failure: it starts true and is cleared where the target was at fault. A copy that fails or is
// stopped midway leaves what it wrote under to_name.
int CopyAt(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
           StopCheck stop, bool* source_failed) {
  *source_failed = true;
  const int in = OpenPlainForReading(from_dir, from_name);
  if (in < 0) return errno;
  // O_EXCL makes an existing to_name fail with EEXIST. The copy gets mode 0600 at most; the
  // source's mode and times are not carried over.
  const int out = OpenAt(to_dir, to_name,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    Sys().close(in);
    *source_failed = false;
    return e;
  }
  int problem = 0;
  switch (KernelCopy(in, out, stop)) {
    case Copied::kWhole:
      break;
    case Copied::kStopped:
      problem = ECANCELED;
      break;
    case Copied::kFailed:
      problem = errno;
      *source_failed = false;
      break;
    case Copied::kNotThisWay:
      problem = PlainCopy(in, out, stop, source_failed);
      break;
  }
  // Synced before success is reported, so that a full or failing disk shows up here and not after
  // the caller relies on the copy.
  if (problem == 0 && Uninterrupted(Sys().fsync, out) != 0) {
    problem = errno;
    *source_failed = false;
  }
  Sys().close(in);
  if (Sys().close(out) != 0 && problem == 0) {
    problem = errno;
    *source_failed = false;
  }
  return problem;
}

namespace {

// The kernel's copies report these when they cannot be made between these
// two files (no shared extents on this file system, another file system, an
// old kernel): the plain copy then makes it.
bool NotThisWay(int e) {
  return e == EOPNOTSUPP || e == ENOTTY || e == EXDEV || e == EINVAL || e == ENOSYS;
}

Copied KernelCopy(int in, int out, StopCheck stop) {
  struct stat st {};
  if (Uninterrupted(Sys().fstat, in, &st) != 0) return Copied::kNotThisWay;
  // A clone shares the source's extents, copy on write: the copy costs no
  // data written, and a later change to either file leaves the other be.
  if (Uninterrupted(Sys().ioctl_clone, out, in) == 0) {
    // A clone is complete at once, so `stop` hears the full size in one call; when it says yes the
    // result is still kStopped.
    return stop && stop(static_cast<ssize_t>(st.st_size)) ? Copied::kStopped : Copied::kWhole;
  }
  if (!NotThisWay(errno)) return Copied::kFailed;
  bool first = true;
  for (;;) {
    // The null offsets make the kernel use and advance both descriptors' own positions, so each
    // round continues where the last one ended.
    const ssize_t n = Uninterrupted(Sys().copy_file_range, in, static_cast<off_t*>(nullptr), out,
                                    static_cast<off_t*>(nullptr), kKernelCopyBytes, 0u);
    if (n < 0) {
      // Nothing copied yet: the plain copy takes it from the start.
      if (first && NotThisWay(errno)) return Copied::kNotThisWay;
      return Copied::kFailed;
    }
    if (n == 0) return Copied::kWhole;
    first = false;
    if (stop && stop(n)) return Copied::kStopped;
  }
}

int PlainCopy(int in, int out, StopCheck stop, bool* source_failed) {
  Piece buf;
  TakePiece(&buf);
  int problem = 0;
  for (;;) {
    const ssize_t n = Uninterrupted(Sys().read, in, static_cast<void*>(buf.data), kPieceBytes);
    if (n < 0) problem = errno;
    if (n <= 0) break;
    if (!WriteAll(out, buf.data, static_cast<size_t>(n))) {
      problem = errno;
      *source_failed = false;
      break;
    }
    // Asked after each piece written, the last included, so a stop at the very end still gives
    // ECANCELED.
    if (stop && stop(n)) {
      problem = ECANCELED;
      break;
    }
  }
  GivePiece(&buf);
  return problem;
}

}  // namespace

// An existing plain file is emptied and written anew, keeping its mode; a link or device is
// refused. Success means that the bytes were synced.
int WriteNewAt(int dir_fd, const std::string& name, const std::string& bytes) {
  const int fd = OpenPlainForWriting(dir_fd, name, O_CREAT | O_TRUNC);
  if (fd < 0) return errno;
  int problem = 0;
  if (!WriteAll(fd, bytes.data(), bytes.size()) || Uninterrupted(Sys().fsync, fd) != 0)
    problem = errno;
  if (Sys().close(fd) != 0 && problem == 0) problem = errno;
  return problem;
}

// O_APPEND puts each write at the end of the file as it is then, even when others append too.
// Unlike WriteNewAt it does not sync.
int AppendAt(int dir_fd, const std::string& name, const std::string& bytes) {
  const int fd = OpenPlainForWriting(dir_fd, name, O_CREAT | O_APPEND);
  if (fd < 0) return errno;
  const int problem = WriteAll(fd, bytes.data(), bytes.size()) ? 0 : errno;
  Sys().close(fd);
  return problem;
}

// A missing file is an error, as there is no O_CREAT. A size beyond the end lengthens the file
// with zero bytes.
int CutAt(int dir_fd, const std::string& name, int64_t size) {
  const int fd = OpenAt(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int problem = 0;
  if (!PlainFile(fd)) {
    problem = EINVAL;
  } else if (Uninterrupted(Sys().ftruncate, fd, static_cast<off_t>(size)) != 0 ||
             Uninterrupted(Sys().fsync, fd) != 0) {
    problem = errno;
  }
  Sys().close(fd);
  return problem;
}

int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to,
             bool replace) {
  if (replace)
    return Sys().renameat2(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0 ? 0 : errno;
  if (Sys().renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean that the flag is not supported; any other error, EEXIST for a taken
  // name among them, is the answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link never replaces either.
  if (Sys().linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
  // Between the two calls the file has both names, and it keeps both when the unlink fails.
  return Sys().unlinkat(from_dir, from.c_str(), 0) == 0 ? 0 : errno;
}

// A name already gone counts as removed, also when it vanishes between the look and the unlink. A
// folder must be empty.
int RemoveAt(int dir_fd, const std::string& name) {
  const EntryInfo info = EntryAt(dir_fd, name);
  if (!info.exists) return 0;
  if (Sys().unlinkat(dir_fd, name.c_str(), info.kind == 'd' ? AT_REMOVEDIR : 0) == 0 ||
      errno == ENOENT)
    return 0;
  return errno;
}

namespace {

// Removes everything in the open directory `fd`. A directory is entered only
// through a descriptor opened without following a link, so a folder swapped
// for a link meanwhile leads nowhere outside.
std::string EmptyDirectory(int fd, const std::string& shown, int depth) {
  // Each level keeps a descriptor open and a call on the stack, so depth is bounded: the top
  // folder is 0, and one at 33 is refused.
  if (depth > 32) return shown + ": folders nested too deep";
  std::vector<std::string> names;
  // The names are gathered before anything is removed, because deleting while listing may upset
  // what readdir returns.
  if (!NamesIn(fd, &names)) return shown + ": " + Why(errno);
  for (const std::string& name : names) {
    const std::string here = shown + "/" + name;
    const EntryInfo info = EntryAt(fd, name);
    if (!info.exists) continue;
    if (info.kind == 'd') {
      const int sub = OpenAt(fd, name, kDirFlags);
      if (sub < 0) return here + ": " + Why(errno);
      const std::string problem = EmptyDirectory(sub, here, depth + 1);
      Sys().close(sub);
      if (!problem.empty()) return problem;
    }
    if (Sys().unlinkat(fd, name.c_str(), info.kind == 'd' ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT) {
      return here + ": " + Why(errno);
    }
  }
  return "";
}

}  // namespace

// A link is removed itself, not what it points to. A folder is emptied through its descriptor
// first, as only an empty one can be unlinked.
std::string RemoveTreeAt(int dir_fd, const std::string& name) {
  const EntryInfo info = EntryAt(dir_fd, name);
  if (!info.exists) return "";
  if (info.kind != 'd') {
    if (Sys().unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return name + ": " + Why(errno);
    return "";
  }
  const int fd = OpenAt(dir_fd, name, kDirFlags);
  if (fd < 0) return name + ": " + Why(errno);
  std::string problem = EmptyDirectory(fd, name, 0);
  Sys().close(fd);
  if (problem.empty() && Sys().unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOENT) {
    problem = name + ": " + Why(errno);
  }
  return problem;
}

std::string SetModeAndTimeAt(int dir_fd, const std::string& name, uint32_t mode, int64_t sec,
                             int64_t nsec) {
  // Through a descriptor of the file itself: a link put in its place is
  // refused, never followed.
  int fd = OpenAt(dir_fd, name, kReadFlags);
  // A file its owner may write but not read (mode 0200) still opens this way, and a descriptor of
  // either kind serves for the mode and the time.
  if (fd < 0 && errno == EACCES)
    fd = OpenAt(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Why(errno);
  std::string problem;
  if (!PlainFile(fd)) {
    problem = "not a plain file";
  } else if (Sys().fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
    problem = Why(errno);
  } else {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only the modification time is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(nsec);
    if (Sys().futimens(fd, times) != 0) problem = Why(errno);
  }
  Sys().close(fd);
  return problem;
}

// Syncing a file does not cover its name: a creation, rename or removal is sure to last only once
// its directory is synced.
int SyncDirectory(int dir_fd) { return Uninterrupted(Sys().fsync, dir_fd) == 0 ? 0 : errno; }

void SetPrivate(int dir_fd) {
  struct stat st;
  // Acts only when group or others have some permission: 0755 & 077 is 055, so it becomes 0700,
  // while 0500 gives 0 and stays. Failures are not reported.
  if (Sys().fstat(dir_fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
    Sys().fchmod(dir_fd, 0700);
}

SpaceInfo SpaceOf(int dir_fd) {
  SpaceInfo info;
  struct statvfs st;
  if (Sys().fstatvfs(dir_fd, &st) != 0) return info;
  info.known = true;
  info.read_only = (st.f_flag & ST_RDONLY) != 0;
  info.block_bytes = st.f_frsize == 0 ? 4096 : static_cast<int64_t>(st.f_frsize);
  // f_bavail is what an ordinary user may still take, without the blocks reserved for root. Both
  // factors are widened first, so the product is made in 64 bits.
  info.free_bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  // Some file systems keep no fixed number of inodes and report 0 in total; -1 keeps that apart
  // from none left.
  info.free_inodes = st.f_files == 0 ? -1 : static_cast<int64_t>(st.f_favail);
  return info;
}

bool MayChange(int dir_fd, bool read) {
  // Adding or removing names needs write and search permission together; listing them needs read
  // as well.
  return Sys().faccessat(dir_fd, ".", W_OK | X_OK | (read ? R_OK : 0), 0) == 0;
}

bool MayExecute(const std::string& path) {
  return Sys().faccessat(AT_FDCWD, path.c_str(), X_OK, 0) == 0;
}

// Hands the file to `take` in pieces, at most `limit` bytes, or up to the end when it is negative.
// The data is valid only during the call, as the next read overwrites it.
int ReadPiecesAt(int dir_fd, const std::string& name, int64_t limit,
                 void (*take)(const char* data, size_t size, void* context), void* context,
                 StopCheck stop) {
  const int fd = OpenPlainForReading(dir_fd, name);
  if (fd < 0) return errno;
  Piece buf;
  TakePiece(&buf);
  int64_t left = limit < 0 ? INT64_MAX : limit;
  int problem = 0;
  while (left > 0) {
    // With a limit of kPieceBytes + 10 the first read asks for kPieceBytes and the second for 10.
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kPieceBytes)));
    const ssize_t n = Uninterrupted(Sys().read, fd, static_cast<void*>(buf.data), want);
    if (n < 0) problem = errno;
    if (n <= 0) break;
    take(buf.data, static_cast<size_t>(n), context);
    left -= n;
    // Not asked once the limit is reached, so a read that got all it wanted is not reported as
    // cancelled.
    if (left > 0 && stop && stop(n)) {
      problem = ECANCELED;
      break;
    }
  }
  GivePiece(&buf);
  Sys().close(fd);
  return problem;
}

// Closes what the reader held before, so its fd must be -1 or an open descriptor. On failure the
// reader is left closed; `size` is the size at opening.
bool OpenReaderAt(int dir_fd, const std::string& name, OpenReader* reader) {
  CloseReader(reader);
  const int fd = OpenPlainForReading(dir_fd, name);
  if (fd < 0) return false;
  PlainFile(fd, &reader->size);
  reader->fd = fd;
  return true;
}

// Reads by offset and leaves the file position alone. Fewer bytes than asked for means the end was
// reached; an error gives -1 even after some bytes came.
int64_t ReadAtOffset(const OpenReader& reader, int64_t offset, char* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n =
        Uninterrupted(Sys().pread, reader.fd, static_cast<void*>(into + got), size - got,
                      static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

void CloseReader(OpenReader* reader) {
  if (reader->fd >= 0) Sys().close(reader->fd);
  reader->fd = -1;
  reader->size = 0;
}

// Returns 1 with the lock held and *fd set, 0 when another holds it, -1 with *problem set. The
// lock belongs to the open file, so it lasts until the last descriptor of it, inherited ones
// included, is closed.
int TryLockAt(int dir_fd, const std::string& name, int* fd, std::string* problem) {
  // No O_CLOEXEC: the children inherit the lock.
  const int f = OpenAt(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (f < 0) {
    *problem = Why(errno);
    return -1;
  }
  if (!PlainFile(f)) {
    *problem = "not a plain file";
    Sys().close(f);
    return -1;
  }
  // Start and length stay 0, which covers the whole file however long it grows; l_pid must be 0
  // for F_OFD_ commands.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (Uninterrupted(Sys().fcntl_lock, f, F_OFD_SETLK, &lock) == 0) {
    *fd = f;
    return 1;
  }
  const int e = errno;
  Sys().close(f);
  if (e == EAGAIN || e == EACCES) return 0;
  *problem = Why(e);
  return -1;
}

// Only asks whether a write lock would be granted and takes none, so read locks count as well. It
// opens the file anew, so a lock this process holds through TryLockAt is reported too.
bool LockedByAnotherAt(int dir_fd, const std::string& name) {
  const int f = OpenAt(dir_fd, name, kReadFlags);
  if (f < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = Sys().fcntl_lock(f, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  Sys().close(f);
  return held;
}

// Describes the first lock in the way of a write lock, or gives "" when there is none or the file
// cannot be opened.
std::string LockOnFileAt(int dir_fd, const std::string& name) {
  const int fd = OpenAt(dir_fd, name, kReadFlags);
  if (fd < 0) return "";
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int r = Sys().fcntl_lock(fd, F_OFD_GETLK, &lock);
  // Where the F_OFD_ command fails the older one is asked, with the request filled in afresh.
  if (r != 0) {
    lock = {};
    lock.l_type = F_WRLCK;
    r = Sys().fcntl_lock(fd, F_GETLK, &lock);
  }
  std::string text;
  if (r == 0 && lock.l_type != F_UNLCK) {
    // l_len 0 means up to the end; start 100 with length 10 gives "bytes 100 to 109".
    text = std::string(lock.l_type == F_RDLCK ? "read" : "write") + " lock on bytes " +
           std::to_string(lock.l_start) + " to " +
           (lock.l_len == 0 ? std::string("end") : std::to_string(lock.l_start + lock.l_len - 1));
    // Locks bound to an open file rather than a process are reported with pid -1, so no process is
    // named.
    if (lock.l_pid > 0) text += " by process " + std::to_string(lock.l_pid);
  }
  Sys().close(fd);
  return text;
}

int64_t SizeUnderLockAt(int dir_fd, const std::string& name, int wait_millis) {
  const int fd = OpenPlainForReading(dir_fd, name);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  int64_t size = -1;
  // Tries every 5 ms, so a size is not taken while a writer holds its lock. With wait_millis 12 it
  // tries at 0, 5, 10 and 15 and then gives up with -1; with 0 it tries once.
  for (int waited = 0;; waited += 5) {
    if (Sys().fcntl_lock(fd, F_OFD_SETLK, &lock) == 0) {
      struct stat st {};
      if (Sys().fstat(fd, &st) == 0) size = st.st_size;
      lock.l_type = F_UNLCK;
      Sys().fcntl_lock(fd, F_OFD_SETLK, &lock);
      break;
    }
    if ((errno != EAGAIN && errno != EACCES) || waited >= wait_millis) break;
    struct timespec pause {
      0, 5 * 1000 * 1000
    };
    Sys().nanosleep(&pause, nullptr);
  }
  Sys().close(fd);
  return size;
}

// A single read of at most `limit` bytes, which must not be negative; a longer file is cut there.
// A failure and an empty file both give "".
std::string ReadSmallAt(int dir_fd, const std::string& name, int64_t limit) {
  const int fd = OpenPlainForReading(dir_fd, name);
  if (fd < 0) return "";
  std::string bytes(static_cast<size_t>(limit), '\0');
  const ssize_t n =
      Uninterrupted(Sys().pread, fd, static_cast<void*>(bytes.data()), bytes.size(), off_t{0});
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  Sys().close(fd);
  return bytes;
}

// Replaces the contents in place, so the file stays the same one and a lock held through fd is
// kept. Writes go by offset, wherever the file position stands; fd stays open for the caller.
std::string RewriteOpenFile(int fd, const std::string& bytes) {
  if (Uninterrupted(Sys().ftruncate, fd, off_t{0}) != 0) return Why(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = Uninterrupted(Sys().pwrite, fd, static_cast<const void*>(bytes.data() + done),
                                    bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) return Why(n == 0 ? EIO : errno);
    done += static_cast<size_t>(n);
  }
  if (Uninterrupted(Sys().fdatasync, fd) != 0) return Why(errno);
  return "";
}

}  // namespace stormhold
