// The colour-code family on any text: translation, visible width, fitting
// to a width, the replace and hex helpers. Besides sanitizer findings it
// checks what holds for every text: widening appends blanks only, a text
// without codes is measured and cut by its bytes, ReplaceAll is one
// left-to-right pass that never searches what it inserted, HexValue reads
// the last four characters.
#include <cstdint>
#include <string>

#include "lib/colourcodes.h"
#include "tests/fuzz/fuzz_input.h"

using namespace stormhold;

namespace {

bool HasCodes(const std::string& text) { return text.find_first_of("@|\x1b") != std::string::npos; }

std::string ReplaceAllModel(const std::string& text, const std::string& find,
                            const std::string& replacement) {
  if (find.empty()) return text;
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, from)) {
    out.append(text, from, at - from);
    out += replacement;
    from = at + find.size();
  }
  return out + text.substr(from);
}

// Of the board's capitals only a to z and 0xA6 (which becomes A) can make
// a hex digit or the "H" suffix.
int16_t HexValueModel(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (static_cast<unsigned char>(c) == 0xA6) c = 'A';
  }
  if (!text.empty() && text.back() == 'H') text.pop_back();
  const std::string four = ("000000" + text).substr(("000000" + text).size() - 4);
  const std::string digits = "0123456789ABCDEF";
  uint16_t value = 0;
  for (char c : four) {
    const size_t d = digits.find(c);
    value = static_cast<uint16_t>(value * 16 + (d == std::string::npos ? -1 : static_cast<int>(d)));
  }
  return static_cast<int16_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const int16_t width = static_cast<int16_t>(fuzz::TakeInt16(in) % 600);
  const std::string find = fuzz::TakeText(in);
  const std::string replacement = fuzz::TakeText(in);
  const std::string text = fuzz::TakeRest(in);

  OptionFlags = 0;
  std::string translated = text;
  TranslateColourCodes(translated);
  if (!HasCodes(text)) FUZZ_CHECK(translated == text, "a text without codes changed");

  const int16_t visible = VisibleWidth(text);
  FUZZ_CHECK(visible >= 0 && static_cast<size_t>(visible) <= translated.size(),
             std::to_string(visible));
  if (!HasCodes(text)) FUZZ_CHECK(static_cast<size_t>(visible) == text.size(), "plain width");

  const std::string fitted = FitToWidth(text, width);
  if (width <= 0 || visible == width) {
    FUZZ_CHECK(fitted == text, "no change expected");
  } else if (visible < width) {
    FUZZ_CHECK(fitted == text + std::string(static_cast<size_t>(width - visible), ' '), "widened");
  } else if (!HasCodes(text)) {
    FUZZ_CHECK(fitted == text.substr(0, static_cast<size_t>(width)), "plain cut");
  }

  OptionFlags = 16;
  std::string untouched = text;
  TranslateColourCodes(untouched);
  FUZZ_CHECK(untouched == text, "translation switched off");
  if (text.find('\x1b') == std::string::npos && text.size() <= 32767) {
    FUZZ_CHECK(VisibleWidth(text) == static_cast<int16_t>(text.size()), "codes count when off");
  }
  OptionFlags = 0;

  const std::string expected = ReplaceAllModel(text, find, replacement);
  if (expected.size() <= 32767) {
    std::string replaced = text;
    ReplaceAll(replaced, find, replacement);
    FUZZ_CHECK(replaced == expected, "ReplaceAll");
  }

  FUZZ_CHECK(HexValue(find) == HexValueModel(find), find);

  std::string dropped = text;
  DropLast(dropped);
  FUZZ_CHECK(dropped == text.substr(0, text.empty() ? 0 : text.size() - 1), "DropLast");
  return 0;
}
