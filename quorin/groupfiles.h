// Working with the user-group files: the .12 group list, user headers and
// security levels that QUORIN reads, and the .13 group list and membership
// table it writes. Their records are laid out in lib/boardfiles.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/boardfiles.h"

// The longest group line ReadTextLine returns whole, terminator left out.
constexpr int32_t kLongestGroupLine = 5310;

// The whole sl.dat goes into one text.
constexpr int32_t kSecurityTableLimit = 32767;

int16_t UserSecurityLevel(const stormhold::UserHeader12& user);

// The record for group `number`; `name` is cut or blank-filled to 30.
stormhold::GroupRecord13 MakeGroupRecord(int16_t number, const std::string& name);
stormhold::MembershipEntry13 MakeMembershipEntry(int16_t entry);

// The record's bytes as a text, for appending and inserting.
std::string RecordText(const stormhold::GroupRecord13& record);
std::string RecordText(const stormhold::MembershipEntry13& entry);

// How many users a users.hdr of `bytes` bytes holds: a short last record
// counts as one more.
int32_t UserCount(int32_t bytes);

// Length of usergrps once group `stride / 2` has reached the first
// `entered` of `users` users: their blocks are `stride` bytes long, the
// others' one entry shorter.
int64_t WidenedTableLength(int32_t users, int32_t stride, int32_t entered);

// Bytes moved per read and write while the table is widened: one DOS
// request each.
constexpr int32_t kWidenChunk = 61440;

// Merges group `group` (2 or more) into a membership table of `users`
// blocks of `stride - 2` bytes, giving the bytes that inserting each entry
// in front of its user's block would give: users 0 to member.size() - 1
// get +group where member[i] holds, else -group; the users after them keep
// their blocks unchanged. One pass from the end of the file back to its
// start, `chunk` bytes per read and write; every block moves towards the
// end, so nothing is overwritten before it has been read. The result must
// fit in 32-bit offsets (WidenedTableLength).
void WidenMembership(int16_t handle, int32_t users, int32_t stride, int16_t group,
                     const std::vector<bool>& member, int32_t chunk);

// --- Building the table in memory, a pass of users at a time -------------

// The shape of a membership table: users 0 to entered - 1 have blocks of
// `groups` entries, the others one entry fewer. That is what the
// insertions leave when ESC stops them inside a group; a complete table
// has entered == users.
struct TableShape {
  int32_t users = 0;
  int16_t groups = 0;
  int32_t entered = 0;
};

int16_t BlockGroups(const TableShape& shape, int32_t user);
// Byte offset of the user's block; `shape.users` gives the table's length.
int64_t BlockOffset(const TableShape& shape, int32_t user);

// Users whose blocks are built together: their 30-byte names in capitals,
// their levels, and their places in the pass sorted by name, so that a
// member slot finds its users without a pass over all of them.
struct UserPass {
  int32_t first = 0;
  int32_t count = 0;
  std::string names;  // 30 bytes per user
  std::vector<int16_t> levels;
  std::vector<int32_t> by_name;
};

// Takes `count` whole 384-byte records (zero bytes where a short last
// record lacks them) as users `first` onwards.
void TakeUserRecords(UserPass& pass, int32_t first, int32_t count, const std::string& records);
// Orders the pass's users by name, once all are taken.
void SortUsers(UserPass& pass);

// The blocks of the pass's users, every entry -g: members are entered next.
void StartBlocks(const TableShape& shape, const UserPass& pass, std::string& blocks);

// Makes the pass's users named by a complete slot of `line` members of
// `group`.
void EnterListGroup(const TableShape& shape, const UserPass& pass, int16_t group,
                    const std::string& line, std::string& blocks);

// Makes the pass's users of `level` or above members of `group`.
void EnterLevelGroup(const TableShape& shape, const UserPass& pass, int16_t group, int16_t level,
                     std::string& blocks);

// The complete member slots of the group lines, each with its group, in
// an order that keeps equal names together: made once for the run, so that a pass finds
// each of its users' groups by one search whatever the pass's size. The
// lines must outlive the index.
class SlotIndex {
 public:
  void Add(const std::string& line, int16_t group);
  void Sort();
  // Makes the pass's users named by a slot members of its group; the same
  // as EnterListGroup for every line added.
  void Enter(const TableShape& shape, const UserPass& pass, std::string& blocks) const;

 private:
  struct Slot {
    uint64_t key;  // a hash of the name: equal names, equal keys
    const char* name;
    int16_t group;
  };
  std::vector<Slot> slots_;
};

// How many users one pass takes so that its blocks stay near `bytes`.
int32_t PassUsers(int16_t groups, int64_t bytes);

// True when one complete 30-column slot of the group line equals the
// 30-byte name (already in capitals). A slot cut short by the line's end
// matches nobody.
bool GroupLineNames(const std::string& line, const std::string& name);

// One line of the group list at `position` (a byte offset), which moves on
// to the next line or becomes -1 when none follows. Lines end in CR LF, a
// lone CR or a lone LF; a NUL ends one only near the end of the file, and
// a line that would begin within the file's last two bytes is never read.
// A handle of 0 or less is negated (in the caller's variable too) and read
// with larger windows.
std::string ReadTextLine(int16_t& handle, int32_t& position);

// The same lines from a file read in large requests: the reader's small
// windows then cost no request each. The file's length is taken at the
// first line; use one for a single reading of one file from its start.
class LineSource {
 public:
  explicit LineSource(int16_t handle) : handle_(handle) {}
  std::string Next(int32_t& position);

 private:
  void Fill(int32_t position, std::string& window);

  int16_t handle_;
  int32_t size_ = -1;
  int32_t start_ = 0;
  std::string bytes_;
};
