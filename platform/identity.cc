/*
 * Works out which user other than root controls a directory, turns a root process into a given
 * user, and searches a tree for entries owned by someone else. The uid and gid that ControllerOf
 * finds have the form BecomeUser takes. BecomeUser gives up privileges in a fixed order and
 * reports the first step that fails as text. That text comes from errno, so Failed has to run
 * before another call can change it.
 */
#include "platform/identity.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/syscalls.h"

namespace stormhold {

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The user database's entry for `uid`: 1 found, 0 none, -1 the look-up
// failed (errno set).
int LookUpUser(uid_t uid, std::string* name, gid_t* gid) {
  std::vector<char> buf(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int r;
  // The buffer doubles from 16384 bytes up to 1048576; if the entry does not fit even then, ERANGE
  // is reported as a failed look-up.
  while ((r = Sys().getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // getpwuid_r returns its error number, so it is copied to errno for Failed to read.
  if (r != 0) {
    errno = r;
    return -1;
  }
  // The outputs stay untouched here, which lets BecomeUser keep the gid it was given.
  if (found == nullptr) return 0;
  *name = found->pw_name;
  *gid = found->pw_gid;
  return 1;
}

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

PathController ControllerOf(const std::string& dir) {
  PathController c;
  struct stat st;
  if (Uninterrupted(Sys().stat, dir.c_str(), &st) == 0 && st.st_uid != 0) {
    c = PathController{true, st.st_uid, st.st_gid, dir};
    return c;
  }
  // Root's directory reached through a link or a directory another user
  // owns is that user's to swap between our calls.
  std::string prefix = !dir.empty() && dir[0] == '/' ? "/" : ".";
  // "/srv/a" yields "/", "/srv" and "/srv/a"; "a/b" yields ".", "./a" and "./a/b".
  std::vector<std::string> entries{prefix};
  size_t i = 0;
  while (i < dir.size()) {
    size_t end = dir.find('/', i);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(i, end - i);
    if (!part.empty() && part != ".") {
      prefix = Join(prefix, part);
      entries.push_back(prefix);
    }
    i = end + 1;
  }
  // Outermost entry first; one that cannot be examined is skipped.
  for (const std::string& e : entries) {
    if (Uninterrupted(Sys().lstat, e.c_str(), &st) == 0 && st.st_uid != 0) {
      return PathController{true, st.st_uid, st.st_gid, e};
    }
  }
  return c;
}

SwitchOutcome BecomeUser(uid_t uid, gid_t gid) {
  SwitchOutcome o;
  o.uid = uid;
  o.gid = gid;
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
  if (Sys().setresgid(o.gid, o.gid, o.gid) != 0) {
    o.failure = Failed("setting the group");
    return o;
  }
  // Real, effective and saved ids all change, since a saved uid of 0 would let the process return
  // to root.
  if (Sys().setresuid(uid, uid, uid) != 0) {
    o.failure = Failed("setting the user");
    return o;
  }
  // Success here means failure, so a uid of 0 can never pass.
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
  o.groups = Sys().getgroups(0, nullptr);
  // With no database entry the count must be exactly 0; otherwise any count is accepted.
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

ForeignEntry FirstForeignEntry(const std::string& dir, uid_t uid, int levels) {
  ForeignEntry f;
  struct stat st;
  if (Uninterrupted(Sys().lstat, dir.c_str(), &st) != 0) return f;
  if (st.st_uid != uid) return ForeignEntry{true, dir, st.st_uid};
  if (!S_ISDIR(st.st_mode)) return f;
  DIR* d = Sys().opendir(dir.c_str());
  if (d == nullptr) return f;
  // Subdirectories wait until this directory is closed, so recursion holds one directory stream
  // open at a time.
  std::vector<std::string> subdirs;
  while (struct dirent* e = Sys().readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = Join(dir, name);
    if (Uninterrupted(Sys().lstat, path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (st.st_uid != uid) {
      f = ForeignEntry{true, path, st.st_uid};
      break;
    }
    if (S_ISDIR(st.st_mode) && levels != 0) subdirs.push_back(path);
  }
  Sys().closedir(d);
  if (f.found) return f;
  for (const std::string& sub : subdirs) {
    // With levels 1, subdirectories are searched with 0, which checks their entries but goes no
    // deeper; -1 stays -1.
    f = FirstForeignEntry(sub, uid, levels < 0 ? -1 : levels - 1);
    if (f.found) return f;
  }
  return f;
}

}  // namespace stormhold
