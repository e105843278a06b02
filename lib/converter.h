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

}  // namespace stormhold
