// File access primitives for a multi-node board: open (creating a missing
// file), close, erase, positioned reads and writes, record addressing,
// lengths, directory paths, free space, the current drive, the key poll and
// the pause that every retry uses.
//
// Other nodes may hold the same files open. Every positioned write is made
// under a byte-range lock, and a conflict with another node is waited out
// one RetryPause at a time instead of being reported. A denial that waiting
// cannot clear (a read-only file, missing permission) ends after a bounded
// number of pauses. Nothing is buffered.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

// The open mode every caller passes: read-write, deny none, not inherited.
constexpr uint8_t kOpenSharedReadWrite = 0xC2;

// How many pauses a denial that waiting cannot clear is given before the
// operation reports what it reports for any other failure.
constexpr int kDeniedRetryLimit = 5;

// Seconds of waiting for another node's lock before the program says, once,
// on standard error which file it waits for.
constexpr int kLockWaitNoticeSeconds = 5;

// After that notice, the wait is told again this often, with how long it has
// lasted and which process holds the lock where the system can tell.
constexpr int kLockWaitRepeatSeconds = 60;

void SharingRetry(uint16_t retries, uint16_t pause_factor);

int16_t FileOpen(const std::string& name, uint8_t mode);  // handle or -1
// Creates a file the caller has just found missing, skipping the open
// FileOpen tries first; one that another node made meanwhile is opened as
// it is, never cut. Handle or -1.
int16_t FileOpenNew(const std::string& name);
void FileClose(int16_t handle);  // 0: two beeps
void FileErase(const std::string& name);
int32_t FileLength(int16_t handle, uint16_t record_length);

void FileReadText(int16_t handle, int32_t offset, std::string& text);
void FileWriteText(int16_t handle, int32_t offset, const std::string& text);
// The same under the same one lock, in fewer and larger requests, each
// ending on a 256 KiB boundary of the file: for texts of many megabytes.
void FileWriteLargeText(int16_t handle, int32_t offset, const std::string& text);
void FileAppendText(int16_t handle, const std::string& text);
void FileReadBlock(int16_t handle, int32_t offset, uint16_t length, void* block);
void FileWriteBlock(int16_t handle, int32_t offset, uint16_t length, const void* block);
// Appends at the end found under the lock: the length is taken again once
// the range at the end is locked, and a node that appended meanwhile moves
// the write on past its bytes. Gives where the block went, with the bytes
// that reached the file in *written (a failure or short count is noted as
// for every write); -1 when the write was not made (a stop during the wait,
// the end not found), -2 when it would pass 32-bit offsets.
int32_t FileAppendBlock(int16_t handle, uint16_t length, const void* block, uint16_t* written);
void FileReadRecord(int16_t handle, uint16_t record, uint16_t length, void* block);
void FileWriteRecord(int16_t handle, uint16_t record, uint16_t length, const void* block);

void MakePathDirs(const std::string& path);
int32_t DiskFreeBytes(const std::string& drive);  // -1 for no such drive
// DiskFreeBytes stops at this count, which then means "at least this much".
constexpr int32_t kDiskFreeCap = INT32_MAX;
// The drive's free bytes without the cap; -1 for no such drive.
int64_t DiskFreeBytesWide(const std::string& drive);
int16_t CurrentDrive();  // 0 = A

// 0 when no key waits; else the code 1-255; an extended key gives its scan
// code times 256 (F1 = 15104).
uint16_t KeyPoll();

// -1 once no key can come any more (standard input is not a terminal and
// has reached its end), else 0: a loop may then stop polling.
int16_t KeyPollEnded();

// KeyPoll for a loop that polls once per item. After an empty look at an
// input that stays open no look is made for some milliseconds, so the poll
// gives in `items` how many items it stands for: 1 after a key, more after
// an empty look. A loop of millions of items then looks thousands of times.
uint16_t KeyPollPassing(int32_t* items);

void PauseTicks(uint16_t n);
void RetryPause();
void YieldTimeSlice();
void YieldNever();
void YieldRedetect();

// Sticky record of writes that failed or fell short since the last clear:
// 0 when every write went through, 61 when one met a full disk, 57 for any
// other device error. Programs check it before they rename anything.
int16_t FileWriteFault();
void FileWriteFaultClear();

// -1 when the open file is too long for 32-bit offsets, else 0. FileLength
// gives 0 for such a file, as for an empty one, so a caller that would take
// a length of 0 for "nothing to do" asks this first.
int16_t FileBeyondOffsets(int16_t handle);

