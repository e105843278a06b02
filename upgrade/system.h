// The board's paths as the command spells them, worked on through
// directories held open (platform/dirfiles): the data directory is opened
// once, when the board is located (links above it followed that once), and
// the command's folder and ma/ once they are there. A path below one of
// them is reached from its descriptor, one name at a time, never through a
// link and never above it, so that the board's owner changing the tree
// meanwhile can make a call fail, never send it outside the board. Also the
// other processes that hold the board's files, child processes, and the
// stop signals, all from platform/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/children.h"
#include "platform/dirfiles.h"

namespace upgrade {

// The board located once: the descriptor of its folder (the working
// directory of the converters), and its data directory `data` (as the
// command spells it, `data_below` the folder) for all later paths below
// it. A path below no directory held is an error, never looked up again.
void HoldBoard(int folder_fd, const std::string& data, const std::string& data_below, int data_fd);
int BoardFolder();  // -1 before
// The data directory's names below the board's folder still lead to the
// directory held (the same device and inode).
bool DataDirectoryInPlace();
// Opens the folder `path` below the data directory once (never through a
// link), for the paths below it; false when it is not such a folder.
bool HoldFolder(const std::string& path);
// Lets go of every directory held (after the command became another user,
// whose rights the next opening must have).
void ForgetHeldDirectories();

// Long work that may be stopped (a copy, a hash, a read in pieces, asked
// with `stoppable`) calls `asked` between its pieces on the thread that
// started it; true ends the work early, as failed. Unset, only a stop
// signal ends it.
void StopLongWorkWhen(bool (*asked)());
// Whether long work was ended that way since the command began.
bool LongWorkStopped();
// The bytes that stoppable long work has copied or read since the command
// began, for telling how far a phase got.
int64_t BytesOfLongWork();

// One directory entry as lstat sees it; a symbolic link is never followed.
using FileInfo = stormhold::EntryInfo;

FileInfo Inspect(const std::string& path);
std::string KindName(char kind);  // "a directory", "a FIFO", ...

// Names in a directory, sorted; "." and ".." left out; empty when unreadable.
std::vector<std::string> ListNames(const std::string& dir);
// The same; false when the directory could not be opened.
bool ReadNames(const std::string& dir, std::vector<std::string>* names);
// Each name of the directory handed to `take` as it is read, none kept
// (platform's EachNameIn); false when it could not be read to its end.
bool EachName(const std::string& dir, void (*take)(const std::string& name, void* context),
              void* context);

// Opens the regular file (never following a link, never blocking) to see
// whether it can be read, and written when `write`; "" or the system's reason.
std::string OpenProblem(const std::string& path, bool write);

bool ReadOnlyFileSystem(const std::string& path);
int64_t FreeBytes(const std::string& path);   // for an unprivileged writer; -1 unknown
int64_t BlockBytes(const std::string& path);  // allocation unit, 4096 when unknown
int64_t FreeInodes(
    const std::string& path);           // files that can still be made; -1 unknown or no limit
bool MayWrite(const std::string& dir);  // the user may create and remove entries there
bool MayChangeDirectory(const std::string& dir);  // ... and read it
bool MayRun(const std::string& program);          // an executable file (outside the board)

// The first `limit` bytes of a file (all when negative); false when unreadable.
bool ReadBytes(const std::string& path, int64_t limit, std::string* bytes);
// Reads a file in pieces, handing each to `take`; false when unreadable
// (or stopped).
bool ReadInPieces(const std::string& path, int64_t limit,
                  void (*take)(const char* data, size_t size, void* context), void* context,
                  bool stoppable = false);

// The hash the manifest keeps of a file: SHA-256 in 64 hex digits, as
// sha256sum gives it. Manifests of earlier runs hold FNV-1a in 16 digits;
// those are still checked as such.
enum class HashKind { kSha256, kFnv1a };
HashKind KindOfHash(const std::string& stored);  // by its length
bool IsFileHash(const std::string& text);        // 16 or 64 lower-case hex digits
// The hash of the first `length` bytes (all when negative); "" when the
// file cannot be read or is shorter (or the hash was stopped).
std::string FileHash(const std::string& path, int64_t length, HashKind kind = HashKind::kSha256,
                     bool stoppable = false);
// One file for HashFiles; `done` stays false when a stop signal came first.
struct HashJob {
  std::string path;
  int64_t length = -1;
  int64_t size = 0;  // as last seen: the largest start first
  std::string hash;  // SHA-256
  bool ok = false;
  bool done = false;
};
// FileHash over many files, several at a time, the largest first; with
// `stoppable`, a stop ends the hashing between two pieces of any file.
void HashFiles(std::vector<HashJob>* jobs, bool stoppable);

// Each gives "" or "<path>: <reason>".
// Permission bits that are ever given back to a file: never setuid,
// setgid or sticky.
constexpr uint32_t kPlainModeBits = 0777;

std::string MakeDir(const std::string& path, uint32_t mode = 0700);  // private unless told
// New files are made 0600, whatever the umask.
std::string CopyFile(const std::string& from, const std::string& to,
                     bool stoppable = false);  // to must not exist; flushed
std::string WriteNewFile(const std::string& path, const std::string& bytes);  // flushed
std::string AppendToFile(const std::string& path, const std::string& bytes);
std::string CutFile(const std::string& path, int64_t size);
std::string RenameNoReplace(const std::string& from, const std::string& to);
// Renames `from` over `to` in one step: `to` is the old file or the new one,
// never missing.
std::string RenameReplacing(const std::string& from, const std::string& to);
// A copy made under the name `temp` beside `to`, flushed, then renamed to
// `to` (which must not exist): a stop leaves no half copy under `to`.
std::string CopyFileWhole(const std::string& from, const std::string& to, const std::string& temp,
                          bool stoppable = false);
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
  std::string command;             // its command line, blanks between the arguments
  std::string file;                // the board file, as given
  std::string access;              // "read", "write", "read-write"
  std::vector<std::string> locks;  // "write lock on bytes 0 to end", ...
};
std::vector<Holder> OtherHolders(const std::vector<std::string>& files);
// Whether the processes of other users could be looked into (root).
bool SeesOtherUsersProcesses();

