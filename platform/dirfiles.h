// Files below a directory held open. A directory is opened once; every
// later open, create, rename, removal, mode change and look below it is
// made relative to its descriptor, one name at a time, and never through
// a symbolic link: whoever changes the tree meanwhile can make a call fail,
// never send it elsewhere.
//
// Names passed as `name` are one component. Functions that report a problem
// give "" or the system's reason (strerror), without a path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stormhold {

// Opens the directory at `path` to work below it, following links on the
// way this once: a descriptor, or -1 (errno set).
int OpenDirectory(const std::string& path);
// Opens the directory `relative` ("ma", "upgrade/run-3/files") below
// `dir_fd`: beneath it, never through a link, never "..". The kernel's
// openat2 where it has it, else one O_NOFOLLOW step per name. An empty
// `relative` gives a new descriptor of `dir_fd` itself. -1 (errno set).
int OpenDirectoryBelow(int dir_fd, const std::string& relative);
void CloseDescriptor(int fd);

// What fstatat (never following a link) tells of one entry; `name` "" is
// `dir_fd` itself.
struct EntryInfo {
  bool exists = false;
  char kind = '-';  // 'f' file, 'd' directory, 'l' link, 'p' FIFO, 'c' device, 's' socket
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};
EntryInfo EntryAt(int dir_fd, const std::string& name);
// The same with links followed, for `relative` below `dir_fd` ("a/b/c").
EntryInfo EntryReachedAt(int dir_fd, const std::string& relative);
// The entry of the open directory equal to `name` ignoring the case of
// a-z (an exact match wins, else the first in the directory's order), the
// names streamed by: "" when there is none.
std::string CaseBlindNameIn(int dir_fd, const std::string& name);

// One entry passed on the way to a directory, as it was when it was passed:
// who could have steered the way there.
struct WalkStep {
  std::string path;  // as walked, links replaced by where they lead: "/srv/bbs/sys_use"
  char kind = 'd';   // 'd' a directory gone through, 'l' a link followed
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;      // permission bits, sticky and setgid included
  int parent = -1;        // the step of the directory that holds this entry; -1 none
  bool in_board = false;  // an entry taken with Into(..., true), or met below one
  // A link: the directory it led to, once reached.
  std::string target;
  uint32_t target_uid = 0;
};

// A walk to a directory that follows links by reading them, one name at a
// time from "/", and records every directory and link on the way (each
// opened, and looked at through its own descriptor, so that what is judged
// is what was gone through). Reads only; bounded by the path's length and
// 40 links.
class DirectoryWalk {
 public:
  DirectoryWalk() = default;
  DirectoryWalk(const DirectoryWalk&) = delete;
  DirectoryWalk& operator=(const DirectoryWalk&) = delete;
  ~DirectoryWalk();
  // From "/" along `path` (relative: from the working directory's own path).
  bool Start(const std::string& path);
  // On into the entry `name` of the directory reached.
  bool Into(const std::string& name, bool in_board);
  int fd() const { return fd_; }  // the directory reached, -1 after a failure
  int TakeFd();                   // the caller's from now on
  const std::string& path() const { return path_; }
  const std::vector<WalkStep>& steps() const { return steps_; }
  int error() const { return error_; }  // errno of the failed step
  std::string failed_at() const { return failed_at_; }

 private:
  bool Step(const std::string& name, bool in_board);
  // Step() for each name of `path` between its slashes.
  bool StepAlong(const std::string& path, bool in_board);
  bool Fail(int e, const std::string& at);

  int fd_ = -1;
  std::string path_;
  std::vector<std::string> parts_;  // of path_
  std::vector<int> part_steps_;     // the step of each part, for ".." and parents
  std::vector<WalkStep> steps_;
  int root_step_ = -1;
  int links_left_ = 40;
  int error_ = 0;
  std::string failed_at_;
};
// The names in the open directory, sorted, "." and ".." left out; false
// when it could not be read.
bool NamesIn(int dir_fd, std::vector<std::string>* names);
// Hands each name of the open directory ("." and ".." left out) to `take`
// in the directory's own order, keeping none: a folder of a million entries
// costs no more memory than one of ten. False when it could not be read
// to its end.
bool EachNameIn(int dir_fd, void (*take)(const std::string& name, void* context), void* context);

// Called between the pieces of long work (a copy, a read of a large file)
// with the bytes of the piece just done: true stops the work, which then
// ends with ECANCELED. Null: never stopped.
using StopCheck = bool (*)(int64_t bytes_done);

