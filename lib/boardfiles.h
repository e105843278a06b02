// The board's records byte for byte: each record's length and the offsets
// of its fields, and the little-endian integers they hold. The converters,
// stormhold-upgrade, the tests and the tools take them from here, so that a
// record is described once.
//
// The area and echo records are laid out as the host stores them (packed,
// integers in place); the user and group records hold their integers as
// byte pairs, so that a field at an odd offset reads the same on any host.
// Either way every integer is little-endian, 16-bit or 32-bit, signed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace stormhold {

static_assert(std::endian::native == std::endian::little,
              "the area records are read and written as the host lays them out");

// --- Little-endian integers ---------------------------------------------------
// The bits are taken and given as they are: a value outside the field's
// range is the caller's to wrap (static_cast) before it is put.

inline int16_t GetLe16(const void* at) {
  const auto* b = static_cast<const uint8_t*>(at);
  return static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8));
}

inline int32_t GetLe32(const void* at) {
  const auto* b = static_cast<const uint8_t*>(at);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 |
                              static_cast<uint32_t>(b[3]) << 24);
}

inline void PutLe16(void* at, int16_t value) {
  auto* b = static_cast<uint8_t*>(at);
  const auto bits = static_cast<uint16_t>(value);
  b[0] = static_cast<uint8_t>(bits);
  b[1] = static_cast<uint8_t>(bits >> 8);
}

inline void PutLe32(void* at, int32_t value) {
  auto* b = static_cast<uint8_t*>(at);
  const auto bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// The field's bytes as a text, for building records by appending.
std::string Le16Bytes(int16_t value);
std::string Le32Bytes(int32_t value);

// Text fields are blank-filled and carry no terminator.

// --- The message header: messages.hdr and the area files msgs####.hdr ----------

struct MsgHeaderRecord {
  uint8_t head[114];
  uint8_t area_number[2];  // the area file the message belongs to
  uint8_t tail[20];
};
static_assert(sizeof(MsgHeaderRecord) == 136);

constexpr int32_t kMsgHeaderLength = sizeof(MsgHeaderRecord);
constexpr int32_t kMsgHeaderAreaAt = offsetof(MsgHeaderRecord, area_number);
static_assert(kMsgHeaderAreaAt == 114);

// An area file of ma/, as PELLAM names it from a header's area number (in
// lower case): "msgs", four characters, ".hdr". The four are the last four
// digits of the number plus 10,000, or, for -999 to 999, a blank or a minus
// and its digits padded with '#'. That gives this many names.
bool IsAreaFileName(const std::string& lower);
constexpr int32_t kAreaFileNames = 11999;  // 10,000 of four digits, 1,000 blank, 999 minus

// --- The message areas: msgbases.dat in the .12 and .13 layouts, echos.dat -----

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

// clang-format off
static_assert(sizeof(MsgAreaRecord12) == 108);
static_assert(offsetof(MsgAreaRecord12, value1)     ==   6);
static_assert(offsetof(MsgAreaRecord12, value4)     ==  12);
static_assert(offsetof(MsgAreaRecord12, flags)      ==  16);
static_assert(offsetof(MsgAreaRecord12, short_text) ==  18);
static_assert(offsetof(MsgAreaRecord12, long_text)  ==  48);
static_assert(offsetof(MsgAreaRecord12, tail)       == 106);

static_assert(sizeof(MsgAreaRecord13) == 194);
static_assert(offsetof(MsgAreaRecord13, long_text)   ==   2);
static_assert(offsetof(MsgAreaRecord13, short_text)  ==  60);
static_assert(offsetof(MsgAreaRecord13, value1)      ==  90);
static_assert(offsetof(MsgAreaRecord13, value4)      ==  96);
static_assert(offsetof(MsgAreaRecord13, flags)       == 100);
static_assert(offsetof(MsgAreaRecord13, area_type)   == 102);
static_assert(offsetof(MsgAreaRecord13, echo_name)   == 104);
static_assert(offsetof(MsgAreaRecord13, extra_text1) == 134);
static_assert(offsetof(MsgAreaRecord13, extra_text2) == 164);

static_assert(sizeof(EchoRecord) == 32);
static_assert(offsetof(EchoRecord, echo_name) == 2);
// clang-format on

constexpr uint16_t kAreaRecord12Length = sizeof(MsgAreaRecord12);
constexpr uint16_t kAreaRecord13Length = sizeof(MsgAreaRecord13);
// value1 to value4 follow each other in both layouts: 10 bytes.
constexpr int32_t kAreaValuesWidth =
    offsetof(MsgAreaRecord12, flags) - offsetof(MsgAreaRecord12, value1);
static_assert(kAreaValuesWidth ==
              offsetof(MsgAreaRecord13, flags) - offsetof(MsgAreaRecord13, value1));
// extra_text1 and extra_text2, blank in a converted record: 60 bytes.
constexpr int32_t kAreaExtraWidth =
    sizeof(MsgAreaRecord13) - offsetof(MsgAreaRecord13, extra_text1);

constexpr int32_t kEchoRecordLength = sizeof(EchoRecord);
constexpr int32_t kEchoNameOffset = offsetof(EchoRecord, echo_name);
constexpr int32_t kEchoNameWidth = sizeof(EchoRecord::echo_name);

// --- Users and groups: users.hdr, sl.dat, groupusr.dat, usergrps.dat, usergrps --

// users.hdr. Fields are byte arrays so that the record has no padding and
// the level at its odd offset can be read on any host.
struct UserHeader12 {
  uint8_t user_name[30];  // offset 0
  uint8_t unused_30[55];
  uint8_t security_level[2];  // offset 85
  uint8_t unused_87[297];
};
static_assert(sizeof(UserHeader12) == 384);
constexpr int32_t kUserHeaderLength = sizeof(UserHeader12);
constexpr int32_t kUserNameOffset = offsetof(UserHeader12, user_name);
constexpr int32_t kSecurityLevelOffset = offsetof(UserHeader12, security_level);
static_assert(kSecurityLevelOffset == 85);

// sl.dat: one level group per record.
struct SecurityLevel12 {
  uint8_t security_level[2];  // offset 0
  uint8_t unused_2[26];
};
static_assert(sizeof(SecurityLevel12) == 28);
constexpr int32_t kSecurityLevelLength = sizeof(SecurityLevel12);

// groupusr.dat, one text line per group: a 40-column description, then
// 30-column member slots holding user names in capitals. Only lines longer
// than the description make a group; its .13 name is the first 30 columns.
constexpr int16_t kGroupDescriptionWidth = 40;
constexpr int16_t kFirstSlotColumn = kGroupDescriptionWidth + 1;
constexpr int16_t kMemberSlotWidth = 30;
constexpr int16_t kGroupNameWidth = 30;

// usergrps.dat: one record per group, numbered 1, 2, 3, ... without gaps.
struct GroupRecord13 {
  uint8_t group_number[2];
  uint8_t group_name[30];
};
static_assert(sizeof(GroupRecord13) == 32);
constexpr int32_t kGroupRecordLength = sizeof(GroupRecord13);

// usergrps: per user, one entry per group from the highest number down to
// 1; +g for a member of g, -g otherwise.
struct MembershipEntry13 {
  uint8_t group_entry[2];
};
static_assert(sizeof(MembershipEntry13) == 2);
constexpr int32_t kMembershipEntryLength = sizeof(MembershipEntry13);

// Group numbers are 16-bit signed, so this is the most groups a list holds.
constexpr int16_t kMaxGroups = 32767;

}  // namespace stormhold
