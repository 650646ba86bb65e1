// BZZEncoder: the general-purpose compressor of bundled documents (their directory is stored
// with it). A block-sorting transform, move-to-front ranks and adaptive ZP coding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "GSmartPointer.h"

class ByteStream;

// The input is cut into blocks of this many bytes (the last one holds the rest), so a block
// never exceeds 2^20 coded symbols.
constexpr size_t bzz_block_bytes = 1048575;

// Compresses `size` bytes with BZZ and writes the stream onto `output`: one ZP-coded stream
// of blocks ended by a zero block size, each block coded with the fastest-adapting speed
// (fshift 0). The same input always gives the same bytes; an empty input writes no byte.
// Raises "ZPCodec.write_error" when `output` refuses a byte.
void bzz_encode(const uint8_t* data, size_t size, const GSmartPointer<ByteStream>& output);

// The block-sorting transform of `n` ≥ 1 bytes followed by an end marker that sorts before
// every byte: the last column of the sorted rotations, n + 1 symbols in row order, stored
// into `symbols` with the marker's row holding 0. Returns that row (1 … n). Linear time
// (induced suffix sorting), about 10 bytes of memory per input byte.
uint32_t bzz_block_transform(const uint8_t* block, size_t n, std::vector<uint8_t>& symbols);
