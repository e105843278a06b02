#include "upgrade/owner.h"

#include <cstdio>

#include "lib/boardowner.h"
#include "platform/children.h"
#include "platform/identity.h"
#include "upgrade/output.h"

using namespace stormhold;

namespace upgrade {

namespace {

void Tell(const std::string& line) {
  std::fprintf(stderr, "stormhold-upgrade: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

bool WorkAsBoardOwner(const Options& options) {
  // Nothing of what the sysop's shell handed over reaches a converter, and
  // what the command makes is never more open than 0644 and 0755.
  DropInheritedDescriptors();
  MaskNewModes();
  const Board board = LocateBoard(options.board);
  // Found as the names stream by: the data directory may hold any number
  // of other entries.
  std::vector<OwnedTree> trees;
  if (board.data_found) {
    trees.push_back({"", 0});
    EachName(
        board.data,
        [](const std::string& name, void* context) {
          auto* t = static_cast<std::vector<OwnedTree>*>(context);
          const std::string lower = LowerCase(name);
          if (lower == "ma") t->push_back({name, 0});
          if (lower == kOwnFolder) t->push_back({name, -1});
        },
        &trees);
  }
  const OwnerResult r = WorkAsOwnerOf(LocatingWalk(), board.data, trees);
  if (r.outcome != OwnerOutcome::kAsIs) Tell(r.line);
  if (r.outcome == OwnerOutcome::kRefused) return false;
  // What was judged is what every step works on: a data directory put in
  // its place since is not taken for it.
  if (board.data_found && !DataDirectoryInPlace()) {
    Tell(Shown(board.data) +
         " is no longer the directory the board was found at (it was moved, removed or replaced "
         "meanwhile); nothing was changed");
    return false;
  }
  return true;
}

}  // namespace upgrade
