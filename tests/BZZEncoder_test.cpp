// Tests of the BZZ compressor: known streams byte for byte, the block transform against a
// plain sort of rotations, and round trips through the test decoder across block boundaries.
#include "BZZEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "BZZTestDecoder.h"
#include "MemoryStream.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Bytes& data) {
  GSmartPointer<MemoryStream> memory = new MemoryStream();
  bzz_encode(data.data(), data.size(), memory);
  return memory->bytes();
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The directory records of a two-page document with one dictionary, and their stream.
const Bytes directory_records = [] {
  Bytes b = {0x00, 0x00, 0x1d, 0x00, 0x00, 0x42, 0x00, 0x00, 0x44, 0x00, 0x01, 0x01};
  const std::string ids("dict0001.iff\0p0001.djvu\0p0002.djvu\0", 35);
  b.insert(b.end(), ids.begin(), ids.end());
  return b;
}();
const Bytes directory_stream = {0xff, 0xff, 0xcf, 0xbf, 0x8a, 0x1f, 0xe5, 0x26, 0x23, 0x68,
                                0x13, 0x23, 0xa8, 0x41, 0xf3, 0x2f, 0xbe, 0xa2, 0xb4, 0x1b,
                                0x18, 0xe4, 0x44, 0x1a, 0x6e, 0xec, 0x8e, 0xcd, 0x1a, 0x2b,
                                0xbb, 0xaf, 0xc9, 0x46, 0x3c, 0x41, 0x18, 0x09, 0x7f};

struct KnownStream {
  const char* name;
  Bytes data;
  Bytes stream;
};

const KnownStream known_streams[] = {
    {"banana",
     bytes_of("banana"),
     {0xff, 0xff, 0xf8, 0xff, 0x3d, 0xcf, 0x0e, 0x8f, 0x7e, 0xdb, 0xe3}},
    {"directory_of_two_pages", directory_records, directory_stream},
    // Only the zero block size and the flush, all within the bits the coder drops.
    {"empty", {}, {}},
};

class BZZKnownStream : public ::testing::TestWithParam<KnownStream> {};

TEST_P(BZZKnownStream, EncodesToTheKnownBytes) {
  EXPECT_EQ(encode(GetParam().data), GetParam().stream);
}

TEST_P(BZZKnownStream, KnownBytesDecodeToTheData) {
  EXPECT_EQ(bzz_decode(GetParam().stream), GetParam().data);
}

INSTANTIATE_TEST_SUITE_P(BZZ, BZZKnownStream, ::testing::ValuesIn(known_streams), CaseName());

// ---- The block transform ----

// The last column of the sorted rotations of block·marker, by comparing suffixes directly.
Bytes naive_transform(const Bytes& block, uint32_t& marker_row) {
  const size_t n = block.size();
  std::vector<size_t> starts(n + 1);
  for (size_t i = 0; i <= n; i++) starts[i] = i;
  // A suffix that ends first is smaller: the marker sorts before every byte.
  std::sort(starts.begin(), starts.end(), [&](size_t a, size_t b) {
    return std::lexicographical_compare(block.begin() + long(a), block.end(),
                                        block.begin() + long(b), block.end());
  });
  Bytes out(n + 1);
  for (size_t row = 0; row <= n; row++) {
    if (starts[row] == 0) {
      marker_row = uint32_t(row);
      out[row] = 0;
    } else {
      out[row] = block[starts[row] - 1];
    }
  }
  return out;
}

Bytes random_bytes(size_t n, int alphabet, unsigned seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (uint8_t& c : b) c = uint8_t('a' + int(random() % unsigned(alphabet)));
  return b;
}

Bytes fibonacci_word(size_t n) {
  std::string a = "a", b = "ab";
  while (b.size() < n) {
    const std::string next = b + a;
    a = b;
    b = next;
  }
  return bytes_of(b.substr(0, n));
}

Bytes periodic(size_t n, const std::string& period) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(period[i % period.size()]);
  return b;
}

struct TransformCase {
  const char* name;
  Bytes block;
};

const TransformCase transform_cases[] = {
    {"one_byte", {0x41}},
    {"zero_byte", {0x00}},
    {"two_equal", {0x00, 0x00}},
    {"byte_ff_run", Bytes(300, 0xff)},
    {"banana", bytes_of("banana")},
    {"mississippi", bytes_of("mississippi")},
    {"fibonacci", fibonacci_word(2000)},
    {"period_3", periodic(1000, "abc")},
    {"period_with_run", periodic(999, "aaab")},
    {"binary_random", random_bytes(3000, 2, 1)},
    {"all_bytes_descending",
     [] {
       Bytes b(512);
       for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(255 - i % 256);
       return b;
     }()},
};

class BZZTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(BZZTransform, MatchesSortedRotations) {
  const Bytes& block = GetParam().block;
  uint32_t expected_row = 0;
  const Bytes expected = naive_transform(block, expected_row);
  Bytes symbols;
  EXPECT_EQ(bzz_block_transform(block.data(), block.size(), symbols), expected_row);
  EXPECT_EQ(symbols, expected);
}

INSTANTIATE_TEST_SUITE_P(BZZ, BZZTransform, ::testing::ValuesIn(transform_cases), CaseName());

