// Started as root on a board that another user owns, the command does all
// of its work as that user.
#pragma once

#include "upgrade/upgrade.h"

namespace upgrade {

// Takes the board owner's identity before anything of the board is opened
// and says so on standard error. False, with the reason there, when the
// board must not be touched (its tree mixes owners, or the switch failed).
// As root on root's board, or as any other user, changes nothing.
bool WorkAsBoardOwner(const Options& options);

}  // namespace upgrade
