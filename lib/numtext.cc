#include "lib/numtext.h"

#include <cstddef>

#include "lib/flagsdates.h"
#include "lib/textprims.h"

namespace stormhold {

namespace {

const std::string kHexDigits = "0123456789ABCDEF";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Position of c in the hex digits minus 1: -1 for a non-digit.
int32_t HexDigitValue(char c) {
  size_t at = kHexDigits.find(c);
  return at == std::string::npos ? -1 : static_cast<int32_t>(at);
}

void AppendTwoDigits(std::string& text, int32_t value) {
  text += static_cast<char>('0' + value / 10 % 10);
  text += static_cast<char>('0' + value % 10);
}

}  // namespace

int32_t LongValue(const std::string& text) {
  int32_t n = TrimmedLength(text);
  int32_t value = 0;
  int32_t weight = 1;
  int32_t digits = 0;
  int32_t i = n;  // 1-based position being read
  while (i >= 1) {
    char c = text[static_cast<size_t>(i - 1)];
    if (!IsDigit(c)) break;
    int32_t d = c - '0';
    if (digits == 9 && d > 1) break;  // a tenth digit above 1 would overflow
    value += d * weight;
    ++digits;
    --i;
    if (digits == 10) break;
    weight *= 10;
  }
  // i is now the character that ended the reading, 0 at the front.
  if (i >= 1 && text[static_cast<size_t>(i - 1)] == '-') value = -value;
  return value;
}

int16_t IntValue(const std::string& text) {
  int32_t value = LongValue(text);
  if (value < 0) value = -value;
  return value > 32767 ? 0 : static_cast<int16_t>(value);
}

int32_t LeadingNumber(const std::string& text) {
  size_t end = 0;
  while (end < text.size() && (IsDigit(text[end]) || text[end] == ' ')) ++end;
  return LongValue(text.substr(0, end));
}

int32_t BinaryOrDecimal(const std::string& text) {
  int32_t n = TrimmedLength(text);
  if (n == 0) return 0;
  if (n >= 16) {
    uint16_t bits = 0;
    bool binary = true;
    for (int32_t i = n - 15; i <= n && binary; ++i) {
      char c = text[static_cast<size_t>(i - 1)];
      if (c != '0' && c != '1') binary = false;
      bits = static_cast<uint16_t>((bits << 1) | (c == '1' ? 1 : 0));
    }
    if (binary) return static_cast<int16_t>(bits);
  }
  return LongValue(text);
}

int32_t HexValueLong(const std::string& text) {
  std::string capitals = text;
  ToCapitals(capitals);
  // Seven digits fill the 32-bit result; characters before the last seven
  // do not count.
  int32_t value = 0;
  int32_t weight = 1;
  size_t count = 0;
  for (size_t i = capitals.size(); i > 0 && count < 7; --i, ++count) {
    value += HexDigitValue(capitals[i - 1]) * weight;
    weight *= 16;
  }
  return value;
}

std::string HexText(int16_t value) {
  uint16_t bits = static_cast<uint16_t>(value);
  std::string text;
  for (int shift = 12; shift >= 0; shift -= 4) text += kHexDigits[(bits >> shift) & 0xF];
  return text;
}

int16_t PackedDateFromText(const std::string& text) {
  // Too short to hold month and day: no date.
  if (text.size() < 5) return 0;
  int16_t day = TwoDigits(text, 4);
  int16_t month = IntValue(text.substr(0, 2));
  int16_t year = IntValue(text);
  // Two-digit years below 80 are this century's; the year field runs to 2107.
  if (year < 80) year = static_cast<int16_t>(year + 100);
  return PackDate(day, month, static_cast<int16_t>(year - 80));
}

std::string DateText(int16_t packed) {
  int16_t day = 0;
  int16_t month = 0;
  int16_t year = 0;
  UnpackDate(packed, day, month, year);
  std::string text;
  AppendTwoDigits(text, month);
  text += '/';
  AppendTwoDigits(text, day);
  text += '/';
  AppendTwoDigits(text, (1980 + year) % 100);
  return text;
}

}  // namespace stormhold
