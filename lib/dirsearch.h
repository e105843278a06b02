// Directory search with DOS wildcards over 8.3 names, and file time stamps.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

// An empty pattern continues the most recent search. Found: the block gets
// the entry (name blank-padded to 12 bytes, then the fields of each layout).
int16_t FindName(const std::string& pattern, void* entry12);           // -1 / 0
int16_t FindEntry(const std::string& pattern, void* entry18);          // != 0 / 0
int16_t FindEntryWithDirs(const std::string& pattern, void* entry16);  // -1 / 0

// DOS packed time and date of the file's last write, in local time.
void FileGetStamp(int16_t handle, uint16_t& time, uint16_t& date);
void FileSetStamp(int16_t handle, uint16_t time, uint16_t date);

}  // namespace stormhold
