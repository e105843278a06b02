#include "upgrade/owner.h"

#include <cstdio>

#include "lib/boardowner.h"

using namespace stormhold;

namespace upgrade {

bool WorkAsBoardOwner(const Options& options) {
  const Board board = LocateBoard(options.board);
  // Without a data directory there is no owner to take; the command says
  // what is missing, as it always has.
  if (!board.data_found) return true;
  std::vector<std::pair<std::string, int>> trees{{board.data, 0}};
  for (const std::string& name : ListNames(board.data)) {
    const std::string lower = LowerCase(name);
    if (lower == "ma") trees.emplace_back(board.data + "/" + name, 0);
    if (lower == kOwnFolder) trees.emplace_back(board.data + "/" + name, -1);
  }
  const OwnerResult r = WorkAsOwnerOf(board.data, trees);
  // Held as the user who started the command: the board is opened again
  // with the owner's rights.
  ForgetHeldDirectories();
  if (r.outcome != OwnerOutcome::kAsIs) {
    std::fprintf(stderr, "stormhold-upgrade: %s\n", r.line.c_str());
    std::fflush(stderr);
  }
  return r.outcome != OwnerOutcome::kRefused;
}

}  // namespace upgrade
