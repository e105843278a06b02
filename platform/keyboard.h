// The keyboard, as DOS functions 0Bh (key waiting) and 08h (read, no echo).
//
// On a terminal, line buffering and echo are off for the run, a lone ESC is
// 27, and function and cursor keys arrive as 0 followed by their DOS scan
// code. Otherwise each byte waiting on standard input is one key; end of
// input means no key.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

bool KeyWaiting();   // never blocks
uint8_t KeyRead();   // only after KeyWaiting() said true

// The DOS scan code of the terminal sequence that follows ESC for a function
// or cursor key ("[A" gives 72, "OP" 59, "[24~" 134); 0 when unknown.
int TerminalKeyScanCode(const std::string& sequence);

}  // namespace stormhold
