// Process start and the run-time error stop.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

// The run-time error numbers the suite stops with, named once: the file
// layer's renames (53, 58, 74, 76) and sticky faults (57, 61) give them,
// and the converters raise the rest themselves.
// clang-format off
constexpr int16_t kErrorIllegalCall     =  5;  // also a rename that fails otherwise
constexpr int16_t kErrorOverflow        =  6;
constexpr int16_t kErrorOutOfMemory     =  7;
constexpr int16_t kErrorFileNotFound    = 53;
constexpr int16_t kErrorDevice          = 57;  // device I/O error
constexpr int16_t kErrorFileExists      = 58;
constexpr int16_t kErrorBadRecordLength = 59;
constexpr int16_t kErrorDiskFull        = 61;
constexpr int16_t kErrorRenameAcross    = 74;  // across drives or file systems
constexpr int16_t kErrorFileAccess      = 75;  // path/file access error
constexpr int16_t kErrorPathNotFound    = 76;
// clang-format on

// Call first in main: makes sure descriptors 0, 1 and 2 are open (on
// /dev/null where not), and, when standard input is a terminal, switches off
// line buffering and echo for the run, putting them back on every way out
// (normal end, run-time error, signal) and while the program is stopped
// (Ctrl-Z). Called again, it changes nothing.
void ProgramStart();

// A job started in the background and brought to the foreground with `fg`
// gets no signal: called a few times a second, this takes the terminal's
// modes as ProgramStart would have once the program is in the foreground
// (and costs one system call otherwise). With standard input not a
// terminal, only echo is switched off, on standard output's terminal, so
// that keys typed there do not land in the output.
void TerminalFollowForeground();
// There is a terminal whose modes are not the program's yet (they are
// given back on every way out and on Ctrl-Z once taken): without one, the
// keyboard's polls need not look for `fg`.
bool TerminalToTake();

// Flushes the console, writes LF, "Error NNNNN occurred in <where>", LF to
// standard error and ends the process with exit status 255.
[[noreturn]] void RunTimeError(int number, const std::string& where);

// Ends the process normally (status 0), console flushed.
[[noreturn]] void ProgramEnd();

// The stop signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) are caught from
// ProgramStart on and only recorded, so that the program can put back what
// it changed: the number of the first that arrived, or 0.
int StopSignal();

// For a program that stops its children itself and must always put back
// what it changed: from now on a further stop signal ends the process no
// sooner than the first, and SIGPIPE is ignored (a closed output is a
// failed write, not a stop). The first signal is still recorded.
void StopSignalsOnlyRecorded();

// Holds until the go-ahead that the parent process `parent` gives a
// program it told to hold at some step (SIGUSR1, caught from here on;
// `on_ready` is called once it is, to tell the parent). True when it came;
// false when a stop signal came first, or when `parent` is not, or no
// longer, this program's parent (recorded then as a SIGTERM, so that the
// program's own stop follows).
bool WaitForGoSignal(int parent, void (*on_ready)());

// For a thread that only computes beside the main one: the signals are
// left to the main thread, whose waits and stops they are for.
void KeepSignalsFromThisThread();

// "SIGINT", "SIGTERM", ... for a message.
std::string SignalName(int number);

// Ends a run that a stop signal cut short: console flushed, `line` and LF on
// standard error, terminal restored, exit status 128 + StopSignal().
[[noreturn]] void ProgramStopped(const std::string& line);

// The command line every converter answers before it touches a board:
// --help prints `help` on standard output, --version prints the program's
// name and version, each ending with status 0; any other argument gives a
// usage line on standard error and status 2. Returns only when there are no
// arguments.
void ProgramOptions(int argc, char** argv, const char* name, const char* help);

}  // namespace stormhold
