// BZZEncoder: induced suffix sorting for the block transform, the move-to-front rank model
// and the block framing of a BZZ stream.
#include "BZZEncoder.h"

#include <algorithm>
#include <cstring>

#include "ByteStream.h"
#include "ZPCodec.h"

namespace {

// ---- Suffix sorting (SA-IS) ----
//
// Works on a string of int32 symbols below `alphabet` whose last symbol is 0 and occurs
// nowhere else, which every recursion level preserves. Suffix types: S when smaller than the
// suffix after it, L otherwise; an LMS position is an S position after an L position.

std::vector<uint8_t> suffix_types(const int32_t* s, int32_t n) {
  std::vector<uint8_t> is_s(size_t(n), 0);
  is_s[size_t(n - 1)] = 1;
  for (int32_t i = n - 2; i >= 0; i--)
    is_s[size_t(i)] = s[i] < s[i + 1] || (s[i] == s[i + 1] && is_s[size_t(i + 1)] != 0);
  return is_s;
}

bool is_lms(const std::vector<uint8_t>& is_s, int32_t i) {
  return i > 0 && is_s[size_t(i)] != 0 && is_s[size_t(i - 1)] == 0;
}

// The first (or one past the last) slot of every symbol's bucket.
void find_buckets(const int32_t* s, int32_t n, int32_t alphabet, bool ends,
                  std::vector<int32_t>& bucket) {
  bucket.assign(size_t(alphabet), 0);
  for (int32_t i = 0; i < n; i++) bucket[size_t(s[i])]++;
  int32_t sum = 0;
  for (int32_t& slot : bucket) {
    const int32_t count = slot;
    sum += count;
    slot = ends ? sum : sum - count;
  }
}

// From the LMS suffixes in `sa` (other slots −1), places the L suffixes from the bucket heads
// left to right, then the S suffixes from the bucket ends right to left.
void induce(const int32_t* s, int32_t* sa, int32_t n, int32_t alphabet,
            const std::vector<uint8_t>& is_s, std::vector<int32_t>& bucket) {
  find_buckets(s, n, alphabet, false, bucket);
  for (int32_t i = 0; i < n; i++) {
    const int32_t j = sa[i] - 1;
    if (j >= 0 && is_s[size_t(j)] == 0) sa[bucket[size_t(s[j])]++] = j;
  }
  find_buckets(s, n, alphabet, true, bucket);
  for (int32_t i = n - 1; i >= 0; i--) {
    const int32_t j = sa[i] - 1;
    if (j >= 0 && is_s[size_t(j)] != 0) sa[--bucket[size_t(s[j])]] = j;
  }
}

// Whether the LMS substrings at a and b (each up to and including the next LMS position)
// are equal. The unique final 0 ends every comparison within the string.
bool same_lms_substring(const int32_t* s, const std::vector<uint8_t>& is_s, int32_t a, int32_t b) {
  for (int32_t d = 0;; d++) {
    if (s[a + d] != s[b + d] || is_s[size_t(a + d)] != is_s[size_t(b + d)]) return false;
    // Equal types so far: b + d is an LMS position exactly when a + d is.
    if (d > 0 && is_lms(is_s, a + d)) return true;
  }
}

// Fills sa[0 … n − 1] with the starts of the suffixes of s in increasing order.
void sort_suffixes(const int32_t* s, int32_t* sa, int32_t n, int32_t alphabet) {
  const std::vector<uint8_t> is_s = suffix_types(s, n);
  std::vector<int32_t> bucket;

  // Sort the LMS substrings: place the LMS positions at their bucket ends and induce.
  std::fill(sa, sa + n, -1);
  find_buckets(s, n, alphabet, true, bucket);
  for (int32_t i = 1; i < n; i++)
    if (is_lms(is_s, i)) sa[--bucket[size_t(s[i])]] = i;
  induce(s, sa, n, alphabet, is_s, bucket);

  // Name them in sorted order; equal substrings share a name. Two LMS positions are at
  // least 2 apart, so p / 2 gives each its own slot in the upper part of sa.
  int32_t lms_count = 0;
  for (int32_t i = 0; i < n; i++)
    if (is_lms(is_s, sa[i])) sa[lms_count++] = sa[i];
  std::fill(sa + lms_count, sa + n, -1);
  int32_t names = 0;
  int32_t previous = -1;
  for (int32_t i = 0; i < lms_count; i++) {
    const int32_t p = sa[i];
    if (previous < 0 || !same_lms_substring(s, is_s, p, previous)) names++;
    previous = p;
    sa[lms_count + p / 2] = names - 1;
  }
  for (int32_t i = n - 1, j = n - 1; i >= lms_count; i--)
    if (sa[i] >= 0) sa[j--] = sa[i];

  // Order the LMS suffixes: directly when every name is unique, else by recursion on the
  // string of names (in text order, ending with the unique name 0 of the final symbol).
  int32_t* reduced = sa + n - lms_count;
  if (names < lms_count)
    sort_suffixes(reduced, sa, lms_count, names);
  else
    for (int32_t i = 0; i < lms_count; i++) sa[reduced[i]] = i;

  // Put the sorted LMS suffixes at their bucket ends, last first, and induce the rest.
  for (int32_t i = 1, j = 0; i < n; i++)
    if (is_lms(is_s, i)) reduced[j++] = i;
  for (int32_t i = 0; i < lms_count; i++) sa[i] = reduced[sa[i]];
  std::fill(sa + lms_count, sa + n, -1);
  find_buckets(s, n, alphabet, true, bucket);
  for (int32_t i = lms_count - 1; i >= 0; i--) {
    const int32_t p = sa[i];
    sa[i] = -1;
    sa[--bucket[size_t(s[p])]] = p;
  }
  induce(s, sa, n, alphabet, is_s, bucket);
}

// ---- Rank coding ----

constexpr int bzz_context_count = 260;
constexpr int end_marker_rank = 256;
constexpr uint32_t frequency_limit = 0x10000000;

void encode_raw(ZPCodec& zp, uint32_t value, int bits) {
  for (int j = bits - 1; j >= 0; j--) zp.encode_pass_through(int((value >> j) & 1));
}

// `bits` bits of `value` as a binary tree of contexts under ctx[1 …].
void encode_tree(ZPCodec& zp, ZPContext* ctx, int value, int bits) {
  int node = 1;
  for (int j = bits - 1; j >= 0; j--) {
    const int bit = (value >> j) & 1;
    zp.encode_bit(bit, ctx[node]);
    node = 2 * node + bit;
  }
}

// Ranks 0 and 1 have a decision each (by the previous rank); then one flag per class 2 … 3,
// 4 … 7, …, 128 … 255 and the offset within the class; the marker fails every flag.
void encode_rank(ZPCodec& zp, ZPContext* ctx, int rank, int previous_rank) {
  const int first = std::min(previous_rank, 2);
  zp.encode_bit(rank == 0, ctx[first]);
  if (rank == 0) return;
  zp.encode_bit(rank == 1, ctx[3 + first]);
  if (rank == 1) return;
  int base = 6;
  for (int bits = 1, low = 2; low < end_marker_rank; bits++, low *= 2) {
    const bool in_class = rank < 2 * low;
    zp.encode_bit(in_class, ctx[base]);
    if (in_class) {
      encode_tree(zp, ctx + base, rank - low, bits);
      return;
    }
    base += 1 << bits;
  }
}

// The move-to-front list with frequencies for its first four entries: a byte seen often
// stays near the front instead of being pushed back by every rare byte.
class RankModel {
 public:
  RankModel() {
    for (int i = 0; i < 256; i++) order_[i] = uint8_t(i);
  }

