/*
 * Turns a run started as root into one of the user who controls the board, or ends it with a
 * refusal. Both converter calls limit the modes of new files, return unless root, open the
 * directory through a DirectoryWalk and hand it to Tell. Tell judges the way there, moves the
 * program into a session of its own, then has WorkAsOwnerOf judge again, switch identity and look
 * for other users' entries. Refusals travel up as an OwnerResult; Tell turns them into a message
 * and exit status 1.
 */
#include "lib/boardowner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/children.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "platform/identity.h"
#include "platform/syscalls.h"

namespace stormhold {

namespace {

// Makes the path in the chown advice good from any working directory: under /srv, "./board" gives
// "/srv/board" and "." gives "/srv". If the current directory cannot be read, the path stays as
// given.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (Sys().getcwd(buf, sizeof buf) == nullptr) return path;
  std::string p = path;
  if (p == ".") return buf;
  if (p.rfind("./", 0) == 0) p.erase(0, 2);
  return std::string(buf) + "/" + p;
}

[[noreturn]] void Refused(const char* program, const std::string& line) {
  // Pending console output goes out first, so that the refusal stands after it.
  ConsoleFlush();
  std::fprintf(stderr, "%s: %s\n", program, line.c_str());
  std::fflush(stderr);
  std::exit(1);
}

OwnerResult Refusal(const std::string& line) {
  OwnerResult r;
  r.outcome = OwnerOutcome::kRefused;
  r.line = line;
  return r;
}

// Judged as root, reading only: who controls the way, whether anyone else
// could steer it, and whether the board's own folders let others in.
OwnerResult Judge(const DirectoryWalk& walk, const std::vector<OwnedTree>& trees,
                  const std::string& shown, PathControl* c) {
  *c = ControlOf(walk.steps());
  if (c->refused) return Refusal(c->refusal);
  if (walk.fd() < 0) {
    // Only root could put back what is missing: root's to look at as root.
    if (c->uid == 0) return {};
    return Refusal(ShownName(walk.failed_at()) + ": " + std::string(std::strerror(walk.error())) +
                   "; " + UserName(c->uid) +
                   " could put it back while root worked on it; nothing was changed");
  }
  for (const OwnedTree& t : trees) {
    const std::string problem =
        OthersMayWrite(walk.fd(), t.name, t.name.empty() ? shown : shown + "/" + t.name);
    if (!problem.empty()) return Refusal(problem);
  }
  // This default result, kAsIs, says only that nothing is wrong; callers read c->uid to learn
  // whether a switch is due.
  return {};
}

}  // namespace

// The scan for foreign entries runs after the switch, so a refusal from it returns with the
// process already running as the owner. The caller must stop on kRefused whatever identity it then
// has.
OwnerResult WorkAsOwnerOf(const DirectoryWalk& walk, const std::string& shown,
                          const std::vector<OwnedTree>& trees) {
  OwnerResult r;
  if (Sys().geteuid() != 0) return r;
  PathControl c;
  r = Judge(walk, trees, shown, &c);
  if (r.outcome == OwnerOutcome::kRefused || c.uid == 0) return r;
  const SwitchOutcome s = BecomeUser(c.uid, c.gid);
  const std::string who = s.name.empty() ? "uid " + std::to_string(c.uid) : s.name;
  if (!s.failure.empty()) {
    return Refusal("cannot work as " + who + ", who owns " + ShownName(c.entry) + " (" + s.failure +
                   "); nothing was changed");
  }
  // Root's files among the owner's could be links to root's own; another
  // user's the owner may not write. Either would stop the run half-way.
  for (const OwnedTree& t : trees) {
    const ForeignEntry f = FirstForeignEntry(
        walk.fd(), t.name, t.name.empty() ? shown : shown + "/" + t.name, s.uid, t.levels);
    if (!f.found) continue;
    // With a trailing colon and no group, chown takes the user's login group. An account without a
    // name needs both numbers, as in "1001:100".
    const std::string owner_spec =
        s.name.empty() ? std::to_string(s.uid) + ":" + std::to_string(s.gid) : s.name + ":";
    if (f.too_deep) {
      return Refusal(ShownName(f.path) + " is nested deeper than any folder of the suite's; " +
                     "nothing was changed. Remove what the board does not need first: rm -r " +
                     QuotedName(f.path));
    }
    return Refusal(ShownName(f.path) + " belongs to " + UserName(f.uid) +
                   ", not to the board's owner " + who +
                   "; nothing was changed. Give the board to its owner first: chown -R " +
                   owner_spec + " " + QuotedName(Absolute(shown)));
  }
  r.outcome = OwnerOutcome::kSwitched;
  r.line = "working as the board's owner " + who + " (uid " + std::to_string(s.uid) + ", gid " +
           std::to_string(s.gid) + ", " + std::to_string(s.groups) +
           " groups): " + ShownName(c.entry) + " belongs to them";
  return r;
}

