// What a correct conversion gives, read from the files in large pieces so
// that no whole file and no model of one is ever held: the command's own
// reading of the converters' rules, apart from the converters' code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/boardfiles.h"
#include "upgrade/system.h"

namespace upgrade {

// A file read front to back through one buffer of a few MiB.
struct Stream {
  FileReader file;
  std::vector<char> buffer;
  size_t at = 0;     // the cursor in buffer
  size_t end = 0;    // bytes held in buffer
  int64_t next = 0;  // the file offset of buffer[end]
  bool fault = false;
};
bool StreamOpen(const std::string& path, int64_t offset,
                Stream* s);  // false: missing or not a plain file
void StreamClose(Stream* s);
// At least `want` bytes at the cursor, fewer only where the file ends: how many.
size_t StreamHave(Stream* s, size_t want);
inline const char* StreamAt(const Stream& s) { return s.buffer.data() + s.at; }
inline void StreamSkip(Stream* s, size_t n) { s->at += n; }
inline int64_t StreamOffset(const Stream& s) { return s.next - static_cast<int64_t>(s.end - s.at); }

// QUORIN's line reader over a file: windows from 83 bytes, doubled up to
// 5312; a CR wins over an earlier LF; a NUL ends only a window reaching the
// last two bytes; no line starts within the last two bytes.
struct GroupLineReader {
  Stream s;
  int64_t size = 0;
  int64_t pos = 0;  // -1 at the end
  int lines = 0;
  int overflow_line = 0;  // 1-based number of the first line cut at the largest window
};
void GroupLinesOpen(const std::string& path, GroupLineReader* r);  // a missing file has no lines
bool NextGroupLine(GroupLineReader* r, std::string* line);

// The layouts of lib/boardfiles.h as the byte counts the command reads by.
constexpr size_t kUserRecord = stormhold::kUserHeaderLength;
constexpr size_t kUserLevelOffset = stormhold::kSecurityLevelOffset;
constexpr size_t kGroupRecord = stormhold::kGroupRecordLength;
constexpr size_t kEntryBytes = stormhold::kMembershipEntryLength;
constexpr size_t kLevelRecord = stormhold::kSecurityLevelLength;
// A group line names a group past this column; its members follow in 30s.
constexpr size_t kGroupNameColumn = stormhold::kGroupDescriptionWidth;
constexpr size_t kNameBytes = stormhold::kGroupNameWidth;
static_assert(kNameBytes == stormhold::kMemberSlotWidth && kNameBytes == stormhold::kEchoNameWidth);

std::string GroupOneLine();                      // the group QUORIN always makes first
std::string FixedName(const std::string& text);  // 30 bytes, blank-filled
std::string LevelGroupName(int16_t level);
// The security levels of sl.dat, one per 28-byte record; `too_many` when it
// holds more than a group table can take.
std::vector<int16_t> LevelValues(const std::string& path, bool* too_many);

// What check tells of the group list and the levels, read in pieces.
struct GroupCounts {
  int old_groups = 0;  // lines that name a group
  int level_groups = 0;
  int longest_line = 0;
  int longest_line_number = 0;  // of the first line cut at the largest window, 0 none
};
GroupCounts CountGroups(const std::string& list_path, const std::string& levels_path);

// VESTOR's echo names: for each area counter, the first record of the echo
// file (its first 32767 bytes) that names it.
struct EchoTable {
  std::string bytes;
  std::vector<int32_t> first;  // by counter + 32768: offset of the record, -1 none
  std::string names;  // by counter + 32768, 30 bytes each: the .13 record's, blanks for none
};
EchoTable ReadEchoTable(const std::string& path);
constexpr size_t kEchoRecord = stormhold::kEchoRecordLength;
constexpr size_t kOldAreaRecord = stormhold::kAreaRecord12Length;
constexpr size_t kNewAreaRecord = stormhold::kAreaRecord13Length;
// Area `index` (from 0) of the .12 file converted: 194 bytes into `out`.
void ConvertArea(const char* record, size_t index, const EchoTable& echos, char* out);
// How many of `areas` areas get an echo name.
int MatchingEchoNames(int64_t areas, const EchoTable& echos);
// Whether `dat` holds exactly the conversion of the first of `old`'s areas with
// `echos` (all of them, or fewer when nodes appended to `old` after the
// switch and VESTOR had not yet taken them in), read in pieces.
bool AreasAreConversion(const std::string& old_path, const std::string& dat_path,
                        const std::string& echos_path);

constexpr size_t kHeaderRecord = stormhold::kMsgHeaderLength;
constexpr size_t kHeaderAreaOffset = stormhold::kMsgHeaderAreaAt;

// PELLAM's journal: the area files its split met, with their sizes before
// it or -1 for a file it made. Only whole sections count.
struct JournalSize {
  std::string name;  // lower case
  int64_t size = -1;
};
std::vector<JournalSize> ParseJournalSizes(const std::string& text);

}  // namespace upgrade
