// Cutting one fuzzer input into the arguments of a call: small integers
// from its first bytes, then texts separated by a zero byte. Whatever runs
// out gives 0 or the empty text, so every input is a valid call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

inline int16_t TakeInt16(Input& in) {
  const uint8_t low = TakeByte(in);
  return static_cast<int16_t>(static_cast<uint16_t>(low | TakeByte(in) << 8));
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
