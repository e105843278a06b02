#include "pellam/progress.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/clock.h"
#include "platform/console.h"

using namespace stormhold;

namespace pellam {

namespace {

// Progress lines for a log are written once this many bytes wait.
constexpr size_t kPendingMost = 1 << 16;
// A terminal gets the progress line at most this often.
constexpr int64_t kDrawMillis = 100;

void DrawProgress(Progress& p) {
  std::string line;
  AppendConsoleNumber(line, p.latest);
  line += p.suffix;
  ConsoleCursorTo(1, 1);
  ConsoleWriteLine(line);
  ConsoleFlush();
  p.drawn = p.latest;
  p.drawn_at = MonotonicMillis();
}

}  // namespace

namespace {

// The most a line_end holds: " of ", a console number, LF.
constexpr size_t kLineEndMost = 4 + 13 + 1;

// A blank or a minus sign, then the digits without leading zeros, written
// to end at `end`; where they begin. Two digits a step: a run that is not
// on a terminal writes a line for every header.
char* DecimalEndingAt(char* end, int32_t n) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const bool negative = n < 0;
  // Unsigned, so that the lowest int32 has its magnitude too.
  uint32_t v = negative ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  char* at = end;
  for (; v >= 100; v /= 100) {
    const size_t pair = v % 100 * 2;
    *--at = kPairs[pair + 1];
    *--at = kPairs[pair];
  }
  if (v >= 10) {
    *--at = kPairs[v * 2 + 1];
    *--at = kPairs[v * 2];
  } else {
    *--at = static_cast<char>('0' + v);
  }
  *--at = negative ? '-' : ' ';
  return at;
}

}  // namespace

void AppendDecimal(std::string& text, int32_t n) {
  char digits[12];
  const char* at = DecimalEndingAt(digits + sizeof digits, n);
  text.append(at, static_cast<size_t>(digits + sizeof digits - at));
}

// A number as the console shows it: its decimal text and one blank.
void AppendConsoleNumber(std::string& text, int32_t n) {
  AppendDecimal(text, n);
  text.push_back(' ');
}

void ProgressSize(Progress& p, int32_t size) {
  p.shown_size = size;
  p.suffix = " of ";
  AppendConsoleNumber(p.suffix, size);
  p.line_end = p.suffix + "\n";
}

// Every header's line, as the log of a run that is not on a terminal keeps
// it; on a terminal, a few times a second, written over the one before.
void ProgressAt(Progress& p, int32_t offset) {
  if (!p.terminal) {
    // The line is made whole and appended once.
    char line[12 + 1 + kLineEndMost];
    char* end = line + 12;
    const char* start = DecimalEndingAt(end, offset);
    *end++ = ' ';
    std::memcpy(end, p.line_end.data(), std::min(p.line_end.size(), kLineEndMost));
    end += std::min(p.line_end.size(), kLineEndMost);
    p.pending.append(start, static_cast<size_t>(end - start));
    // Lines of headers met go out in pieces, so that a block's lines are
    // never held at once.
    if (p.pending.size() >= kPendingMost) {
      ConsoleWrite(p.pending);
      p.pending.clear();
    }
    return;
  }
  p.latest = offset;
  if (p.drawn < 0 || MonotonicMillis() - p.drawn_at >= kDrawMillis) DrawProgress(p);
}

// Puts out what is owed, so that the screen shows the last header met.
void ProgressShow(Progress& p) {
  if (!p.terminal) {
    ConsoleWrite(p.pending);
    p.pending.clear();
    return;
  }
  if (p.latest >= 0 && p.drawn != p.latest) DrawProgress(p);
}

}  // namespace pellam
