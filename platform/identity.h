// Root started on a tree that another user controls does that user's work
// as that user: whatever the tree's owner plants there (a link, a setuid
// copy, a swapped directory) then meets only the owner's own rights.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/dirfiles.h"

namespace stormhold {

struct PathControl {
  // Someone besides root and the board's owner could steer the way: what,
  // and the chmod or chown that mends it.
  bool refused = false;
  std::string refusal;
  uid_t uid = 0;      // who controls the directory walked to: 0, root alone
  gid_t gid = 0;      // the group of the entry that user owns
  std::string entry;  // that entry: the directory itself or one on the way
};

// Who controls the directory a walk reached (its last step): its owner
// when that is not root, else the owner of the first entry on the way
// that does not belong to root. Refused when anyone else could change the
// way: an entry (directory or link) of a third user; a directory its group
// or everyone may write, unless it is sticky (its entries on the way are
// then root's or the owner's, as every entry must be) and above the
// directory walked to; a link taken inside the board that leads to a
// folder not of the owner's.
PathControl ControlOf(const std::vector<WalkStep>& steps);

// "" when the directory `name` of `dir_fd` (shown as `shown`) may be
// written by no one but its owner and root; else what is wrong and the
// chmod that mends it. A missing entry or a file is no problem here.
std::string OthersMayWrite(int dir_fd, const std::string& name, const std::string& shown);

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
  bool too_deep = false;  // a folder nested deeper than any the suite makes
};

// A name from the board's owner for a line on root's terminal: control
// bytes as \xNN, a leading "./" left out.
std::string ShownName(const std::string& text);
// The same in single quotes, for a command line the sysop may paste.
std::string QuotedName(const std::string& path);

// The first entry (by directory order) of `name` in `dir_fd` ("" for
// the directory itself) itself, its entries and, `levels` deep (-1: all
// the way, 32 at most), those of its subdirectories, that does not belong
// to `uid`. Links count as themselves and are not followed. A directory of
// the user's that it cannot read is passed over: what the user cannot read
// is no one else's doing. Names stream by, one descriptor per level: any
// number of entries costs no memory. `shown` is how `name` is named.
ForeignEntry FirstForeignEntry(int dir_fd, const std::string& name, const std::string& shown,
                               uid_t uid, int levels);

// From now on, what this program makes is 0644 and folders 0755 at most,
// whatever umask it was given (private files and folders set their modes
// themselves).
void MaskNewModes();

}  // namespace stormhold
