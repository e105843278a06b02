/*
 * Builds, cuts and edits strings on top of the byte primitives, which supply the positions and
 * trimmed lengths. A 1-based position p becomes index p - 1, and 0 from a search means no match.
 * Where a function calls RunTimeError, it does so before it touches the string. FlagMask and
 * FlagLetters read the same letter list, so both directions agree on the bit of each letter.
 */
#include "lib/textutil.h"

#include <cstddef>

#include "lib/flagsdates.h"
#include "lib/textprims.h"
#include "platform/process.h"

namespace stormhold {

namespace {

// The order is the bit order: "1" is bit 0, "0" is bit 9 and "A" is bit 10.
const char kFlagLetters[] = "1234567890ABCDEF";

// Digits of a magnitude held wide enough for the most negative 32-bit value.
std::string DecimalText(int64_t n) {
  bool negative = n < 0;
  uint64_t magnitude = negative ? static_cast<uint64_t>(-n) : static_cast<uint64_t>(n);
  std::string digits;
  // Testing at the end lets 0 still yield one digit. Remainders come out lowest digit first, hence
  // the insertion at the front.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

std::string WithoutTrailingBlanks(const std::string& text) {
  return text.substr(0, static_cast<size_t>(TrimmedLength(text)));
}

// A backslash wins even when a "/" comes later: "C:\a/b" gives 3. With no separator the result is
// 0, which makes the whole path the file name and the directory empty.
int16_t SeparatorPos(const std::string& path) {
  int16_t p = LastCharPos(path, '\\');
  if (p == 0) p = LastCharPos(path, '/');
  return p;
}

}  // namespace

std::string IntText(int16_t n) { return DecimalText(n); }

std::string LongText(int32_t n) { return DecimalText(n); }

std::string GroupThousands(int32_t n) {
  std::string s = LongText(n);
  size_t length = s.size();
  // The minus sign must not count as a digit, or -123 would become "-,123".
  size_t digits = n < 0 ? length - 1 : length;
  // Each step counts from the original length; the commas already put in
  // sit inside the tail that is kept.
  if (digits > 3) s = s.substr(0, length - 3) + "," + s.substr(s.size() - 3);
  // The tail kept is six digits and one comma, in the next step nine digits and two commas:
  // 1234567 goes from "1234,567" to "1,234,567".
  if (digits > 6) s = s.substr(0, length - 6) + "," + s.substr(s.size() - 7);
  if (digits > 9) s = s.substr(0, length - 9) + "," + s.substr(s.size() - 11);
  return s;
}

std::string CursorTo(int16_t row, int16_t column) {
  return "\x1b[" + IntText(row) + ";" + IntText(column) + "f";
}

std::string TrimBlanks(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string NameCase(const std::string& text) {
  std::string name = WithoutTrailingBlanks(text);
  CapitaliseWords(name);
  return name;
}

std::string FileNamePart(const std::string& path) {
  // The 1-based position of the separator is also the 0-based index of the byte after it: in
  // "C:\DATA\X" it is 8, where "X" starts.
  std::string name = WithoutTrailingBlanks(path.substr(static_cast<size_t>(SeparatorPos(path))));
  ToCapitals(name);
  return name;
}

std::string DirPart(const std::string& path) {
  // Used as a length, the same position keeps the separator at the end of the result.
  std::string dir = path.substr(0, static_cast<size_t>(SeparatorPos(path)));
  ToCapitals(dir);
  return dir;
}

std::string TextBefore(const std::string& text, int16_t c) {
  int16_t p = CharPos(text, c);
  if (p == 0) return text;
  return text.substr(0, static_cast<size_t>(p - 1));
}

void LastCharBefore(const std::string& text, int16_t n, int16_t c, int16_t& position) {
  if (n < 0) RunTimeError(kErrorIllegalCall, "LastCharBefore");
  size_t end = static_cast<size_t>(n) < text.size() ? static_cast<size_t>(n) : text.size();
  char wanted = static_cast<char>(c & 0xFF);
  position = 0;
  for (size_t i = end; i > 0; --i) {
    if (text[i - 1] == wanted) {
      position = static_cast<int16_t>(i);
      return;
    }
  }
}

std::string NthWord(const std::string& text, int16_t k, int16_t& start) {
  // WordBounds leaves its variables alone when there is no such word.
  int16_t word_start = 0;
  int16_t word_length = 0;
  WordBounds(text, k, word_start, word_length);
  start = word_start;
  if (word_start == 0) return "";
  return text.substr(static_cast<size_t>(word_start - 1), static_cast<size_t>(word_length));
}

void InsertAfter(std::string& text, int16_t p, const std::string& insertion) {
  if (p < 0) RunTimeError(kErrorIllegalCall, "InsertAfter");
  // std::string::insert throws for an index beyond the size, so p is limited first.
  size_t at = static_cast<size_t>(p) < text.size() ? static_cast<size_t>(p) : text.size();
  text.insert(at, insertion);
}

void DeleteAt(std::string& text, int16_t p, int16_t n) {
  // The sum is taken in 32 bits, so it cannot wrap. p = 5 with n = -4 passes and removes nothing;
  // n = -5 stops the program.
  if (p < 1 || static_cast<int32_t>(p) + n < 1) RunTimeError(kErrorIllegalCall, "DeleteAt");
  // A negative count that keeps p + n in range removes nothing.
  if (n <= 0 || static_cast<size_t>(p) > text.size()) return;
  text.erase(static_cast<size_t>(p - 1), static_cast<size_t>(n));
}

void LeftPart(const std::string& text, int16_t n, std::string& result) {
  if (n < 0) RunTimeError(kErrorIllegalCall, "LeftPart");
  // substr builds a new string before the assignment, so text and result may be the same object.
  // An n beyond the end gives the whole text.
  result = text.substr(0, static_cast<size_t>(n));
}

void DropFront(std::string& text, int16_t p) {
  if (p < 1) RunTimeError(kErrorIllegalCall, "DropFront");
  if (static_cast<size_t>(p) > text.size()) {
    text.clear();
  } else {
    text.erase(0, static_cast<size_t>(p - 1));
  }
}

void IncrementCharAt(std::string& text, int16_t p) {
  if (p < 1 || static_cast<size_t>(p) > text.size()) return;
  char& byte = text[static_cast<size_t>(p - 1)];
  byte = static_cast<char>((static_cast<unsigned char>(byte) + 1) & 0xFF);
}

int16_t FlagMask(const std::string& text) {
  std::string capitals = text;
  ToCapitals(capitals);
  int16_t mask = 0;
  for (int16_t i = 1; i <= 16; ++i) {
    // The loop runs over the sixteen letters, not over the text, so repeated letters and other
    // characters have no effect. "1a" sets bits 0 and 10, which is 1025.
    if (CharPos(capitals, kFlagLetters[i - 1]) != 0) FlagSet(mask, i);
  }
  return mask;
}

std::string FlagLetters(int16_t flags) {
  // Starting from the full list keeps each letter in its own column: 1025 gives "1", nine blanks,
  // "A" and five blanks.
  std::string letters = kFlagLetters;
  for (int16_t i = 1; i <= 16; ++i) {
    if (FlagTest(flags, i) == 0) letters[static_cast<size_t>(i - 1)] = ' ';
  }
  return letters;
}

}  // namespace stormhold
