// The plain-text family on any text: escape stripping in both modes, the
// front cut, right alignment and centring. Besides sanitizer findings it
// checks that PlainText leaves no ESC, that mode 1 is PlainText, and, for
// texts of ordinary characters (no codes, ESC or brace pairs), the results
// a sysop sees in a column: the last w characters, blanks on the left, the
// odd blank of a centred text on the right.
#include <cstdint>
#include <string>

#include "lib/plaintext.h"
#include "tests/fuzz/fuzz_input.h"

using namespace stormhold;

namespace {

bool Ordinary(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 32 || c > 126 || c == '@' || c == '|' || c == '}') return false;
  }
  return true;
}

std::string Last(const std::string& text, size_t width) {
  return text.size() <= width ? text : text.substr(text.size() - width);
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const int16_t width = static_cast<int16_t>(fuzz::TakeByte(in) | (fuzz::TakeByte(in) & 1) << 8);
  const int16_t signed_width = static_cast<int16_t>(width - 100);
  const std::string text = fuzz::TakeRest(in);

  const std::string plain = PlainText(text);
  FUZZ_CHECK(plain.find('\x1b') == std::string::npos, "ESC left in plain text");
  std::string stripped;
  StripEscapes(1, text, stripped);
  FUZZ_CHECK(stripped == plain, "mode 1 is PlainText");
  const std::string forward = PlainTextKeepForward(text);
  FUZZ_CHECK(forward.size() >= plain.size(), "keeping moves cannot make it shorter");

  const std::string cut = CutFrontToWidth(text, width);
  const std::string right = AlignRight(text, width);
  const std::string centred = CentreText(text, signed_width);

  if (Ordinary(text)) {
    const size_t w = static_cast<size_t>(width);
    FUZZ_CHECK(plain == text, "ordinary text unchanged");
    FUZZ_CHECK(cut == Last(text, w), "front cut");
    FUZZ_CHECK(right == Last(std::string(w, ' ') + text, w), "right aligned");
    const std::string u = Trimmed(text);
    if (signed_width <= 0) {
      FUZZ_CHECK(centred == u, "trimmed only");
    } else if (u.size() >= static_cast<size_t>(signed_width)) {
      FUZZ_CHECK(centred == Last(u, static_cast<size_t>(signed_width)), "cut from the front");
    } else {
      const size_t space = static_cast<size_t>(signed_width) - u.size();
      FUZZ_CHECK(centred == std::string(space / 2, ' ') + u + std::string(space - space / 2, ' '),
                 "centred");
    }
  }
  return 0;
}
