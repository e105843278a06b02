#include "platform/memory.h"

#include <cstdint>

#include "platform/syscalls.h"

namespace stormhold {

namespace {

// The size of a large page on x86-64 and most 64-bit Linux machines; where
// it is another, the advice below only goes unheeded.
constexpr size_t kLargePage = size_t{2} << 20;

size_t RoundUp(size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }

}  // namespace

char* MemoryBlockAllocate(size_t bytes, bool large_pages) {
  if (bytes == 0) bytes = 1;
  const size_t length = RoundUp(bytes);
  // Mapped one large page longer, so that the block can start on a large
  // page's boundary; the ends beyond it are given back.
  void* mapped = Sys().mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
  if (aligned > start) Sys().munmap(mapped, aligned - start);
  if (const uintptr_t tail = start + kLargePage - aligned; tail > 0) {
    Sys().munmap(reinterpret_cast<void*>(aligned + length), tail);
  }
  if (large_pages) Sys().madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

void MemoryBlockFree(char* block, size_t bytes) {
  if (block == nullptr) return;
  Sys().munmap(block, RoundUp(bytes == 0 ? 1 : bytes));
}

}  // namespace stormhold
