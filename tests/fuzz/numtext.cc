// The number readers on any text (LongValue, IntValue, LeadingNumber,
// BinaryOrDecimal, HexValueLong) and their writers: besides sanitizer
// findings, the decimal text of any number a reading can give reads back
// as that number, four-digit hex text reads back as its 16 bits, IntValue
// stays within 0 to 32767, and sixteen binary digits are read as 16 bits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/numtext.h"
#include "tests/fuzz/fuzz_input.h"

using namespace stormhold;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const int16_t word = fuzz::TakeInt16(in);
  const int32_t number = fuzz::TakeInt32(in) % 2000000000;
  const std::string text = fuzz::TakeRest(in);

  LongValue(text);
  LeadingNumber(text);
  BinaryOrDecimal(text);
  HexValueLong(text);
  const int16_t small = IntValue(text);
  FUZZ_CHECK(small >= 0 && small <= 32767, std::to_string(small));

  // Ten digits at most, the tenth 0 or 1: every number below 2000000000
  // in size has a text that reads back.
  const std::string decimal = std::to_string(number);
  FUZZ_CHECK(LongValue(decimal) == number, decimal);
  FUZZ_CHECK(LongValue("area " + decimal + "  ") == number, "trailing blanks");
  FUZZ_CHECK(LeadingNumber(std::to_string(std::abs(number)) + "x") == std::abs(number), decimal);

  const std::string hex = HexText(word);
  FUZZ_CHECK(hex.size() == 4, hex);
  FUZZ_CHECK(HexValueLong(hex) == static_cast<uint16_t>(word), hex);

  std::string bits;
  for (int bit = 15; bit >= 0; --bit)
    bits.push_back((static_cast<uint16_t>(word) >> bit & 1) ? '1' : '0');
  FUZZ_CHECK(BinaryOrDecimal(bits) == word, bits);
  return 0;
}