  [[nodiscard]] int rank_of(uint8_t byte) const {
    return int(static_cast<const uint8_t*>(std::memchr(order_, byte, sizeof order_)) - order_);
  }

  // Moves `byte`, found at `rank`, forward (fshift 0: the increment doubles every time).
  void update(uint8_t byte, int rank) {
    add_ += add_;
    if (add_ > frequency_limit) {
      add_ >>= 24;
      for (uint32_t& f : frequency_) f >>= 24;
    }
    uint32_t weight = add_;
    if (rank < 4) weight += frequency_[rank];
    int k = rank;
    if (k >= 4) {
      std::memmove(order_ + 4, order_ + 3, size_t(k - 3));
      k = 3;
    }
    for (; k > 0 && weight >= frequency_[k - 1]; k--) {
      order_[k] = order_[k - 1];
      frequency_[k] = frequency_[k - 1];
    }
    order_[k] = byte;
    frequency_[k] = weight;
  }

 private:
  uint8_t order_[256];
  uint32_t frequency_[4] = {0, 0, 0, 0};
  uint32_t add_ = 4;
};

void encode_block(ZPCodec& zp, ZPContext* ctx, const uint8_t* block, size_t n,
                  std::vector<uint8_t>& symbols) {
  const uint32_t marker_row = bzz_block_transform(block, n, symbols);
  encode_raw(zp, uint32_t(n + 1), 24);
  zp.encode_pass_through(0);  // fshift 0
  RankModel model;
  int previous_rank = 3;
  for (size_t row = 0; row <= n; row++) {
    if (row == marker_row) {
      encode_rank(zp, ctx, end_marker_rank, previous_rank);
      previous_rank = end_marker_rank;
      continue;
    }
    const uint8_t byte = symbols[row];
    const int rank = model.rank_of(byte);
    encode_rank(zp, ctx, rank, previous_rank);
    previous_rank = rank;
    model.update(byte, rank);
  }
}

}  // namespace

uint32_t bzz_block_transform(const uint8_t* block, size_t n, std::vector<uint8_t>& symbols) {
  // Bytes shift up by one so that 0 is the marker, smaller than all of them and unique.
  const int32_t length = int32_t(n + 1);
  std::vector<int32_t> text(static_cast<size_t>(length));
  for (size_t i = 0; i < n; i++) text[i] = int32_t(block[i]) + 1;
  text[n] = 0;
  std::vector<int32_t> order(static_cast<size_t>(length));
  sort_suffixes(text.data(), order.data(), length, 257);
  text.clear();
  text.shrink_to_fit();

  symbols.resize(n + 1);
  uint32_t marker_row = 0;
  for (int32_t row = 0; row < length; row++) {
    const int32_t start = order[size_t(row)];
    if (start == 0) {
      marker_row = uint32_t(row);
      symbols[size_t(row)] = 0;
    } else {
      symbols[size_t(row)] = block[start - 1];
    }
  }
  return marker_row;
}

void bzz_encode(const uint8_t* data, size_t size, const GSmartPointer<ByteStream>& output) {
  const GSmartPointer<ZPCodec> zp = ZPCodec::open_encoder(output, true);
  // One set of contexts for the whole stream: they carry over from block to block.
  ZPContext ctx[bzz_context_count] = {};
  std::vector<uint8_t> symbols;
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(bzz_block_bytes, size - done);
    encode_block(*zp, ctx, data + done, n, symbols);
    done += n;
  }
  encode_raw(*zp, 0, 24);
  zp->finish();
}
