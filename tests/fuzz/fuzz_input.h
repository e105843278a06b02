// Cutting one fuzzer input into the arguments of a call: small integers
// from its first bytes, then texts separated by a zero byte. Whatever runs
// out gives 0 or the empty text, so every input is a valid call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/boardfiles.h"

namespace fuzz {

struct Input {
  const uint8_t* data;
  size_t size;
};

inline uint8_t TakeByte(Input& in) {
  if (in.size == 0) return 0;
  --in.size;
  return *in.data++;
}

// Integers are taken little-endian, as the board's records hold them.
inline int16_t TakeInt16(Input& in) {
  uint8_t bytes[2];
  for (uint8_t& b : bytes) b = TakeByte(in);
  return stormhold::GetLe16(bytes);
}

inline int32_t TakeInt32(Input& in) {
  uint8_t bytes[4];
  for (uint8_t& b : bytes) b = TakeByte(in);
  return stormhold::GetLe32(bytes);
}

// The bytes up to the next zero byte (dropped) or the end.
inline std::string TakeText(Input& in) {
  std::string text;
  while (in.size > 0) {
    const uint8_t c = TakeByte(in);
    if (c == 0) break;
    text.push_back(static_cast<char>(c));
  }
  return text;
}

inline std::string TakeRest(Input& in) {
  std::string text(reinterpret_cast<const char*>(in.data), in.size);
  in.size = 0;
  return text;
}

// A broken property: says which, and aborts so that the fuzzer keeps the
// input and the sanitizer prints the stack.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "property broken: %s %s\n", what, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                   \
  do {                                                  \
    if (!(condition)) ::fuzz::Fail(#condition, detail); \
  } while (0)

}  // namespace fuzz
