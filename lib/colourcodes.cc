#include "lib/colourcodes.h"

#include <cstring>

#include "lib/textprims.h"
#include "platform/process.h"

namespace stormhold {

int16_t OptionFlags = 0;

namespace {

constexpr int16_t kNoTranslation = 16;  // bit 4 of OptionFlags

// ANSI colour digit for each PC screen colour 0-15.
constexpr char kAnsiDigit[] = "0426153704261537";

// Characters that end an escape sequence when a text is cut.
constexpr char kSequenceEnders[] = "fmCsuJKHABDR";

// Positions are taken as int32_t inside this family: translation lengthens a
// text, and a wide position must not wrap round to an earlier one.
int32_t Len(const std::string& text) { return static_cast<int32_t>(text.size()); }

char At(const std::string& text, int32_t p) { return text[static_cast<size_t>(p - 1)]; }

void Put(std::string& text, int32_t p, char c) {
  if (p >= 1 && p <= Len(text)) text[static_cast<size_t>(p - 1)] = c;
}

// Next position of c after position start, or 0.
int32_t NextAfter(const std::string& text, int32_t start, char c) {
  if (start < 0 || start >= Len(text)) return 0;
  const size_t found = text.find(c, static_cast<size_t>(start));
  return found == std::string::npos ? 0 : static_cast<int32_t>(found) + 1;
}

// First position at or after start where sub begins, or 0.
int32_t FindFrom(const std::string& text, int32_t start, const std::string& sub) {
  if (sub.empty() || start < 1 || start > Len(text)) return 0;
  const size_t found = text.find(sub, static_cast<size_t>(start - 1));
  return found == std::string::npos ? 0 : static_cast<int32_t>(found) + 1;
}

// The first p - 1 characters, the replacement, then everything from p + n.
void Splice(std::string& text, int32_t p, const std::string& replacement, int32_t n) {
  const size_t keep =
      static_cast<size_t>(p - 1) < text.size() ? static_cast<size_t>(p - 1) : text.size();
  const size_t resume = static_cast<size_t>(p - 1) + static_cast<size_t>(n);
  std::string result;
  result.reserve(keep + replacement.size() + (resume < text.size() ? text.size() - resume : 0));
  result.append(text, 0, keep);
  result.append(replacement);
  if (resume < text.size()) result.append(text, resume, std::string::npos);
  text.swap(result);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 0-15 for 0-9 and the capitals A-F, else -1.
int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSequenceEnder(char c) { return c != 0 && std::strchr(kSequenceEnders, c) != nullptr; }

void AtPass(std::string& text) {
  int32_t p = NextAfter(text, 0, '@');
  while (p > 0) {
    if (Len(text) < p + 3) return;
    int32_t background_at = 0;
    int32_t foreground_at = 0;
    if (At(text, p + 1) == 'X') {
      background_at = p + 2;
      foreground_at = p + 3;
    } else if (At(text, p + 3) == '@') {
      background_at = p + 1;
      foreground_at = p + 2;
    }
    if (background_at > 0) {
      const char background = At(text, background_at);
      const int foreground = HexDigit(At(text, foreground_at));
      if (background >= '0' && background <= '7' && foreground >= 0) {
        Splice(text, p, std::string{kEscByte} + "[0;3x;4xm", 4);
        if (foreground > 7) Put(text, p + 2, '1');
        Put(text, p + 5, kAnsiDigit[foreground]);
        Put(text, p + 8, kAnsiDigit[background - '0']);
      }
    }
    p = NextAfter(text, p, '@');
  }
}

// false when the text holds no bar at all, and the black pass can be left out.
bool PipePass(std::string& text) {
  int32_t p = NextAfter(text, 0, '|');
  if (p == 0) return false;
  while (p > 0) {
    if (Len(text) < p + 2) break;
    const char tens = At(text, p + 1);
    const char units = At(text, p + 2);
    int n = 0;
    if (IsDigit(tens) && IsDigit(units) && tens <= '2') n = (tens - '0') * 10 + (units - '0');
    if (n >= 1 && n <= 15) {
      Splice(text, p, std::string{kEscByte} + "[0;3xm", 3);
      if (n > 7) Put(text, p + 2, '1');
      Put(text, p + 5, kAnsiDigit[n]);
    } else if (n >= 16 && n <= 23) {
      Splice(text, p, std::string{kEscByte} + "[4xm", 3);
      Put(text, p + 3, kAnsiDigit[n - 16]);
    }
    // One further than the @ pass: a bar right behind a bar that started no
    // code is never looked at here (the black pass still sees "|00").
    p = NextAfter(text, p + 1, '|');
  }
  return true;
}

}  // namespace

void TranslateColourCodes(std::string& text) {
  if (Len(text) < 3 || (OptionFlags & kNoTranslation) != 0) return;
  AtPass(text);
  if (!PipePass(text)) return;
  ReplaceAll(text, "|00", std::string{kEscByte} + "[0;30m");
}

int16_t VisibleWidth(const std::string& text) {
  std::string copy = text;
  TranslateColourCodes(copy);
  return EscapeFreeLength(copy);
}

std::string CutToWidth(std::string& text, int16_t width) {
  if (Len(text) < width) return text;
  TranslateColourCodes(text);
  // A negative width keeps no visible character, like a width of 0.
  const int32_t keep = width < 0 ? 0 : width;
  const int32_t length = Len(text);
  int32_t i = 0;
  int32_t visible = 0;
  while (i < length) {
    ++i;
    if (At(text, i) != kEscByte) {
      ++visible;
    } else {
      while (i < length) {
        ++i;
        if (IsSequenceEnder(At(text, i))) break;
      }
    }
    if (visible > keep) break;
  }
  const int32_t cut = visible > keep ? i - 1 : i;
  return text.substr(0, static_cast<size_t>(cut));
}

std::string FitToWidth(const std::string& text, int16_t width) {
  std::string result = text;
  if (width <= 0) return result;
  const int16_t visible = VisibleWidth(result);
  if (visible < width) {
    result.append(static_cast<size_t>(width - visible), ' ');
  } else if (visible > width) {
    result = CutToWidth(result, width);
  }
  return result;
}

void ReplaceAt(std::string& text, int16_t p, const std::string& replacement, int16_t n) {
  if (p < 1 || n < 0 || static_cast<int32_t>(p) + n < 1)
    RunTimeError(kErrorIllegalCall, "ReplaceAt");
  Splice(text, p, replacement, n);
}

void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement) {
  const int32_t find_length = Len(find);
  const int32_t replacement_length = Len(replacement);
  int32_t p = FindFrom(text, 1, find);
  while (p > 0) {
    if (replacement_length == find_length) {
      text.replace(static_cast<size_t>(p - 1), replacement.size(), replacement);
    } else {
      Splice(text, p, replacement, find_length);
    }
    // What was just put in is never searched again.
    p = FindFrom(text, p + replacement_length, find);
  }
}

int16_t HexValue(const std::string& text) {
  std::string digits = text;
  ToCapitals(digits);
  if (!digits.empty() && digits.back() == 'H') DropLast(digits);  // 1FH reads as 1F
  digits.insert(0, "000000");
  int32_t value = 0;
  // Only the last four count; a character that is no hex digit is worth -1.
  for (size_t i = digits.size() - 4; i < digits.size(); ++i) {
    value = value * 16 + HexDigit(digits[i]);
  }
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

void DropLast(std::string& text) {
  if (!text.empty()) text.pop_back();
}

}  // namespace stormhold
