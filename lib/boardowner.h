// Root on a board that another user owns works as that user: the board's
// files stay the owner's, and nothing the owner plants in the board can
// reach further than the owner could alone. A board that someone besides
// root and its owner could steer is not worked on at all.
#pragma once

#include <string>
#include <vector>

#include "platform/dirfiles.h"

namespace stormhold {

enum class OwnerOutcome {
  kAsIs,      // not root, or nobody but root controls the board: nothing changed
  kSwitched,  // now the board's owner, for good
  kRefused,   // nothing of the board may be touched
};

struct OwnerResult {
  OwnerOutcome outcome = OwnerOutcome::kAsIs;
  // kSwitched: "working as the board's owner NAME (uid U, gid G, N
  // groups): PATH belongs to them"; kRefused: what is wrong and what to do.
  std::string line;
};

// An entry below the directory worked on whose whole tree must be the
// owner's: "" the directory itself; how many levels of subdirectories
// below it count, -1 for all. A folder among them must be writable by no
// one but its owner and root.
struct OwnedTree {
  std::string name;
  int levels = 0;
};

// Started as root, judges the way `walk` went to the directory (shown as
// `shown`): who controls it, and whether anyone else could steer it (see
// ControlOf); takes that user's identity; then makes sure each of `trees`
// belongs to that user alone: a file of anyone else, root included, is
// refused, with the chown that gives it to the owner. A walk that failed
// is refused unless only root could have changed the way. Not root: as is.
OwnerResult WorkAsOwnerOf(const DirectoryWalk& walk, const std::string& shown,
                          const std::vector<OwnedTree>& trees);

// For the converters: `data_dir` is the board's data directory as a DOS
// path; the data directory and its ma\ are the tree. `file` (REPLACES) puts
// the directory that holds that DOS path in the data directory's place and
// the file alone in the tree's. On a switch, says so on standard error as
// "PROGRAM: working as ..."; a refusal there too, then status 1. Before
// the switch the program leaves the sysop's session: it goes on in a child
// of its own session whose input and output are pipes that this process,
// still root, relays to the terminal (the keys, output with its control
// bytes shown); this process then ends as the child did. Either way, what
// the program makes is 0644 and 0755 at most.
void ConverterWorksAsOwner(const char* program, const std::string& data_dir);
void ConverterWorksAsFileOwner(const char* program, const std::string& file);

}  // namespace stormhold
