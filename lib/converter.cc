/*
 * Builds the board's paths from the current drive and prints the converters' shared messages:
 * screen text through the console, reasons on standard error. TellLine flushes the console first,
 * which keeps the two in order.
 */
#include "lib/converter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/fileaccess.h"
#include "platform/console.h"
#include "platform/process.h"

namespace stormhold {

std::string DrivePath() {
  std::string path = "C:\\";
  // Drives count from 0, so 2 gives 'A' + 2, which is 'C'.
  path[0] = static_cast<char>('A' + CurrentDrive());
  return path;
}

std::string DataPath() {
  std::string path = DrivePath();
  for (const char* level : kDataDirLevels) {
    path += level;
    path += '\\';
  }
  return path;
}

std::string DataDir() {
  std::string dir = DataPath();
  // DataPath ends in exactly one backslash, so dropping one character is enough.
  dir.pop_back();
  return dir;
}

void ShowTitle(const std::string& title) {
  ConsoleClearScreen();
  ConsoleWriteLine("");
  ConsoleWriteLine("");
  ConsoleWriteLine(title);
}

void ShowDone() {
  ConsoleWriteLine("program is done");
  for (int i = 0; i < 4; ++i) ConsoleWriteLine("");
}

void HoldMessage() {
  // Unflushed, the message could stay unseen during the pauses.
  ConsoleFlush();
  RetryPause();
  RetryPause();
  RetryPause();
}

void TellLine(const std::string& line) {
  ConsoleFlush();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void TellFailureReason() {
  const std::string reason = FileFailureReason();
  if (!reason.empty()) TellLine(reason);
}

void HoldBeforeSwitch() {
  const char* hold = std::getenv(kHoldSwitchVariable);
  // An empty value counts as unset.
  if (hold == nullptr || *hold == '\0') return;
  // A number that is not its parent's (left by a killed parent, or
  // nonsense) is a go-ahead that can never come: a stop.
  const int parent = std::atoi(hold);
  WaitForGoSignal(parent, [] { TellLine(kHoldLine); });
}

}  // namespace stormhold
