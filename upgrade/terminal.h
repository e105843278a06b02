// The terminal the command draws its progress on (platform/console.h
// underneath).
#pragma once

namespace upgrade {

// Standard output is a terminal that takes control sequences, and this
// process is in its foreground now: only then is a control sequence sent.
bool DrawsOnTerminal();
int TerminalColumns();  // 80 when unknown

// SIGWINCH is recorded from now on; ResizeSeen tells once per resize.
void CatchResize();
bool ResizeSeen();

// A plain line written to the terminal from the background never stops the
// run (SIGTTOU ignored); the converters started later inherit nothing of it
// that matters, as their output goes to pipes.
void NeverStoppedByOutput();

}  // namespace upgrade
