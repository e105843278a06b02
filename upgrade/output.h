// How the command words what it prints: bytes from the board and from other
// processes made harmless, commands quoted for the shell, numbers explained.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "upgrade/board.h"
#include "upgrade/progress.h"

namespace upgrade {

// Bytes from the board or another process, as one entry on one line: every
// control character (a newline too) and every byte that is not part of a
// printable UTF-8 character as \xNN, and a backslash as \\, so that a name
// holding the four characters \x1B never reads as an escaped ESC.
std::string Shown(const std::string& bytes);
// The last guard on a line the command writes, which may hold entries
// already Shown: control characters and stray bytes as \xNN, a backslash
// left as it is (escaping it again would double the entries' own).
std::string Harmless(const std::string& line);
// Lines of text: as Harmless, but each newline kept.
std::string ShownLines(const std::string& text);
// The --json document as printed: C0 controls are escaped by the library,
// and C1 controls (U+0080 to U+009F, which some terminals obey) as \u0080
// and so on too; the document's meaning is the same.
std::string JsonText(const nlohmann::json& j);

// A word for a POSIX shell: as it is when it is plain, else in single quotes.
std::string ShellQuoted(const std::string& word);
// "stormhold-upgrade undo '/srv/my board'"
std::string SuggestedCommand(const std::string& subcommand, const std::string& board);

// Text for a terminal of `columns`: each line longer than that broken at
// its last blank that fits, the rest indented as the line's description
// column (after a run of two blanks) or as the line itself.
std::string WrappedText(const std::string& text, int columns);
// Levenshtein distance: how many letters to change, add or drop.
size_t EditDistance(const std::string& a, const std::string& b);

// An error or a warning for the person at the terminal, on standard error:
// "stormhold-upgrade: <text>" (made Harmless), the screen's bar kept clear.
void Complain(const std::string& text);
void Warn(const std::string& text);  // "stormhold-upgrade: warning: <text>"

// "the disk is full" for a converter's run-time error 61; "" when unknown.
std::string ErrorReason(int error);
// The first "Error NNNNN occurred" of a converter's output: NNNNN, or -1.
int ErrorNumberIn(const std::string& text);
// A number the board's owner may have written (a run-<n> folder, a pid in
// the lock): 1 to 9 decimal digits, or -1; never an overflow.
int32_t SmallDecimal(const std::string& digits);
// A converter's exit status in words: "error 61: the disk is full",
// "killed by signal 9 (SIGKILL)", "status 1".
std::string StatusWords(int status, int error);

// Keywords for scripts: "to_do", "done", "interrupted", "blocked"; the
// board's "v12", "v13", "partly_converted".
std::string StepKeyword(Step step);
// Where a stop came, for scripts: null when none did.
nlohmann::json StopJson(const StopPoint& point);
std::string BoardKeyword(const StepState& q, const StepState& v, const StepState& p);

}  // namespace upgrade
