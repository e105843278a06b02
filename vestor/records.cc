/*
 * Turns a batch of old message-area records into new ones, filling in each area's name from a
 * separate echo text. The echo text is indexed once by area number, and that index must come from
 * the same text later passed to the conversion, since it holds positions rather than names.
 * Records share no state beyond these read-only inputs, so batches can be converted separately. A
 * separate hash over raw bytes lets two readings of the same data be compared.
 */
#include "vestor/records.h"

#include <cstring>

#include "lib/flagsdates.h"
#include "lib/textprims.h"

namespace stormhold::vestor {

// One pass over the echo records. A last piece too short to hold an area
// number belongs to no area.
EchoIndex IndexEchoNames(const std::string& echo_text) {
  // One slot for each 16-bit value, so a lookup by uint16_t needs no range check.
  EchoIndex index(65536, 0);
  const int32_t length = static_cast<int32_t>(echo_text.size());
  // Positions count from 1, which keeps 0 free to mean "no record".
  for (int32_t p = 1; p + 1 <= length; p += kEchoRecordLength) {
    const uint16_t area = static_cast<uint16_t>(WordAt(echo_text, static_cast<int16_t>(p)));
    if (index[area] == 0) index[area] = p;
  }
  return index;
}

void ConvertRecord(const MsgAreaRecord12& old_record, int32_t number, const std::string& echo_text,
                   const EchoIndex& echo_index, MsgAreaRecord13& new_record) {
  // The caller reuses new_record, so a field left unset here would carry over from the area
  // before.
  new_record.lead = 0;
  std::memset(new_record.echo_name, ' ', sizeof new_record.echo_name);
  std::memset(new_record.extra_text1, ' ', sizeof new_record.extra_text1);
  std::memset(new_record.extra_text2, ' ', sizeof new_record.extra_text2);
  std::memcpy(new_record.long_text, old_record.long_text, sizeof new_record.long_text);
  std::memcpy(new_record.short_text, old_record.short_text, sizeof new_record.short_text);
  new_record.value1 = old_record.value1;
  new_record.value2 = old_record.value2;
  new_record.value3 = old_record.value3;
  new_record.value4 = old_record.value4;

  int16_t flags = old_record.flags;
  int16_t area_type;
  // The type is settled before the clears below alter the flags it is read from. Area 1 is type 1
  // whatever its flags.
  if (number == 1) {
    area_type = 1;
  } else if (TestBit1(flags) != 0) {
    area_type = TestBit2(flags) != 0 ? 2 : (TestBit15(flags) != 0 ? 3 : 4);
  } else {
    area_type = TestBit8(flags) != 0 ? 5 : (TestBit15(flags) != 0 ? 6 : 4);
  }
  new_record.area_type = area_type;
  FlagClear(flags, 2);
  FlagClear(flags, 3);
  FlagClear(flags, 9);
  FlagClear(flags, 16);
  new_record.flags = flags;

  // 16 bits, as in echos.dat: the 32768th area is number -32768 there.
  const int32_t p = echo_index[static_cast<uint16_t>(number)];
  // The name stays blank, as filled above.
  if (p == 0) return;
  std::string name = echo_text.substr(static_cast<size_t>(p - 1 + kEchoNameOffset), kEchoNameWidth);
  ToCapitals(name);
  std::memcpy(new_record.echo_name, name.data(), name.size());
}

void ConvertRecords(const char* old_bytes, int32_t first, int32_t count,
                    const std::string& echo_text, const EchoIndex& echo_index, char* out) {
  MsgAreaRecord12 old_record{};
  MsgAreaRecord13 new_record{};
  for (int32_t i = 0; i < count; ++i) {
    std::memcpy(&old_record, old_bytes + static_cast<size_t>(i) * kAreaRecord12Length,
                kAreaRecord12Length);
    // With first = 100, i = 0 gives area 101.
    ConvertRecord(old_record, first + i + 1, echo_text, echo_index, new_record);
    std::memcpy(out + static_cast<size_t>(i) * kAreaRecord13Length, &new_record,
                kAreaRecord13Length);
  }
}

// Four independent lanes of eight bytes: the whole file is fingerprinted
// twice in a run, so this must cost little beside reading it.
uint64_t Fingerprint(const char* bytes, size_t size) {
  constexpr uint64_t kMultiplier = 0xFF51AFD7ED558CCDULL;
  uint64_t lanes[4] = {0x9E3779B97F4A7C15ULL ^ size, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                       0x27D4EB2F165667C5ULL};
  size_t i = 0;
  // For 70 bytes, two rounds take 64 and the last loop takes 6.
  for (; i + 32 <= size; i += 32) {
    for (int lane = 0; lane < 4; ++lane) {
      uint64_t word;
      std::memcpy(&word, bytes + i + 8 * lane, 8);
      lanes[lane] = (lanes[lane] ^ word) * kMultiplier;
      // Multiplying carries changes only upward; the shift brings high bits back down.
      lanes[lane] ^= lanes[lane] >> 29;
    }
  }
  uint64_t h = lanes[0];
  for (int lane = 1; lane < 4; ++lane) h = (h ^ lanes[lane]) * kMultiplier;
  for (; i < size; ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ULL;
  return h ^ (h >> 32);
}

}  // namespace stormhold::vestor
