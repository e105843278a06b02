#include "platform/drives.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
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

std::string Folded(const std::string& name) {
  std::string s = name;
  for (char& c : s) c = FoldCase(c);
  return s;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void SplitLast(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->assign(1, '.');  // not = ".": GCC 12 warns (falsely) in Release
    *name = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// Directories whose names were read once and are kept true by this
// program's own changes: their case-blind lookups cost no scan. The names
// of each folded spelling stay in the order the directory gave them.
// With `keep`, only the names it takes are kept, and every other name is
// looked up as in a directory without kept names.
using NameGroups = std::map<std::string, std::vector<std::string>>;
struct KeptNames {
  NameGroups groups;
  bool (*keep)(const std::string& folded) = nullptr;
};

std::map<std::string, KeptNames>& CachedDirs() {
  static std::map<std::string, KeptNames> dirs;
  return dirs;
}

// The kept names that answer for `name` in `dir`, or null.
NameGroups* CachedDir(const std::string& dir, const std::string& name) {
  auto& dirs = CachedDirs();
  auto it = dirs.find(dir);
  if (it == dirs.end()) return nullptr;
  if (it->second.keep != nullptr && !it->second.keep(Folded(name))) return nullptr;
  return &it->second.groups;
}

// Every entry of `dir` equal to `name` ignoring case, in directory order.
std::vector<std::string> EntriesLike(const std::string& dir, const std::string& name) {
  if (const NameGroups* cached = CachedDir(dir, name)) {
    auto it = cached->find(Folded(name));
    return it == cached->end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<std::string> found;
  DIR* d = Sys().opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return found;
  const std::string folded = Folded(name);
  while (struct dirent* e = Sys().readdir(d)) {
    if (Folded(e->d_name) == folded) found.push_back(e->d_name);
  }
  Sys().closedir(d);
  return found;
}

// The entry `name` in directory `dir`: the exact name when it exists, else
// the first entry equal ignoring case. False when there is neither. The
// exact spelling costs one stat; only a miss reads the directory (or its
// kept names).
bool FindEntry(const std::string& dir, const std::string& name, std::string* path,
               struct stat* st) {
  const NameGroups* cached = CachedDir(dir, name);
  if (cached == nullptr) {
    const std::string exact = Join(dir, name);
    if (Uninterrupted(Sys().stat, exact.c_str(), st) == 0) {
      *path = exact;
      return true;
    }
  }
  std::vector<std::string> names = EntriesLike(dir, name);
  // The exact spelling first, then the others in directory order.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name && i != 0) std::swap(names[0], names[i]);
  }
  for (const std::string& n : names) {
    const std::string candidate = Join(dir, n);
    if (Uninterrupted(Sys().stat, candidate.c_str(), st) == 0) {
      *path = candidate;
      return true;
    }
  }
  return false;
}

// The components of the working directory below `root`, when it lies
// under it; false when it does not (or cannot be told).
bool WorkingDirectoryUnder(const std::string& root, std::vector<std::string>* parts) {
  char buffer[4096];
  if (root.empty() || root[0] != '/' || Sys().getcwd(buffer, sizeof buffer) == nullptr)
    return false;
  const std::string cwd = buffer;
  const std::string prefix = root == "/" ? "/" : root + "/";
  if (cwd == root) return true;
  if (cwd.compare(0, prefix.size(), prefix) != 0) return false;
  std::string part;
  for (size_t i = prefix.size(); i <= cwd.size(); ++i) {
    if (i == cwd.size() || cwd[i] == '/') {
      if (!part.empty()) parts->push_back(part);
      part.clear();
    } else {
      part += cwd[i];
    }
  }
  return true;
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
  if (Sys().getcwd(buffer, sizeof buffer) != nullptr) {
    *root = buffer;
  } else {
    root->assign(1, '.');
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

namespace {

// The components of a DOS path below its drive.
struct PathParts {
  std::vector<std::string> parts;
  size_t climbs = 0;  // ".." above the working directory
  bool names_directory = false;
};

void TakeEntry(const std::string& path, const struct stat& st, ResolvedPath* out) {
  out->linux_path = path;
  out->exists = true;
  out->is_directory = S_ISDIR(st.st_mode);
  out->mode = st.st_mode;
}

// Where the components start; false when the drive does not exist. Linux
// has no working directory per drive: a relative path on the current drive
// is relative to the process's one, on any other drive to that drive's
// root. `base_is_root` is false for a working directory somewhere under a
// root that a variable gives.
bool PathBase(int drive, bool from_root, std::string* base, bool* base_is_root) {
  std::string variable_root;
  {
    std::string var = "STORMHOLD_DRIVE_";
    var += static_cast<char>('A' + drive);
    const char* v = std::getenv(var.c_str());
    if (v != nullptr && v[0] != '\0') variable_root = v;
  }
  const bool has_variable = !variable_root.empty();
  *base_is_root = true;
  if (from_root || drive != CurrentDriveNumber()) {
    if (has_variable) {
      DriveRoot(drive, base);
    } else if (drive == CurrentDriveNumber()) {
      base->assign(1, '.');  // the current drive's root is the working directory
    } else {
      return false;
    }
  } else {
    base->assign(1, '.');
    *base_is_root = !has_variable;
  }
  return true;
}

// "." stays, ".." goes up one level; a DOS path never climbs above its
// drive's root: ".." there stays at the root.
PathParts SplitParts(const std::string& rest, bool base_is_root) {
  PathParts p;
  std::string part;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !IsSeparator(rest[i])) {
      part += rest[i];
      continue;
    }
    p.names_directory = part.empty() || part == "." || part == "..";
    if (part == "..") {
      if (!p.parts.empty()) {
        p.parts.pop_back();
      } else if (!base_is_root) {
        ++p.climbs;
      }
    } else if (!part.empty() && part != ".") {
      p.parts.push_back(part);
    }
    part.clear();
  }
  return p;
}

// ".." above a working directory under the drive's root climbs from where
// that directory lies; outside the root, ".." stops at it.
void ClimbFromWorkingDirectory(int drive, PathParts& p, std::string* base) {
  std::vector<std::string> below;
  std::string root;
  if (DriveRoot(drive, &root) && WorkingDirectoryUnder(root, &below)) {
    below.resize(below.size() > p.climbs ? below.size() - p.climbs : 0);
    below.insert(below.end(), p.parts.begin(), p.parts.end());
    p.parts.swap(below);
    *base = root;
  }
}

// The answers that need no walk: the common case costs one stat, the path
// existing spelled as given; a file in a directory whose names are kept,
// found under that spelling before, is answered from the kept names.
bool ResolvedAtOnce(const std::string& base, const PathParts& p, ResolvedPath* out) {
  struct stat st {};
  std::string dir_exact = base;
  for (size_t i = 0; i + 1 < p.parts.size(); ++i) dir_exact = Join(dir_exact, p.parts[i]);
  const std::string exact = p.parts.empty() ? base : Join(dir_exact, p.parts.back());
  if (Uninterrupted(Sys().stat, exact.c_str(), &st) == 0 &&
      (!p.names_directory || S_ISDIR(st.st_mode))) {
    TakeEntry(exact, st, out);
    return true;
  }
  if (!p.names_directory && CachedDir(dir_exact, p.parts.back()) != nullptr) {
    std::string found;
    if (FindEntry(dir_exact, p.parts.back(), &found, &st)) {
      TakeEntry(found, st, out);
    } else {
      out->linux_path = exact;
    }
    return true;
  }
  return false;
}

// Every level looked up case-blind from `base` down.
int WalkCaseBlind(const std::string& base, const PathParts& p, ResolvedPath* out) {
  struct stat st {};
  std::string current = base;
  size_t directories = p.names_directory ? p.parts.size() : p.parts.size() - 1;
  for (size_t i = 0; i < directories; ++i) {
    std::string next;
    if (!FindEntry(current, p.parts[i], &next, &st) || !S_ISDIR(st.st_mode)) {
      out->linux_path = Join(current, p.parts[i]);  // for the failure's message
      return 3;
    }
    current = next;
  }
  if (p.names_directory) {
    if (Uninterrupted(Sys().stat, current.c_str(), &st) != 0) return 3;
    TakeEntry(current, st, out);
    out->is_directory = true;
    return 0;
  }
  std::string found;
  if (FindEntry(current, p.parts.back(), &found, &st)) {
    TakeEntry(found, st, out);
  } else {
    out->linux_path = Join(current, p.parts.back());
  }
  return 0;
}

}  // namespace

int ResolveDosPath(const std::string& dos_path, ResolvedPath* out) {
  *out = ResolvedPath{};
  std::string rest = dos_path;
  int drive = CurrentDriveNumber();
  if (rest.size() >= 2 && rest[1] == ':' && LetterNumber(rest[0]) >= 0) {
    drive = LetterNumber(rest[0]);
    rest.erase(0, 2);
  }
  out->drive = drive;
  std::string base;
  bool base_is_root = true;
  if (!PathBase(drive, !rest.empty() && IsSeparator(rest[0]), &base, &base_is_root)) return 3;
  PathParts p = SplitParts(rest, base_is_root);
  if (p.climbs > 0) ClimbFromWorkingDirectory(drive, p, &base);
  if (p.parts.empty()) p.names_directory = true;
  if (ResolvedAtOnce(base, p, out)) return 0;
  return WalkCaseBlind(base, p, out);
}

void CacheDirectoryNames(const std::string& linux_dir, bool (*keep)(const std::string& folded)) {
  KeptNames kept;
  kept.keep = keep;
  DIR* d = Sys().opendir(linux_dir.empty() ? "." : linux_dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = Sys().readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string folded = Folded(name);
    if (keep == nullptr || keep(folded)) kept.groups[std::move(folded)].push_back(name);
  }
  Sys().closedir(d);
  CachedDirs()[linux_dir] = std::move(kept);
}

void NoteNameAdded(const std::string& linux_path) {
  std::string dir, name;
  SplitLast(linux_path, &dir, &name);
  NameGroups* cached = CachedDir(dir, name);
  if (cached == nullptr) return;
  std::vector<std::string>& names = (*cached)[Folded(name)];
  for (const std::string& n : names) {
    if (n == name) return;
  }
  names.push_back(name);
}

void NoteNameRemoved(const std::string& linux_path) {
  std::string dir, name;
  SplitLast(linux_path, &dir, &name);
  NameGroups* cached = CachedDir(dir, name);
  if (cached == nullptr) return;
  auto it = cached->find(Folded(name));
  if (it == cached->end()) return;
  std::vector<std::string>& names = it->second;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (names.empty()) cached->erase(it);
}

void ForgetCachedNames() { CachedDirs().clear(); }

std::string CaseTwins(const std::string& dos_path) {
  ResolvedPath r;
  if (ResolveDosPath(dos_path, &r) != 0 || r.linux_path.empty()) return "";
  std::string dir, name;
  SplitLast(r.linux_path, &dir, &name);
  const std::vector<std::string> names = EntriesLike(dir, name);
  if (names.size() < 2) return "";
  // The one the lookup takes, and another that differs only in case.
  const std::string first = r.exists ? name : names[0];
  for (const std::string& other : names) {
    if (other != first) {
      auto shown = [](const std::string& p) {
        return p.compare(0, 2, "./") == 0 ? p.substr(2) : p;
      };
      return shown(Join(dir, first)) + " and " + shown(Join(dir, other));
    }
  }
  return "";
}

}  // namespace stormhold