// A lock someone holds on the file that a write of the whole file would meet
// (F_OFD_GETLK): "" when none.
std::string LockOnFile(const std::string& path);
// The file's size read under a shared lock of all of it, a node's append
// in progress waited out for up to `wait_millis`; -1 when no lock was had.
int64_t SizeUnderLock(const std::string& path, int wait_millis);
// The first `limit` bytes of the plain file, never through a link ("" when
// there is none).
std::string ReadSmallFile(const std::string& path, int64_t limit);

// The command's own folder `name` in `data`, made (0700) when missing and
// opened without following a link: its descriptor, or -1 with *problem.
int OpenOwnFolder(const std::string& data, const std::string& name, bool create,
                  std::string* problem);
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

// A converter runs as a child process (platform/children.h).
using stormhold::Child;
using stormhold::ChildStatus;
using stormhold::ProcessExists;
bool ProcessRuns(int pid);  // running, not ended (a zombie has)
using stormhold::ProcessId;
using stormhold::PumpChild;
using stormhold::SendToChild;
using stormhold::SignalChild;
using stormhold::SleepMillis;
using stormhold::StartChild;
constexpr int kSignalTerminate = 15;
constexpr int kSignalKill = 9;
constexpr int kSignalGoAhead = 10;  // SIGUSR1: a converter holding before its switch goes on

// A converter's whole environment: the system's PATH, the locale, drive
// C, rooted at its working directory (the board's folder held), and the
// suite's own `settings` ("STORMHOLD_...=value"); nothing else of the
// sysop's (home, agent sockets, tokens) passes to a process the board's
// owner may trace.
std::vector<std::string> ConverterEnvironment(const std::vector<std::string>& settings);

// SIGINT, SIGTERM and SIGHUP are only recorded from now on, the first and
// every later one (the run stops its converter and the board's state is
// told); SIGPIPE is ignored. The suite's one recorder, of ProgramStart.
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
