// Large working blocks of memory: the DOS "allocate memory" service for
// blocks of megabytes.
//
// Where the system offers it, a block lies on large pages: a program that
// walks a block of tens of megabytes would otherwise take a page fault for
// every 4 KiB it first touches and miss the address cache at nearly every
// step. Nothing of a block is in memory before it is first touched.
#pragma once

#include <cstddef>

namespace stormhold {

// A block of at least `bytes` bytes, zero until written; nullptr when the
// system has no memory to give. `large_pages` false keeps it on small ones:
// for a block written in scattered pieces and not walked, whose pages cost
// little to first touch one by one, while a large page that is fresh may
// cost milliseconds on a virtual machine.
char* MemoryBlockAllocate(size_t bytes, bool large_pages = true);

// Gives back a block from MemoryBlockAllocate with the same `bytes`.
void MemoryBlockFree(char* block, size_t bytes);

}  // namespace stormhold
