// Growing and shrinking an open file in place, and blank text buffers.
//
// The splices move the rest of the file in blocks of 16384 bytes, in the
// direction that never overwrites a byte that has not been moved yet. They
// are not atomic: a reader can see the file partly shifted.
#pragma once

#include <cstdint>
#include <string>

namespace stormhold {

constexpr int32_t kSpliceBlock = 16384;

// position is 1-based: the text's first byte lands there.
void InsertBytes(int16_t handle, int32_t position, const std::string& text);
void RemoveBytes(int16_t handle, int32_t start, int32_t count);

void BlankBuffer(std::string& text, int16_t n);
// n above 32767 is lowered to 32767, and stored back.
void BlankBufferLong(std::string& text, int32_t& n);

}  // namespace stormhold
