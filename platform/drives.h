// Drive letters and DOS paths on a Linux file system.
//
// The current drive is the letter in STORMHOLD_DRIVE (default C). Drive L is
// rooted at STORMHOLD_DRIVE_<L>; the current drive without such a variable is
// rooted at the working directory; any other drive does not exist.
// Both '\' and '/' separate components, and every component is looked up
// case-blind: an exact match wins, else the first entry equal ignoring the
// case of a-z.
#pragma once

#include <string>

#include <sys/types.h>

namespace stormhold {

// DOS number of the current drive, 0 = A.
int CurrentDriveNumber();

// Root directory of drive `drive` (0 = A). False when the drive does not exist.
bool DriveRoot(int drive, std::string* root);

// DOS drive number named by a path ("D:\x" gives 3), or the current drive
// when the path carries none.
int PathDrive(const std::string& dos_path);

// Outcome of resolving a DOS path.
struct ResolvedPath {
  std::string linux_path;  // where the entry is, or would be created
  bool exists = false;     // the last component was found (any kind of entry)
  bool is_directory = false;
  int drive = 0;    // DOS drive number of the path
  mode_t mode = 0;  // the entry's type and permissions (links followed)
};

// Resolves `dos_path`. Returns 0 when every directory on the way exists (the
// last component may be missing: then linux_path ends in the name exactly as
// spelled and `exists` is false); 3 (path not found) when a directory on the
// way is missing or the drive does not exist. An empty last component (a
// trailing separator) names the directory itself.
// A ".." goes up one level and never above the drive's root: at the root it
// stays there. "." stays where it is.
int ResolveDosPath(const std::string& dos_path, ResolvedPath* out);

// Reads the names of a directory (a Linux path as ResolveDosPath gives it)
// once; from then on its case-blind lookups use them, kept true by the
// notes below, and cost no directory scan. For a directory that only this
// program changes. With `keep` (given a name folded to lower case), only
// the names it takes are kept and looked up so: any number of other
// entries costs no memory, and a lookup of another name reads the
// directory as without kept names.
void CacheDirectoryNames(const std::string& linux_dir,
                         bool (*keep)(const std::string& folded) = nullptr);
void NoteNameAdded(const std::string& linux_path);    // created or renamed to
void NoteNameRemoved(const std::string& linux_path);  // erased or renamed away
void ForgetCachedNames();

// "" when no other entry of the directory is equal to the path's last
// component ignoring the case of a-z (as the lookup compares); else "a and
// b": the Linux paths of the entry the lookup takes and of another.
std::string CaseTwins(const std::string& dos_path);

}  // namespace stormhold
