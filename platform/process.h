// Process start and the run-time error stop.
#pragma once

#include <string>

namespace stormhold {

// Call first in main: makes sure descriptors 0, 1 and 2 are open (on
// /dev/null where not), and, when standard input is a terminal, switches off
// line buffering and echo for the run, putting them back on every way out
// (normal end, run-time error, signal).
void ProgramStart();

// Flushes the console, writes LF, "Error NNNNN occurred in <where>", LF to
// standard error and ends the process with exit status 255.
[[noreturn]] void RunTimeError(int number, const std::string& where);

// Ends the process normally (status 0), console flushed.
[[noreturn]] void ProgramEnd();

}  // namespace stormhold
