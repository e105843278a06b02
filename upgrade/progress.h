// What the person at the terminal sees while a command works: one line for
// the phase in hand (how far, the time left for the whole command), fitted
// to the terminal's width and redrawn when it changes, with plain lines
// above it. In the background, or with output to a file or a pipe, plain
// lines only; with --json nothing.
#pragma once

#include <cstdint>
#include <string>

namespace upgrade {

// How much the command says: -q only the last line (errors go to standard
// error anyway), -v also each step the log records. Set once, before
// ScreenStart.
enum class Verbosity { kQuiet, kNormal, kVerbose };
void ScreenVerbosity(Verbosity verbosity);
Verbosity ScreenVerbosityNow();
// With -q: the last line said, printed as the command ends.
void ScreenLastLine();

// `work` is the whole command's work in bytes, for the time left. `quiet`:
// nothing on the screen (--json).
void ScreenStart(bool quiet, int64_t work);
void ScreenAddWork(int64_t work);  // once a later phase's size is known
bool ScreenQuiet();

// A phase of `total` units (`unit` names them), `weight` bytes of the work.
void PhaseStart(const std::string& name, int64_t total, const std::string& unit, int64_t weight);
// How far the phase is: redrawn when due, and after a resize. Never back:
// a count that shrinks (a file renamed away at the end) leaves the bar
// where it was.
void PhaseAt(int64_t done);
// The phase is measured by the bytes that stoppable long work reads,
// hashes and copies from now on (platform reads in pieces), `total` of
// them expected: the bar follows them as they come, unit "bytes".
void PhaseFollowsLongWork(int64_t total);
void PhaseEnd();

// Plain lines of text (control characters shown escaped), above the bar.
void Say(const std::string& text);

// Whether ESC, Ctrl-C or a stop signal asked the command to stop. From the
// first phase on, a stop is looked for a few times a second and said on the
// screen at once; a phase calls this between its pieces of work to answer it.
bool StopAsked();
std::string StopCause();  // "ESC", "SIGINT (Ctrl-C)", ...

// Where the phases were when the stop came: the phase and how far it was.
struct StopPoint {
  std::string cause;  // "" while no stop was asked
  std::string phase;  // "" between two phases
  int64_t done = 0, total = 0;
  std::string unit;
};
StopPoint StopWhere();
// "ESC during verify, at 12 of 1800 MiB (0 %)"; "" for no stop.
std::string StopPointText(const StopPoint& point);

// The line the bar would show at `columns`, for a terminal of that width.
std::string BarLine(const std::string& phase, int64_t done, int64_t total, const std::string& unit,
                    int64_t millis_left, int columns);

}  // namespace upgrade
