#include "platform/drives.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "platform/syscalls.h"

namespace stormhold {

namespace {

constexpr int kDefaultDrive = 2;  // C

int LetterNumber(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return -1;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// DOS names compare equal ignoring the case of a-z only; other bytes as is.
char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] != '\0'; ++i) {
    if (i >= b.size() || FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return i == b.size();
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The entry `name` in directory `dir`: the exact name when it exists, else
// the first entry equal ignoring case. False when there is neither.
bool FindEntry(const std::string& dir, const std::string& name, std::string* path,
               struct stat* st) {
  std::string exact = Join(dir, name);
  if (Sys().stat(exact.c_str(), st) == 0) {
    *path = exact;
    return true;
  }
  DIR* d = Sys().opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = Sys().readdir(d)) {
    if (!SameIgnoringCase(e->d_name, name)) continue;
    std::string candidate = Join(dir, e->d_name);
    if (Sys().stat(candidate.c_str(), st) == 0) {
      *path = candidate;
      found = true;
      break;
    }
  }
  Sys().closedir(d);
  return found;
}

}  // namespace

int CurrentDriveNumber() {
  const char* v = std::getenv("STORMHOLD_DRIVE");
  if (v == nullptr || v[0] == '\0') return kDefaultDrive;
  int n = LetterNumber(v[0]);
  // "D" and "D:" are both taken; anything else falls back to C.
  if (n < 0 || !(v[1] == '\0' || (v[1] == ':' && v[2] == '\0'))) return kDefaultDrive;
  return n;
}

bool DriveRoot(int drive, std::string* root) {
  if (drive < 0 || drive > 25) return false;
  std::string var = "STORMHOLD_DRIVE_";
  var += static_cast<char>('A' + drive);
  const char* v = std::getenv(var.c_str());
  if (v != nullptr && v[0] != '\0') {
    std::string r = v;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    *root = r;
    return true;
  }
  if (drive != CurrentDriveNumber()) return false;
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) != nullptr) {
    *root = buffer;
  } else {
    *root = ".";
  }
  return true;
}

int PathDrive(const std::string& dos_path) {
  if (dos_path.size() >= 2 && dos_path[1] == ':') {
    int n = LetterNumber(dos_path[0]);
    if (n >= 0) return n;
  }
  return CurrentDriveNumber();
}

int ResolveDosPath(const std::string& dos_path, ResolvedPath* out) {
  *out = ResolvedPath{};
  std::string rest = dos_path;
  int drive = CurrentDriveNumber();
  if (rest.size() >= 2 && rest[1] == ':' && LetterNumber(rest[0]) >= 0) {
    drive = LetterNumber(rest[0]);
    rest.erase(0, 2);
  }
  out->drive = drive;

  // Linux has no working directory per drive: a relative path on the
  // current drive is relative to the process's one, on any other drive to
  // that drive's root.
  std::string base;
  bool from_root = !rest.empty() && IsSeparator(rest[0]);
  bool has_variable = false;
  {
    std::string var = "STORMHOLD_DRIVE_";
    var += static_cast<char>('A' + drive);
    const char* v = std::getenv(var.c_str());
    has_variable = v != nullptr && v[0] != '\0';
  }
  if (from_root || drive != CurrentDriveNumber()) {
    if (!DriveRoot(drive, &base)) return 3;
    if (!has_variable) base = ".";  // the current drive's root is the working directory
  } else {
    base = ".";
  }

  std::vector<std::string> parts;
  std::string part;
  for (char c : rest) {
    if (IsSeparator(c)) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  bool names_directory = part.empty();
  if (!part.empty()) parts.push_back(part);

  struct stat st {};
  // The common case costs one stat: the path exists spelled as given.
  std::string exact = base;
  for (const std::string& p : parts) exact = Join(exact, p);
  if (Sys().stat(exact.c_str(), &st) == 0 && (!names_directory || S_ISDIR(st.st_mode))) {
    out->linux_path = exact;
    out->exists = true;
    out->is_directory = S_ISDIR(st.st_mode);
    out->mode = st.st_mode;
    return 0;
  }

  std::string current = base;
  size_t directories = names_directory ? parts.size() : parts.size() - 1;
  for (size_t i = 0; i < directories; ++i) {
    std::string next;
    if (!FindEntry(current, parts[i], &next, &st) || !S_ISDIR(st.st_mode)) {
      out->linux_path = Join(current, parts[i]);  // for the failure's message
      return 3;
    }
    current = next;
  }
  if (names_directory) {
    if (Sys().stat(current.c_str(), &st) != 0) return 3;
    out->linux_path = current;
    out->exists = true;
    out->is_directory = true;
    out->mode = st.st_mode;
    return 0;
  }
  std::string found;
  if (FindEntry(current, parts.back(), &found, &st)) {
    out->linux_path = found;
    out->exists = true;
    out->is_directory = S_ISDIR(st.st_mode);
    out->mode = st.st_mode;
  } else {
    out->linux_path = Join(current, parts.back());
  }
  return 0;
}

}  // namespace stormhold
