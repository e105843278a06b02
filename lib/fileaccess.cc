#include "lib/fileaccess.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/process.h"

namespace stormhold {

namespace {

// A DOS name is copied into a 64-byte zero-filled area: what follows the
// 63rd character, or an embedded zero byte, never reaches DOS.
constexpr size_t kNameAreaChars = 63;

enum class TimeSlice { kUndetected, kHost, kNever };

TimeSlice g_time_slice = TimeSlice::kUndetected;
uint16_t g_sharing_retries = 3;
uint16_t g_sharing_pause = 1;
int16_t g_write_fault = 0;
int16_t g_read_fault = 0;
int16_t g_wait_stopped = 0;

std::string NameArea(const std::string& name) {
  std::string area = name.substr(0, std::min(name.size(), kNameAreaChars));
  size_t zero = area.find('\0');
  if (zero != std::string::npos) area.resize(zero);
  return area;
}

// The first failed write since the last clear is the one reported.
void NoteWriteFault(int dos_error) {
  if (g_write_fault == 0) g_write_fault = dos_error == kDosDiskFull ? kErrorDiskFull : kErrorDevice;
}

bool SeekTo(int16_t handle, int32_t offset) {
  int32_t at = 0;
  return DosSeek(handle, offset, 0, &at) == 0;
}

// Write access denied is waited out, a bounded number of pauses, since on
// Linux a denial rarely clears by itself. A failure or short count is noted.
void WriteOnce(int16_t handle, const char* bytes, uint32_t count) {
  int denials = 0;
  for (;;) {
    uint32_t done = 0;
    int error = DosWriteLong(handle, bytes, count, &done);
    if (error == kDosAccessDenied && denials < kDeniedRetryLimit) {
      ++denials;
      RetryPause();
      continue;
    }
    if (error != 0) {
      NoteWriteFault(error);
    } else if (done < count) {
      // One transfer that falls short is how a full disk shows itself.
      NoteWriteFault(kDosDiskFull);
    }
    return;
  }
}

void WriteBytes(int16_t handle, const char* bytes, size_t length) {
  // A text or block goes out in one request; only a text of more than
  // 65535 bytes needs a second.
  do {
    uint16_t count = static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
    WriteOnce(handle, bytes, count);
    bytes += count;
    length -= count;
  } while (length > 0);
}

// Requests that end where the file's large pages do: a request of 65535
// bytes leaves every later one straddling pages, which the page cache
// takes at half the speed. Larger requests than this gain nothing more
// and make the kernel look for larger free runs of memory.
constexpr uint32_t kLargeRequest = 256 * 1024;

void WriteAligned(int16_t handle, uint32_t offset, const char* bytes, size_t length) {
  while (length > 0) {
    const uint32_t count =
        static_cast<uint32_t>(std::min<size_t>(length, kLargeRequest - offset % kLargeRequest));
    WriteOnce(handle, bytes, count);
    bytes += count;
    length -= count;
    offset += count;
  }
}

enum class Locking { kLocked, kUnlocked, kStopped };

constexpr int64_t kRepeatMillis = int64_t{kLockWaitRepeatSeconds} * 1000;

std::string WaitedFor(int64_t millis) {
  const int64_t minutes = millis / 60000;
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

void Notice(const std::string& line) {
  ConsoleFlush();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Locks the range, waiting out another node's lock one pause at a time and
// saying which file it waits for, once after a few seconds and then every
// minute with how long and, where the system can tell, who holds it. Once
// told, the wait answers ESC, where keys are answered; a stop signal ends it
// at any time. kUnlocked when no lock could be had for another reason: the
// write then goes ahead unlocked. kStopped: the write is not to be made.
Locking LockRange(int16_t handle, uint32_t offset, uint32_t length,
                  LockKeys keys = LockKeys::kAnswerEsc) {
  const bool answer_esc = keys == LockKeys::kAnswerEsc;
  int pauses = 0;
  bool told = false;
  int64_t started = 0;
  int64_t next_repeat = 0;
  for (;;) {
    int error = DosLock(handle, offset, length);
    if (error == 0) return Locking::kLocked;
    if (error != kDosLockViolation) return Locking::kUnlocked;
    if (StopSignal() != 0) {
      g_wait_stopped = static_cast<int16_t>(StopSignal());
      return Locking::kStopped;
    }
    // After ESC ended one wait the program is on its way out: no new wait.
    if (g_wait_stopped != 0) return Locking::kStopped;
    if (pauses == 0) started = MonotonicMillis();
    std::string name = DosHandleName(handle);
    if (name.empty()) name = "a locked file";
    if (!told && pauses >= kLockWaitNoticeSeconds) {
      Notice("Waiting for another node to release " + name);
      told = true;
      next_repeat = started + kRepeatMillis;
    }
    if (told) {
      // Keys typed before the notice stay for the program's own polls.
      if (answer_esc && KeyPoll() == kKeyEsc) {
        g_wait_stopped = kKeyEsc;
        return Locking::kStopped;
      }
      const int64_t now = MonotonicMillis();
      if (now >= next_repeat) {
        const int holder = DosLockHolder(handle, offset, length);
        Notice("Still waiting for another node to release " + name + ": " +
               WaitedFor(now - started) + " so far" +
               (holder > 0 ? ", held by process " + std::to_string(holder) : std::string()) +
               (answer_esc ? "; ESC stops the wait" : ""));
        while (next_repeat <= now) next_repeat += kRepeatMillis;
      }
    }
    RetryPause();
    ++pauses;
  }
}

enum class Requests { kDos, kAligned };

void WriteAt(int16_t handle, int32_t offset, const void* data, size_t length,
             Requests requests = Requests::kDos) {
  if (!SeekTo(handle, offset)) {
    // The bytes cannot go where they belong; writing them at whatever
    // position the file has would damage it.
    NoteWriteFault(0);
    return;
  }
  if (length == 0) {
    WriteOnce(handle, static_cast<const char*>(data), 0);  // sets the end of file
    return;
  }
  uint32_t start = static_cast<uint32_t>(offset);
  uint32_t span = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
  const Locking locking = LockRange(handle, start, span);
  if (locking == Locking::kStopped) return;
  if (requests == Requests::kAligned) {
    WriteAligned(handle, start, static_cast<const char*>(data), length);
  } else {
    WriteBytes(handle, static_cast<const char*>(data), length);
  }
  if (locking == Locking::kLocked) DosUnlock(handle, start, span);
}

void ReadAt(int16_t handle, int32_t offset, void* data, size_t length) {
  if (!SeekTo(handle, offset)) {
    g_read_fault = kErrorDevice;
    return;
  }
  char* bytes = static_cast<char*>(data);
  while (length > 0) {
    uint16_t count = static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
    uint16_t done = 0;
    int denials = 0;
    int error;
    while ((error = DosRead(handle, bytes, count, &done)) == kDosAccessDenied &&
           denials < kDeniedRetryLimit) {
      ++denials;
      RetryPause();
    }
    if (error != 0) {
      // Not the end of the file: the bytes were never read, and whoever
      // writes them back would write what the buffer held before.
      g_read_fault = kErrorDevice;
      return;
    }
    if (done < count) return;  // end of file: the rest keeps its bytes
    bytes += count;
    length -= count;
  }
}

int32_t RecordOffset(uint16_t record, uint16_t length) {
  uint32_t product = static_cast<uint32_t>(static_cast<uint16_t>(record - 1u)) * length;
  return static_cast<int32_t>(product);
}

}  // namespace

void SharingRetry(uint16_t retries, uint16_t pause_factor) {
  // Linux has no sharing retry count; the values are only kept.
  g_sharing_retries = retries;
  g_sharing_pause = pause_factor;
}

int16_t FileOpen(const std::string& name, uint8_t mode) {
  (void)g_sharing_retries;
  (void)g_sharing_pause;
  if (name.empty()) return -1;
  std::string dos_name = NameArea(name);
  if (dos_name.empty()) return -1;
  int denials = 0;
  for (;;) {
    int16_t handle = -1;
    int error = DosOpen(dos_name, mode, &handle);
    if (error == 0) return handle;
    if (error == kDosFileNotFound) {
      // Created without cutting: another node may have created and
      // written the same file since our open looked.
      if (DosCreateNew(dos_name, &handle) != 0) return -1;
      return handle;
    }
    // A link or a FIFO in the file's place does not go away by waiting.
    if (error == kDosAccessDenied && DosFailureIsRefusal()) return -1;
    if (error != kDosAccessDenied || denials >= kDeniedRetryLimit) return -1;
    ++denials;
    RetryPause();
  }
}

int16_t FileOpenNew(const std::string& name) {
  if (name.empty()) return -1;
  const std::string dos_name = NameArea(name);
  if (dos_name.empty()) return -1;
  for (int denials = 0;; ++denials) {
    int16_t handle = -1;
    const int error = DosCreateNew(dos_name, &handle);
    if (error == 0) return handle;
    if (error != kDosAccessDenied || DosFailureIsRefusal() || denials >= kDeniedRetryLimit)
      return -1;
    RetryPause();
  }
}

void FileClose(int16_t handle) {
  if (handle == 0) {
    ConsoleBeep();
    ConsoleBeep();
    return;
  }
  DosClose(handle);
}

void FileErase(const std::string& name) {
  if (name.empty()) return;
  std::string dos_name = NameArea(name);
  // A name that starts with a zero byte names no file for DOS; here it
  // would name the working directory.
  if (dos_name.empty()) return;
  if (DosDelete(dos_name) != kDosAccessDenied) return;
  RetryPause();
  DosSetAttributes(dos_name, 0);
  DosDelete(dos_name);
}

int32_t FileLength(int16_t handle, uint16_t record_length) {
  int32_t size = 0;
  // A handle that is not open has no length: 0, so a caller reads nothing.
  if (DosSeek(handle, 0, 2, &size) != 0) return 0;
  if (record_length == 0) RunTimeError(kErrorIllegalCall, "FileLength: record length 0");
  if (record_length == 1) return size;
  return size / static_cast<int32_t>(record_length);
}

int16_t FileBeyondOffsets(int16_t handle) { return DosBeyondOffsets(handle) ? -1 : 0; }

void FileReadText(int16_t handle, int32_t offset, std::string& text) {
  if (text.empty()) SeekTo(handle, offset);
  else ReadAt(handle, offset, text.data(), text.size());
}

void FileWriteText(int16_t handle, int32_t offset, const std::string& text) {
  if (text.empty()) {
    SeekTo(handle, offset);
    return;
  }
  WriteAt(handle, offset, text.data(), text.size());
}

void FileWriteLargeText(int16_t handle, int32_t offset, const std::string& text) {
  if (text.empty()) {
    SeekTo(handle, offset);
    return;
  }
  WriteAt(handle, offset, text.data(), text.size(), Requests::kAligned);
}

void FileAppendText(int16_t handle, const std::string& text) {
  int32_t end = 0;
  if (DosSeek(handle, 0, 2, &end) != 0) {
    if (!text.empty()) NoteWriteFault(0);
    return;
  }
  if (text.empty()) return;
  // One request, no lock and no retry; a failure is still noted.
  const char* bytes = text.data();
  size_t length = text.size();
  do {
    uint16_t count = static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
    uint16_t done = 0;
    int error = DosWrite(handle, bytes, count, &done);
    if (error != 0) {
      NoteWriteFault(error);
      return;
    }
    if (done < count) {
      NoteWriteFault(kDosDiskFull);
      return;
    }
    bytes += count;
    length -= count;
  } while (length > 0);
}

void FileReadBlock(int16_t handle, int32_t offset, uint16_t length, void* block) {
  if (length > 0) ReadAt(handle, offset, block, length);
  else SeekTo(handle, offset);
}

void FileWriteBlock(int16_t handle, int32_t offset, uint16_t length, const void* block) {
  WriteAt(handle, offset, block, length);
}

int32_t FileAppendBlock(int16_t handle, uint16_t length, const void* block, uint16_t* written) {
  *written = 0;
  for (;;) {
    int32_t end = 0;
    if (DosSeek(handle, 0, 2, &end) != 0) {
      NoteWriteFault(0);
      return -1;
    }
    if (end > INT32_MAX - length) return -2;
    if (length == 0) return end;
    const auto start = static_cast<uint32_t>(end);
    const Locking locking = LockRange(handle, start, length);
    if (locking == Locking::kStopped) return -1;
    int32_t now = 0;
    if (DosSeek(handle, 0, 2, &now) != 0) {
      if (locking == Locking::kLocked) DosUnlock(handle, start, length);
      NoteWriteFault(0);
      return -1;
    }
    if (now != end && locking == Locking::kLocked) {
      // Another node appended between the look and the lock.
      DosUnlock(handle, start, length);
      continue;
    }
    if (now > INT32_MAX - length) {
      if (locking == Locking::kLocked) DosUnlock(handle, start, length);
      return -2;
    }
    const int16_t fault_before = g_write_fault;
    g_write_fault = 0;
    WriteBytes(handle, static_cast<const char*>(block), length);
    int32_t after = now;
    DosSeek(handle, 0, 2, &after);
    if (locking == Locking::kLocked) DosUnlock(handle, start, length);
    *written = static_cast<uint16_t>(std::clamp<int32_t>(after - now, 0, length));
    if (fault_before != 0) g_write_fault = fault_before;
    return now;
  }
}

void FileReadRecord(int16_t handle, uint16_t record, uint16_t length, void* block) {
  FileReadBlock(handle, RecordOffset(record, length), length, block);
}

void FileWriteRecord(int16_t handle, uint16_t record, uint16_t length, const void* block) {
  int32_t offset = RecordOffset(record, length);
  if (length == 0) {
    SeekTo(handle, offset);
    return;
  }
  WriteAt(handle, offset, block, length);
}

void MakePathDirs(const std::string& path) {
  if (path.size() < 4) return;
  // The first three characters are the drive prefix. '/' ends a level as
  // well as '\', since both separate components here.
  for (size_t i = 3; i < path.size(); ++i) {
    if (path[i] == '\\' || path[i] == '/') DosMakeDir(path.substr(0, i));
  }
}

namespace {

// The drive (0 = A) a drive text names, or -1: DOS numbers the drives from
// A = 1, and 0 ("@") is the current drive.
int DriveOfText(const std::string& drive) {
  if (drive.empty()) return -1;
  int code = static_cast<unsigned char>(drive[0]);
  if (code >= 97 && code <= 127) code -= 32;
  const int number = code - 64;
  if (number == 0) return CurrentDriveNumber();
  if (number < 1 || number > 26) return -1;
  return number - 1;
}

}  // namespace

int32_t DiskFreeBytes(const std::string& drive) {
  const int number = DriveOfText(drive);
  return number < 0 ? -1 : DosFreeBytes(number);
}

int64_t DiskFreeBytesWide(const std::string& drive) {
  const int number = DriveOfText(drive);
  return number < 0 ? -1 : DosFreeBytesWide(number);
}

int16_t CurrentDrive() { return static_cast<int16_t>(CurrentDriveNumber()); }

uint16_t KeyPoll() {
  // An input that stays open without a key (the upgrade command's pipe,
  // which brings only ESC) is looked at no more often than a terminal is:
  // the converters poll between every two records.
  static int64_t next_look = 0;
  if (next_look != 0 && MonotonicMillis() < next_look) return 0;
  next_look = 0;
  if (!KeyWaiting()) {
    if (!KeyInputEnded()) next_look = MonotonicMillis() + 10;
    return 0;
  }
  uint8_t code = KeyRead();
  if (code != 0) return code;
  return static_cast<uint16_t>(KeyRead() * 256u);
}

int16_t KeyPollEnded() { return KeyInputEnded() ? -1 : 0; }

uint16_t KeyPollPassing(int32_t* items) {
  // Far fewer items than pass in the milliseconds between two looks.
  constexpr int32_t kItemsPerEmptyLook = 4096;
  const uint16_t key = KeyPoll();
  *items = key == 0 && !KeyInputEnded() ? kItemsPerEmptyLook : 1;
  return key;
}

void PauseTicks(uint16_t n) {
  ConsoleFlush();
  uint32_t counter = static_cast<uint32_t>(n) + 1;
  uint16_t last = 0;
  do {
    // A stop signal cuts every pause short: the program is to put back
    // what it changed, not wait.
    if (StopSignal() != 0) return;
    YieldTimeSlice();
    uint16_t tick = TickCount();
    if (tick != last) {
      last = tick;
      --counter;
    }
  } while (counter != 0);
}

void RetryPause() { PauseTicks(19); }

void YieldTimeSlice() {
  switch (g_time_slice) {
    case TimeSlice::kNever:
      return;
    case TimeSlice::kHost:
      ReleaseTimeSlice();
      return;
    case TimeSlice::kUndetected:
      // Linux is always a host that takes the slice back; there is no
      // other multitasker to look for. The detecting call does not yield.
      g_time_slice = TimeSlice::kHost;
      return;
  }
}

void YieldNever() { g_time_slice = TimeSlice::kNever; }
void YieldRedetect() { g_time_slice = TimeSlice::kUndetected; }

int16_t FileWriteFault() { return g_write_fault; }
void FileWriteFaultClear() { g_write_fault = 0; }

int16_t FileExists(const std::string& name) { return DosExists(name) ? -1 : 0; }

int16_t FileRename(const std::string& from, const std::string& to) {
  return static_cast<int16_t>(DosRename(from, to));
}

int16_t FileReadFault() { return g_read_fault; }
void FileReadFaultClear() { g_read_fault = 0; }

void FileCommit(int16_t handle) {
  const int error = DosCommit(handle);
  if (error != 0) NoteWriteFault(error);
}

void DirCommit(const std::string& dir) {
  const int error = DosCommitDir(dir);
  if (error != 0) NoteWriteFault(error);
}

void DriveCommit(const std::string& path) {
  const int error = DosCommitDrive(path);
  if (error != 0) NoteWriteFault(error);
}

std::string FileFailureReason() { return DosFailureReason(); }

int16_t FileWaitStopped() { return g_wait_stopped; }

int16_t FileLock(int16_t handle, uint32_t offset, uint32_t length, LockKeys keys) {
  switch (LockRange(handle, offset, length, keys)) {
    case Locking::kLocked:
      return 0;
    case Locking::kUnlocked:
      return kFileLockNone;
    case Locking::kStopped:
      break;
  }
  return g_wait_stopped;
}

int FileTakeLateWrites(int16_t handle, const std::string& name,
                       bool (*take)(void* context, int32_t length), void* context) {
  const int64_t started = MonotonicMillis();
  const int64_t bound = started + int64_t{kWritersWaitSeconds} * 1000;
  bool told = false;
  int64_t next_repeat = started + int64_t{kLockWaitNoticeSeconds} * 1000;
  for (;;) {
    const int16_t locking = FileLock(handle, 0, UINT32_MAX);
    if (locking > 0) {
      g_wait_stopped = 0;
      return locking == kKeyEsc ? DosLockHolder(handle, 0, UINT32_MAX) : -2;
    }
    const bool taken = take(context, FileLength(handle, 1));
    // The look is made with the lock still held: a node waiting on it that
    // wrote and closed between a let-go and the look would be left behind.
    const std::vector<int> writers = taken ? DosOtherWriters(handle) : std::vector<int>{};
    if (locking == 0) FileUnlock(handle, 0, UINT32_MAX);
    if (!taken) return -1;
    if (writers.empty()) return 0;
    if (StopSignal() != 0) return -2;
    const int64_t now = MonotonicMillis();
    const int holder = writers.front();
    const std::string who =
        "process " + std::to_string(holder) + " (" + DosProcessName(holder) + ")";
    if (now >= bound) return holder;
    if (now >= next_repeat) {
      Notice((told ? "Still waiting for " : "Waiting for ") + who + " to close " + name +
             (told ? ": " + WaitedFor(now - started) + " so far" : std::string()) +
             "; ESC stops the wait");
      told = true;
      while (next_repeat <= now) next_repeat += kRepeatMillis;
    }
    if (told && KeyPoll() == kKeyEsc) return holder;
    PauseTicks(4);
  }
}

int32_t FileLengthWhole(int16_t handle, uint16_t record_length) {
  const int32_t size = FileLength(handle, 1);
  if (record_length == 0 || size % record_length == 0) return size;
  const int16_t locking = FileLock(handle, 0, UINT32_MAX, LockKeys::kNone);
  const int32_t settled = FileLength(handle, 1);
  if (locking == 0) FileUnlock(handle, 0, UINT32_MAX);
  return settled;
}

void FileUnlock(int16_t handle, uint32_t offset, uint32_t length) {
  DosUnlock(handle, offset, length);
}
void FileWaitStoppedClear() { g_wait_stopped = 0; }
std::string FileCaseTwins(const std::string& name) {
  const std::string dos_name = NameArea(name);
  return dos_name.empty() ? std::string() : CaseTwins(dos_name);
}

void FileNamesCached(const std::string& dir, bool (*keep)(const std::string& lower)) {
  std::string name = NameArea(dir);
  if (name.empty()) return;
  if (name.back() != '\\' && name.back() != '/') name += '\\';
  ResolvedPath r;
  if (ResolveDosPath(name, &r) == 0 && r.exists) CacheDirectoryNames(r.linux_path, keep);
}

}  // namespace stormhold
