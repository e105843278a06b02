// Text and field primitives: byte and word access at 1-based positions,
// searches, in-place overwrites, trimmed and escape-free lengths, digit
// fields, words and fields, and the suite's conversion to capitals.
//
// A text is a std::string of 0 to 32767 bytes. Nothing here allocates,
// fails or changes the length of a text. Character arguments use only their
// low 8 bits. Truth values are -1 and 0.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

// The byte that begins an ANSI sequence (a colour) in a text.
constexpr char kEscByte = 27;

int16_t ByteAt(const std::string& text, int16_t p);
int16_t WordAt(const std::string& text, int16_t p);  // little-endian, signed
int16_t FirstCode(const std::string& text);
int16_t LastCode(const std::string& text);

int16_t CharPos(const std::string& text, int16_t c);
int16_t CharPosAfter(int16_t start, const std::string& text, int16_t c);
int16_t LastCharPos(const std::string& text, int16_t c);
int16_t FindText(int16_t start, const std::string& text, const std::string& sub);
int16_t CountChar(const std::string& text, int16_t c);

int16_t CountWords(const std::string& text);
void WordBounds(const std::string& text, int16_t n, int16_t& start, int16_t& length);
void FieldBounds(const std::string& text, int16_t n, int16_t& start, int16_t& length,
                 int16_t delimiter);

int16_t EscapeFreeLength(const std::string& text);
int16_t TrimmedLength(const std::string& text);

int16_t TwoDigits(const std::string& text, int16_t p);
int16_t ThreeDigits(const std::string& text, int16_t p);

void PutText(std::string& target, int16_t p, const std::string& source);
void PutByte(std::string& text, int16_t p, int16_t byte);
void PutBlock(std::string& target, int16_t p, uint16_t count, const void* block);
void GetBlock(const std::string& text, int16_t p, uint16_t count, void* block);
void ReplaceChar(std::string& text, int16_t old_char, int16_t new_char);
void CapitaliseWords(std::string& text);

// The suite's one conversion to capitals: a-z, and the accented small
// letters of code page 850 by the board's table (0x98, 0xA6, 0xA7 become
// Y, A, O). Every other byte is unchanged.
uint8_t CapitalOf(uint8_t c);
void ToCapitals(std::string& text);
void ToCapitals(void* block, uint16_t count);
// The reverse for the accented pairs, and A-Z to a-z.
uint8_t SmallOf(uint8_t c);
void ToSmallLetters(std::string& text);

}  // namespace stormhold
