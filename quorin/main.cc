// QUORIN: rebuilds the board's user groups for data version .13. From the
// .12 group list, the user headers and the security levels it writes the
// group list usergrps.dat and the membership table usergrps, then keeps the
// old list as groupusr.old.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/colourcodes.h"
#include "lib/fileaccess.h"
#include "lib/textprims.h"
#include "platform/console.h"
#include "platform/process.h"
#include "quorin/groupfiles.h"

using namespace stormhold;

namespace {

// A run that cannot go on without damaging the board stops here, with a
// message on standard error and status 1.
[[noreturn]] void Refuse(const std::string& message) {
  ConsoleFlush();
  std::fputs(("QUORIN: " + message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

// The state after a complete run: rebuilding now would replace the good
// tables with ones that lack every old group.
void RefuseAfterCompleteRun(const std::string& list_name, const std::string& old_list_name) {
  if (!FileExists(list_name) && FileExists(old_list_name)) {
    Refuse(list_name + " is missing and " + old_list_name +
           " exists: the groups were converted already. Nothing was changed. To convert "
           "again, rename groupusr.old back to groupusr.dat.");
  }
}

// A source that is there but cannot be opened would be taken for an empty
// one: its groups, members or levels would vanish from a run that ends as
// if complete. For the group list it is worse, since a failed handle, -1,
// is negated by the line reader into standard output.
void RefuseUnopenableSource(const std::string& name) {
  if (!FileExists(name)) return;
  const int16_t h = FileOpen(name, kOpenSharedReadWrite);
  if (h > 0) {
    FileClose(h);
    return;
  }
  Refuse(name + " exists but cannot be opened for reading and writing. Nothing was changed.");
}

// The same, should a source become unopenable between the checks and the
// run's own opens. The outputs are erased by then; the list keeps its name.
void RequireOpened(int16_t handle, const std::string& name) {
  if (handle > 0) return;
  Refuse(name + " cannot be opened. groupusr.dat keeps its name; usergrps.dat and usergrps "
         "are incomplete.");
}

// The level table is read into one text; a larger one would lose levels.
void RefuseOversizedLevelTable(const std::string& levels_name) {
  if (!FileExists(levels_name)) return;
  const int16_t h = FileOpen(levels_name, kOpenSharedReadWrite);
  if (h <= 0) return;
  const int32_t bytes = FileLength(h, 1);
  FileClose(h);
  if (bytes > kSecurityTableLimit) {
    Refuse(levels_name + " holds " + std::to_string(bytes) + " bytes, more than the " +
           std::to_string(kSecurityTableLimit) + " a level table can have. Nothing was changed.");
  }
}

// The reader hands over a line longer than its largest window in pieces:
// the members behind the first piece would be lost and the rest would pass
// for a group of its own. Such a piece is the only read that moves the
// position by exactly its own length, no terminator taken.
void RefuseOverlongLines(const std::string& list_name) {
  if (!FileExists(list_name)) return;
  int16_t h = FileOpen(list_name, kOpenSharedReadWrite);
  if (h <= 0) return;
  int32_t position = 0;
  for (int32_t number = 1; position != -1; ++number) {
    const int32_t start = position;
    const std::string piece = ReadTextLine(h, position);
    if (position != -1 && position - start == static_cast<int32_t>(piece.size())) {
      FileClose(h);
      Refuse("line " + std::to_string(number) + " of " + list_name + " is longer than " +
             std::to_string(kLongestGroupLine) + " characters (more than " +
             std::to_string((kLongestGroupLine - kGroupDescriptionWidth) / kMemberSlotWidth) +
             " members). Split the group. Nothing was changed.");
    }
  }
  FileClose(h);
}

// " 10" for 10, "-5" for -5.
std::string LevelText(int16_t level) {
  if (level < 0) return std::to_string(level);
  return " " + std::to_string(level);
}

int16_t NextGroup(int16_t g) {
  if (g >= kMaxGroups) {
    Refuse("more than " + std::to_string(kMaxGroups) +
           " groups: usergrps.dat cannot number them. groupusr.dat keeps its name; "
           "usergrps.dat and usergrps are incomplete.");
  }
  return static_cast<int16_t>(g + 1);
}

// File offsets are 32-bit: a table that would outgrow them cannot be
// written. Checked before a group is merged, for its whole length.
void RequireTableFits(int32_t users, int32_t stride) {
  if (WidenedTableLength(users, stride, users) <= INT32_MAX) return;
  Refuse("usergrps would grow beyond " + std::to_string(INT32_MAX) +
         " bytes. groupusr.dat keeps its name; usergrps.dat and usergrps are incomplete.");
}

}  // namespace

int main() {
  ProgramStart();
  SharingRetry(5000, 5);

  // Start.
  const std::string data_path =
      std::string(1, static_cast<char>(65 + CurrentDrive())) + ":\\bbs\\sys_use\\data\\";
  const std::string users_name = data_path + "users.hdr";
  const std::string list_name = data_path + "groupusr.dat";
  const std::string old_list_name = data_path + "groupusr.old";
  const std::string members_name = data_path + "usergrps";
  const std::string groups_name = data_path + "usergrps.dat";
  const std::string levels_name = data_path + "sl.dat";

  // Without the directory nothing could be opened and the run would end in
  // a failed rename; say so plainly instead.
  if (!FileExists(data_path.substr(0, data_path.size() - 1))) {
    Refuse("the data directory " + data_path + " does not exist. Run QUORIN on the board's drive.");
  }

  ConsoleClearScreen();
  ConsoleWriteLine("");
  ConsoleWriteLine("");
  ConsoleWriteLine("Stormhold user group update utility for .12 -> .13 conversion");

  RefuseAfterCompleteRun(list_name, old_list_name);
  RefuseUnopenableSource(users_name);
  RefuseUnopenableSource(list_name);
  RefuseUnopenableSource(levels_name);
  RefuseOversizedLevelTable(levels_name);
  RefuseOverlongLines(list_name);

  FileErase(members_name);
  FileErase(groups_name);

  const int16_t users = FileOpen(users_name, kOpenSharedReadWrite);
  int16_t group_list = FileOpen(list_name, kOpenSharedReadWrite);
  const int16_t members = FileOpen(members_name, kOpenSharedReadWrite);
  const int16_t groups = FileOpen(groups_name, kOpenSharedReadWrite);
  const int16_t levels = FileOpen(levels_name, kOpenSharedReadWrite);
  RequireOpened(users, users_name);
  RequireOpened(group_list, list_name);
  RequireOpened(levels, levels_name);

  // Users are counted from the size taken once here; a short last record
  // is one more user.
  const int32_t user_count = UserCount(FileLength(users, 1));
  // Per user of the group being merged: a member or not.
  std::vector<bool> member;

  int32_t line_position = 0;
  int16_t g = 0;
  // 2 g; kept in 32 bits since 2 g outgrows 16 bits long before g does.
  int32_t stride = 0;
  std::string line;

  // Phase 1: the built-in group, then one group per long line of the list.
  do {
    if (line.empty() && line_position == 0) {
      line = FitToWidth("Stuff not for users", kGroupDescriptionWidth) + "Tovan Brisk";
    } else {
      line = ReadTextLine(group_list, line_position);
    }
    if (static_cast<int32_t>(line.size()) <= kGroupDescriptionWidth) continue;

    g = NextGroup(g);
    stride += 2;
    if (line_position != 0) {
      const std::string description = line.substr(0, kGroupDescriptionWidth);
      ConsoleWrite(description.substr(0, static_cast<size_t>(TrimmedLength(description))) + "...");
    }
    FileAppendText(groups, RecordText(MakeGroupRecord(g, line.substr(0, kGroupNameWidth))));

    std::string name;
    bool escaped = false;
    member.clear();
    for (int32_t i = 0; i < user_count; ++i) {
      const int32_t offset = i * kUserHeaderLength;
      // Zero bytes stand in for whatever a short last record lacks.
      name.assign(30, '\0');
      FileReadText(users, offset + kUserNameOffset, name);
      ToCapitals(name);

      const bool in_group = GroupLineNames(line, name);
      if (stride == 2) {
        const int16_t sign = in_group ? 1 : -1;
        FileAppendText(members, RecordText(MakeMembershipEntry(static_cast<int16_t>(sign * g))));
      } else {
        // Entered below, all users at once.
        member.push_back(in_group);
      }

      // ESC stops the run after this user: the users behind it are left
      // without the group's entry.
      if (KeyPoll() == 27) {
        escaped = true;
        break;
      }
    }
    if (stride > 2) {
      RequireTableFits(user_count, stride);
      WidenMembership(members, user_count, stride, g, member, kWidenChunk);
    }
    if (escaped) ProgramEnd();
    ConsoleWriteLine("");
  } while (line_position != -1);

  // Phase 2: one group per security level.
  int32_t table_size = FileLength(levels, 1);
  if (table_size < 0) table_size = 0;
  if (table_size > kSecurityTableLimit) table_size = kSecurityTableLimit;
  std::string table(static_cast<size_t>(table_size), ' ');
  FileReadText(levels, 0, table);
  const auto table_length = static_cast<int32_t>(table.size());
  // A record needs its two level bytes; a lone trailing byte makes none.
  for (int32_t p = 1; p + 1 <= table_length; p += kSecurityLevelLength) {
    g = NextGroup(g);
    stride += 2;
    const int16_t level = WordAt(table, static_cast<int16_t>(p));
    ConsoleWrite(LevelText(level) + "...");
    const std::string group_name = FitToWidth("SL" + LevelText(level) + " users", kGroupNameWidth);
    FileAppendText(groups, RecordText(MakeGroupRecord(g, group_name)));

    UserHeader12 user;
    member.clear();
    for (int32_t i = 0; i < user_count; ++i) {
      const int32_t offset = i * kUserHeaderLength;
      std::memset(&user, 0, sizeof user);
      FileReadBlock(users, offset, sizeof user, &user);
      member.push_back(UserSecurityLevel(user) >= level);
    }
    RequireTableFits(user_count, stride);
    WidenMembership(members, user_count, stride, g, member, kWidenChunk);
  }

  // End.
  FileClose(users);
  FileClose(group_list);
  FileClose(members);
  FileClose(groups);
  FileClose(levels);

  // A short or failed write leaves tables that must not pass for a
  // finished conversion: the old list keeps its name.
  if (const int16_t fault = FileWriteFault(); fault != 0) {
    RunTimeError(fault, "QUORIN, writing " + groups_name + " and " + members_name);
  }
  if (const int16_t failure = FileRename(list_name, old_list_name); failure != 0) {
    RunTimeError(failure, "QUORIN, renaming " + list_name + " to " + old_list_name);
  }
  ProgramEnd();
}
