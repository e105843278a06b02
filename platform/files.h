// DOS file services (interrupt 21h) on POSIX file descriptors.
//
// Every function returns a DOS error number: 0 for success, else
// 2 file not found, 3 path not found, 4 too many open files,
// 5 access denied (permission, read-only file system, busy file),
// 33 lock violation, 39 disk full (write only), 31 general failure
// (any other errno). Handles are file descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stormhold {

// The DOS error numbers the file services return.
// clang-format off
constexpr int kDosInvalidFunction  =  1;
constexpr int kDosFileNotFound     =  2;
constexpr int kDosPathNotFound     =  3;
constexpr int kDosTooManyOpenFiles =  4;
constexpr int kDosAccessDenied     =  5;
constexpr int kDosInvalidAccess    = 12;  // an open mode DOS does not know
constexpr int kDosGeneralFailure   = 31;
constexpr int kDosLockViolation    = 33;
constexpr int kDosDiskFull         = 39;
// clang-format on

// Open mode bits: access is bits 0-2 (0 read, 1 write, 2 read-write);
// sharing bits 4-6 are accepted and ignored; bit 7 means close-on-exec.
// A missing file is NOT created here (that is DosCreate): error 2.
int DosOpen(const std::string& dos_name, uint8_t mode, int16_t* handle);

// Creates (or truncates) a file, read-write; the new name is spelled as given.
int DosCreate(const std::string& dos_name, int16_t* handle);

// Like DosCreate, but a file that appears between the look and the create
// (another node creating the same file) is opened as it is, never cut.
int DosCreateNew(const std::string& dos_name, int16_t* handle);

// Open and create refuse (error 5) a symbolic link in the place of the file
// and anything that is not a regular file (a FIFO, a device, a directory,
// a socket), without waiting on it or reading from it.

int DosClose(int16_t handle);

// Reads up to `count` bytes at the current position; *done gets the count.
int DosRead(int16_t handle, void* buffer, uint16_t count, uint16_t* done);

// Writes `count` bytes at the current position; *done gets the count
// written, which may fall short (full disk). A count of 0 sets the end of
// the file at the current position, cutting or growing it.
int DosWrite(int16_t handle, const void* buffer, uint16_t count, uint16_t* done);
// The same with a count beyond 16 bits, still one transfer.
int DosWriteLong(int16_t handle, const void* buffer, uint32_t count, uint32_t* done);

// whence: 0 from start, 1 from current, 2 from end. *position gets the new
// position from the start.
int DosSeek(int16_t handle, int32_t distance, int whence, int32_t* position);

// Byte-range locks on the open file description (never blocking). A range
// held through another open file description gives 33. Where locking is not
// supported at all, 1 (invalid function).
int DosLock(int16_t handle, uint32_t offset, uint32_t length);
int DosUnlock(int16_t handle, uint32_t offset, uint32_t length);

// The process that holds a lock over part of the range, as /proc/locks
// tells it; 0 when the system cannot tell (no such file, an
// open-file-description lock shown without its process, or our own).
int DosLockHolder(int16_t handle, uint32_t offset, uint32_t length);

int DosDelete(const std::string& dos_name);

// attributes: 0x01 read-only, 0x02 hidden, 0x04 system, 0x20 archive.
// Only read-only has a Linux meaning (the write permission bits).
int DosSetAttributes(const std::string& dos_name, uint16_t attributes);

int DosMakeDir(const std::string& dos_name);

// Renames without ever replacing an existing file. Returns 0 or the
// run-time error number (platform/process.h): 53 source missing, 58 target
// exists (case-blind), 76 path missing, 74 across drives or file systems, 5
// anything else.
int DosRename(const std::string& from, const std::string& to);

// True when an entry of that name exists, looked up case-blind.
bool DosExists(const std::string& dos_name);

// Free bytes on drive `drive` (0 = A), capped at 2147483647; -1 when the
// drive does not exist. A count at the cap means at least that much.
int32_t DosFreeBytes(int drive);
// The same count without the cap, for a caller that must know more than
// the cap can say.
int64_t DosFreeBytesWide(int drive);

// True when the open file is longer than a signed 32-bit offset can
// reach (2147483647 bytes): DOS never saw such a file, and a seek to its end
// fails.
bool DosBeyondOffsets(int16_t handle);

// Which file a handle or a name is: device and inode, size and kind. The
// name's last component is not followed when it is a link.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool regular = false;
  bool directory = false;
};
bool DosHandleIdentity(int16_t handle, FileIdentity* id);
bool DosNameIdentity(const std::string& dos_name, FileIdentity* id);

// Other processes that hold the open file open for writing, as /proc shows
// them (those of other users may not be shown), and a process's name.
std::vector<int> DosOtherWriters(int16_t handle);
std::string DosProcessName(int pid);

// The DOS name a handle was opened with, for messages ("" if unknown).
std::string DosHandleName(int16_t handle);

// DOS "commit file" (fsync): 0, 39 for a full disk, or the DOS error. A
// file system that cannot flush the object at all (EINVAL, EROFS) gives 0:
// there is nothing of ours to flush.
int DosCommit(int16_t handle);
// Reads `count` bytes at `offset` without moving the handle's position, so
// that a second thread may read beside the handle's other work; `*done`
// falls short only at the end of the file. 0, or the DOS error.
int DosReadAt(int16_t handle, int64_t offset, void* buffer, size_t count, size_t* done);
// Starts writing what the handle wrote out to the disk and returns at once,
// so that its DosCommit has less to wait for. A hint: it promises nothing
// and reports nothing (DosCommit does).
void DosStartWriteOut(int16_t handle);

// Flushes a directory's entries (fsync of the directory itself), so that
// names created, renamed or erased in it stay after a power cut.
int DosCommitDir(const std::string& dos_dir);

// Flushes everything written on the file system that holds the path
// (syncfs): one call for many files.
int DosCommitDrive(const std::string& dos_path);

// "<linux path>: <reason>" for the last open, create, erase or rename that
// failed or was refused; "" when none did. A missing file on open or erase
// is an ordinary answer, not a failure. The reason is the system's text
// ("Read-only file system") or the refusal ("a symbolic link", "not a
// regular file (a FIFO)").
std::string DosFailureReason();

// True when the last failed open or create was a refusal of what is in the
// file's place: waiting cannot change it.
bool DosFailureIsRefusal();

}  // namespace stormhold
