/*
 * Decides which user controls a directory, turns a root process into a given user for good, and
 * searches a tree for entries that user does not own. ControlOf judges the steps of a finished
 * walk and yields a uid and gid of the kind BecomeUser takes. Refusals are worded as text with a
 * shell command, its paths passed through ShownName and QuotedName. The tree search is a mutual
 * recursion: ForeignBelow hands the names of a directory to LookAt, which opens a subdirectory and
 * calls ForeignBelow again. Results and failures come back in the returned values, so callers must
 * look at them before going on.
 */
#include "platform/identity.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/syscalls.h"

namespace stormhold {

namespace {

// The user database's entry for `uid`: 1 found, 0 none, -1 the look-up
// failed (errno set).
int LookUpUser(uid_t uid, std::string* name, gid_t* gid) {
  std::vector<char> buf(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int r;
  // The buffer doubles from 16384 bytes up to 1048576; if even that is too small, ERANGE ends the
  // loop and counts as a failed look-up, not as a missing user.
  while ((r = Sys().getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (r != 0) {
    // getpwuid_r returns its error number, while Failed reads errno.
    errno = r;
    return -1;
  }
  if (found == nullptr) return 0;
  *name = found->pw_name;
  *gid = found->pw_gid;
  return 1;
}

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string ShownName(const std::string& text) {
  // Recursion strips repeated prefixes: "././a" becomes "a".
  if (text.rfind("./", 0) == 0) return ShownName(text.substr(2));
  std::string s;
  char buf[8];
  // Unsigned, so bytes from 128 up (UTF-8 names) are not taken for control bytes and pass
  // unchanged.
  for (unsigned char c : text) {
    if (c < 32 || c == 127) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      s += buf;
    } else {
      s.push_back(static_cast<char>(c));
    }
  }
  return s;
}

std::string QuotedName(const std::string& path) {
  std::string q = "'";
  // Inside single quotes the shell has no escape, so a quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : ShownName(path)) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

namespace {

std::string ModeText(uint32_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

// "bbs:" or "1234:1234" for a chown.
std::string OwnerSpec(uid_t uid, gid_t gid) {
  std::string name;
  gid_t entry_gid;
  if (LookUpUser(uid, &name, &entry_gid) == 1) return name + ":";
  return std::to_string(uid) + ":" + std::to_string(gid);
}

std::string WhoIs(uid_t uid) { return uid == 0 ? "root" : UserName(uid); }

}  // namespace

PathControl ControlOf(const std::vector<WalkStep>& steps) {
  PathControl c;
  if (steps.empty()) return c;
  // Steps back over trailing entries that are not directories, so that the owner is judged by the
  // last directory; stops at index 0 if there is none.
  size_t data = steps.size() - 1;
  while (data > 0 && steps[data].kind != 'd') --data;
  const WalkStep& last = steps[data];
  if (last.uid != 0) {
    c.uid = last.uid;
    c.gid = last.gid;
    c.entry = last.path;
  } else {
    for (const WalkStep& s : steps) {
      if (s.uid == 0) continue;
      c.uid = s.uid;
      c.gid = s.gid;
      c.entry = s.path;
      break;
    }
  }
  const std::string owner = WhoIs(c.uid);
  // From here each step must belong to root or c.uid. The first step that breaks a rule ends the
  // check, so one refusal is reported at a time.
  for (size_t i = 0; i < steps.size(); ++i) {
    const WalkStep& s = steps[i];
    const bool link = s.kind == 'l';
    if (s.uid != 0 && s.uid != c.uid) {
      c.refused = true;
      c.refusal = ShownName(s.path) + (link ? ", a link on the way to the board," : "") +
                  " belongs to " + WhoIs(s.uid) + ", who could put another folder in its place " +
                  "(the board is " + owner + "'s); nothing was changed. Give it to " + owner +
                  " or root first: chown " + (link ? "-h " : "") + OwnerSpec(c.uid, c.gid) + " " +
                  QuotedName(s.path);
      return c;
    }
    // Anyone who may write a folder on the way may put another in its
    // place; a sticky folder lets them remove only their own entries.
    const bool sticky_ok = (s.mode & S_ISVTX) != 0 && i < data;
    // Links are left out because Linux shows them as mode 0777 whatever their owner does. A folder
    // of mode 1777 passes above the directory walked to, but not as that directory itself.
    if (!link && (s.mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_ok) {
      c.refused = true;
      c.refusal = ShownName(s.path) + " may be written by " +
                  ((s.mode & S_IWOTH) != 0 ? "everyone" : "its group") + " (mode " +
                  ModeText(s.mode) + "), not only by " + owner + (c.uid == 0 ? "" : " and root") +
                  ": they could put another folder in its place; nothing was changed. Take that "
                  "right away first: chmod go-w " +
                  QuotedName(s.path);
      return c;
    }
    // Stricter than the rule for the steps themselves: a target owned by root is refused too,
    // unless root controls the board.
    if (link && s.in_board && c.uid != 0 && s.target_uid != c.uid) {
      c.refused = true;
      c.refusal = ShownName(s.path) + " is a link to " + ShownName(s.target) +
                  ", which belongs to " + WhoIs(s.target_uid) + ", not to the board's owner " +
                  owner +
                  ": root would work on a board that is not theirs; nothing was changed. Point the "
                  "link at a folder of " +
                  owner + "'s, or give that folder to them: chown -R " + OwnerSpec(c.uid, c.gid) +
                  " " + QuotedName(s.target);
      return c;
    }
  }
  return c;
}

std::string OthersMayWrite(int dir_fd, const std::string& name, const std::string& shown) {
  const EntryInfo e = EntryAt(dir_fd, name);
  if (!e.exists || e.kind != 'd' || (e.mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  return ShownName(shown) + " may be written by " +
         ((e.mode & S_IWOTH) != 0 ? "everyone" : "its group") + " (mode " + ModeText(e.mode) +
         "), not only by its owner: they could put their own entries in it; nothing was changed. "
         "Take that right away first: chmod go-w " +
         QuotedName(shown);
}

SwitchOutcome BecomeUser(uid_t uid, gid_t gid) {
  SwitchOutcome o;
  o.uid = uid;
  o.gid = gid;
  // Overwrites o.gid only when an entry is found; otherwise the caller's gid stays.
  const int known = LookUpUser(uid, &o.name, &o.gid);
  if (known < 0) {
    o.failure = Failed("looking up the user");
    return o;
  }
  // Groups first: once the uid is given up, they can no longer be set.
  if (known == 1 ? Sys().initgroups(o.name.c_str(), o.gid) != 0
                 : Sys().setgroups(0, nullptr) != 0) {
    o.failure = Failed("setting the groups");
    return o;
  }
  // Must come before the uid change, which takes away the right to set groups. The saved id is set
  // as well, or the old one could be taken back.
  if (Sys().setresgid(o.gid, o.gid, o.gid) != 0) {
    o.failure = Failed("setting the group");
    return o;
  }
  if (Sys().setresuid(uid, uid, uid) != 0) {
    o.failure = Failed("setting the user");
    return o;
  }
  // Success here is the failure case. Uid 0 would also end here, so the target must be another
  // user.
  if (Sys().setresuid(0, 0, 0) == 0) {
    o.failure = "root could be taken back after the switch";
    return o;
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (Sys().getresuid(&ru, &eu, &su) != 0 || Sys().getresgid(&rg, &eg, &sg) != 0 || ru != uid ||
      eu != uid || su != uid || rg != o.gid || eg != o.gid || sg != o.gid) {
    o.failure = "the process is not wholly that user after the switch";
    return o;
  }
  // A size of 0 asks for the count alone.
  o.groups = Sys().getgroups(0, nullptr);
  if (o.groups < 0 || (known == 0 && o.groups != 0)) {
    o.failure = "the supplementary groups are not as set";
    return o;
  }
  return o;
}

std::string UserName(uid_t uid) {
  std::string name;
  gid_t gid;
  if (LookUpUser(uid, &name, &gid) == 1) return name;
  return "uid " + std::to_string(uid);
}

namespace {

constexpr int kDeepestLevel = 32;

ForeignEntry ForeignBelow(int dir_fd, const std::string& shown, uid_t uid, int levels, int depth);

// Carries one directory's search through the void pointer of EachNameIn; it lives on the stack of
// ForeignBelow, as long as the listing runs.
struct Looking {
  int dir_fd;
  const std::string* shown;
  uid_t uid;
  int levels;
  int depth;
  ForeignEntry found;
};

void LookAt(const std::string& name, void* context) {
  auto* l = static_cast<Looking*>(context);
  // LookAt has no return value to stop the listing with, so later names are skipped and the first
  // find is kept.
  if (l->found.found) return;
  const EntryInfo e = EntryAt(l->dir_fd, name);
  if (!e.exists) return;  // gone meanwhile
  const std::string path = *l->shown + "/" + name;
  if (e.uid != l->uid) {
    l->found = ForeignEntry{true, path, e.uid};
    return;
  }
  if (e.kind != 'd' || l->levels == 0) return;
  // Reached only if the level limit has not already ended the descent; bounds both the recursion
  // and the descriptors held open.
  if (l->depth >= kDeepestLevel) {
    // Nothing of ours is nested so deep: a tree the owner grew.
    l->found = ForeignEntry{true, path, e.uid};
    l->found.too_deep = true;
    return;
  }
  const int sub = OpenDirectoryBelow(l->dir_fd, name);
  if (sub < 0) return;  // the user's own folder that it cannot read
  // A limit of 2 counts down to 1, then 0, where entries are still checked but no folder is
  // opened; -1 stays -1.
  l->found = ForeignBelow(sub, path, l->uid, l->levels < 0 ? -1 : l->levels - 1, l->depth + 1);
  CloseDescriptor(sub);
}

ForeignEntry ForeignBelow(int dir_fd, const std::string& shown, uid_t uid, int levels, int depth) {
  Looking l{dir_fd, &shown, uid, levels, depth, {}};
  EachNameIn(dir_fd, LookAt, &l);
  return l.found;
}

}  // namespace

ForeignEntry FirstForeignEntry(int dir_fd, const std::string& name, const std::string& shown,
                               uid_t uid, int levels) {
  const EntryInfo e = EntryAt(dir_fd, name);
  if (!e.exists) return {};
  if (e.uid != uid) return ForeignEntry{true, shown, e.uid};
  if (e.kind != 'd') return {};
  const int fd = OpenDirectoryBelow(dir_fd, name);
  if (fd < 0) return {};
  const ForeignEntry f = ForeignBelow(fd, shown, uid, levels, 0);
  CloseDescriptor(fd);
  return f;
}

void MaskNewModes() { Sys().umask(022); }

}  // namespace stormhold