// -1 when an entry of that name exists (looked up case-blind), else 0.
int16_t FileExists(const std::string& name);

// DOS rename: 0, or the run-time error number of the failure (53 source
// missing, 58 target exists, 76 path missing, 74 across drives, 5 other).
// Never replaces an existing file.
int16_t FileRename(const std::string& from, const std::string& to);

// Sticky record of reads that failed since the last clear (a device error,
// not the end of the file): 0, or 57. A program that writes what it read
// checks it before writing and before any rename.
int16_t FileReadFault();
void FileReadFaultClear();

// DOS "commit file": flushes the open file's data to the disk. A failure is
// noted as a write fault (57, or 61 for a full disk).
void FileCommit(int16_t handle);

// Flushes a directory, named by its DOS path (with or without the trailing
// separator), so that the names created, renamed or erased in it are on the
// disk. A failure is noted as a write fault.
void DirCommit(const std::string& dir);

// Flushes everything written on the file system that holds the DOS path
// (syncfs): one call in place of an fsync for each of many files. A failure
// is noted as a write fault.
void DriveCommit(const std::string& path);

// What ended a wait for another node's lock before the lock was taken: 0 when
// nothing did since the last clear, 27 for ESC, else the number of the stop
// signal. The write that waited was not made, and is not a write fault.
int16_t FileWaitStopped();
void FileWaitStoppedClear();

// Whether a wait for another node's lock answers ESC once it has told of
// itself. A program that reads no keys leaves standard input to whatever
// runs after it: its waits take no key, and their notices offer no ESC.
enum class LockKeys { kAnswerEsc, kNone };

// Takes a byte-range lock and keeps it until FileUnlock, waiting out another
// node's lock as every locked write does: the notice after a few seconds and
// every minute after, ESC answered once told (unless LockKeys::kNone), a
// stop signal at any time. 0 when the range is locked; kFileLockNone where
// the file system takes no locks (there is then nothing to unlock); else
// what ended the wait, as FileWaitStopped gives it: 27 for ESC, or the
// number of the stop signal. "No locks" is negative so that SIGHUP's 1 is
// never taken for it.
constexpr int16_t kFileLockNone = -1;
int16_t FileLock(int16_t handle, uint32_t offset, uint32_t length,
                 LockKeys keys = LockKeys::kAnswerEsc);
void FileUnlock(int16_t handle, uint32_t offset, uint32_t length);

// The size in bytes; one that is not a whole number of records is read
// again while the whole file is locked, a node's append in progress waited
// out (no ESC; a stop signal ends the wait, and the size is then read
// without it), so that a half-written record is never taken for the
// file's shape. A node that holds its lock past a whole end holds up
// nothing.
int32_t FileLengthWhole(int16_t handle, uint16_t record_length);

// Seconds a converter waits, after its final rename, for other processes to
// close the renamed file they opened under its old name.
constexpr int kWritersWaitSeconds = 60;

// What other processes append to a file after it was renamed away (they
// opened it under its old name) must not be lost. In rounds: the whole file
// locked (a node's append waited out), `take` given its length to take in
// what was appended, the lock let go; until no other process holds the file
// open for writing, at most about kWritersWaitSeconds, saying after a few
// seconds which process it waits for, and again every minute. 0 when done;
// the process still holding it when the time ran out or ESC ended the wait;
// -1 when `take` failed; -2 when a stop signal ended the wait.
int FileTakeLateWrites(int16_t handle, const std::string& name,
                       bool (*take)(void* context, int32_t length), void* context);

// The Linux path and the system's reason for the last open, erase or rename
// that failed or was refused ("bbs/sys_use/data/msgbases.dat: Read-only file
// system", "bbs/sys_use/data/ma/msgs0003.hdr: a symbolic link"); "" when none
// failed. For the one extra line on standard error beside a described text.
std::string FileFailureReason();

// "" when no other entry of the directory has a name equal to this one's
// last component ignoring case; else the two Linux paths, "a and b".
std::string FileCaseTwins(const std::string& name);

// From now on, case-blind lookups of names in the directory `dir` (a DOS
// path) use one scan made now, kept true by the names this program itself
// creates, erases and renames there. For a directory only this run adds to.
// With `keep` (a name in lower case), only the names it takes are kept.
void FileNamesCached(const std::string& dir, bool (*keep)(const std::string& lower) = nullptr);

}  // namespace stormhold
