// One command at a time per board: an exclusive lock on a file of the
// command's folder, with a note of who holds it for the one refused.
#include <cstdio>
#include <cstdlib>

#include "upgrade/output.h"
#include "upgrade/upgrade.h"

namespace upgrade {

namespace {

// One file is both the lock and the note: TakeBoardLock locks it and then writes the note through
// the same descriptor, while HolderText reads it by name without holding the lock. A refused
// command can therefore meet a note that is still empty or half written, and the parsing below
// allows for that.
constexpr const char* kLockName = "lock";

// The holder's note is the board owner's input like any file of the board:
// only digits, the two command names and a time are taken from it.
std::string Field(const std::string& note, const std::string& key, const char* allowed) {
  // The newline put before both key and note makes a key match only at the start of a line, the
  // first one included.
  const std::string head = "\n" + key + " ";
  const size_t at = ("\n" + note).find(head);
  if (at == std::string::npos) return "";
  // One is taken off because `at` counts the added newline. With "pid 42\n" and key "pid", head
  // has 5 characters and `at` is 0, so start is 4, end is 6 and the value is "42".
  const size_t start = at + head.size() - 1;
  const size_t end = note.find('\n', start);
  // A value without its closing newline may be cut short, so it counts as absent.
  if (end == std::string::npos) return "";
  const std::string value = note.substr(start, end - start);
  if (value.empty() || value.size() > 40 || value.find_first_not_of(allowed) != std::string::npos)
    return "";
  return value;
}

std::string HolderText(int folder_fd) {
  std::string note;
  // The holder writes its note just after it took the lock.
  for (int tries = 0; tries < 30; ++tries) {
    note = ReadSmallFileIn(folder_fd, kLockName, 512);
    // "started" is the last line of the note, so once it parses the lines before it are there too.
    // The wait is at most 30 sleeps of 10 ms, about 0.3 s, after which whatever was read is used.
    if (!Field(note, "started", "0123456789-: ").empty()) break;
    SleepMillis(10);
  }
  const std::string pid = Field(note, "pid", "0123456789");
  std::string command = Field(note, "command", "abcdefghijklmnopqrstuvwxyz");
  if (command != "run" && command != "undo") command = "";
  const std::string started = Field(note, "started", "0123456789-: ");
  if (pid.empty()) return "another stormhold-upgrade (it does not say which)";
  std::string text = "process " + pid + " (stormhold-upgrade " + (command.empty() ? "?" : command) +
                     (started.empty() ? "" : ", started " + started) + ")";
  // This is called when the lock was found held, so a noted process that is gone means something
  // else still keeps the lock.
  if (!ProcessExists(SmallDecimal(pid)))
    text += ", which has ended while a converter it started still runs";
  return text;
}

}  // namespace

// The result takes one of three forms: fd open with the lock held, busy with the holder's text, or
// problem set. On success fd is left open for the caller.
BoardLock TakeBoardLock(const Board& board, const std::string& command) {
  BoardLock lock;
  if (!board.data_found) {
    lock.problem = board.problem;
    return lock;
  }
  const int folder = OpenOwnFolder(board.data, kOwnFolder, true, &lock.problem);
  if (folder < 0) return lock;
  std::string problem;
  const int r = TryLockFile(folder, kLockName, &lock.fd, &problem);
  // Zero means another holds the lock, a negative value that the attempt failed, and a positive
  // one that it is ours.
  if (r == 0) {
    lock.busy = true;
    lock.holder = HolderText(folder);
  } else if (r < 0) {
    lock.problem = OwnFolder(board) + "/" + problem;
  } else {
    const std::string note = "pid " + std::to_string(ProcessId()) + "\ncommand " + command +
                             "\nstarted " + LocalTimeText("%Y-%m-%d %H:%M:%S") + "\n";
    problem = RewriteOpenFile(lock.fd, note);
    if (!problem.empty()) {
      // A lock without its note would leave others unable to name the holder, so it is given up
      // and fd goes back to -1.
      CloseFd(lock.fd);
      lock.fd = -1;
      lock.problem = OwnFolder(board) + "/" + kLockName + ": " + problem;
    }
  }
  CloseFd(folder);
  return lock;
}

// Looks without taking the lock, so the answer may be outdated by the time it is used. Empty also
// covers a board without data or a folder that could not be opened.
std::string CommandInProgress(const Board& board) {
  if (!board.data_found) return "";
  std::string problem;
  const int folder = OpenOwnFolder(board.data, kOwnFolder, false, &problem);
  if (folder < 0) return "";
  std::string text;
  if (LockedByAnother(folder, kLockName)) text = HolderText(folder);
  CloseFd(folder);
  return text;
}

int LockRefusal(const std::string& command, const Board& board, const BoardLock& lock, bool json,
                int failure_status) {
  const int status = lock.busy ? kStatusBusy : failure_status;
  // Busy is tested first, since problem is not filled in that case; a read-only file system comes
  // before the general text because it has its own remedy.
  const std::string text =
      lock.busy ? "Refused: " + lock.holder +
                      " is at work on this board. Nothing was changed; give `stormhold-upgrade " +
                      command + "` again once it has ended."
      : ReadOnlyFileSystem(board.data)
          ? "Refused: " + board.data +
                " is on a read-only file system. Nothing was changed; mount it read-write "
                "(a copy of the board will do)."
          : "Refused: the board's lock could not be taken (" + lock.problem +
                "). Nothing was changed.";
  if (json) {
    nlohmann::json j = {
        {"command", command},
        {"board", board.root},
        {"result", text},
        {"in_progress", lock.busy ? nlohmann::json(lock.holder) : nlohmann::json(nullptr)},
        {"status", status}};
    std::fputs((JsonText(j) + "\n").c_str(), stdout);
  } else {
    Complain(text);
  }
  return status;
}

}  // namespace upgrade
