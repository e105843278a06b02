/*
 * Passes each terminal query and setting straight to the platform console and keeps no state here.
 */
#include "upgrade/terminal.h"

#include "platform/console.h"

namespace upgrade {

bool DrawsOnTerminal() {
  // Asked anew on each call, as job control can move the process to the background.
  return stormhold::ConsoleIsTerminal() && stormhold::ConsoleInForeground();
}

int TerminalColumns() { return stormhold::ConsoleColumns(); }

void CatchResize() { stormhold::ConsoleCatchResize(); }

bool ResizeSeen() { return stormhold::ConsoleResized(); }

void NeverStoppedByOutput() { stormhold::ConsoleNeverStoppedByOutput(); }

}  // namespace upgrade
