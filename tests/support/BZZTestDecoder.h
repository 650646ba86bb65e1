// BZZTestDecoder: a test-only decoder of BZZ streams (the compressor of bundled-document
// directories), written from the decoding side: ranks are read back through the same
// contexts and move-to-front model, and the block transform is undone by walking the
// last-to-first mapping, independently of the encoder's suffix sorting.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "JB2TestDecoder.h"

namespace bzz_test {

constexpr uint32_t max_block_symbols = 4096 * 1024;
constexpr int marker_rank = 256;
// A valid stream never makes the ZP decoder read this far past its last byte.
constexpr size_t max_read_past_end = 8;

inline uint32_t decode_raw(ZPTestDecoder& zp, int bits) {
  uint32_t value = 0;
  for (int j = 0; j < bits; j++) value = (value << 1) | uint32_t(zp.decode_pass_through());
  return value;
}

inline int decode_rank(ZPTestDecoder& zp, ZPContext* ctx, int previous_rank) {
  const int first = previous_rank < 2 ? previous_rank : 2;
  if (zp.decode_bit(ctx[first])) return 0;
  if (zp.decode_bit(ctx[3 + first])) return 1;
  int base = 6;
  for (int bits = 1, low = 2; low < marker_rank; bits++, low *= 2) {
    if (zp.decode_bit(ctx[base])) {
      int node = 1;
      for (int j = 0; j < bits; j++) node = 2 * node + zp.decode_bit(ctx[base + node]);
      return low + node - (1 << bits);
    }
    base += 1 << bits;
  }
  return marker_rank;
}

// Move-to-front list with frequencies kept for its first four places.
struct RankModel {
  uint8_t order[256];
  uint32_t frequency[4] = {0, 0, 0, 0};
  uint32_t add = 4;
  int fshift = 0;

  explicit RankModel(int shift) : fshift(shift) {
    for (int i = 0; i < 256; i++) order[i] = uint8_t(i);
  }

  void update(int rank) {
    const uint8_t byte = order[rank];
    add += add >> fshift;
    if (add > 0x10000000) {
      add >>= 24;
      for (uint32_t& f : frequency) f >>= 24;
    }
    uint32_t weight = add;
    if (rank < 4) weight += frequency[rank];
    int k = rank;
    for (; k >= 4; k--) order[k] = order[k - 1];
    for (; k > 0 && weight >= frequency[k - 1]; k--) {
      order[k] = order[k - 1];
      frequency[k] = frequency[k - 1];
    }
    order[k] = byte;
    frequency[k] = weight;
  }
};

// Undoes the block transform of `symbols` (the marker's row excluded) and appends the bytes.
inline void invert_block(const std::vector<uint8_t>& symbols, uint32_t marker_row,
                         std::vector<uint8_t>& out) {
  const size_t rows = symbols.size();
  const size_t n = rows - 1;
  std::vector<uint32_t> count(256, 0), earlier(rows, 0);
  for (size_t row = 0; row < rows; row++) {
    if (row == marker_row) continue;
    earlier[row] = count[symbols[row]]++;
  }
  std::vector<uint32_t> first(256, 0);
  uint32_t below = 1;  // row 0 is the marker's suffix
  for (int c = 0; c < 256; c++) {
    first[size_t(c)] = below;
    below += count[size_t(c)];
  }
  const size_t start = out.size();
  out.resize(start + n);
  size_t row = 0;
  for (size_t q = n; q-- > 0;) {
    if (row == marker_row)
      throw std::runtime_error("BZZ block: the transform walk meets the marker early");
    const uint8_t c = symbols[row];
    out[start + q] = c;
    row = first[c] + earlier[row];
  }
  if (row != marker_row)
    throw std::runtime_error("BZZ block: the transform walk does not end on the marker");
}

}  // namespace bzz_test

// How one block of a stream was coded.
struct BZZBlockHeader {
  uint32_t symbols = 0;  // data bytes + 1
  int fshift = 0;
};

// Decodes a whole BZZ stream; `blocks`, when given, receives each block's header. Throws
// std::runtime_error for a block size above the limit, a block with no or two end markers,
// a transform that does not invert, and a stream that runs past its end. An empty stream (no
// block) decodes to no bytes.
inline std::vector<uint8_t> bzz_decode(const std::vector<uint8_t>& stream,
                                       std::vector<BZZBlockHeader>* blocks = nullptr) {
  using namespace bzz_test;
  ZPTestDecoder zp(stream);
  std::vector<ZPContext> ctx(260, 0);
  std::vector<uint8_t> out;
  std::vector<uint8_t> symbols;
  for (;;) {
    const uint32_t size = decode_raw(zp, 24);
    if (size == 0) break;
    if (size > max_block_symbols)
      throw std::runtime_error("BZZ block of " + std::to_string(size) + " symbols (at most " +
                               std::to_string(max_block_symbols) + ")");
    int fshift = 0;
    if (zp.decode_pass_through()) fshift = 1 + zp.decode_pass_through();
    if (blocks) blocks->push_back({size, fshift});
    RankModel model(fshift);
    symbols.assign(size, 0);
    int64_t marker_row = -1;
    int previous_rank = 3;
    for (uint32_t row = 0; row < size; row++) {
      const int rank = decode_rank(zp, ctx.data(), previous_rank);
      previous_rank = rank;
      if (rank == marker_rank) {
        if (marker_row >= 0) throw std::runtime_error("BZZ block with two end markers");
        marker_row = row;
        continue;
      }
      symbols[row] = model.order[rank];
      model.update(rank);
    }
    if (marker_row < 0) throw std::runtime_error("BZZ block without an end marker");
    if (marker_row == 0) throw std::runtime_error("BZZ block with its end marker in row 0");
    invert_block(symbols, uint32_t(marker_row), out);
    if (zp.bytes_read() > stream.size() + max_read_past_end)
      throw std::runtime_error("BZZ stream runs past its end");
  }
  if (zp.bytes_read() > stream.size() + max_read_past_end)
    throw std::runtime_error("BZZ stream runs past its end");
  return out;
}
