// HashSlots: the slots an open-addressing table of a power of two of slots probes for a key.
#pragma once

#include <cstddef>
#include <cstdint>

// The first slot for `key` in a table of `slots` slots: Fibonacci hashing, whose high bits
// spread keys that differ in their low bits.
inline size_t first_slot(uint64_t key, size_t slots) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & (slots - 1);
}

// The slot probed after slot `k`.
inline size_t next_slot(size_t k, size_t slots) { return (k + 1) & (slots - 1); }
