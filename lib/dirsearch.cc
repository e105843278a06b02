#include "lib/dirsearch.h"

#include <cstring>

#include "platform/findfile.h"

namespace stormhold {

namespace {

// The one search of the process, as DOS keeps it in the disk transfer area:
// every operation here starts it or continues it, whichever started it.
// A search that found nothing, or none at all, has nothing to continue.
DosFindState g_search;

// The pattern as the 64-byte zero-filled name area holds it, the same area
// FileOpen uses: at most 63 characters, up to the first zero byte.
constexpr std::size_t kNameAreaChars = 63;

std::string PatternText(const std::string& pattern) {
  const std::string area = pattern.substr(0, kNameAreaChars);
  return area.substr(0, std::strlen(area.c_str()));
}

// Starts a search for a non-empty pattern, continues the current one for an
// empty pattern. True with the match in *found.
bool SearchStep(const std::string& pattern, uint8_t attributes, DosFoundEntry* found) {
  if (pattern.empty()) return DosFindNext(&g_search, found) == 0;
  return DosFindFirst(PatternText(pattern), attributes, &g_search, found) == 0;
}

void PutName(const DosFoundEntry& found, uint8_t* block) {
  std::memset(block, ' ', 12);
  std::memcpy(block, found.name.data(), found.name.size() < 12 ? found.name.size() : 12);
}

void PutLe(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

}  // namespace

int16_t FindName(const std::string& pattern, void* entry12) {
  DosFoundEntry found;
  if (!SearchStep(pattern, 0, &found)) return 0;
  PutName(found, static_cast<uint8_t*>(entry12));
  return -1;
}

int16_t FindEntry(const std::string& pattern, void* entry18) {
  DosFoundEntry found;
  if (!SearchStep(pattern, 0, &found)) return 0;
  auto* block = static_cast<uint8_t*>(entry18);
  PutName(found, block);
  PutLe(block + 12, found.size, 4);
  PutLe(block + 16, found.date, 2);
  return -1;
}

int16_t FindEntryWithDirs(const std::string& pattern, void* entry16) {
  DosFoundEntry found;
  if (!SearchStep(pattern, kDosAttrDirectory, &found)) return 0;
  auto* block = static_cast<uint8_t*>(entry16);
  PutName(found, block);
  PutLe(block + 12, found.size, 4);
  return -1;
}

void FileGetStamp(int16_t handle, uint16_t& time, uint16_t& date) {
  uint16_t t = 0, d = 0;
  if (DosGetFileTime(handle, &t, &d) != 0) return;
  time = t;
  date = d;
}

void FileSetStamp(int16_t handle, uint16_t time, uint16_t date) {
  DosSetFileTime(handle, time, date);
}

}  // namespace stormhold