TEST(BZZTransform, MatchesSortedRotationsOnManySmallBlocks) {
  // Small alphabets make long equal runs and deep recursion of the suffix sort likely.
  for (unsigned seed = 0; seed < 400; seed++) {
    const size_t n = 1 + seed % 97;
    const int alphabet = 1 + int(seed % 4);
    const Bytes block = random_bytes(n, alphabet, seed);
    uint32_t expected_row = 0;
    const Bytes expected = naive_transform(block, expected_row);
    Bytes symbols;
    ASSERT_EQ(bzz_block_transform(block.data(), block.size(), symbols), expected_row)
        << "seed " << seed;
    ASSERT_EQ(symbols, expected) << "seed " << seed;
  }
}

// ---- Round trips ----

Bytes english_like_text(size_t n, unsigned seed) {
  static const char* const words[] = {
      "the",     "of",         "and",     "to",   "in",    "a",    "is",     "that",
      "for",     "it",         "as",      "was",  "with",  "be",   "by",     "on",
      "not",     "he",         "this",    "are",  "or",    "his",  "from",   "at",
      "which",   "but",        "have",    "page", "shape", "book", "letter", "quillo",
      "encoder", "dictionary", "Chapter", "\n\n", ",",     "."};
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < n) {
    text += words[random() % (sizeof words / sizeof words[0])];
    text += ' ';
  }
  text.resize(n);
  return bytes_of(text);
}

Bytes random_bytes_full(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (uint8_t& c : b) c = uint8_t(random());
  return b;
}

struct RoundTripCase {
  const char* name;
  Bytes data;
  std::vector<uint32_t> block_symbols;  // expected size field of every block
};

constexpr uint32_t full_block = uint32_t(bzz_block_bytes + 1);

const RoundTripCase round_trip_cases[] = {
    {"single_byte", {0x7f}, {2}},
    {"random_small", random_bytes_full(5000, 2), {5001}},
    {"text_small", english_like_text(20000, 3), {20001}},
    {"all_zero_bytes", Bytes(100000, 0x00), {100001}},
    {"random_one_block_exactly", random_bytes_full(bzz_block_bytes, 4), {full_block}},
    {"random_one_byte_over", random_bytes_full(bzz_block_bytes + 1, 5), {full_block, 2}},
    {"text_across_two_boundaries",
     english_like_text(2 * bzz_block_bytes + 777, 6),
     {full_block, full_block, 778}},
    {"equal_bytes_across_boundary", Bytes(bzz_block_bytes + 5000, 0xff), {full_block, 5001}},
    {"period_7_across_boundary", periodic(bzz_block_bytes + 3, "quillo!"), {full_block, 4}},
    {"long_period_across_boundary",
     [] {
       // A random kilobyte repeated: long equal suffixes at every shift of the period.
       const Bytes unit = random_bytes_full(1021, 7);
       Bytes b;
       while (b.size() < bzz_block_bytes + 100) b.insert(b.end(), unit.begin(), unit.end());
       return b;
     }(),
     {full_block, uint32_t(((bzz_block_bytes + 100 + 1020) / 1021) * 1021 - bzz_block_bytes + 1)}},
};

class BZZRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BZZRoundTrip, DecodesToTheInputWithFixedBlocksAndSpeed) {
  const Bytes stream = encode(GetParam().data);
  std::vector<BZZBlockHeader> blocks;
  EXPECT_EQ(bzz_decode(stream, &blocks), GetParam().data);
  std::vector<uint32_t> sizes;
  for (const BZZBlockHeader& block : blocks) {
    sizes.push_back(block.symbols);
    EXPECT_EQ(block.fshift, 0);
  }
  EXPECT_EQ(sizes, GetParam().block_symbols);
}

INSTANTIATE_TEST_SUITE_P(BZZ, BZZRoundTrip, ::testing::ValuesIn(round_trip_cases), CaseName());

TEST(BZZEncode, RepetitiveDataCompressesToAFewBytes) {
  // The ranks of a run are all 0 after the first, so they cost almost nothing; a fault in
  // the model or the context numbering shows up as a much longer stream.
  EXPECT_LT(encode(Bytes(bzz_block_bytes + 5000, 0xff)).size(), 200u);
  EXPECT_LT(encode(periodic(200000, "quillo!")).size(), 200u);
}

TEST(BZZEncode, RefusedWriteRaisesTheCoderError) {
  GSmartPointer<MemoryStream> memory = new MemoryStream();
  memory->set_write_limit(3);
  const Bytes data = random_bytes_full(1000, 8);
  EXPECT_EQ(message_of([&] { bzz_encode(data.data(), data.size(), memory); }),
            key("ZPCodec.write_error"));
  EXPECT_EQ(memory->bytes().size(), 3u);
}

TEST(BZZDecode, CorruptStreamsAreRefused) {
  // A flipped bit early in a stream changes the ranks, so the walk or the markers fail, or
  // the decoded bytes differ; the decoder must never return the input unchanged.
  const Bytes data = english_like_text(3000, 9);
  const Bytes stream = encode(data);
  int refused = 0;
  for (size_t i = 0; i < 12; i++) {
    Bytes corrupt = stream;
    corrupt[i] ^= 0x10;
    try {
      EXPECT_NE(bzz_decode(corrupt), data) << "byte " << i;
    } catch (const std::runtime_error&) {
      refused++;
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
