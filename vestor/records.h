// VESTOR's records: the .13 record built from a .12 one with its echo name,
// and the fingerprint that tells a batch a node changed since it was read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/boardfiles.h"

namespace stormhold::vestor {

// Where each area number's echo record starts in the echo text (1-based),
// 0 for none: the first record of a number wins, as a search from the start
// would find it. Indexed by the number as 16 bits.
using EchoIndex = std::vector<int32_t>;

EchoIndex IndexEchoNames(const std::string& echo_text);

// Builds the .13 record of the .12 record `number` (counting from 1).
void ConvertRecord(const MsgAreaRecord12& old_record, int32_t number, const std::string& echo_text,
                   const EchoIndex& echo_index, MsgAreaRecord13& new_record);

// The .13 records of `count` .12 records, the first of them number
// `first` + 1, into `out` (count * 194 bytes).
void ConvertRecords(const char* old_bytes, int32_t first, int32_t count,
                    const std::string& echo_text, const EchoIndex& echo_index, char* out);

uint64_t Fingerprint(const char* bytes, size_t size);

}  // namespace stormhold::vestor
