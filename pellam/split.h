// The split itself: messages.hdr read in large blocks, each block's headers
// gathered per area file and appended in a few large locked writes of
// whole headers, what is short of a full write carried to the next block;
// then what nodes append while the run holds the file.
#pragma once

#include <cstdint>

#include "pellam/run.h"

namespace pellam {

// Splits the headers in [from, to) of messages.hdr. ESC ends the split
// after the header in hand.
void SplitHeaders(Run& run, int32_t from, int32_t to);

// A lock over the whole of messages.hdr, held through the rename.
void LockMessages(Run& run);

// After the rename: splits what nodes append to messages.old while they
// hold it open for writing; the process still holding it, or 0.
int TakeLateHeaders(Run& run);

}  // namespace pellam
