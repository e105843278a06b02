/*
 * Turns bytes, numbers and states into text fit to print: on a terminal, in JSON, or as a command
 * to paste into a shell. Text of unknown content goes through one escaping loop with three front
 * ends, which differ in how they treat newlines and backslashes. The rest wraps help text,
 * measures how far apart two words are, and puts converter errors, exit statuses and board states
 * into words or keywords. The functions keep no state between calls.
 */
#include "upgrade/output.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/process.h"

namespace upgrade {

namespace {

// Bytes in a UTF-8 character that starts with `lead` (0: not a lead byte).
size_t SequenceLength(unsigned char lead) {
  // C0 and C1 could start nothing but overlong forms, and leads above F4 would pass U+10FFFF, so
  // both count as no lead byte.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Copies printable ASCII and whole UTF-8 characters and writes other bytes as \xNN, so an ESC in a
// file name comes out as \x1B and cannot steer the terminal.
std::string Escaped(const std::string& bytes, bool keep_newlines, bool backslash) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n' && keep_newlines) {
      out += '\n';
      ++i;
      continue;
    }
    // Doubled where asked, so that a backslash in the data cannot be confused with one that starts
    // an escape.
    if (c == '\\' && backslash) {
      out += "\\\\";
      ++i;
      continue;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = c >= 0x80 ? SequenceLength(c) : 0;
    // A character cut off by the end of the string is not whole; testing the length first also
    // keeps the loop below inside the string.
    bool whole = n > 0 && i + n <= bytes.size();
    for (size_t k = 1; whole && k < n; ++k)
      whole = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    // U+0080 to U+009F are controls too.
    if (whole && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) whole = false;
    if (whole) {
      out.append(bytes, i, n);
      i += n;
      continue;
    }
    // One byte is escaped and the scan goes on at the very next one, so what follows a broken lead
    // byte is still read: E2 41 gives \xE2A.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
    ++i;
  }
  return out;
}

}  // namespace

// For single values: a newline becomes \x0A and a backslash is doubled.
std::string Shown(const std::string& bytes) { return Escaped(bytes, false, true); }
// For a finished line: a newline is escaped so it stays one line, while backslashes stay as they
// are.
std::string Harmless(const std::string& line) { return Escaped(line, false, false); }
// For text of several lines, whose newlines have to survive.
std::string ShownLines(const std::string& text) { return Escaped(text, true, false); }

std::string JsonText(const nlohmann::json& j) {
  // Bytes that are not UTF-8 are replaced, since the library's default is to throw on them and the
  // document would be lost.
  const std::string raw = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // In the dumped text C2 80..C2 9F can only stand inside a string.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    const unsigned char n = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0;
    if (c == 0xC2 && n >= 0x80 && n <= 0x9F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[n >> 4];
      out += kHex[n & 15];
      ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string ShellQuoted(const std::string& word) {
  // An empty word must be quoted too, or it would vanish from the command line.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789/._-+:,=@%") == std::string::npos) {
    return word;
  }
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added, and the quoting opened again: it's gives 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The board is quoted, so a path with blanks stays one argument when the line is pasted.
std::string SuggestedCommand(const std::string& subcommand, const std::string& board) {
  return "stormhold-upgrade " + subcommand + " " + ShellQuoted(board);
}

namespace {

// Where the continuation of a long line starts: at its description, the
// text after a run of two blanks that follows its first word, or at the
// line's own indent.
size_t ContinuationIndent(const std::string& line) {
  const size_t lead = line.find_first_not_of(' ');
  if (lead == std::string::npos) return 0;
  // In "  --json    print" the first word starts at 2, the gap at 8 and the text at 12, so later
  // lines start at 12. A description at column 40 or beyond would leave too little room, and the
  // line's own indent is used.
  const size_t gap = line.find("  ", lead);
  if (gap != std::string::npos) {
    const size_t text = line.find_first_not_of(' ', gap);
    if (text != std::string::npos && text < 40) return text;
  }
  return lead;
}

}  // namespace

std::string WrappedText(const std::string& text, int columns) {
  // One column short, as the bar: a line that fills the width exactly
  // leaves some terminals' cursor on a row of its own.
  const size_t width = static_cast<size_t>(std::max(columns - 1, 20));
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const bool newline = end != std::string::npos;
    if (!newline) end = text.size();
    std::string line = text.substr(at, end - at);
    at = newline ? end + 1 : end;
    const size_t indent = ContinuationIndent(line);
    const size_t lead = std::min(line.find_first_not_of(' '), line.size());
    while (line.size() > width) {
      // A blank at index `width` itself will do, as the part before it then fills the width
      // exactly.
      size_t cut = line.rfind(' ', width);
      // A cut inside the indent would put out blanks and build the same line again without end, so
      // the next blank after the width is taken instead.
      if (cut == std::string::npos || cut <= std::max(indent, lead)) {
        cut = line.find(' ', width);  // a word longer than the line stays whole
        if (cut == std::string::npos) break;
      }
      const size_t rest = line.find_first_not_of(' ', cut);
      if (rest == std::string::npos) {  // only blanks after the cut
        line.resize(cut);
        break;
      }
      out += line.substr(0, cut) + "\n";
      // The indent is held to half the width so that some room for text remains; each pass still
      // leaves a shorter line.
      line = std::string(std::min(indent, width / 2), ' ') + line.substr(rest);
    }
    out += line + (newline ? "\n" : "");
  }
  return out;
}

// Counts inserted, removed and changed bytes, keeping a single row of the table. Swapped
// neighbours cost two: `rnu` to `run` is 2. With one word empty the result is the other's length.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The value up and to the left, saved because the row is overwritten in place.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::string ErrorReason(int error) {
  // clang-format off
  switch (error) {
    case stormhold::kErrorIllegalCall: return "a failure the converter does not name";
    case stormhold::kErrorOverflow: return "a file of 2 GiB or more";
    case stormhold::kErrorFileNotFound: return "a file to rename is missing";
    case stormhold::kErrorDevice: return "a device error";
    case stormhold::kErrorFileExists: return "a file of that name exists already";
    case stormhold::kErrorBadRecordLength: return "an input that is not a whole number of records";
    case stormhold::kErrorDiskFull: return "the disk is full";
    case stormhold::kErrorRenameAcross: return "a rename across drives";
    case stormhold::kErrorFileAccess: return "a path or file could not be opened";
    case stormhold::kErrorPathNotFound: return "a path is missing";
    default: return "";
  }
  // clang-format on
}

