// REPLACES: replaces one text by another of the same length everywhere in
// one file, in place. Given only a file name, it moves the board's install
// path C:\BBS to the same path on the current drive.
//
//   replaces <file> [<old text> [<new text>]]     '_' in a text is a blank
//
// It prints nothing when it works or has nothing to do, except the count
// replaced when standard error is a terminal and a warning when the new
// text is longer than the old one. docs/replaces.md lists the refusals
// (status 1), the stops (run-time error numbers) and the stop signals.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lib/boardowner.h"
#include "lib/dirsearch.h"
#include "lib/fileaccess.h"
#include "platform/console.h"
#include "platform/process.h"
#include "replaces/replacing.h"

using namespace stormhold;

namespace {

constexpr const char* kHelp =
    "usage: replaces <file> [<old text> [<new text>]]\n"
    "\n"
    "Replaces every occurrence of the old text in the file by the new text,\n"
    "in place; the file keeps its length. The search is blind to case; the\n"
    "texts are made one length with blanks, and '_' in a text is a blank.\n"
    "Given only a file name, replaces C:\\BBS by the same path on the\n"
    "current drive. A run that was stopped can simply be run again.\n";

int Refuse(const std::string& message) {
  std::fprintf(stderr, "replaces: %s\n", message.c_str());
  return 1;
}

// The system's own reason for a refused open, as a second line.
int RefuseWithReason(const std::string& message) {
  Refuse(message);
  const std::string reason = FileFailureReason();
  if (!reason.empty()) std::fprintf(stderr, "replaces: %s\n", reason.c_str());
  return 1;
}

std::string Where(const std::string& file_name, int64_t at) {
  return file_name + " at byte " + std::to_string(at);
}

// What a stop at a window leaves, for the report.
constexpr const char* kDoneBefore =
    "; nothing from there on is changed, every occurrence before it is replaced";

// What a stop signal leaves: every occurrence before `done` replaced, none
// from there on. A run stopped before the first window changed nothing.
std::string StopLine(const std::string& when, const std::string& file_name, int64_t done) {
  return "replaces: stopped by " + SignalName(StopSignal()) + when + "; " + file_name +
         (done == 0
              ? " is unchanged"
              : " is done before byte " + std::to_string(done) + " and unchanged from there") +
         ": run it again to finish";
}

// Holds the window's range from its read to its write, so that what another
// node writes there meanwhile is not overwritten. The wait for another
// node's lock is the library's, except that REPLACES reads no keys: the
// keys typed belong to whatever runs after it. A stop signal during the wait
// ends the run before the window is touched. False where locking is not to
// be had at all: the window then goes ahead unlocked, as every write would.
bool LockWindow(int16_t handle, int64_t start, int64_t size, const std::string& file_name,
                int64_t done_before) {
  const int16_t locking =
      FileLock(handle, static_cast<uint32_t>(start), static_cast<uint32_t>(size), LockKeys::kNone);
  if (FileWaitStopped() != 0) {
    FileCommit(handle);
    FileClose(handle);
    ProgramStopped(StopLine(" while waiting for another node", file_name, done_before));
  }
  return locking == 0;
}

// The window could not be written back whole: its old bytes go back where
// the write may have reached, and a read shows whether they did.
bool PutWindowBack(int16_t handle, int64_t start, std::string& window,
                   const ReplacesWindowResult& r, size_t length) {
  ReplacesPutBack(r, window.data(), length);
  FileWriteFaultClear();
  FileWriteText(handle, static_cast<int32_t>(start), window);
  // Every byte differs from the window's until the read fills it.
  std::string seen = window;
  for (char& c : seen) c = static_cast<char>(~c);
  FileReadFaultClear();
  FileReadText(handle, static_cast<int32_t>(start), seen);
  return FileReadFault() == 0 && seen == window;
}

// One window: locked, read, replaced, written back, unlocked. A failed
// read or write ends the run with its report; a write that failed puts the
// window's old bytes back first.
ReplacesWindowResult ReplaceWindow(int16_t handle, const std::string& file_name,
                                   const ReplacesSearch& search, int64_t start, int64_t size,
                                   std::string& window) {
  window.resize(static_cast<size_t>(size));
  const bool locked = LockWindow(handle, start, size, file_name, start);
  FileReadText(handle, static_cast<int32_t>(start), window);
  // Bytes a failed read left behind are no data to write back.
  if (const int16_t fault = FileReadFault(); fault != 0) {
    if (locked) FileUnlock(handle, static_cast<uint32_t>(start), static_cast<uint32_t>(size));
    FileCommit(handle);
    RunTimeError(fault, "REPLACES, reading " + Where(file_name, start) + kDoneBefore +
                            ": run it again once the device reads");
  }
  ReplacesWindowResult r = ReplacesInWindow(search, window.data(), window.size(), true);
  FileWriteText(handle, static_cast<int32_t>(start), window);
  if (const int16_t fault = FileWriteFault(); fault != 0) {
    const bool back = PutWindowBack(handle, start, window, r, search.search.size());
    if (locked) FileUnlock(handle, static_cast<uint32_t>(start), static_cast<uint32_t>(size));
    FileCommit(handle);
    RunTimeError(fault,
                 "REPLACES, writing back " + Where(file_name, start) +
                     (fault == kErrorDiskFull ? " (the disk is full)" : "") +
                     (back ? std::string(kDoneBefore) + ": run it again once the cause is mended"
                           : "; bytes " + std::to_string(start) + " to " +
                                 std::to_string(start + size - 1) + " may be partly rewritten"));
  }
  if (locked) FileUnlock(handle, static_cast<uint32_t>(start), static_cast<uint32_t>(size));
  return r;
}

// Window by window: lock, read, replace, write back, unlock. Each window
// goes out in one write, and every occurrence lies wholly in the window
// that replaces it, so a stop between writes leaves each occurrence old
// or new, and running again replaces the old ones. Gives the count.
int64_t ReplaceAll(int16_t handle, const std::string& file_name, const ReplacesCommand& command,
                   int32_t file_size) {
  const ReplacesSearch search = ReplacesPrepare(command.old_text, command.new_text);
  const size_t length = search.search.size();
  std::string window;
  int64_t count = 0;
  int64_t start = 0;
  FileWriteFaultClear();
  FileReadFaultClear();
  if (StopSignal() != 0) {
    FileClose(handle);
    ProgramStopped(StopLine("", file_name, 0));
  }
  while (start < file_size) {
    const int64_t size = std::min<int64_t>(kReplacesWindow, file_size - start);
    const ReplacesWindowResult r = ReplaceWindow(handle, file_name, search, start, size, window);
    count += r.count;
    if (start + size >= file_size) break;
    start = ReplacesNextWindow(start, size, r.after_last, length);
    if (StopSignal() != 0) {
      FileCommit(handle);
      FileClose(handle);
      ProgramStopped(StopLine("", file_name, start));
    }
  }
  return count;
}

// The status a run ends with before it touches anything, when it does:
// nothing named, a name no file may have, no such file, or one of two.
// Wildcards and the length are refused before the run works as the
// file's owner, the rest after.
std::optional<int> RefuseName(const std::string& file_name) {
  if (file_name.empty()) return 0;
  // The open would take the name literally, whatever the search matched.
  if (file_name.find_first_of("*?") != std::string::npos) {
    return Refuse(file_name + ": a file name with wildcards is refused; name one file");
  }
  // The library takes 63 characters of a name; acting on a shorter name
  // than the one given could rewrite another file.
  if (file_name.size() > 63) {
    return Refuse(file_name + ": the file name is longer than 63 characters; nothing was changed");
  }
  return std::nullopt;
}

std::optional<int> RefuseFile(const std::string& file_name) {
  uint8_t entry[12];
  if (FindName(file_name, entry) == 0) return 0;
  // The search takes NAME. and NAME for one another, as DOS does, but a
  // Linux directory can hold either one alone, and the open would create
  // the one that is missing. Only a file there as named is rewritten.
  if (FileExists(file_name) == 0) return 0;
  // Which of two spellings a case-blind name reaches is chance.
  if (const std::string twins = FileCaseTwins(file_name); !twins.empty()) {
    return Refuse(file_name + ": names two files that differ only in case, " + twins +
                  "; nothing was changed");
  }
  return std::nullopt;
}

void WarnOfPadding(const ReplacesCommand& command) {
  if (command.old_padding > 0) {
    std::fprintf(stderr,
                 "replaces: the new text is longer than the old one: only occurrences followed "
                 "by %zu blank%s are replaced, and the new text is written over %s\n",
                 command.old_padding, command.old_padding == 1 ? "" : "s",
                 command.old_padding == 1 ? "it" : "them");
  }
}

// Opens the file for the run and takes its length; a refusal's status
// when it cannot be rewritten.
std::optional<int> OpenFile(const std::string& file_name, int16_t* handle, int32_t* file_size) {
  *handle = FileOpen(file_name, kOpenSharedReadWrite);
  if (*handle == -1) {
    return RefuseWithReason(file_name + ": cannot be opened for writing; it is unchanged");
  }
  *file_size = FileLength(*handle, 1);
  // Such a file has no length to the library (FileLength gives 0); it must
  // not be taken for an empty one.
  if (FileBeyondOffsets(*handle) != 0) {
    FileClose(*handle);
    return Refuse(file_name + ": the file is 2 GiB or larger, beyond what it can address; " +
                  "it is unchanged");
  }
  return std::nullopt;
}

// On the disk before the run counts as done.
void CommitFile(int16_t handle, const std::string& file_name) {
  FileCommit(handle);
  if (const int16_t fault = FileWriteFault(); fault != 0) {
    FileClose(handle);
    RunTimeError(fault, "REPLACES, flushing " + file_name + " to the disk");
  }
  FileClose(handle);
}

}  // namespace

