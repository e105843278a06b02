// DOS directory search (functions 4Eh find first, 4Fh find next) and the
// last-write time of an open file (5700h get, 5701h set) on POSIX.
//
// The pattern's directory is resolved like every DOS path (case-blind, see
// drives.h); its last component may carry the wildcards * and ?, matched
// case-blind over the base name and the extension. A name that starts with
// a dot counts as hidden. Sockets, fifos and devices are never found, nor
// are "." and "..". Symbolic links count as what they point to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace stormhold {

// Attribute bits, as in a DOS directory entry.
constexpr uint8_t kDosAttrReadOnly = 0x01;  // no write permission bit set
constexpr uint8_t kDosAttrHidden = 0x02;    // the name starts with a dot
constexpr uint8_t kDosAttrSystem = 0x04;    // never set on Linux
constexpr uint8_t kDosAttrDirectory = 0x10;

// One entry as the search reports it.
struct DosFoundEntry {
  std::string name;        // in capitals (a to z), cut to 12 bytes
  std::string linux_name;  // the entry's own name on disk
  uint8_t attributes = 0;
  uint32_t size = 0;  // 0 for a directory; capped at 0xFFFFFFFF
  uint16_t time = 0;  // DOS packed time and date of the last write
  uint16_t date = 0;
};

// What DOS keeps in the disk transfer area between find first and next:
// the matches are taken when the search starts, in the order of their
// shown names.
struct DosFindState {
  std::vector<DosFoundEntry> matches;
  std::size_t next = 0;
};

// Starts a search. `attributes` adds hidden (0x02), system (0x04, no effect)
// and directories (0x10) to the normal files that are always searched.
// Returns 0 with the first match in *found, 2 when nothing matches, 3 when
// the directory or drive does not exist. *state is replaced in every case.
int DosFindFirst(const std::string& pattern, uint8_t attributes, DosFindState* state,
                 DosFoundEntry* found);

// The next match of the search in *state: 0, or 18 (no more files).
int DosFindNext(DosFindState* state, DosFoundEntry* found);

// DOS packed forms, in local time: time = h*2048 + m*32 + s/2, date =
// (year-1980)*512 + month*32 + day. A last write before 1980 reads as
// 1980-01-01 00:00:00, one after 2107 as 2107-12-31 23:59:58.
//
// The last-write time of an open file: 0, or 6 (invalid handle) / 31.
int DosGetFileTime(int16_t handle, uint16_t* time, uint16_t* date);

// Sets the last-write time (the access time is kept): 0; 1 when the words
// name no real time (month 0 or above 12, a day beyond the month, hour
// above 23, minute above 59, seconds field above 29), changing nothing;
// 5 when refused; 6 / 31 otherwise.
int DosSetFileTime(int16_t handle, uint16_t time, uint16_t date);

}  // namespace stormhold
