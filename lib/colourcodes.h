// The board's colour codes ("@X1F", "@1F@", "|04", "|17", "|00") turned into
// ANSI SGR sequences, visible width, and fitting a text to a column width;
// with the small replace, hex and drop operations they are built from.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

// The library's option word, all bits clear at start. Bit 4 (value 16)
// switches colour-code translation off.
extern int16_t OptionFlags;

void TranslateColourCodes(std::string& text);
int16_t VisibleWidth(const std::string& text);
std::string CutToWidth(std::string& text, int16_t width);
std::string FitToWidth(const std::string& text, int16_t width);

// p >= 1 and n >= 0, else run-time error 5.
void ReplaceAt(std::string& text, int16_t p, const std::string& replacement, int16_t n);
void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement);
int16_t HexValue(const std::string& text);
void DropLast(std::string& text);

}  // namespace stormhold
