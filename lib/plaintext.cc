#include "lib/plaintext.h"

#include <cstddef>

#include "lib/colourcodes.h"
#include "lib/textprims.h"
#include "lib/textutil.h"
#include "platform/process.h"

namespace stormhold {

namespace {

const std::string kSequenceEnders = "fmCsuJKHABDR";

bool IsDigitOrSemicolon(char c) { return (c >= '0' && c <= '9') || c == ';'; }

bool IsSequenceRunByte(char c) { return c == '[' || IsDigitOrSemicolon(c); }

// Visible characters, counted as EscapeFreeLength counts them (ESC, its run
// of "[", ";" and digits, and one byte more), but in 32 bits: AlignRight and
// CentreText hand over texts longer than 32767 bytes (a wide field's blanks
// and the text), where a 16-bit count wraps and the cut would stop at once.
int32_t VisibleLength(const std::string& t) {
  int32_t visible = 0;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != kEscByte) {
      ++visible;
      ++i;
      continue;
    }
    ++i;
    while (i < t.size() && IsSequenceRunByte(t[i])) ++i;
    ++i;  // the byte that ends the run, whatever it is
  }
  return visible;
}

bool IsBracePair(const std::string& t, size_t i) {
  return t[i] == '}' && i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9';
}

// Neither ESC, a brace, nor the start of a colour code.
bool IsOrdinary(char c) { return c != kEscByte && c != '}' && c != '|' && c != '@'; }

// Length of the text's first unit for the front cut.
size_t FirstUnitLength(const std::string& t) {
  if (IsBracePair(t, 0)) return 2;
  if (t[0] != kEscByte) return 1;
  for (size_t i = 1; i < t.size(); ++i) {
    if (kSequenceEnders.find(t[i]) != std::string::npos) return i + 1;
  }
  return t.size();
}

}  // namespace

void StripEscapes(int16_t mode, const std::string& text, std::string& result) {
  std::string t = text;
  TranslateColourCodes(t);
  size_t p = t.find(kEscByte);
  while (p != std::string::npos) {
    // The byte after ESC always belongs to the sequence; then digits and
    // ";" up to the final byte, or to the end of the text.
    size_t end;  // one past the sequence
    bool has_final = false;
    if (p + 2 >= t.size()) {
      end = t.size();
    } else {
      size_t q = p + 2;
      while (q < t.size() && IsDigitOrSemicolon(t[q])) ++q;
      has_final = q < t.size();
      end = has_final ? q + 1 : t.size();
    }
    size_t resume;
    if (mode == 2 && has_final && t[end - 1] == 'C') {
      resume = end;
    } else {
      t.erase(p, end - p);
      resume = p;
    }
    p = t.find(kEscByte, resume);
  }
  result = t;
}

std::string PlainText(const std::string& text) {
  std::string result;
  StripEscapes(1, text, result);
  return result;
}

std::string PlainTextKeepForward(const std::string& text) {
  std::string result;
  StripEscapes(2, text, result);
  return result;
}

std::string CutFrontToWidth(const std::string& text, int16_t width) {
  if (width < 0) RunTimeError(kErrorIllegalCall, "CutFrontToWidth");
  std::string t = text;
  for (;;) {
    // Translating again each time catches a code that only becomes whole
    // once the bytes before it are gone.
    TranslateColourCodes(t);
    const int32_t excess = VisibleLength(t) - width;
    if (excess <= 0) return t;
    // Ordinary characters at the front are one visible character each, and
    // taking them away changes no code behind them, so a run of them goes in
    // one step (one at a time, a long text took quadratic time).
    size_t run = 0;
    while (run < t.size() && static_cast<int32_t>(run) < excess && IsOrdinary(t[run])) ++run;
    t.erase(0, run > 0 ? run : FirstUnitLength(t));
  }
}

std::string AlignRight(const std::string& text, int16_t width) {
  if (width < 0) RunTimeError(kErrorIllegalCall, "AlignRight");
  return CutFrontToWidth(std::string(static_cast<size_t>(width), ' ') + text, width);
}

std::string CentreText(const std::string& text, int16_t width) {
  std::string u = TrimBlanks(text);
  if (width <= 0) return u;
  while (PlainText(u).size() < static_cast<size_t>(width)) u = " " + u + " ";
  return CutFrontToWidth(u, width);
}

}  // namespace stormhold
