// The text console: standard output. Screen control sequences are written
// only when standard output is a terminal, so a log holds exactly the texts.
#pragma once

#include <string>

namespace stormhold {

void ConsoleClearScreen();                       // ESC[2J ESC[H on a terminal
void ConsoleCursorTo(int row, int column);       // ESC[r;cH on a terminal
void ConsoleWrite(const std::string& text);      // no line end
void ConsoleWriteLine(const std::string& text);  // text, then LF
void ConsoleBeep();                              // BEL, as DOS function 02h would
void ConsoleFlush();                             // before pauses, errors and exits

// True when standard output is a terminal that takes escape sequences (TERM
// set and not "dumb"): only then are the screen controls written, and only
// then does a program need to draw its progress sparingly.
bool ConsoleIsTerminal();

// True when standard error is a terminal (whatever TERM says): for a line
// meant for a person at the keyboard, not for a log.
bool ConsoleErrorIsTerminal();

// This process is in the foreground of the terminal on standard output (or
// there is no job control): a control sequence sent now does not stop it.
bool ConsoleInForeground();
int ConsoleColumns();  // of the terminal on standard output; 80 when unknown

// SIGWINCH is recorded from now on; ConsoleResized tells once per resize.
void ConsoleCatchResize();
bool ConsoleResized();

// Output to the terminal from the background never stops the process
// (SIGTTOU ignored).
void ConsoleNeverStoppedByOutput();

}  // namespace stormhold
