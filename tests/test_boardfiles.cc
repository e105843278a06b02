// The little-endian fields every record is read and written through.
#include "lib/boardfiles.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace stormhold;

// Each field is put one byte into a buffer of sentinels, so that a read or
// write at an odd address, a byte order turned round, a lost sign or a
// byte written past the field all show.
TEST(BoardFiles, SixteenBitFieldsKeepTheirBitsAndTheirNeighbours) {
  const struct {
    int16_t value;
    uint8_t low, high;
  } cases[] = {
      {0, 0x00, 0x00},   {1, 0x01, 0x00},      {0x1234, 0x34, 0x12},
      {255, 0xFF, 0x00}, {256, 0x00, 0x01},    {32767, 0xFF, 0x7F},
      {-1, 0xFF, 0xFF},  {-32768, 0x00, 0x80}, {-129, 0x7F, 0xFF},
  };
  for (const auto& c : cases) {
    std::string bytes(4, '\xAA');
    PutLe16(bytes.data() + 1, c.value);
    EXPECT_EQ(bytes,
              std::string("\xAA") + static_cast<char>(c.low) + static_cast<char>(c.high) + "\xAA")
        << c.value;
    EXPECT_EQ(GetLe16(bytes.data() + 1), c.value);
    EXPECT_EQ(Le16Bytes(c.value), bytes.substr(1, 2)) << c.value;
  }
}

TEST(BoardFiles, ThirtyTwoBitFieldsKeepTheirBitsAndTheirNeighbours) {
  const struct {
    int32_t value;
    const char* bytes;
  } cases[] = {
      {0, "\x00\x00\x00\x00"},      {0x12345678, "\x78\x56\x34\x12"},
      {200000, "\x40\x0D\x03\x00"}, {2147483647, "\xFF\xFF\xFF\x7F"},
      {-1, "\xFF\xFF\xFF\xFF"},     {-2147483647 - 1, "\x00\x00\x00\x80"},
      {-256, "\x00\xFF\xFF\xFF"},
  };
  for (const auto& c : cases) {
    const std::string want(c.bytes, 4);
    std::string bytes(6, '\xAA');
    PutLe32(bytes.data() + 1, c.value);
    EXPECT_EQ(bytes, "\xAA" + want + "\xAA") << c.value;
    EXPECT_EQ(GetLe32(bytes.data() + 1), c.value);
    EXPECT_EQ(Le32Bytes(c.value), want) << c.value;
  }
}

}  // namespace
