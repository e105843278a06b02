// What the person at the terminal sees while a command works: one line for
// the phase in hand (how far, the time left for the whole command), fitted
// to the terminal's width and redrawn when it changes, with plain lines
// above it. In the background, or with output to a file or a pipe, plain
// lines only; with --json nothing.
#pragma once

#include <cstdint>
#include <string>

namespace upgrade {

// `work` is the whole command's work in bytes, for the time left.
void ScreenStart(bool quiet, int64_t work);
void ScreenAddWork(int64_t work);  // once a later phase's size is known
bool ScreenQuiet();

// A phase of `total` units (`unit` names them), `weight` bytes of the work.
void PhaseStart(const std::string& name, int64_t total, const std::string& unit, int64_t weight);
// How far the phase is: redrawn when due, and after a resize.
void PhaseAt(int64_t done);
void PhaseEnd();

// Plain lines of text (control characters shown escaped), above the bar.
void Say(const std::string& text);

// Whether ESC, Ctrl-C or a stop signal asked the command to stop; the first
// time it is seen, it is acknowledged on the screen at once.
bool StopAsked();
std::string StopCause();  // "ESC", "SIGINT (Ctrl-C)", ...

// The line the bar would show at `columns`, for a terminal of that width.
std::string BarLine(const std::string& phase, int64_t done, int64_t total, const std::string& unit,
                    int64_t millis_left, int columns);

}  // namespace upgrade
