// The keyboard, as DOS functions 0Bh (key waiting) and 08h (read, no echo).
//
// On a terminal, line buffering and echo are off for the run, a lone ESC is
// 27, and function and cursor keys arrive as 0 followed by their DOS scan
// code; the terminal is looked at no more than every 10 ms (its keys wait
// in its queue meanwhile). A program started in the background takes the
// terminal over once it is brought to the foreground (`fg`), looked for
// every 50 ms from its polls. Otherwise each byte of standard input is one
// key, in order: the bytes are read in blocks and handed out one per poll,
// and what a file still held unread is given back when the program ends.
// Once the input has reached its end, a poll costs nothing.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

// The key that asks a program to stop what it is doing.
constexpr uint8_t kKeyEsc = 27;

bool KeyWaiting();  // never blocks
uint8_t KeyRead();  // only after KeyWaiting() said true

// True once no key can come any more: standard input is not a terminal, has
// reached its end, and every key read from it has been handed out.
bool KeyInputEnded();

// Forgets what was learnt about standard input (its kind, its end, keys
// read ahead, given back first where it can be): for a program or a test
// that puts another input on descriptor 0.
void KeyInputReset();

// The DOS scan code of the terminal sequence that follows ESC for a function
// or cursor key ("[A" gives 72, "OP" 59, "[24~" 134); 0 when unknown.
int TerminalKeyScanCode(const std::string& sequence);

}  // namespace stormhold
