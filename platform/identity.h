// Root started on a tree that another user controls does that user's work
// as that user: whatever the tree's owner plants there (a link, a setuid
// copy, a swapped directory) then meets only the owner's own rights.
#pragma once

#include <sys/types.h>

#include <string>

namespace stormhold {

struct PathController {
  bool found = false;  // some user other than root controls the path
  uid_t uid = 0;
  gid_t gid = 0;      // the group of the entry that user owns
  std::string entry;  // that entry: the directory itself or one on the way
};

// Who besides root controls directory `dir`: its owner (links followed)
// when that is not root; else the owner of the first entry on the way to
// it, links included, that does not belong to root. A relative path is
// walked from the working directory, which no one can swap, an absolute
// one from "/".
PathController ControllerOf(const std::string& dir);

struct SwitchOutcome {
  std::string name;  // the user's name, "" for a uid without an entry
  uid_t uid = 0;
  gid_t gid = 0;
  int groups = 0;       // supplementary groups taken
  std::string failure;  // "" when the switch was made and checked
};

// Becomes user `uid` for good: its supplementary groups and primary group
// from the user database, or `gid` and no supplementary groups for a uid
// without an entry; then checks that root cannot be had back. Only for a
// process running as root.
SwitchOutcome BecomeUser(uid_t uid, gid_t gid);

// "name" or "uid N" when no entry names the uid.
std::string UserName(uid_t uid);

struct ForeignEntry {
  bool found = false;
  std::string path;
  uid_t uid = 0;
};

// The first entry (by directory order) of `dir` itself, its entries and,
// `levels` deep (-1: all the way), those of its subdirectories, that does
// not belong to `uid`. Links count as themselves and are not followed.
// A directory of the user's that it cannot read is passed over: what the
// user cannot read is no one else's doing.
ForeignEntry FirstForeignEntry(const std::string& dir, uid_t uid, int levels);

}  // namespace stormhold
