#include "lib/boardfiles.h"

#include <algorithm>
#include <string_view>

namespace stormhold {

// Read off the name: looking it up among all 65,536 names, made once, cost
// every process some 10 ms.
bool IsAreaFileName(const std::string& lower) {
  if (lower.size() != 12 || lower.compare(0, 4, "msgs") != 0 || lower.compare(8, 4, ".hdr") != 0)
    return false;
  const std::string_view x(lower.data() + 4, 4);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::all_of(x.begin(), x.end(), digit)) return true;
  if (x[0] != ' ' && x[0] != '-') return false;
  size_t end = 1;
  while (end < 4 && digit(x[end])) ++end;
  if (end == 1) return false;
  for (size_t i = end; i < 4; ++i) {
    if (x[i] != '#') return false;
  }
  // No leading zero: only the blank's "0" (area -10,000) has one.
  return x[1] != '0' || (x[0] == ' ' && end == 2);
}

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
