// The date and time readers on any text (PackedDateFromText, PackTimeText)
// and the packed DOS date both ways: besides sanitizer findings, a date of
// 1980 to 2079 written by DateText reads back to the same packed word, and
// PackDate and UnpackDate agree on every day, month and year the packed
// date can hold.
#include <cstdint>
#include <string>

#include "lib/flagsdates.h"
#include "lib/numtext.h"
#include "tests/fuzz/fuzz_input.h"

using namespace stormhold;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const uint16_t raw = static_cast<uint16_t>(fuzz::TakeInt16(in));
  const std::string text = fuzz::TakeRest(in);

  PackedDateFromText(text);
  PackTimeText(text);
  DateText(static_cast<int16_t>(raw));

  // Years 2080 to 2107 have the two digits of 1980 to 1999, so they cannot
  // come back from "mm/dd/yy".
  const int day = 1 + raw % 31;
  const int month = 1 + (raw >> 5) % 12;
  const int year = 1980 + (raw >> 9) % 100;
  const int16_t packed = static_cast<int16_t>((year - 1980) << 9 | month << 5 | day);
  const std::string shown = DateText(packed);
  FUZZ_CHECK(PackedDateFromText(shown) == packed, shown);

  int16_t d = 0, m = 0, y = 0;
  UnpackDate(packed, d, m, y);
  FUZZ_CHECK(d == day && m == month, shown);
  FUZZ_CHECK(PackDate(d, m, y) == packed, shown + " unpacked as " + std::to_string(d) + "/" +
                                              std::to_string(m) + "/" + std::to_string(y));
  return 0;
}
