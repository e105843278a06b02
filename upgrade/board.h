// The board as the upgrade command sees it: where its data directory is,
// what lies there, and how far each converter has got.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/boardfiles.h"
#include "upgrade/system.h"

namespace upgrade {

// The names the converters read, write and rename in the data directory,
// in lower case (messages.jnl: PELLAM's journal while it splits;
// msgbases.esc: VESTOR's note that ESC made its conversion short).
// clang-format off
inline const char* const kConverterNames[] = {
    "groupusr.dat", "groupusr.old", "users.hdr",    "sl.dat",       "usergrps.dat",
    "usergrps",     "msgbases.dat", "msgbases.new", "msgbases.old", "echos.dat",
    "echos.old",    "messages.hdr", "messages.old", "messages.jnl", "ma",
    "msgbases.esc"};
// clang-format on
bool IsConverterName(const std::string& lower);

// Our own folder in the data directory: logs and backups.
inline const char* const kOwnFolder = "upgrade";

struct Board {
  std::string root;  // the directory that holds bbs/
  std::string data;  // its data directory, spelled as on disk
  bool data_found = false;
  std::string problem;  // why the data directory was not found
  // The entries of the data directory with a converter's name and of ma/
  // with an area file's name, by their names on disk: at most two
  // spellings of one name, so that the board's owner filling a folder with
  // entries costs the command no memory.
  std::map<std::string, FileInfo> files;
  std::map<std::string, FileInfo> area_files;
  // Each lower-case name to the spelling looked up for it (the lower-case
  // one, else the first in order): a board of DOS capitals misses every
  // exact lookup, and thousands of area files would each be looked for
  // among all the others.
  std::map<std::string, std::string> files_by_lower, area_files_by_lower;
  // Entries left alone (no converter makes such a name, or a third spelling
  // of one), counted only; the command's own folder is not among them.
  int64_t others_in_data = 0;
  int64_t others_in_ma = 0;
  int64_t spellings_past_two = 0;  // of those, the third and later spellings
  bool listed = true;              // the data directory and ma/ could be read whole
  std::string ma;                  // data + "/ma" as on disk, or as PELLAM would make it
};

// BOARD is the directory that holds bbs/, or bbs/sys_use/data itself.
Board FindBoard(const std::string& given);
void ScanBoard(Board* board);  // (re)reads the entries
// FindBoard without reading the entries. The board is located once, at
// the first call, walked to from "/" (upgrade/owner.cc judges the way):
// every later call gives the same board, its folders held open, whatever
// the path names by then.
Board LocateBoard(const std::string& given);
const stormhold::DirectoryWalk& LocatingWalk();

// The entry of `lower` (a lower-case name) in the data directory, looked up
// case-blind as the converters do: the name on disk, or "" when absent.
std::string OnDisk(const Board& board, const std::string& lower);
FileInfo InfoOf(const Board& board, const std::string& lower);
std::string PathOf(const Board& board, const std::string& lower);  // on disk, or as created
std::string AreaPathOf(const Board& board, const std::string& lower);
FileInfo AreaInfoOf(const Board& board, const std::string& lower);  // as the scan found it
std::string LowerCase(std::string text);

// How far one converter has got on this board.
enum class Step { kToDo, kDone, kInterrupted, kBlocked };
struct StepState {
  Step step = Step::kToDo;
  std::string text;  // "to do", "done", "interrupted: ...", "blocked: ..."
};
StepState QuorinState(const Board& board);
StepState VestorState(const Board& board);
StepState PellamState(const Board& board);
std::string BoardStateText(const StepState& q, const StepState& v, const StepState& p);

// PELLAM's journal beside messages.hdr or messages.old (messages.jnl,
// spelled as on disk; a case twin gives two).
std::vector<std::string> PellamJournals(const Board& board);
// ma/ holds no entry at all (the kept ones and the counted ones).
bool AreaFolderEmpty(const Board& board);
// The bytes of the regular files the scan found, in the data directory and ma/.
int64_t RegularFileBytes(const Board& board);

// --- the conversions (upgrade/models.h has the rest) ------------------------

// PELLAM: "msgs0005.hdr" for area 5.
std::string AreaFileName(int16_t area_number);
using stormhold::IsAreaFileName;  // one of the names AreaFileName gives

// Bytes and counts in messages for the console.
std::string BytesText(int64_t bytes);
std::string Plural(int64_t n, const std::string& one, const std::string& many);

}  // namespace upgrade