int32_t SmallDecimal(const std::string& digits) {
  // Nine digits stay below 2^31, so the conversion cannot overflow; a tenth could, as in
  // 3000000000. A sign or a blank also gives -1.
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return static_cast<int32_t>(std::stol(digits));
}

int ErrorNumberIn(const std::string& text) {
  const std::string mark = "Error ";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const size_t digits = at + mark.size();
    // Five digits must stand between the mark and " occurred": "Error 00053 occurred" gives 53.
    // The length test comes first because compare throws when its start lies past the end. A mark
    // that does not fit is passed over and the search goes on.
    if (digits + 5 <= text.size() && text.compare(digits + 5, 9, " occurred") == 0 &&
        text.substr(digits, 5).find_first_not_of("0123456789") == std::string::npos) {
      return std::stoi(text.substr(digits, 5));
    }
  }
  return -1;
}

std::string StatusWords(int status, int error) {
  // Status 255 is spelled out as an error when a number is known; without one it falls through to
  // the plain "status 255".
  if (status == 255 && error >= 0) {
    const std::string reason = ErrorReason(error);
    return "error " + std::to_string(error) + (reason.empty() ? "" : ": " + reason);
  }
  // 128 plus the signal number is the shell's convention, here for signals 1 to 64: 137 is
  // reported as killed by signal 9.
  if (status > 128 && status < 128 + 65) {
    const int signal_number = status - 128;
    return std::string(signal_number == 9 ? "killed" : "stopped") + " by signal " +
           std::to_string(signal_number) + " (" + stormhold::SignalName(signal_number) + ")";
  }
  if (status < 0) return "no status";
  return "status " + std::to_string(status);
}

nlohmann::json StopJson(const StopPoint& p) {
  // An empty cause means that nothing stopped the run, and the JSON value is null, not an object
  // of empty fields.
  if (p.cause.empty()) return nullptr;
  return {{"cause", p.cause},
          {"phase", p.phase.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.phase)},
          {"done", p.done},
          {"total", p.total},
          {"unit", p.unit}};
}

std::string StepKeyword(Step step) {
  // clang-format off
  switch (step) {
    case Step::kToDo: return "to_do";
    case Step::kDone: return "done";
    case Step::kInterrupted: return "interrupted";
    case Step::kBlocked: return "blocked";
  }
  // clang-format on
  return "blocked";
}

std::string BoardKeyword(const StepState& q, const StepState& v, const StepState& p) {
  // Rests on the exact wording of BoardStateText: a text other than ".12" or ".13" is reported as
  // partly_converted, so the two have to change together.
  const std::string text = BoardStateText(q, v, p);
  return text == ".12" ? "v12" : text == ".13" ? "v13" : "partly_converted";
}

}  // namespace upgrade
