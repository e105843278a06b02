// General text operations: numbers as decimal text (with or without
// thousands separators), trimming, name capitalisation, the file-name and
// directory parts of a path, words and pieces of a text, in-place insertion
// and deletion, the cursor-positioning sequence, and the conversion between
// a 16-bit flag word and its flag letters "1234567890ABCDEF".
//
// Positions count from 1. A caller error (a negative count, a position
// below its minimum) stops the program with run-time error 5.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

// Decimal digits, "-" before a negative number, no leading blank.
std::string IntText(int16_t n);
std::string LongText(int32_t n);
// LongText with "," before every group of three digits from the right.
std::string GroupThousands(int32_t n);
// ESC "[" row ";" column "f".
std::string CursorTo(int16_t row, int16_t column);

std::string TrimBlanks(const std::string& text);  // blanks (32) only
// Trailing blanks removed, then each blank-separated word capitalised.
std::string NameCase(const std::string& text);

// The separator is the last backslash, or the last "/" in a path that holds
// no backslash. Both results are in capitals.
std::string FileNamePart(const std::string& path);  // trailing blanks removed
std::string DirPart(const std::string& path);       // up to the separator

std::string TextBefore(const std::string& text, int16_t c);
// position = the last c among the first n bytes, 0 when none; n >= 0.
void LastCharBefore(const std::string& text, int16_t n, int16_t c, int16_t& position);
// The k-th word (blank, CR and LF separate); start = its position, or 0 and
// an empty result when there is no such word.
std::string NthWord(const std::string& text, int16_t k, int16_t& start);

// Inserts after the first p bytes (p >= 0; at or beyond the end appends).
void InsertAfter(std::string& text, int16_t p, const std::string& insertion);
// Removes n bytes from p (p >= 1 and p + n >= 1).
void DeleteAt(std::string& text, int16_t p, int16_t n);
void LeftPart(const std::string& text, int16_t n, std::string& result);  // n >= 0
void DropFront(std::string& text, int16_t p);                            // p >= 1
// The byte at p goes up by one, 255 wrapping to 0; outside the text nothing.
void IncrementCharAt(std::string& text, int16_t p);

// Bit i-1 set for each i-th flag letter found (a-f count as A-F).
int16_t FlagMask(const std::string& text);
// 16 bytes: the i-th flag letter where bit i-1 is set, else a blank.
std::string FlagLetters(int16_t flags);

}  // namespace stormhold
