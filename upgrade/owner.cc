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
  // Found as the names stream by: the data directory may hold any number
  // of other entries.
  struct Found {
    std::string data;
    std::vector<std::pair<std::string, int>> trees;
  } found{board.data, {{board.data, 0}}};
  EachName(
      board.data,
      [](const std::string& name, void* context) {
        auto* f = static_cast<Found*>(context);
        const std::string lower = LowerCase(name);
        if (lower == "ma") f->trees.emplace_back(f->data + "/" + name, 0);
        if (lower == kOwnFolder) f->trees.emplace_back(f->data + "/" + name, -1);
      },
      &found);
  std::vector<std::pair<std::string, int>>& trees = found.trees;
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
