// Conversions between texts and numbers: the decimal number at the end of a
// text, a leading number, a 16-digit base-2 text, hexadecimal text both
// ways, and month-day-year texts to and from the packed 16-bit DOS date.
// Nothing here fails: a non-digit ends a decimal reading, and a character
// that is not a hex digit counts as the digit -1. Arithmetic wraps in two's
// complement at the result's width.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

// The last run of digits (at most ten, the tenth only when 0 or 1),
// negative when "-" stands directly before it. Trailing blanks are ignored.
int32_t LongValue(const std::string& text);
// |LongValue|, or 0 when that exceeds 32767.
int16_t IntValue(const std::string& text);
// LongValue of the leading run of digits and blanks.
int32_t LeadingNumber(const std::string& text);
// Sixteen trailing "0"/"1" characters as a signed 16-bit number, else
// LongValue.
int32_t BinaryOrDecimal(const std::string& text);
// The last seven characters as hex digits (no "H" suffix, no trimming).
int32_t HexValueLong(const std::string& text);
std::string HexText(int16_t value);  // four capital digits, "00FF"

// "mm-dd-yy" or "mm-dd-yyyy" (separators not examined).
int16_t PackedDateFromText(const std::string& text);
std::string DateText(int16_t packed);  // "mm/dd/yy"

}  // namespace stormhold
