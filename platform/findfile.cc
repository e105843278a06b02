#include "platform/findfile.h"

#include <cerrno>
#include <ctime>

#include <algorithm>

#include "platform/drives.h"
#include "platform/syscalls.h"

namespace stormhold {

namespace {

char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string Capitals(const std::string& text) {
  std::string s = text;
  for (char& c : s) c = FoldCase(c);
  return s;
}

// Base name and extension, split at the last dot (no dot: no extension).
void SplitAtLastDot(const std::string& name, std::string* base, std::string* ext) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    *base = name;
    ext->clear();
  } else {
    *base = name.substr(0, dot);
    *ext = name.substr(dot + 1);
  }
}

// One field of a DOS pattern against the same field of a name. '*' takes
// the rest of the field, '?' one byte or the blank padding after its end:
// so "A?" matches A and AB, and "*" in the extension matches no extension.
bool FieldMatch(const std::string& pattern, const std::string& name) {
  std::size_t i = 0;
  for (char c : pattern) {
    if (c == '*') return true;
    if (c == '?') {
      if (i < name.size()) ++i;
      continue;
    }
    if (i >= name.size() || FoldCase(c) != FoldCase(name[i])) return false;
    ++i;
  }
  return i == name.size();
}

uint16_t Pack(int value, int shift) { return static_cast<uint16_t>(value << shift); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The directory a pattern searches, as a Linux path: the pattern is
// resolved whole, so its directory part follows every rule of DOS paths,
// and the last component is dropped again.
int PatternDirectory(const std::string& pattern, std::string* dir, std::string* last) {
  std::size_t cut = pattern.find_last_of("\\/");
  if (cut == std::string::npos) {
    cut = (pattern.size() >= 2 && pattern[1] == ':') ? 2 : 0;
  } else {
    ++cut;
  }
  *last = pattern.substr(cut);
  if (last->empty()) return 2;
  ResolvedPath resolved;
  const int error = ResolveDosPath(pattern, &resolved);
  if (error != 0) return error;
  const std::size_t slash = resolved.linux_path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string(".")
                       : slash == 0               ? std::string("/")
                                                  : resolved.linux_path.substr(0, slash);
  dir->swap(parent);
  return 0;
}

// The name as the 12-byte field shows it: in capitals (a to z), as DOS
// shows an 8.3 name; a longer name cut to its first 12 bytes.
std::string ShownName(const std::string& linux_name) {
  // A name that fits 8.3 is never longer than the field, so one rule does.
  return Capitals(linux_name).substr(0, 12);
}

// `name` (no directory) against the DOS pattern (no directory either).
bool WildcardMatch(const std::string& pattern, const std::string& name) {
  std::string pattern_base, pattern_ext, name_base, name_ext;
  SplitAtLastDot(pattern, &pattern_base, &pattern_ext);
  SplitAtLastDot(name, &name_base, &name_ext);
  return FieldMatch(pattern_base, name_base) && FieldMatch(pattern_ext, name_ext);
}

// DOS packed forms of a moment in local time. Moments before 1980 give
// 1980-01-01 00:00:00, moments after 2107 give 2107-12-31 23:59:58.
void PackTime(int64_t unix_seconds, uint16_t* time, uint16_t* date) {
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  if (localtime_r(&t, &local) != nullptr && local.tm_year + 1900 >= 1980) {
    if (local.tm_year + 1900 > 2107) {
      year = 2107, month = 12, day = 31, hour = 23, minute = 59, second = 58;
    } else {
      year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
      hour = local.tm_hour, minute = local.tm_min, second = std::min(local.tm_sec, 59);
    }
  }
  *time = static_cast<uint16_t>(Pack(hour, 11) | Pack(minute, 5) | Pack(second / 2, 0));
  *date = static_cast<uint16_t>(Pack(year - 1980, 9) | Pack(month, 5) | Pack(day, 0));
}

// The moment a packed pair names in local time; false when the words name
// no real time.
bool UnpackTime(uint16_t time, uint16_t date, int64_t* unix_seconds) {
  const int hour = time >> 11, minute = (time >> 5) & 63, half_seconds = time & 31;
  const int year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
  if (hour > 23 || minute > 59 || half_seconds > 29) return false;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = half_seconds * 2;
  local.tm_isdst = -1;  // whatever daylight saving time says for that day
  const time_t t = mktime(&local);
  if (t == static_cast<time_t>(-1)) return false;
  *unix_seconds = static_cast<int64_t>(t);
  return true;
}

int TakeNext(DosFindState* state, DosFoundEntry* found, int none) {
  if (state->next >= state->matches.size()) return none;
  *found = state->matches[state->next++];
  return 0;
}

}  // namespace

int DosFindFirst(const std::string& pattern, uint8_t attributes, DosFindState* state,
                 DosFoundEntry* found) {
  state->matches.clear();
  state->next = 0;
  std::string dir, last;
  const int error = PatternDirectory(pattern, &dir, &last);
  if (error != 0) return error;
  DIR* d = Sys().opendir(dir.c_str());
  if (d == nullptr) return 3;
  while (struct dirent* e = Sys().readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const bool hidden = name[0] == '.';
    if (hidden && (attributes & kDosAttrHidden) == 0) continue;
    if (!WildcardMatch(last, name)) continue;
    struct stat st;
    if (Uninterrupted(Sys().stat, (dir + "/" + name).c_str(), &st) != 0)
      continue;  // e.g. a dangling link
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) continue;  // sockets, fifos, devices
    if (is_dir && (attributes & kDosAttrDirectory) == 0) continue;
    DosFoundEntry entry;
    entry.name = ShownName(name);
    entry.linux_name = name;
    entry.attributes =
        static_cast<uint8_t>((hidden ? kDosAttrHidden : 0) | (is_dir ? kDosAttrDirectory : 0) |
                             ((st.st_mode & 0222) == 0 ? kDosAttrReadOnly : 0));
    if (!is_dir) {
      entry.size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    }
    PackTime(static_cast<int64_t>(st.st_mtime), &entry.time, &entry.date);
    state->matches.push_back(entry);
  }
  Sys().closedir(d);
  std::sort(state->matches.begin(), state->matches.end(),
            [](const DosFoundEntry& a, const DosFoundEntry& b) {
              return a.name != b.name ? a.name < b.name : a.linux_name < b.linux_name;
            });
  return TakeNext(state, found, 2);
}

int DosFindNext(DosFindState* state, DosFoundEntry* found) { return TakeNext(state, found, 18); }

int DosGetFileTime(int16_t handle, uint16_t* time, uint16_t* date) {
  struct stat st;
  if (Uninterrupted(Sys().fstat, handle, &st) != 0) return errno == EBADF ? 6 : 31;
  PackTime(static_cast<int64_t>(st.st_mtime), time, date);
  return 0;
}

int DosSetFileTime(int16_t handle, uint16_t time, uint16_t date) {
  int64_t seconds = 0;
  if (!UnpackTime(time, date, &seconds)) return 1;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  if (Uninterrupted(Sys().futimens, handle, times) == 0) return 0;
  if (errno == EBADF) return 6;
  if (errno == EPERM || errno == EACCES || errno == EROFS) return 5;
  return 31;
}

}  // namespace stormhold
