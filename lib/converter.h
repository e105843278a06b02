// What every converter shares on its way through a run: where the board's
// data lies on the current drive, and the screen and standard-error lines
// each one shows the same way (the title, the end, a held message, the
// system's reason).
#pragma once

#include <string>

namespace stormhold {

// The data directory's levels below the drive's root, as the board names
// them.
constexpr const char* kDataDirLevels[] = {"bbs", "sys_use", "data"};

// The current drive's root, "C:\".
std::string DrivePath();
// The data directory on the current drive, "C:\bbs\sys_use\data".
std::string DataDir();
// The same with its closing backslash, for a file name to follow.
std::string DataPath();

// A clear screen, two blank lines and the program's title.
void ShowTitle(const std::string& title);
// "program is done" and the four blank lines after it.
void ShowDone();
// Holds a message on the screen for about three seconds.
void HoldMessage();

// One line on standard error, after what the console owes.
void TellLine(const std::string& line);
// The system's own reason for the last failed file call, as a line of its
// own beside a described message that would hide it; nothing when the
// system gave none.
void TellFailureReason();

// Set by `stormhold-upgrade run --live` in a converter's environment, to
// its own process number: the converter does the bulk of its work beside
// the nodes and holds before the first rename that gives the board a .13
// name, until that parent has seen the .12 nodes end and gives the
// go-ahead (SIGUSR1).
constexpr const char* kHoldSwitchVariable = "STORMHOLD_HOLD_SWITCH";
// The line on standard error that says the converter holds so.
constexpr const char* kHoldLine = "Holding before the switch to the .13 names";
// Without the variable, returns at once. Otherwise the line, and the wait
// for the go-ahead or a stop signal, or the parent's end, taken for one
// (the caller's stop then follows). No lock is held meanwhile: the nodes
// go on writing until they end.
void HoldBeforeSwitch();

}  // namespace stormhold
