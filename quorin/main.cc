// QUORIN: rebuilds the board's user groups for data version .13. From the
// .12 group list, the user headers and the security levels it writes the
// group list usergrps.dat and the membership table usergrps, then keeps the
// old list as groupusr.old.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/boardowner.h"
#include "lib/colourcodes.h"
#include "lib/converter.h"
#include "lib/fileaccess.h"
#include "lib/textprims.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/process.h"
#include "quorin/groupfiles.h"

using namespace stormhold;

namespace {

const char kHelp[] =
    "Usage: quorin [--help | --version]\n"
    "\n"
    "Rebuilds the user groups of a Stormhold board for data version .13: from\n"
    "groupusr.dat, users.hdr and sl.dat in bbs\\sys_use\\data\\ on the current\n"
    "drive it writes the group list usergrps.dat and the membership table\n"
    "usergrps, then renames groupusr.dat to groupusr.old. ESC stops it while the\n"
    "old groups are entered; groupusr.dat then keeps its name and QUORIN can\n"
    "simply be run again.\n";

// Blocks built in memory per pass of users; with names and read buffers the
// run stays well under 64 MiB on any board.
constexpr int64_t kPassTableBytes = 4 << 20;
constexpr int64_t kLeastPassBytes = 256 << 10;
// users.hdr records read per request.
constexpr int32_t kUserReadRecords = 2048;
// The group lines are kept from the first reading for the passes up to
// this many bytes; a larger list is read again for each pass.
constexpr size_t kKeptLineBytes = 8 << 20;
// Between two flushes of the progress on a terminal.
constexpr int64_t kProgressMillis = 100;
// A node's appends to users.hdr go behind its end: the lock covers those too.
constexpr uint32_t kWholeFile = 0xFFFFFFFF;

struct Names {
  std::string data_dir;
  std::string users;
  std::string list;
  std::string old_list;
  std::string members;
  std::string groups;
  std::string levels;
};

// " (bbs/sys_use/data/usergrps: Permission denied)", or "" when the system
// gave no reason.
std::string Reason() {
  const std::string reason = FileFailureReason();
  return reason.empty() ? "" : " (" + reason + ")";
}

// A run that cannot go on without damaging the board stops here, with a
// message on standard error and status 1.
[[noreturn]] void Refuse(const std::string& message) {
  ConsoleFlush();
  std::fputs(("QUORIN: " + message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

const char kIncomplete[] = "groupusr.dat keeps its name; usergrps.dat and usergrps are incomplete.";

// A stop signal ends the run like a failed write: nothing is renamed, and
// the next run rebuilds both outputs from scratch.
[[noreturn]] void Stopped(int signal) {
  ProgramStopped("QUORIN stopped by " + SignalName(signal) + ": " + kIncomplete +
                 " Run QUORIN again to rebuild them.");
}

void CheckStop() {
  if (const int signal = StopSignal(); signal != 0) Stopped(signal);
}

// After each locked write: a lock wait that ESC or a signal cut short made
// no write. ESC ends the run as ESC does while the old groups are entered.
void CheckWrite() {
  CheckStop();
  const int16_t stopped = FileWaitStopped();
  if (stopped == kKeyEsc) ProgramEnd();
  if (stopped != 0) Stopped(stopped);
}

// What was read is written only when every read went through.
void CheckRead(const Names& n) {
  if (FileReadFault() != 0) {
    RunTimeError(FileReadFault(),
                 "QUORIN, reading " + n.users + ", " + n.list + " and " + n.levels);
  }
}

void CheckWriteFault(const Names& n) {
  if (const int16_t fault = FileWriteFault(); fault != 0) {
    RunTimeError(fault, "QUORIN, writing " + n.groups + " and " + n.members);
  }
}

// On a terminal the texts that share a line (the level groups) show as they
// come, a few times a second, not only when the line ends.
void ShowProgress() {
  static int64_t last = 0;
  if (!ConsoleIsTerminal()) return;
  const int64_t now = MonotonicMillis();
  if (now - last < kProgressMillis) return;
  last = now;
  ConsoleFlush();
}

// Two names that differ only in case are two files to Linux and one to the
// board: either could be the one read or replaced.
void RefuseCaseTwins(const Names& n) {
  for (const std::string* name :
       {&n.users, &n.list, &n.levels, &n.members, &n.groups, &n.old_list}) {
    const std::string twins = FileCaseTwins(*name);
    if (!twins.empty()) {
      Refuse(twins + " differ only in case; keep one of them. Nothing was changed.");
    }
  }
}

// The state after a complete run: rebuilding now would replace the good
// tables with ones that lack every old group.
void RefuseAfterCompleteRun(const Names& n) {
  if (!FileExists(n.list) && FileExists(n.old_list)) {
    Refuse(n.list + " is missing and " + n.old_list +
           " exists: the groups were converted already. Nothing was changed. To convert "
           "again, rename groupusr.old back to groupusr.dat.");
  }
}

// A source that is there but cannot be opened (or is no plain file) would
// be taken for an empty one: its groups, members or levels would vanish
// from a run that ends as if complete. One of 2 GiB or more reads as empty
// too, since its length is beyond 32-bit offsets.
void RefuseUnusableSource(const std::string& name) {
  if (!FileExists(name)) return;
  const int16_t h = FileOpen(name, kOpenSharedReadWrite);
  if (h <= 0) {
    Refuse(name + " exists but cannot be opened for reading and writing" + Reason() +
           ". Nothing was changed.");
  }
  const bool beyond = FileBeyondOffsets(h) != 0;
  FileClose(h);
  if (beyond)
    Refuse(name + " is 2 GiB or larger, beyond what QUORIN can read. Nothing was changed.");
}

// The same, should a file become unusable between the checks and the
// run's own opens. The outputs are erased by then; the list keeps its name.
void RequireOpened(int16_t handle, const std::string& name) {
  if (handle > 0 && FileBeyondOffsets(handle) == 0) return;
  Refuse(name + " cannot be opened" + Reason() + ". " + kIncomplete);
}

// An output that stays behind with its old bytes would be written over and
// pass for a new one.
void RequireErased(const std::string& name) {
  FileErase(name);
  if (!FileExists(name)) return;
  const std::string reason = Reason();
  const int16_t h = FileOpen(name, kOpenSharedReadWrite);
  if (h > 0) {
    const bool empty = FileLength(h, 1) == 0 && FileBeyondOffsets(h) == 0;
    FileClose(h);
    if (empty) return;
  }
  Refuse(name + " could not be erased" + (reason.empty() ? Reason() : reason) +
         ". Nothing was written; groupusr.dat keeps its name.");
}

// The level table is read into one text; a larger one would lose levels.
// Gives the number of level groups.
int32_t CheckLevelTable(const std::string& levels_name) {
  if (!FileExists(levels_name)) return 0;
  const int16_t h = FileOpen(levels_name, kOpenSharedReadWrite);
  if (h <= 0) return 0;
  const int32_t bytes = FileLength(h, 1);
  FileClose(h);
  if (bytes > kSecurityTableLimit) {
    Refuse(levels_name + " holds " + std::to_string(bytes) + " bytes, more than the " +
           std::to_string(kSecurityTableLimit) + " a level table can have. Nothing was changed.");
  }
  // A record needs its two level bytes; a lone trailing byte makes none.
  return bytes < 2 ? 0 : (bytes - 2) / kSecurityLevelLength + 1;
}

// The reader hands over a line longer than its largest window in pieces:
// the members behind the first piece would be lost and the rest would pass
// for a group of its own. Such a piece is the only read that moves the
// position by exactly its own length, no terminator taken. Gives the
// number of groups the list makes.
int32_t CheckGroupList(const std::string& list_name) {
  if (!FileExists(list_name)) return 0;
  int16_t h = FileOpen(list_name, kOpenSharedReadWrite);
  if (h <= 0) return 0;
  int32_t groups = 0;
  int32_t position = 0;
  LineSource list(h);
  for (int32_t number = 1; position != -1; ++number) {
    const int32_t start = position;
    const std::string piece = list.Next(position);
    if (position != -1 && position - start == static_cast<int32_t>(piece.size())) {
      FileClose(h);
      Refuse("line " + std::to_string(number) + " of " + list_name + " is longer than " +
             std::to_string(kLongestGroupLine) + " characters (more than " +
             std::to_string((kLongestGroupLine - kGroupDescriptionWidth) / kMemberSlotWidth) +
             " members). Split the group. Nothing was changed.");
    }
    if (static_cast<int32_t>(piece.size()) > kGroupDescriptionWidth) ++groups;
  }
  FileClose(h);
  return groups;
}

// Group numbers are 16-bit and file offsets 32-bit: a board with more
// groups than numbers, or a table beyond those offsets, cannot be written.
void RefuseOversizedTable(int32_t users, int64_t groups, const std::string& tail) {
  if (groups > kMaxGroups) {
    Refuse("more than " + std::to_string(kMaxGroups) +
           " groups: usergrps.dat cannot number them. " + tail);
  }
  const TableShape whole{users, static_cast<int16_t>(groups), users};
  if (BlockOffset(whole, users) > INT32_MAX) {
    Refuse("usergrps would grow beyond " + std::to_string(INT32_MAX) + " bytes. " + tail);
  }
}

// " 10" for 10, "-5" for -5.
std::string LevelText(int16_t level) {
  if (level < 0) return std::to_string(level);
  return ' ' + std::to_string(level);
}

std::string BuiltInLine() {
  return FitToWidth("Stuff not for users", kGroupDescriptionWidth) + "Tovan Brisk";
}

struct Sources {
  int16_t users = 0;
  int16_t list = 0;
  std::string level_table;
  // The list's group lines in order while `lines_kept`, so that each pass
  // does not read the whole list again.
  std::vector<std::string> lines;
  size_t line_bytes = 0;
  bool lines_kept = true;
};

void KeepLine(Sources& s, const std::string& line) {
  if (!s.lines_kept) return;
  s.line_bytes += line.size();
  if (s.line_bytes > kKeptLineBytes) {
    s.lines_kept = false;
    std::vector<std::string>().swap(s.lines);
    return;
  }
  s.lines.push_back(line);
}

// Users [first, first + count) from users.hdr, in large requests, each
// user's name and level once. The pass keeps its buffers' room.
void ReadPassUsers(Sources& s, int32_t first, int32_t count, std::string& records, UserPass& pass) {
  pass.first = 0;
  pass.count = 0;
  pass.names.clear();
  pass.levels.clear();
  pass.by_name.clear();
  pass.names.reserve(static_cast<size_t>(count) * kMemberSlotWidth);
  for (int32_t done = 0; done < count;) {
    const int32_t take = std::min(kUserReadRecords, count - done);
    // Zero bytes stand in for whatever a short last record lacks.
    records.assign(static_cast<size_t>(take) * kUserHeaderLength, '\0');
    FileReadText(s.users, (first + done) * kUserHeaderLength, records);
    TakeUserRecords(pass, first + done, take, records);
    done += take;
  }
}

// The level groups behind the list's, from group `g` + 1 on.
void EnterLevels(const TableShape& shape, const Sources& s, int16_t g, const UserPass& pass,
                 std::string& blocks) {
  const auto table_length = static_cast<int32_t>(s.level_table.size());
  for (int32_t p = 1; p + 1 <= table_length && g < shape.groups; p += kSecurityLevelLength) {
    ++g;
    EnterLevelGroup(shape, pass, g, WordAt(s.level_table, static_cast<int16_t>(p)), blocks);
  }
}

// The kept lines that make groups, the built-in one first, as groups 1 on:
// no more than the list's count, and only those the table has.
int16_t IndexLines(const TableShape& shape, const Sources& s, const std::string& built_in,
                   int32_t list_groups, SlotIndex& index) {
  int16_t g = 1;
  index.Add(built_in, g);
  for (size_t i = 0; i < s.lines.size() && g <= list_groups && g < shape.groups; ++i) {
    ++g;
    index.Add(s.lines[i], g);
  }
  index.Sort();
  return g;
}

// A list too large to be kept is read again for each pass.
void BuildPassReadingTheList(const TableShape& shape, const Sources& s, const std::string& built_in,
                             int32_t list_groups, UserPass& pass, std::string& blocks) {
  SortUsers(pass);
  StartBlocks(shape, pass, blocks);
  int16_t g = 1;
  EnterListGroup(shape, pass, g, built_in, blocks);
  LineSource list(s.list);
  for (int32_t position = 0; position != -1 && g <= list_groups && g < shape.groups;) {
    const std::string line = list.Next(position);
    if (static_cast<int32_t>(line.size()) <= kGroupDescriptionWidth) continue;
    ++g;
    EnterListGroup(shape, pass, g, line, blocks);
  }
  EnterLevels(shape, s, g, pass, blocks);
}

struct Pass {
  UserPass users;
  std::string blocks;
};

// Blocks per pass: a few passes even for a small table, so that one can be
// written while the next is built, and each small enough to stay in the
// processor's caches.
int64_t PassTableBytes(const TableShape& shape, bool lines_kept) {
  if (!lines_kept) return kPassTableBytes;
  return std::clamp<int64_t>(BlockOffset(shape, shape.users) / 8, kLeastPassBytes,
                             kPassTableBytes / 2);
}

// Builds the blocks of users [from, to) of the table in passes and writes
// each pass in one locked write. While one pass is written and the next
// one's users are read, a second thread builds the pass between them from
// the kept lines; the library's files and state stay with this thread. A
// list too large to be kept is read here, and the passes then take turns.
void WriteBlocks(const Names& n, Sources& s, int16_t members, const TableShape& shape,
                 int32_t list_groups, int32_t from, int32_t to) {
  const int32_t per_pass = PassUsers(shape.groups, PassTableBytes(shape, s.lines_kept));
  const std::string built_in = BuiltInLine();
  SlotIndex index;
  const int16_t list_end = s.lines_kept ? IndexLines(shape, s, built_in, list_groups, index) : 0;
  std::string records;
  Pass passes[2];
  int32_t next = from;
  const auto read_next = [&](Pass& pass) {
    if (next >= to) return false;
    const int32_t count = std::min(per_pass, to - next);
    ReadPassUsers(s, next, count, records, pass.users);
    next += count;
    return true;
  };
  const auto build = [&](Pass& pass) {
    StartBlocks(shape, pass.users, pass.blocks);
    index.Enter(shape, pass.users, pass.blocks);
    EnterLevels(shape, s, list_end, pass.users, pass.blocks);
  };
  const auto write = [&](const Pass& pass) {
    FileWriteLargeText(members, static_cast<int32_t>(BlockOffset(shape, pass.users.first)),
                       pass.blocks);
    // The flush before the rename then finds most of the table on the drive.
    DosStartWriteOut(members);
  };

  bool more = read_next(passes[0]);
  const Pass* built = nullptr;
  for (int turn = 0; more; turn ^= 1) {
    Pass& pass = passes[turn];
    // What was read is written only when every read went through; every
    // stop below waits for the builder first.
    CheckRead(n);
    std::thread builder;
    if (s.lines_kept) {
      // Where no thread can be had (a limit on the user's processes), the
      // pass is built here, before the write.
      try {
        builder = std::thread([&] {
          KeepSignalsFromThisThread();
          build(pass);
        });
      } catch (const std::system_error&) {
        build(pass);
      }
      if (built != nullptr) write(*built);
      more = read_next(passes[turn ^ 1]);
      if (builder.joinable()) builder.join();
    } else {
      BuildPassReadingTheList(shape, s, built_in, list_groups, pass.users, pass.blocks);
      if (built != nullptr) write(*built);
      more = read_next(passes[turn ^ 1]);
    }
    if (built != nullptr) {
      CheckWrite();
      CheckWriteFault(n);
    }
    CheckStop();
    built = &pass;
  }
  if (built == nullptr) return;
  CheckRead(n);
  write(*built);
  CheckWrite();
  CheckWriteFault(n);
}

// Holds all of users.hdr, and whatever a node would append behind it, so
// that the users cannot change between the last look and the rename. False
// where the file system takes no locks. The wait for a node's lock is the
// library's: once told, ESC ends the run as ESC ends it; a stop signal ends
// it as a failed write.
bool LockUsers(int16_t users) {
  const int16_t result = FileLock(users, 0, kWholeFile);
  if (result == kKeyEsc) ProgramEnd();
  if (result > 0) Stopped(result);
  return result == 0;
}

// What the run holds from its opens to the rename.
struct Run {
  Sources s;
  int16_t members = 0;
  int16_t groups = 0;
  int16_t levels = 0;
  // Users are counted from the size taken at the opens; a short last
  // record is one more user.
  int32_t user_bytes = 0;
  int32_t user_count = 0;
  TableShape shape;
  std::string group_records;
  int32_t list_groups = 0;
  bool escaped = false;
};

Names NameTheFiles() {
  Names n;
  n.data_dir = DataDir();
  const std::string data_path = DataPath();
  n.users = data_path + "users.hdr";
  n.list = data_path + "groupusr.dat";
  n.old_list = data_path + "groupusr.old";
  n.members = data_path + "usergrps";
  n.groups = data_path + "usergrps.dat";
  n.levels = data_path + "sl.dat";
  return n;
}

// Without the directory nothing could be opened and the run would end in
// a failed rename; say so plainly instead.
void RequireDataDir(const Names& n) {
  if (!FileExists(n.data_dir)) {
    Refuse("the data directory " + DataPath() +
           " does not exist. Run QUORIN on the board's drive.");
  }
}

// Every refusal that leaves the board as it is, before anything is erased.
void CheckSources(const Names& n) {
  RefuseCaseTwins(n);
  RefuseAfterCompleteRun(n);
  RefuseUnusableSource(n.users);
  RefuseUnusableSource(n.list);
  RefuseUnusableSource(n.levels);
  const int32_t level_groups = CheckLevelTable(n.levels);
  const int32_t counted_list_groups = CheckGroupList(n.list);
  int32_t user_bytes = 0;
  if (FileExists(n.users)) {
    const int16_t h = FileOpen(n.users, kOpenSharedReadWrite);
    user_bytes = FileLength(h, 1);
    FileClose(h);
  }
  RefuseOversizedTable(UserCount(user_bytes), 1 + int64_t{counted_list_groups} + level_groups,
                       "Nothing was changed.");
  CheckRead(n);
}

// The outputs erased, then every file opened.
Run OpenFiles(const Names& n) {
  RequireErased(n.members);
  RequireErased(n.groups);

  Run run;
  run.s.users = FileOpen(n.users, kOpenSharedReadWrite);
  run.s.list = FileOpen(n.list, kOpenSharedReadWrite);
  run.members = FileOpen(n.members, kOpenSharedReadWrite);
  run.groups = FileOpen(n.groups, kOpenSharedReadWrite);
  run.levels = FileOpen(n.levels, kOpenSharedReadWrite);
  RequireOpened(run.s.users, n.users);
  RequireOpened(run.s.list, n.list);
  RequireOpened(run.members, n.members);
  RequireOpened(run.groups, n.groups);
  RequireOpened(run.levels, n.levels);

  // A node that adds users meanwhile is caught up at the end.
  run.user_bytes = FileLength(run.s.users, 1);
  run.user_count = UserCount(run.user_bytes);
  run.shape = TableShape{run.user_count, 0, run.user_count};
  return run;
}

// The built-in group, then one group per long line of the list. The
// keyboard is polled once per user of each group, as the entries are made;
// the table itself is built once the groups are known.
void EnterListGroups(Run& run) {
  TableShape& shape = run.shape;
  int32_t line_position = 0;
  LineSource list(run.s.list);
  std::string line;
  do {
    if (line.empty() && line_position == 0) {
      line = BuiltInLine();
    } else {
      line = list.Next(line_position);
    }
    if (static_cast<int32_t>(line.size()) <= kGroupDescriptionWidth) continue;

    if (shape.groups >= kMaxGroups) {
      RefuseOversizedTable(run.user_count, kMaxGroups + 1, kIncomplete);
    }
    ++shape.groups;
    if (line_position != 0) {
      ++run.list_groups;
      KeepLine(run.s, line);
      const std::string description = line.substr(0, kGroupDescriptionWidth);
      ConsoleWrite(description.substr(0, static_cast<size_t>(TrimmedLength(description))) + "...");
      ShowProgress();
    }
    run.group_records += RecordText(MakeGroupRecord(shape.groups, line.substr(0, kGroupNameWidth)));

    for (int32_t i = 0; i < run.user_count;) {
      // Once standard input has ended no key can come: the polls for the
      // other users, and for the groups behind, would find nothing.
      if (KeyPollEnded() != 0) break;
      CheckStop();
      // ESC stops the run after this user: the users behind it are left
      // without the group's entry.
      int32_t users = 1;
      if (KeyPollPassing(&users) == kKeyEsc) {
        run.escaped = true;
        shape.entered = i + 1;
        break;
      }
      i += users;
    }
    CheckStop();
    if (run.escaped) break;
    ConsoleWriteLine("");
    ShowProgress();
  } while (line_position != -1);
}

// One group per security level.
void EnterLevelGroups(Run& run) {
  int32_t table_size = FileLength(run.levels, 1);
  if (table_size < 0) table_size = 0;
  if (table_size > kSecurityTableLimit) table_size = kSecurityTableLimit;
  std::string& level_table = run.s.level_table;
  level_table.assign(static_cast<size_t>(table_size), ' ');
  FileReadText(run.levels, 0, level_table);
  const auto table_length = static_cast<int32_t>(level_table.size());
  for (int32_t p = 1; p + 1 <= table_length; p += kSecurityLevelLength) {
    CheckStop();
    if (run.shape.groups >= kMaxGroups) {
      RefuseOversizedTable(run.user_count, kMaxGroups + 1, kIncomplete);
    }
    ++run.shape.groups;
    const int16_t level = WordAt(level_table, static_cast<int16_t>(p));
    ConsoleWrite(LevelText(level) + "...");
    ShowProgress();
    const std::string group_name = FitToWidth("SL" + LevelText(level) + " users", kGroupNameWidth);
    run.group_records += RecordText(MakeGroupRecord(run.shape.groups, group_name));
  }
}

// The table and the group list, each written once.
void WriteTables(const Names& n, Run& run) {
  RefuseOversizedTable(run.user_count, run.shape.groups, kIncomplete);
  WriteBlocks(n, run.s, run.members, run.shape, run.list_groups, 0, run.user_count);
  CheckRead(n);
  FileWriteText(run.groups, 0, run.group_records);
  CheckWrite();
}

// A node may have added users since they were counted. Under a lock that
// keeps it from adding more until the rename, those users get their
// blocks too; the users whose records changed length (a short last record
// completed, or the file cut) are built again. Whether the lock was had.
bool CatchUpUsers(const Names& n, Run& run) {
  const bool locked = LockUsers(run.s.users);
  if (FileBeyondOffsets(run.s.users) != 0) {
    Refuse(n.users + " grew to 2 GiB or more during the run. " + std::string(kIncomplete));
  }
  if (const int32_t now_bytes = FileLength(run.s.users, 1); now_bytes != run.user_bytes) {
    const int32_t from = std::min(run.user_bytes, now_bytes) / kUserHeaderLength;
    run.user_bytes = now_bytes;
    run.user_count = UserCount(now_bytes);
    run.shape.users = run.user_count;
    run.shape.entered = run.user_count;
    RefuseOversizedTable(run.user_count, run.shape.groups, kIncomplete);
    WriteBlocks(n, run.s, run.members, run.shape, run.list_groups, from, run.user_count);
    // A table for fewer users ends earlier.
    FileWriteBlock(run.members, static_cast<int32_t>(BlockOffset(run.shape, run.user_count)), 0,
                   nullptr);
    CheckWrite();
  }
  return locked;
}

// Both outputs are on the disk, under their names, before the rename
// makes the run count: after a power cut a renamed list never sits beside
// an empty table.
void FlushTables(const Names& n, const Run& run) {
  FileCommit(run.members);
  FileCommit(run.groups);
  FileClose(run.s.list);
  FileClose(run.members);
  FileClose(run.groups);
  FileClose(run.levels);
  DirCommit(n.data_dir);
}

// A short or failed write, or a read that failed, leaves tables that must
// not pass for a finished conversion: the old list keeps its name.
void RenameList(const Names& n) {
  CheckWriteFault(n);
  CheckRead(n);
  CheckStop();
  if (const int16_t failure = FileRename(n.list, n.old_list); failure != 0) {
    TellFailureReason();
    RunTimeError(failure, "QUORIN, renaming " + n.list + " to " + n.old_list);
  }
  // A signal that came while the list was renamed still stops the run: the
  // rename is taken back, so that the message and the board agree.
  if (const int signal = StopSignal(); signal != 0 && FileRename(n.old_list, n.list) == 0) {
    DirCommit(n.data_dir);
    Stopped(signal);
  }
  // The rename itself reaches the disk. Should this flush fail, a power cut
  // could still take the rename back (a rerun then finishes it), so the run
  // says so rather than end as done.
  DirCommit(n.data_dir);
  if (const int16_t fault = FileWriteFault(); fault != 0) {
    RunTimeError(fault, "QUORIN, flushing " + n.data_dir + " after the rename was made");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ProgramStart();
  ProgramOptions(argc, argv, "quorin", kHelp);
  SharingRetry(5000, 5);
  const Names n = NameTheFiles();
  ConverterWorksAsOwner("QUORIN", n.data_dir);
  RequireDataDir(n);
  ShowTitle("Stormhold user group update utility for .12 -> .13 conversion");
  CheckSources(n);
  Run run = OpenFiles(n);
  EnterListGroups(run);
  if (!run.escaped) EnterLevelGroups(run);
  WriteTables(n, run);
  if (run.escaped) ProgramEnd();
  const bool locked = CatchUpUsers(n, run);
  FlushTables(n, run);
  RenameList(n);
  if (locked) FileUnlock(run.s.users, 0, kWholeFile);
  FileClose(run.s.users);
  ProgramEnd();
}
