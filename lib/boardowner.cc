/*
 * Moves a program started as root to the identity of the user who controls the board. Two
 * converter entry points turn a DOS path into a Linux directory and the trees to check;
 * WorkAsOwnerOf switches identity and then scans those trees, and Tell reports the outcome or ends
 * the program. A process that is not root passes through unchanged and without a message.
 */
#include "lib/boardowner.h"

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/drives.h"
#include "platform/identity.h"
#include "platform/syscalls.h"

namespace stormhold {

namespace {

// Names come from the board's owner: no byte of theirs may steer root's
// terminal.
std::string Shown(const std::string& text) {
  std::string s;
  // Each call strips one "./", so "././a" is shown as "a".
  if (text.rfind("./", 0) == 0) return Shown(text.substr(2));
  char buf[8];
  for (unsigned char c : text) {
    // An escape byte becomes the four characters \x1B; bytes from 128 up pass unchanged, which
    // keeps UTF-8 names readable.
    if (c < 32 || c == 127) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      s += buf;
    } else {
      s.push_back(static_cast<char>(c));
    }
  }
  return s;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  // Without a working directory to put in front, a relative path is returned as it came.
  if (Sys().getcwd(buf, sizeof buf) == nullptr) return path;
  std::string p = path;
  if (p == ".") return buf;
  if (p.rfind("./", 0) == 0) p.erase(0, 2);
  return std::string(buf) + "/" + p;
}

// For a command line the sysop may paste.
std::string Quoted(const std::string& path) {
  std::string q = "'";
  // A single quote closes the quoting, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

[[noreturn]] void Refused(const char* program, const std::string& line) {
  ConsoleFlush();
  std::fprintf(stderr, "%s: %s\n", program, line.c_str());
  std::fflush(stderr);
  std::exit(1);
}

void Tell(const char* program, const OwnerResult& r) {
  if (r.outcome == OwnerOutcome::kRefused) Refused(program, r.line);
  if (r.outcome == OwnerOutcome::kSwitched) {
    std::fprintf(stderr, "%s: %s\n", program, r.line.c_str());
    std::fflush(stderr);
  }
}

}  // namespace

OwnerResult WorkAsOwnerOf(const std::string& data,
                          const std::vector<std::pair<std::string, int>>& trees) {
  OwnerResult r;
  if (Sys().geteuid() != 0) return r;
  const PathController c = ControllerOf(data);
  if (!c.found) return r;
  // The switch comes before the scan, so a refusal over a foreign entry leaves the process already
  // running as the owner.
  const SwitchOutcome s = BecomeUser(c.uid, c.gid);
  const std::string who = s.name.empty() ? "uid " + std::to_string(c.uid) : s.name;
  if (!s.failure.empty()) {
    r.outcome = OwnerOutcome::kRefused;
    r.line = "cannot work as " + who + ", who owns " + Shown(c.entry) + " (" + s.failure +
             "); nothing was changed";
    return r;
  }
  // Root's files among the owner's could be links to root's own; another
  // user's the owner may not write. Either would stop the run half-way.
  for (const auto& [tree, levels] : trees) {
    const ForeignEntry f = FirstForeignEntry(tree, s.uid, levels);
    if (!f.found) continue;
    // "name:" lets chown take the user's login group; a uid without a name has none to look up, so
    // the gid is spelled out, as in 1000:1000.
    const std::string owner_spec =
        s.name.empty() ? std::to_string(s.uid) + ":" + std::to_string(s.gid) : s.name + ":";
    r.outcome = OwnerOutcome::kRefused;
    r.line = Shown(f.path) + " belongs to " + UserName(f.uid) + ", not to the board's owner " +
             who + "; nothing was changed. Give the board to its owner first: chown -R " +
             owner_spec + " " + Quoted(Shown(Absolute(data)));
    return r;
  }
  r.outcome = OwnerOutcome::kSwitched;
  r.line = "working as the board's owner " + who + " (uid " + std::to_string(s.uid) + ", gid " +
           std::to_string(s.gid) + ", " + std::to_string(s.groups) + " groups): " + Shown(c.entry) +
           " belongs to them";
  return r;
}

void ConverterWorksAsOwner(const char* program, const std::string& data_dir) {
  if (Sys().geteuid() != 0) return;
  ResolvedPath data;
  // A failed lookup ends the matter only when it also left no Linux path.
  if (ResolveDosPath(data_dir, &data) != 0 && data.linux_path.empty()) return;
  ResolvedPath ma;
  ResolveDosPath(data_dir + "\\ma", &ma);
  // Level 0 stays out of subdirectories, so ma is added as a tree of its own.
  std::vector<std::pair<std::string, int>> trees{{data.linux_path, 0}};
  if (!ma.linux_path.empty()) trees.emplace_back(ma.linux_path, 0);
  Tell(program, WorkAsOwnerOf(data.linux_path, trees));
}

void ConverterWorksAsFileOwner(const char* program, const std::string& file) {
  if (Sys().geteuid() != 0) return;
  ResolvedPath target;
  ResolveDosPath(file, &target);
  if (target.linux_path.empty()) return;
  const size_t slash = target.linux_path.rfind('/');
  // "/x.dat" gives "/", "a/x.dat" gives "a" and "x.dat" gives ".".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.linux_path.substr(0, slash);
  Tell(program, WorkAsOwnerOf(dir, {{target.linux_path, 0}}));
}

}  // namespace stormhold
