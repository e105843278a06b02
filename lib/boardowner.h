// Root on a board that another user owns works as that user: the board's
// files stay the owner's, and nothing the owner plants in the board can
// reach further than the owner could alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

// Started as root, takes the identity of the user who controls the
// directory `data` (a Linux path), then makes sure that each of `trees`
// (a path and how many levels of subdirectories below it count, -1 for
// all) belongs to that user alone: a file of anyone else, root included,
// is refused, with the chown that gives it to the owner.
OwnerResult WorkAsOwnerOf(const std::string& data,
                          const std::vector<std::pair<std::string, int>>& trees);

// For the converters: `data_dir` is the board's data directory as a DOS
// path; the data directory and its ma\ are the tree. `file` (REPLACES) puts
// the directory that holds that DOS path in the data directory's place and
// the file alone in the tree's. On a switch, says so on standard error as
// "PROGRAM: working as ..."; a refusal there too, then status 1.
void ConverterWorksAsOwner(const char* program, const std::string& data_dir);
void ConverterWorksAsFileOwner(const char* program, const std::string& file);

}  // namespace stormhold