// Read and written in pieces of this size.
constexpr size_t kPieceBytes = 1 << 20;
// The kernel copies this much between two looks for a stop.
constexpr size_t kKernelCopyBytes = 8 << 20;

// Opens the plain file to see whether it can be read (and written when
// `write`), never blocking: "" or the reason.
std::string OpenProblemAt(int dir_fd, const std::string& name, bool write);
// 0 or errno; EEXIST when it is there already.
int MakeDirAt(int dir_fd, const std::string& name, uint32_t mode);
// Copies the plain file into a new file `to_name` (0600, must not exist),
// flushed: 0 or errno, ECANCELED when `stop` ended it (the part copied
// stays). *source_failed tells which side failed.
int CopyAt(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
           StopCheck stop, bool* source_failed);
// A file (0600 when made) that holds `bytes`, flushed: 0 or errno.
int WriteNewAt(int dir_fd, const std::string& name, const std::string& bytes);
int AppendAt(int dir_fd, const std::string& name, const std::string& bytes);
int CutAt(int dir_fd, const std::string& name, int64_t size);  // flushed
// `replace`: in one step over what is there; otherwise never over an
// entry (a hard link and a removal where the file system lacks the flag).
int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to,
             bool replace);
// A file or an empty directory; 0 when there is none.
int RemoveAt(int dir_fd, const std::string& name);
// A folder and all in it, by descriptors (a link inside it is removed, not
// followed): "" or "<name below dir_fd>: <reason>". Nothing there is no
// problem.
std::string RemoveTreeAt(int dir_fd, const std::string& name);
// The permission bits (`mode` & 0777: never setuid, setgid or sticky) and
// the last-write time of a plain file, set through its own descriptor.
std::string SetModeAndTimeAt(int dir_fd, const std::string& name, uint32_t mode, int64_t sec,
                             int64_t nsec);
int SyncDirectory(int dir_fd);  // 0 or errno
void SetPrivate(int dir_fd);    // a folder of ours: 0700 when others may look in

struct SpaceInfo {
  bool known = false;
  bool read_only = false;
  int64_t free_bytes = -1;  // for an unprivileged writer
  int64_t block_bytes = 4096;
  int64_t free_inodes = -1;  // -1: no limit
};
SpaceInfo SpaceOf(int dir_fd);
// This user may create and remove entries in the open directory (and read
// it too, with `read`).
bool MayChange(int dir_fd, bool read);
// An executable file at `path` (outside any board).
bool MayExecute(const std::string& path);

// Reads the plain file in pieces, at most `limit` bytes (all when
// negative), handing each to `take`: 0, errno, or ECANCELED.
int ReadPiecesAt(int dir_fd, const std::string& name, int64_t limit,
                 void (*take)(const char* data, size_t size, void* context), void* context,
                 StopCheck stop);

// A plain file opened once for reading, read at offsets the caller picks.
struct OpenReader {
  int fd = -1;
  int64_t size = 0;  // when opened
};
bool OpenReaderAt(int dir_fd, const std::string& name,
                  OpenReader* reader);  // false: missing or not plain
int64_t ReadAtOffset(const OpenReader& reader, int64_t offset, char* into,
                     size_t size);  // -1 on a fault
void CloseReader(OpenReader* reader);

// An exclusive lock on the whole file (made 0600) taken without waiting:
// 1 taken (*fd holds it, inherited by children), 0 another open file holds
// it, -1 failed (*problem).
int TryLockAt(int dir_fd, const std::string& name, int* fd, std::string* problem);
bool LockedByAnotherAt(int dir_fd, const std::string& name);
// A lock that a write of the whole file would meet: "" or "write lock on
// bytes 0 to end by process 12".
std::string LockOnFileAt(int dir_fd, const std::string& name);
// The size of the plain file read under a shared lock of the whole file,
// so that a writer's append under its lock is never seen half done: -1 when
// no lock could be had within `wait_millis` (or none is taken there).
int64_t SizeUnderLockAt(int dir_fd, const std::string& name, int wait_millis);
// The first `limit` bytes of a plain file ("" when there is none).
std::string ReadSmallAt(int dir_fd, const std::string& name, int64_t limit);
// Replaces what the open file holds by `bytes`, flushed: "" or the reason.
std::string RewriteOpenFile(int fd, const std::string& bytes);

}  // namespace stormhold
