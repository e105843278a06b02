#include "lib/boardfiles.h"

namespace stormhold {

std::string Le16Bytes(int16_t value) {
  std::string bytes(2, '\0');
  PutLe16(bytes.data(), value);
  return bytes;
}

std::string Le32Bytes(int32_t value) {
  std::string bytes(4, '\0');
  PutLe32(bytes.data(), value);
  return bytes;
}

}  // namespace stormhold