int main(int argc, char** argv) {
  ProgramStart();
  SharingRetry(3, 1);
  // Only these two, alone, are options: any other line names a file.
  if (argc == 2) {
    const std::string only = argv[1];
    if (only == "--help" || only == "--version") ProgramOptions(argc, argv, "replaces", kHelp);
  }

  const ReplacesCommand command = ReplacesReadLine(
      ReplacesCommandTail(std::vector<std::string>(argv + 1, argv + argc)), CurrentDrive());
  if (command.line_too_long) {
    return Refuse("the command line is longer than 32767 bytes; nothing was changed");
  }
  if (command.nothing_to_do) return 0;  // already on drive C
  const std::string& file_name = command.file_name;
  if (const std::optional<int> status = RefuseName(file_name)) return *status;
  ConverterWorksAsFileOwner("replaces", file_name);
  if (const std::optional<int> status = RefuseFile(file_name)) return *status;
  WarnOfPadding(command);
  int16_t handle = -1;
  int32_t file_size = 0;
  if (const std::optional<int> status = OpenFile(file_name, &handle, &file_size)) return *status;
  const int64_t count = ReplaceAll(handle, file_name, command, file_size);
  CommitFile(handle, file_name);
  if (ConsoleErrorIsTerminal()) {
    std::fprintf(stderr, "replaces: %lld occurrence%s replaced in %s\n",
                 static_cast<long long>(count), count == 1 ? "" : "s", file_name.c_str());
  }
  return 0;
}
