// What the upgrade command needs of Linux beyond the DOS layer: plain file
// operations on the board's own paths, the other processes that hold the
// board's files, child processes, and the stop signals. The only file of the
// command that speaks POSIX.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upgrade {

// One directory entry as lstat sees it; a symbolic link is never followed.
struct FileInfo {
  bool exists = false;
  char kind = '-';  // 'f' file, 'd' directory, 'l' link, 'p' FIFO, 'c' device, 's' socket
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

FileInfo Inspect(const std::string& path);
std::string KindName(char kind);  // "a directory", "a FIFO", ...

// Names in a directory, sorted; "." and ".." left out; empty when unreadable.
std::vector<std::string> ListNames(const std::string& dir);

// Opens the regular file (never following a link, never blocking) to see
// whether it can be read, and written when `write`; "" or the system's reason.
std::string OpenProblem(const std::string& path, bool write);

bool ReadOnlyFileSystem(const std::string& path);
int64_t FreeBytes(const std::string& path);   // for an unprivileged writer; -1 unknown
int64_t BlockBytes(const std::string& path);  // allocation unit, 4096 when unknown
int64_t FreeInodes(const std::string& path);  // files that can still be made; -1 unknown or no limit
bool MayWrite(const std::string& dir);        // the user may create and remove entries there

// The first `limit` bytes of a file (all when negative); false when unreadable.
bool ReadBytes(const std::string& path, int64_t limit, std::string* bytes);
// Reads a file in pieces, handing each to `take`; false when unreadable.
bool ReadInPieces(const std::string& path, int64_t limit,
                  void (*take)(const char* data, size_t size, void* context), void* context);

// FNV-1a over the first `length` bytes (all when negative); false when the
// file cannot be read or is shorter.
bool HashFile(const std::string& path, int64_t length, uint64_t* hash);
// One file for HashFiles; `done` stays false when a stop signal came first.
struct HashJob {
  std::string path;
  int64_t length = -1;
  int64_t size = 0;  // as last seen: the largest start first
  uint64_t hash = 0;
  bool ok = false;
  bool done = false;
};
// HashFile over many files, several at a time, the largest first; with
// `stoppable`, no file is started once a stop signal is seen.
void HashFiles(std::vector<HashJob>* jobs, bool stoppable);
std::string HashText(uint64_t hash);  // 16 hex digits
// SHA-256 of the whole file in 64 hex digits, as sha256sum gives it; "" when
// it cannot be read.
std::string Sha256OfFile(const std::string& path);

// Each gives "" or "<path>: <reason>".
// Permission bits that are ever given back to a file: never setuid,
// setgid or sticky.
constexpr uint32_t kPlainModeBits = 0777;

std::string MakeDir(const std::string& path, uint32_t mode = 0700);  // private unless told
// New files are made 0600, whatever the umask.
std::string CopyFile(const std::string& from, const std::string& to);  // to must not exist; flushed
std::string WriteNewFile(const std::string& path, const std::string& bytes);  // flushed
std::string AppendToFile(const std::string& path, const std::string& bytes);
std::string CutFile(const std::string& path, int64_t size);
std::string RenameNoReplace(const std::string& from, const std::string& to);
// Renames `from` over `to` in one step: `to` is the old file or the new one,
// never missing.
std::string RenameReplacing(const std::string& from, const std::string& to);
// A copy made under the name `temp` beside `to`, flushed, then renamed to
// `to` (which must not exist): a stop leaves no half copy under `to`.
std::string CopyFileWhole(const std::string& from, const std::string& to, const std::string& temp);
std::string RemoveEntry(const std::string& path);  // a file, or an empty directory
// Removes a folder and all in it by descriptors, never following a link
// inside it (a link itself is removed, not what it points to).
std::string RemoveTree(const std::string& path);
// The permission bits (within kPlainModeBits) and last-write time of a plain
// file, never through a link.
std::string SetModeAndTime(const std::string& path, uint32_t mode, int64_t sec, int64_t nsec);
std::string SyncDir(const std::string& dir);  // flushes its entries

std::string ProgramDir();  // the directory of this program (/proc/self/exe)
std::string AbsolutePath(const std::string& path);
std::string LocalTimeText(const char* format);  // strftime of now

// A process other than this one that has one of the given files open.
struct Holder {
  int pid = 0;
  std::string command;  // its command line, blanks between the arguments
  std::string file;     // the board file, as given
  std::string access;   // "read", "write", "read-write"
  std::vector<std::string> locks;  // "write lock on bytes 0 to end", ...
};
std::vector<Holder> OtherHolders(const std::vector<std::string>& files);

// A lock someone holds on the file that a write of the whole file would meet
// (F_OFD_GETLK): "" when none.
std::string LockOnFile(const std::string& path);

// The command's own folder `name` in `data`, made (0700) when missing and
// opened without following a link: its descriptor, or -1 with *problem.
int OpenOwnFolder(const std::string& data, const std::string& name, bool create, std::string* problem);
// An exclusive lock on the whole file `name` of the folder `dir_fd` (made
// 0600, never through a link), taken without waiting: 1 taken (*fd holds it),
// 0 another open file holds it, -1 failed (*problem). The descriptor is
// inherited by the converters, so that a converter left running by a killed
// command still holds the board.
int TryLockFile(int dir_fd, const std::string& name, int* fd, std::string* problem);
// Whether some open file other than ours holds a lock on that file.
bool LockedByAnother(int dir_fd, const std::string& name);
// The first `limit` bytes of the file `name` of `dir_fd`, read without
// following a link ("" when there is none).
std::string ReadSmallFileIn(int dir_fd, const std::string& name, int64_t limit);
// Replaces what the open file holds by `bytes`, and flushes it.
std::string RewriteOpenFile(int fd, const std::string& bytes);
void CloseFd(int fd);
bool ProcessExists(int pid);
int ProcessId();
void SleepMillis(int millis);

// A converter run as a child process: standard input on /dev/null, output and
// errors on pipes, a process group of its own so that a Ctrl-C on the
// terminal reaches only this program, which then stops the child itself.
struct Child {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};
std::string StartChild(const std::string& exe, const std::string& cwd,
                       const std::vector<std::string>& env, Child* child);
// Waits up to `millis` for output. Appends what came to *out / *err; a pipe
// that has ended is closed and set to -1.
void PumpChild(Child* child, int millis, std::string* out, std::string* err);
// Ends the child's wait: its exit status, or 128 + signal; -1 while running.
int ChildStatus(Child* child, bool wait);
void SignalChild(const Child& child, int signal_number);
constexpr int kSignalTerminate = 15;
constexpr int kSignalKill = 9;

// The environment of this program without any STORMHOLD_DRIVE variable.
std::vector<std::string> EnvironmentWithoutDrives();

// SIGINT, SIGTERM and SIGHUP are only recorded from now on (the run stops its
// converter and the board's state is told); SIGPIPE is ignored.
void CatchStopSignals();
int StopSignalSeen();  // 0 or the first signal's number

// A plain file opened once for reading (never through a link), read at the
// offsets the caller picks.
struct FileReader {
  int fd = -1;
  int64_t size = 0;  // when opened
};
bool OpenReader(const std::string& path, FileReader* reader);  // false: missing or not a plain file
// Up to `size` bytes at `offset`: how many were read (0 at the end), -1 on a fault.
int64_t ReadAt(const FileReader& reader, int64_t offset, char* into, size_t size);
void CloseReader(FileReader* reader);

}  // namespace upgrade