namespace {

// The way from the drive's root down the DOS path's folders, each looked
// up case-blind as the DOS layer does.
void WalkDosPath(const std::string& dos_path, DirectoryWalk* walk, std::string* shown) {
  std::string root;
  if (!DriveRoot(PathDrive(dos_path), &root)) return;
  if (!walk->Start(root)) return;
  *shown = root == "." ? "" : root;
  // "C:\bbs\data" loses its drive and colon, and the empty part before the first backslash is
  // skipped below, so a path without that backslash also starts at the drive's root.
  std::string rest = dos_path.size() >= 2 && dos_path[1] == ':' ? dos_path.substr(2) : dos_path;
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find_first_of("\\/", at);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    const std::string found = walk->fd() < 0 ? "" : CaseBlindNameIn(walk->fd(), part);
    // The spelling on disk wins, say "BBS" for "bbs". Where nothing matches, the name as given is
    // still added to *shown and tried, so that the path shown includes the folder where the walk
    // stopped.
    const std::string name = found.empty() ? part : found;
    *shown += (shown->empty() ? "" : "/") + name;
    if (!walk->Into(name, true)) return;
  }
}

// Leaves root's session before becoming its owner, and says what was done.
void Tell(const char* program, const DirectoryWalk& walk, const std::string& shown,
          const std::vector<OwnedTree>& trees) {
  PathControl c;
  // A trial without side effects: a refusal, or a board that is root's, is settled before any new
  // session is made.
  const OwnerResult judged = Judge(walk, trees, shown, &c);
  if (judged.outcome == OwnerOutcome::kRefused) Refused(program, judged.line);
  if (c.uid == 0) return;
  // This has to come before the switch, because the process left behind must still be root to
  // relay the terminal.
  GoOnInSessionOfItsOwn();
  const OwnerResult r = WorkAsOwnerOf(walk, shown, trees);
  if (r.outcome == OwnerOutcome::kRefused) Refused(program, r.line);
  if (r.outcome == OwnerOutcome::kSwitched) {
    std::fprintf(stderr, "%s: %s\n", program, r.line.c_str());
    std::fflush(stderr);
  }
}

}  // namespace

void ConverterWorksAsOwner(const char* program, const std::string& data_dir) {
  // Done before the test for root, so that the limit on modes holds for ordinary users too.
  MaskNewModes();
  if (Sys().geteuid() != 0) return;
  DirectoryWalk walk;
  std::string shown;
  WalkDosPath(data_dir, &walk, &shown);
  std::vector<OwnedTree> trees{{"", 0}};
  if (walk.fd() >= 0) {
    // Without an ma folder the data directory is judged alone.
    const std::string ma = CaseBlindNameIn(walk.fd(), "ma");
    if (!ma.empty()) trees.push_back({ma, 0});
  }
  // Named as walked, from "/": a refusal names the folder to mend.
  Tell(program, walk, walk.fd() >= 0 ? walk.path() : shown.empty() ? "." : shown, trees);
}

void ConverterWorksAsFileOwner(const char* program, const std::string& file) {
  MaskNewModes();
  if (Sys().geteuid() != 0) return;
  ResolvedPath target;
  ResolveDosPath(file, &target);
  if (target.linux_path.empty()) return;
  const size_t slash = target.linux_path.rfind('/');
  // "/srv/users.hdr" splits into "/srv" and "users.hdr", "/users.hdr" into "/" and "users.hdr",
  // and a bare "users.hdr" is looked for in ".".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.linux_path.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? target.linux_path : target.linux_path.substr(slash + 1);
  DirectoryWalk walk;
  walk.Start(dir);
  Tell(program, walk, dir, {{name, 0}});
}

}  // namespace stormhold
