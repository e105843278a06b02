// Text shown in columns: escape sequences removed (optionally keeping the
// cursor-forward moves), a text cut from its front down to a visible width,
// and a text aligned right in, or centred in, a field of a visible width.
// Colour codes are translated first, so results carry ANSI sequences.
//
// The front cut removes a "}" followed by 1-9 as one two-character unit.
// A negative width for CutFrontToWidth or AlignRight stops the program with
// run-time error 5.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

// mode 2 keeps the sequences that end in "C"; any other mode removes all.
void StripEscapes(int16_t mode, const std::string& text, std::string& result);
std::string PlainText(const std::string& text);             // mode 1
std::string PlainTextKeepForward(const std::string& text);  // mode 2

// The last `width` visible characters (one fewer when a brace pair would
// straddle the cut).
std::string CutFrontToWidth(const std::string& text, int16_t width);
std::string AlignRight(const std::string& text, int16_t width);
// Trimmed, then padded on both sides (the odd blank goes to the right);
// a width of 0 or less gives the trimmed text.
std::string CentreText(const std::string& text, int16_t width);

}  // namespace stormhold
