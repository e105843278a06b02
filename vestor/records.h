// The message-area records VESTOR reads and writes, and the echo records it
// folds into them. Each structure is the record byte for byte: packed, with
// the integers little-endian as the host stores them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the records are read and written as the host lays them out");

#pragma pack(push, 1)

// A message area in the .12 layout, 108 bytes.
struct MsgAreaRecord12 {
  uint8_t head[6];
  int16_t value1;
  int16_t value2;
  int16_t value3;
  int32_t value4;
  int16_t flags;
  char short_text[30];
  char long_text[58];
  uint8_t tail[2];
};

// A message area in the .13 layout, 194 bytes.
struct MsgAreaRecord13 {
  int16_t lead;
  char long_text[58];
  char short_text[30];
  int16_t value1;
  int16_t value2;
  int16_t value3;
  int32_t value4;
  int16_t flags;
  int16_t area_type;
  char echo_name[30];
  char extra_text1[30];
  char extra_text2[30];
};

// One echo name of echos.dat, 32 bytes. area_number is the 1-based number of
// the msgbases.dat record it belongs to.
struct EchoRecord {
  int16_t area_number;
  char echo_name[30];
};

#pragma pack(pop)

static_assert(sizeof(MsgAreaRecord12) == 108);
static_assert(offsetof(MsgAreaRecord12, value1) == 6);
static_assert(offsetof(MsgAreaRecord12, value4) == 12);
static_assert(offsetof(MsgAreaRecord12, flags) == 16);
static_assert(offsetof(MsgAreaRecord12, short_text) == 18);
static_assert(offsetof(MsgAreaRecord12, long_text) == 48);
static_assert(offsetof(MsgAreaRecord12, tail) == 106);

static_assert(sizeof(MsgAreaRecord13) == 194);
static_assert(offsetof(MsgAreaRecord13, long_text) == 2);
static_assert(offsetof(MsgAreaRecord13, short_text) == 60);
static_assert(offsetof(MsgAreaRecord13, value1) == 90);
static_assert(offsetof(MsgAreaRecord13, value4) == 96);
static_assert(offsetof(MsgAreaRecord13, flags) == 100);
static_assert(offsetof(MsgAreaRecord13, area_type) == 102);
static_assert(offsetof(MsgAreaRecord13, echo_name) == 104);
static_assert(offsetof(MsgAreaRecord13, extra_text1) == 134);
static_assert(offsetof(MsgAreaRecord13, extra_text2) == 164);

static_assert(sizeof(EchoRecord) == 32);
static_assert(offsetof(EchoRecord, echo_name) == 2);

constexpr uint16_t kAreaRecord12Length = sizeof(MsgAreaRecord12);
constexpr uint16_t kAreaRecord13Length = sizeof(MsgAreaRecord13);
constexpr int32_t kEchoRecordLength = sizeof(EchoRecord);
constexpr int32_t kEchoNameOffset = offsetof(EchoRecord, echo_name);
constexpr int32_t kEchoNameWidth = sizeof(EchoRecord::echo_name);
