// Tests of the JB2 encoder: number walk and cell pool, the two pixel templates, record
// order, positions, resets and errors; whole pages are decoded by the test decoder and,
// when it is installed, by minidjvu.
#include "JB2EncodeCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "GBitmap.h"
#include "GException.h"
#include "JB2Image.h"
#include "JB2TestDecoder.h"
#include "MemoryStream.h"
#include "RunProgram.h"
#include "TestSupport.h"

namespace {

// ---------------------------------------------------------------------------------------
// Helpers

GSmartPointer<GBitmap> to_gbitmap(const TestBitmap& b) {
  // GBitmap::make takes rows before columns, while TestBitmap takes width before height, so the
  // sizes swap places here. Row y stays row y, so the two forms share one orientation.
  GSmartPointer<GBitmap> out = GBitmap::make(b.height, b.width, 0);
  for (int32_t y = 0; y < b.height; y++)
    for (int32_t x = 0; x < b.width; x++) out->row(y)[x] = uint8_t(b.at(x, y));
  return out;
}

// Goes the other way from to_gbitmap and reads pixels through row(), so tests can compare the
// content of two bitmaps whatever their origin.
TestBitmap to_test(GBitmap& b) {
  TestBitmap out(b.column_count(), b.row_count());
  for (int32_t y = 0; y < out.height; y++)
    for (int32_t x = 0; x < out.width; x++) out.set(x, y, b.row(y)[x]);
  return out;
}

// Glyph-like random shapes: a few filled rectangles and some noise.
TestBitmap random_shape(std::mt19937& rng, int32_t w, int32_t h, double noise = 0.03) {
  TestBitmap b(w, h);
  // An empty shape must leave here, because the code below takes remainders by w and h and would
  // divide by zero.
  if (w == 0 || h == 0) return b;
  const int strokes = 1 + int(rng() % 4);
  for (int s = 0; s < strokes; s++) {
    // The second corner is drawn from what is left beyond the first, so rectangles stay inside and
    // hold at least one pixel. With w = 10 and x0 = 7 the remainder is by 3, which gives x1 from 7
    // to 9.
    const int32_t x0 = int32_t(rng() % uint32_t(w)), y0 = int32_t(rng() % uint32_t(h));
    const int32_t x1 = x0 + int32_t(rng() % uint32_t(w - x0)),
                  y1 = y0 + int32_t(rng() % uint32_t(h - y0));
    for (int32_t y = y0; y <= y1; y++)
      for (int32_t x = x0; x <= x1; x++) b.set(x, y, 1);
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Noise inverts pixels instead of only adding black, so it also punches holes into the
  // rectangles.
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++)
      if (unit(rng) < noise) b.set(x, y, 1 - b.at(x, y));
  return b;
}

// A variant of `shape` for refinement: some pixels flipped, possibly resized by a pixel or two.
TestBitmap perturbed(std::mt19937& rng, const TestBitmap& shape, int32_t grow_w, int32_t grow_h) {
  // Sizes stop at zero, so shrinking a one-pixel-wide shape by two gives a bitmap without columns,
  // not a negative width. Callers that need pixels must handle that case themselves.
  TestBitmap b(std::max(0, shape.width + grow_w), std::max(0, shape.height + grow_h));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int32_t y = 0; y < b.height; y++)
    for (int32_t x = 0; x < b.width; x++) {
      // When the variant is larger than the shape, this asks for positions beyond the shape's
      // edges, so at() has to answer there too.
      int v = shape.at(x, y);
      if (unit(rng) < 0.05) v = 1 - v;
      b.set(x, y, v);
    }
  return b;
}

// A bare encoder writing to memory, for tests that drive the codec without an image. Members are
// initialized in the order of declaration, and each one needs the one before it: the coder takes
// the stream and the codec takes the coder.
struct CodecFixture {
  GSmartPointer<MemoryStream> memory = new MemoryStream();
  GSmartPointer<ZPCodec> zp = ZPCodec::open_encoder(memory, true);
  JB2EncodeCodec codec{zp};
  std::vector<uint8_t> finish() {
    // The coder must be finished before the bytes are taken, because its last bytes reach the
    // stream only in the flush.
    zp->finish();
    return memory->bytes();
  }
};

// Each call writes to a new stream, so two results for the same image can be compared byte by
// byte.
std::vector<uint8_t> encode_image(JB2Image& image) {
  const GSmartPointer<MemoryStream> memory = new MemoryStream();
  image.encode_to(memory);
  return memory->bytes();
}

// The page as the placements draw it: every glyph bitmap stamped at its placement.
TestBitmap render(JB2Image& image) {
  // This is the expected page of the whole-image tests. It is built from the placements alone and
  // knows nothing of records, so it gives the same answer whether a glyph was coded directly,
  // refined or copied.
  TestBitmap page(image.width(), image.height());
  for (int i = 0; i < image.placement_count(); i++) {
    const JB2Placement p = image.placement(i);
    GBitmap* bitmap = image.glyph(int(p.glyph)).bitmap;
    // A placement gives the corner of the whole bitmap, white margins included. The encoder places
    // copies by the black area instead, and both ways must end in the same pixels. A glyph without
    // a bitmap draws nothing.
    if (bitmap != nullptr) page.stamp(to_test(*bitmap), p.left, p.bottom);
  }
  return page;
}

// Keeps the start record (0) and the end record (11), so expected lists have to name them as well.
std::vector<int32_t> record_types(const JB2TestPage& page) {
  std::vector<int32_t> types;
  for (const JB2TestRecord& r : page.records) types.push_back(r.type);
  return types;
}

// ---------------------------------------------------------------------------------------
// The number walk

struct Step {
  // Held in 64 bits because some walks below span the whole int32 range.
  int64_t cutoff;
  // False where the range alone settles the decision, so that nothing needs to be written for it.
  bool coded;
  bool decision;
};

// Plays the encoder's part: it asks for the decision that leads towards the value, then takes it.
// The final check confirms that the decisions alone lead back to the value, which is all a decoder
// has to go on.
std::vector<Step> walk_of(int32_t value, int32_t low, int32_t high) {
  std::vector<Step> steps;
  JB2NumberWalk walk(low, high);
  while (!walk.is_done()) {
    const bool decision = walk.decision_for(value);
    // Recorded before the step is taken, since stepping moves the walk on to its next cutoff.
    steps.push_back({walk.cutoff(), walk.is_coded(), decision});
    walk.step(decision);
    // A walk that failed to narrow would otherwise loop without end. The check of the result below
    // then reports it.
    if (steps.size() > 80) break;
  }
  EXPECT_EQ(walk.result(), value);
  return steps;
}

// A decision says whether the value is at least the cutoff. For 5 the cutoffs grow through 1, 3
// and 7 until 7 is too large, which leaves 3 to 6. Halving follows: at least 5 leaves 5 and 6, and
// not at least 6 leaves 5.
TEST(JB2NumberWalk, FiveInZeroToElevenWalksTheWorkedCutoffs) {
  const std::vector<Step> steps = walk_of(5, 0, 11);
  ASSERT_EQ(steps.size(), 6u);
  const int64_t cutoffs[] = {0, 1, 3, 7, 5, 6};
  const bool decisions[] = {true, true, true, false, true, false};
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(steps[i].cutoff, cutoffs[i]) << i;
    EXPECT_EQ(steps[i].decision, decisions[i]) << i;
    // Only the first decision is implied: low = 0 is not below cutoff 0.
    EXPECT_EQ(steps[i].coded, i != 0) << i;
  }
}

// The bounds run across zero, so the ranges include wholly negative ones, wholly non-negative ones
// and ones with both signs. That covers the sign decision both where it is implied and where it
// has to be coded.
TEST(JB2NumberWalk, EveryValueOfSmallRangesComesBack) {
  for (int32_t low = -19; low <= 19; low++)
    for (int32_t high = low; high <= low + 45; high++)
      for (int32_t value = low; value <= high; value++) {
        JB2NumberWalk walk(low, high);
        // The step limit turns an endless walk into a failed is_done() check.
        int steps = 0;
        while (!walk.is_done() && steps++ < 80) walk.step(walk.decision_for(value));
        ASSERT_TRUE(walk.is_done());
        ASSERT_EQ(walk.result(), value) << low << " " << high;
      }
}

TEST(JB2NumberWalk, RangeBoundsOfTheFormat) {
  // Both ends of the range for position differences, their neighbours, and the values around zero
  // where the sign decision changes.
  for (int32_t v : {-262143, -262142, -1, 0, 1, 131071, 262141, 262142})
    walk_of(v, jb2_min_difference, jb2_max_size);
  // Sizes use a range that starts at 0, so here the sign decision is implied.
  for (int32_t v : {0, 1, 2, 262142}) walk_of(v, 0, jb2_max_size);
  // The whole int32 range walks without overflow.
  for (int32_t v : {INT32_MIN, INT32_MIN + 1, -1, 0, INT32_MAX - 1, INT32_MAX})
    walk_of(v, INT32_MIN, INT32_MAX);
  // A single-value range codes nothing.
  for (const Step& s : walk_of(7, 7, 7)) EXPECT_FALSE(s.coded);
}

// ---------------------------------------------------------------------------------------
// The number coder and its cell pool

TEST(JB2NumberCoder, AllocatesCellsAlongTheWalkEvenWhereImplied) {
  // A root of 0 means that the tree has no cells yet, which is why allocation starts at cell 1.
  // Coding 5 in 0 to 11 takes six steps and so uses cells 1 to 6, including one for the implied
  // first step. Coding it again follows the same path and allocates nothing.
  CodecFixture f;
  uint32_t root = 0;
  EXPECT_EQ(f.codec.next_cell(), 1u);
  f.codec.code_number(5, 0, 11, root);
  EXPECT_EQ(root, 1u);
  EXPECT_EQ(f.codec.next_cell(), 7u);
  f.codec.code_number(5, 0, 11, root);
  EXPECT_EQ(f.codec.next_cell(), 7u);
  const std::vector<uint8_t> bytes = f.finish();
  ZPTestDecoder zp(bytes);
  // The decoder grows a tree of its own from a zero root. It gets the numbers back only if it
  // allocates and visits cells in the same order as the encoder.
  NumberTestDecoder numbers(zp);
  uint32_t decoded_root = 0;
  EXPECT_EQ(numbers.decode(0, 11, decoded_root), 5);
  EXPECT_EQ(numbers.decode(0, 11, decoded_root), 5);
}

TEST(JB2NumberCoder, BoundsCodeAndValuesBeyondRaiseBeforeCodingAnything) {
  // Each value lies exactly one beyond an end of its range. The checks at the end show that a
  // refusal leaves the root, the cell pool and the output as they were, so nothing is half coded.
  CodecFixture f;
  uint32_t root = 0;
  EXPECT_EQ(message_of([&] { f.codec.code_number(-1, 0, 11, root); }),
            ERR_MSG("JB2Image.bad_number"));
  EXPECT_EQ(message_of([&] { f.codec.code_number(12, 0, 11, root); }),
            ERR_MSG("JB2Image.bad_number"));
  EXPECT_EQ(message_of([&] { f.codec.code_number(262143, 0, jb2_max_size, root); }),
            ERR_MSG("JB2Image.bad_number"));
  EXPECT_EQ(
      message_of([&] { f.codec.code_number(-262144, jb2_min_difference, jb2_max_size, root); }),
      ERR_MSG("JB2Image.bad_number"));
  EXPECT_EQ(root, 0u);
  EXPECT_EQ(f.codec.next_cell(), 1u);
  // A coder that was given no decision writes no bytes even when it is finished.
  EXPECT_TRUE(f.finish().empty());
}

TEST(JB2NumberCoder, RangeBoundsCodeAndDecode) {
  // Besides the ranges of sizes and differences, this has a range of one value, where no decision
  // is written, a wholly negative one, and a pair of neighbours. Each range gets its own root, and
  // both of its ends go through that one tree.
  const std::pair<int32_t, int32_t> ranges[] = {
      {0, 11}, {0, jb2_max_size}, {jb2_min_difference, jb2_max_size}, {0, 0}, {-5, -2}, {3, 4}};
  CodecFixture f;
  std::vector<uint32_t> roots(std::size(ranges), 0);
  for (size_t i = 0; i < std::size(ranges); i++) {
    f.codec.code_number(ranges[i].first, ranges[i].first, ranges[i].second, roots[i]);
    f.codec.code_number(ranges[i].second, ranges[i].first, ranges[i].second, roots[i]);
  }
  const std::vector<uint8_t> bytes = f.finish();
  ZPTestDecoder zp(bytes);
  NumberTestDecoder numbers(zp);
  std::vector<uint32_t> droots(std::size(ranges), 0);
  for (size_t i = 0; i < std::size(ranges); i++) {
    EXPECT_EQ(numbers.decode(ranges[i].first, ranges[i].second, droots[i]), ranges[i].first);
    EXPECT_EQ(numbers.decode(ranges[i].first, ranges[i].second, droots[i]), ranges[i].second);
  }
}

TEST(JB2NumberCoder, RootBeyondTheAllocatedCellsIsRefused) {
  CodecFixture f;
  // No cell has been allocated yet, so even root 1 points beyond the pool. A root has to be 0 or
  // lie below next_cell().
  uint32_t root = 1;
  EXPECT_EQ(message_of([&] { f.codec.code_number(3, 0, 11, root); }),
            ERR_MSG("JB2Image.bad_numcontext"));
  uint32_t fresh = 0;
  f.codec.code_number(3, 0, 11, fresh);
  // A reset takes back the cells but cannot reach the callers' roots. The root kept in `fresh` is
  // still 1 while next_cell() is 1 again, so it is refused. Whoever resets the coder must also set
  // its roots to 0.
  f.codec.reset_number_coder();
  EXPECT_EQ(f.codec.next_cell(), 1u);
  EXPECT_EQ(message_of([&] { f.codec.code_number(3, 0, 11, fresh); }),
            ERR_MSG("JB2Image.bad_numcontext"));
}

struct NumberCase {
  const char* name;
  uint32_t seed;
  int count;
  // When true, the test resets the coder each time the pool passes the limit. When false, the pool
  // has to grow to hold every cell.
  bool reset_after_limit;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case prints its name instead
// of the raw bytes of the struct.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class JB2NumberRoundTrip : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JB2NumberRoundTrip, RandomNumbersInRandomRangesDecode) {
  const NumberCase& c = GetParam();
  std::mt19937 rng(c.seed);
  // Everything the decoding loop needs to repeat the encoder's calls. The stream itself carries
  // neither ranges nor roots, so both sides must agree on them for each number.
  struct Item {
    int32_t value, low, high;
    int root;
    bool reset_after;
  };
  // Far fewer roots than numbers, and roots are picked independently of the ranges. One tree
  // therefore serves numbers of different ranges, which works only if implied steps move through
  // its cells as well.
  constexpr int roots = 11;
  std::vector<Item> items;
  CodecFixture f;
  std::vector<uint32_t> root(roots, 0);
  int resets = 0;
  uint32_t peak = 0;
  for (int i = 0; i < c.count; i++) {
    Item it{};
    // Four kinds of range: small ones from 0, the full range of differences, ranges around zero
    // with random bounds, and the full range of sizes.
    const int kind = int(rng() % 4);
    if (kind == 0) {
      it.low = 0;
      it.high = int32_t(rng() % 12);
    } else if (kind == 1) {
      it.low = jb2_min_difference;
      it.high = jb2_max_size;
    } else if (kind == 2) {
      it.low = -int32_t(rng() % 1000);
      it.high = int32_t(rng() % 1000);
    } else {
      it.low = 0;
      it.high = jb2_max_size;
    }
    // The number of values in the range, so the remainder below reaches both ends. The widest
    // range, -262143 to 262142, gives 524286, and a range with equal bounds gives 1.
    const uint32_t span = uint32_t(it.high - it.low) + 1;
    // Mostly small magnitudes, as real positions and sizes are.
    it.value = rng() % 3 == 0 ? it.low + int32_t(rng() % span)
                              : std::min(it.high, std::max(it.low, int32_t(rng() % 64) - 20));
    it.root = int(rng() % roots);
    f.codec.code_number(it.value, it.low, it.high, root[size_t(it.root)]);
    peak = std::max(peak, f.codec.next_cell());
    // Checked after the number has been coded, and noted in the item, so that the decoder resets
    // between the same two numbers.
    if (c.reset_after_limit && f.codec.next_cell() > jb2_cell_reset_limit) {
      f.codec.reset_number_coder();
      // Old roots must go with the old cells. Once cells are handed out again, a kept root could
      // point into some other tree.
      root.assign(roots, 0);
      it.reset_after = true;
      resets++;
    }
    items.push_back(it);
  }
  // The case with 50 numbers is too short to be held to this, so only long runs must have reset at
  // least once.
  if (c.reset_after_limit && c.count > 1000) {
    EXPECT_GT(resets, 0);
  }
  if (!c.reset_after_limit) {
    EXPECT_GT(f.codec.cell_capacity(), 20500u);  // the pool has grown
  }
  const std::vector<uint8_t> bytes = f.finish();
  ZPTestDecoder zp(bytes);
  NumberTestDecoder numbers(zp);
  std::vector<uint32_t> droot(roots, 0);
  for (size_t i = 0; i < items.size(); i++) {
    const Item& it = items[i];
    ASSERT_EQ(numbers.decode(it.low, it.high, droot[size_t(it.root)]), it.value) << i;
    // Done after the item is decoded, because the encoder also reset after coding it. One number
    // earlier or later, the two sides would use different cells.
    if (it.reset_after) {
      numbers.reset();
      droot.assign(roots, 0);
    }
  }
}

const NumberCase number_cases[] = {
    {"Few", 1, 50, true},
    {"AcrossResets", 2, 30000, true},
    {"GrowingPool", 3, 30000, false},
};

// Case names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, JB2NumberRoundTrip, ::testing::ValuesIn(number_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------
// Pixel templates

TEST(JB2LibraryRect, IsTheBlackArea) {
  // The bounds are inclusive. Columns 2 to 5 give a width of 5 - 2 + 1 = 4, and rows 1 to 3 give a
  // height of 3.
  TestBitmap b(7, 5);
  b.set(2, 1, 1);
  b.set(5, 3, 1);
  b.set(3, 2, 1);
  const GSmartPointer<GBitmap> g = to_gbitmap(b);
  const JB2Rect r = library_rect_of(*g);
  EXPECT_EQ(r.left, 2);
  EXPECT_EQ(r.right, 5);
  EXPECT_EQ(r.bottom, 1);
  EXPECT_EQ(r.top, 3);
  EXPECT_EQ(r.width(), 4);
  EXPECT_EQ(r.height(), 3);
  // Without black pixels right and top are -1 while left and bottom are 0, so the same sum gives
  // -1 - 0 + 1 = 0 for width and height.
  const GSmartPointer<GBitmap> blank = GBitmap::make(4, 6, 0);
  const JB2Rect e = library_rect_of(*blank);
  EXPECT_EQ(e.right, -1);
  EXPECT_EQ(e.top, -1);
  EXPECT_EQ(e.left, 0);
  EXPECT_EQ(e.bottom, 0);
  EXPECT_EQ(e.width(), 0);
  EXPECT_EQ(e.height(), 0);
}

// Black pixels at every distance from the edges of wide rows must be found, in both forms.
TEST(JB2LibraryRect, WideRowsGiveTheBoxOfAPixelScan) {
  std::mt19937 random(31);
  for (int trial = 0; trial < 300; trial++) {
    const int columns = std::uniform_int_distribution<int>(1, 90)(random);
    const int rows = std::uniform_int_distribution<int>(1, 6)(random);
    const GSmartPointer<GBitmap> g = GBitmap::make(rows, columns, 0);
    // The expected box, updated as pixels are set. Right and top start at -1, which is also the
    // answer for a bitmap that stays blank.
    int left = columns, right = -1, bottom = -1, top = -1;
    const int inked = std::uniform_int_distribution<int>(0, 3)(random);
    for (int k = 0; k < inked; k++) {
      const int y = std::uniform_int_distribution<int>(0, rows - 1)(random);
      const int x = std::uniform_int_distribution<int>(0, columns - 1)(random);
      g->row(y)[x] = 1;
      left = std::min(left, x);
      right = std::max(right, x);
      bottom = bottom < 0 ? y : std::min(bottom, y);
      top = std::max(top, y);
    }
    // The packed form is read in place and must give the same rectangle.
    const GSmartPointer<GBitmap> packed = new GBitmap(*g, 0);
    // Packs a copy, so the loop below has the same pixels once unpacked and once packed.
    packed->pack();
    for (GBitmap* bitmap : {g.get(), packed.get()}) {
      const JB2Rect r = library_rect_of(*bitmap);
      ASSERT_EQ(r.right, right) << columns;
      ASSERT_EQ(r.top, top);
      // For a blank bitmap `left` still holds the column count and `bottom` is still -1, while
      // library_rect_of gives 0 for both, so these two are compared only when there is a black
      // pixel.
      if (right >= 0) {
        ASSERT_EQ(r.left, left) << columns;
        ASSERT_EQ(r.bottom, bottom);
      }
    }
    // Asked after the rectangle was taken, to show that reading the packed form did not unpack it.
    if (right >= 0) {
      ASSERT_TRUE(packed->is_packed());
    }
  }
}

// Contexts whose state has moved away from 0.
std::vector<int> touched(const ZPContext* contexts, int count) {
  // Contexts start at 0, so the indices listed here show which neighbourhoods the coder met. The
  // result is in ascending order and can be compared directly with an expected list.
  std::vector<int> out;
  for (int i = 0; i < count; i++)
    if (contexts[i] != 0) out.push_back(i);
  return out;
}

TEST(JB2Templates, OnePixelBitmapUsesTemplateZero) {
  // A single pixel has no neighbours inside the bitmap, and everything outside counts as white, so
  // the context is 0. The pixel's own value is not part of its context, so both values must give
  // the same answer.
  for (int pixel : {0, 1}) {
    CodecFixture f;
    TestBitmap b(1, 1);
    b.set(0, 0, pixel);
    const GSmartPointer<GBitmap> g = to_gbitmap(b);
    f.codec.code_direct(*g);
    // A direct context is made of ten neighbouring pixels, which gives 1024 of them. Refinement
    // uses eleven, which gives 2048.
    EXPECT_EQ(touched(f.codec.direct_contexts(), 1024), std::vector<int>{0}) << pixel;
  }
}

TEST(JB2Templates, EmptyBitmapsCodeNoDecision) {
  for (auto [w, h] : {std::pair<int, int>{0, 5}, {5, 0}, {0, 0}}) {
    CodecFixture f;
    const GSmartPointer<GBitmap> g = GBitmap::make(h, w, 0);
    std::mt19937 rng(1);
    // The reference has pixels of its own, which shows that the size of the new bitmap alone
    // decides whether anything is coded.
    const GSmartPointer<GBitmap> ref = to_gbitmap(random_shape(rng, 4, 4));
    f.codec.code_direct(*g);
    f.codec.code_refined(*g, *ref, library_rect_of(*ref));
    EXPECT_TRUE(touched(f.codec.direct_contexts(), 1024).empty());
    EXPECT_TRUE(touched(f.codec.refine_contexts(), 2048).empty());
    EXPECT_TRUE(f.finish().empty());
  }
}

// A 1 × 1 glyph over references whose black pixel sits where the alignment says.
struct AlignmentCase {
  const char* name;
  TestBitmap reference;
  // The glyph has one pixel and so no neighbours of its own. Every bit set here therefore comes
  // from the reference, which makes the alignment readable from the context number.
  int expected_context;
};

void PrintTo(const AlignmentCase& c, std::ostream* os) { *os << c.name; }

TestBitmap bitmap_from(int32_t w, int32_t h, std::initializer_list<std::pair<int, int>> black) {
  // Pairs are (x, y) with y counted upwards, so in a column of three rows y = 2 is the top one.
  TestBitmap b(w, h);
  for (auto [x, y] : black) b.set(x, y, 1);
  return b;
}

class JB2Alignment : public ::testing::TestWithParam<AlignmentCase> {};

TEST_P(JB2Alignment, ReferenceMiddleLiesUnderTheNewPixel) {
  const AlignmentCase& c = GetParam();
  CodecFixture f;
  const GSmartPointer<GBitmap> glyph = to_gbitmap(bitmap_from(1, 1, {{0, 0}}));
  const GSmartPointer<GBitmap> reference = to_gbitmap(c.reference);
  f.codec.code_refined(*glyph, *reference, library_rect_of(*reference));
  EXPECT_EQ(touched(f.codec.refine_contexts(), 2048), std::vector<int>{c.expected_context});
}

// When the black area has an even number of columns or rows, its middle is the left or lower of
// the two central ones. In TwoColumnArea, columns 1 and 2 are black and the pixel lies over column
// 1, which sets 0x10; column 2, to its right, adds 0x08. In TwoRowArea the pixel lies over row 1,
// and row 2 above it adds 0x40.
const AlignmentCase alignment_cases[] = {
    // Same size, black area filling the reference: no shift, R0[x'] is bit 4.
    {"FullAreaSameSize", bitmap_from(1, 1, {{0, 0}}), 0x10},
    // Black area in the middle column of three: the pixel lies over column 1.
    {"MiddleOfThreeColumns", bitmap_from(3, 1, {{1, 0}}), 0x10},
    // A two-column black area: the pixel lies over its left column.
    {"TwoColumnArea", bitmap_from(4, 1, {{1, 0}, {2, 0}}), 0x10 | 0x08},
    // Black area left of a wide blank reference: only the area counts, not the bitmap.
    {"AreaNotBitmap", bitmap_from(9, 1, {{0, 0}}), 0x10},
    // Rows: the pixel lies over the middle row; the row above is R1, the one below Rm.
    {"RowAboveAndBelow", bitmap_from(1, 3, {{0, 2}, {0, 0}}), 0x40 | 0x02},
    // A two-row black area: the pixel lies over its lower row.
    {"TwoRowArea", bitmap_from(1, 4, {{0, 1}, {0, 2}}), 0x40 | 0x10},
    // A blank reference: everything read is white.
    {"BlankReference", TestBitmap(5, 5), 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, JB2Alignment, ::testing::ValuesIn(alignment_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct BitmapCase {
  const char* name;
  uint32_t seed;
  // The size of the first glyph. Later ones differ from it by up to two pixels each way but keep
  // at least one row and column.
  int32_t width;
  int32_t height;
  bool refine;
  int32_t grow_w;  // refinement: size change against the parent
  int32_t grow_h;
  // The reference then has an empty black area, and the only black pixels of the glyph are those
  // flipped by perturbed().
  bool blank_parent;
};

void PrintTo(const BitmapCase& c, std::ostream* os) { *os << c.name; }

class JB2BitmapRoundTrip : public ::testing::TestWithParam<BitmapCase> {};

// Packed bitmaps (as pages give them) are read in place; both forms must code the same bytes.
TEST_P(JB2BitmapRoundTrip, DecodesToTheSamePixelsAndContexts) {
  const BitmapCase& c = GetParam();
  std::vector<uint8_t> bytes_of_form[2];
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "unpacked");
    // Seeded again for each form, so both passes build the same glyphs and their bytes can be
    // compared at the end.
    std::mt19937 rng(c.seed);
    CodecFixture f;
    const auto in_form = [packed](const TestBitmap& b) {
      GSmartPointer<GBitmap> g = to_gbitmap(b);
      if (packed) g->pack();
      return g;
    };
    // Coding reads the bitmap and leaves its form and margin as they were.
    const auto expect_untouched = [packed](GBitmap& g, const TestBitmap& b) {
      // The form is checked before to_test reads the pixels, so the comparison itself cannot
      // change the answer. Bitmaps without pixels are left out of the check of the form.
      if (b.width > 0 && b.height > 0) {
        EXPECT_EQ(g.is_packed(), packed);
      }
      EXPECT_EQ(g.margin(), 0);
      EXPECT_EQ(to_test(g), b) << "coding must not change the pixels";
    };
    // Several glyphs through the same contexts, as on a page.
    struct Coded {
      TestBitmap shape;
      // The decoder's library holds shapes cut down to their black area, so it refines against
      // this one. The encoder keeps the full parent and passes the rectangle instead, and both
      // must see the same reference pixels.
      TestBitmap parent_cropped;
    };
    std::vector<Coded> coded;
    for (int n = 0; n < 12; n++) {
      const int32_t w = n == 0 ? c.width : std::max(1, c.width + int32_t(rng() % 5) - 2);
      const int32_t h = n == 0 ? c.height : std::max(1, c.height + int32_t(rng() % 5) - 2);
      TestBitmap parent = c.blank_parent ? TestBitmap(w, h) : random_shape(rng, w, h);
      // Without refinement the random shape itself is coded; with it, the glyph is a disturbed
      // copy of its parent.
      TestBitmap shape = c.refine ? perturbed(rng, parent, c.grow_w, c.grow_h) : parent;
      const GSmartPointer<GBitmap> g = in_form(shape);
      if (c.refine) {
        const GSmartPointer<GBitmap> p = in_form(parent);
        const JB2Rect rect = library_rect_of(*p);
        f.codec.code_refined(*g, *p, rect);
        expect_untouched(*p, parent);
      } else {
        f.codec.code_direct(*g);
      }
      expect_untouched(*g, shape);
      coded.push_back({shape, parent.cropped()});
    }
    const std::vector<uint8_t> bytes = f.finish();
    ZPTestDecoder zp(bytes);
    // Declared outside the loop because contexts keep adapting from one glyph to the next.
    // Starting afresh for each glyph would lose step with the encoder at the second one.
    ZPContext direct[1024] = {};
    ZPContext refine[2048] = {};
    for (size_t n = 0; n < coded.size(); n++) {
      const TestBitmap& s = coded[n].shape;
      const TestBitmap decoded =
          c.refine ? decode_refined(zp, refine, s.width, s.height, coded[n].parent_cropped)
                   : decode_direct(zp, direct, s.width, s.height);
      ASSERT_EQ(decoded, s) << "glyph " << n;
    }
    // Matching pixels alone say little about contexts that were hardly used. Equal final states
    // show that both sides adapted the same ones, and that the kind of coding not used in this
    // case left its own contexts at 0.
    EXPECT_TRUE(std::equal(direct, direct + 1024, f.codec.direct_contexts()));
    EXPECT_TRUE(std::equal(refine, refine + 2048, f.codec.refine_contexts()));
    bytes_of_form[packed ? 1 : 0] = bytes;
  }
  EXPECT_EQ(bytes_of_form[0], bytes_of_form[1]);
}

// After the name come seed, width, height, refine, the two size changes and blank_parent.
// RefineMuchWider turns a glyph about 6 columns wide into one about 46 wide, so most of its pixels
// have no reference beneath them.
const BitmapCase bitmap_cases[] = {
    {"DirectOnePixel", 1, 1, 1, false, 0, 0, false},
    {"DirectOneRow", 2, 40, 1, false, 0, 0, false},
    {"DirectOneColumn", 3, 1, 40, false, 0, 0, false},
    {"DirectGlyph", 4, 23, 31, false, 0, 0, false},
    {"DirectWide", 5, 700, 9, false, 0, 0, false},
    {"DirectLarge", 6, 180, 150, false, 0, 0, false},
    {"RefineSameSize", 7, 20, 25, true, 0, 0, false},
    {"RefineWider", 8, 17, 21, true, 3, 0, false},
    {"RefineNarrowerShorter", 9, 30, 30, true, -4, -3, false},
    {"RefineTaller", 10, 12, 9, true, 1, 5, false},
    {"RefineOnePixel", 11, 1, 1, true, 0, 0, false},
    {"RefineBlankParent", 12, 15, 14, true, 2, 1, true},
    {"RefineMuchWider", 13, 6, 6, true, 40, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, JB2BitmapRoundTrip, ::testing::ValuesIn(bitmap_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------
// Whole images

// A glyph for the record-order table: its parent and what its bitmap looks like.
enum class Pixels { none, blank, shape };

struct GlyphPlan {
  // Index of the glyph this one is refined from, or -1 for a glyph coded by itself.
  int32_t parent;
  Pixels pixels;
};

struct PlacementPlan {
  uint32_t glyph;
  uint16_t left;
  uint16_t bottom;
};

struct RecordOrderCase {
  const char* name;
  std::vector<GlyphPlan> glyphs;
  std::vector<PlacementPlan> placements;
  // Expected record types, in order: 0 start, 1 new glyph, 2 new glyph for the library only, 4
  // refined glyph, 5 refined glyph for the library only, 7 copy, 11 end.
  std::vector<int32_t> records;
  bool codes_empty_shape = false;  // a library shape with no rows or columns
};

void PrintTo(const RecordOrderCase& c, std::ostream* os) { *os << c.name; }

GSmartPointer<JB2Image> build_image(const RecordOrderCase& c, uint32_t seed) {
  // The seed fixes the shapes, so a case gives the same image each time it is built. Pixels::none
  // leaves the glyph's bitmap unset, which is not the same as a blank bitmap.
  std::mt19937 rng(seed);
  GSmartPointer<JB2Image> image = JB2Image::make();
  image->set_dimensions(200, 120);
  for (const GlyphPlan& g : c.glyphs) {
    JB2Glyph glyph;
    glyph.parent = g.parent;
    if (g.pixels == Pixels::blank) glyph.bitmap = GBitmap::make(5, 4, 0);
    if (g.pixels == Pixels::shape) {
      const TestBitmap base = random_shape(rng, 9 + int32_t(rng() % 6), 11 + int32_t(rng() % 6));
      glyph.bitmap = to_gbitmap(base);
    }
    image->add_glyph(glyph);
  }
  // JB2Placement takes left, bottom, glyph, whereas the plan lists the glyph first.
  for (const PlacementPlan& p : c.placements) image->add_placement({p.left, p.bottom, p.glyph});
  return image;
}

class JB2RecordOrder : public ::testing::TestWithParam<RecordOrderCase> {};

TEST_P(JB2RecordOrder, RecordsComeInTheLibraryOrderAndThePageDecodes) {
  const RecordOrderCase& c = GetParam();
  // The record list shows how the page was coded and the pixel comparison shows that it was coded
  // correctly. An encoder that never copied or refined could pass the second check alone.
  GSmartPointer<JB2Image> image = build_image(c, 5);
  JB2TestPage page = JB2TestDecoder(encode_image(*image)).decode();
  EXPECT_EQ(record_types(page), c.records);
  EXPECT_EQ(page.width, 200);
  EXPECT_EQ(page.height, 120);
  EXPECT_EQ(page.start_flag, 0);
  EXPECT_EQ(page.page, render(*image));
}

// A glyph enters the library once, and each later placement of it is a copy. Parents that are not
// in the library yet are coded first. In UnplacedAncestorsOldestFirst only glyph 2 is placed:
// glyph 0 comes first as a 2, glyph 1 is refined from it as a 5, and glyph 2 follows as a 4. A
// parent coded this way counts as known, so when it is placed later, that is a plain copy (7).
const RecordOrderCase record_order_cases[] = {
    {"NoPlacements", {{-1, Pixels::shape}}, {}, {0, 11}},
    {"GlyphPlacedTwiceIsCopied", {{-1, Pixels::shape}}, {{0, 10, 50}, {0, 40, 52}}, {0, 1, 7, 11}},
    {"RefinedFromPlacedParent",
     {{-1, Pixels::shape}, {0, Pixels::shape}},
     {{0, 10, 50}, {1, 40, 52}},
     {0, 1, 4, 11}},
    {"UnplacedAncestorsOldestFirst",
     {{-1, Pixels::shape}, {0, Pixels::shape}, {1, Pixels::shape}},
     {{2, 10, 50}},
     {0, 2, 5, 4, 11}},
    {"AncestorCodedOnceForTwoChildren",
     {{-1, Pixels::shape}, {0, Pixels::shape}, {0, Pixels::shape}},
     {{1, 10, 50}, {2, 40, 50}, {1, 70, 50}},
     {0, 2, 4, 4, 7, 11}},
    {"ParentPlacedAfterItsChildIsACopy",
     {{-1, Pixels::shape}, {0, Pixels::shape}},
     {{1, 10, 50}, {0, 40, 52}},
     {0, 2, 4, 7, 11}},
    {"GlyphWithoutBitmapCodesNothing",
     {{-1, Pixels::none}, {-1, Pixels::shape}},
     {{0, 10, 50}, {1, 40, 50}, {0, 60, 50}},
     {0, 1, 11}},
    {"AncestorWithoutBitmapIsAnEmptyShape",
     {{-1, Pixels::none}, {0, Pixels::shape}},
     {{1, 10, 50}},
     {0, 2, 4, 11},
     true},
    {"BlankGlyphCopies",
     {{-1, Pixels::blank}},
     {{0, 10, 50}, {0, 30, 50}, {0, 5, 20}},
     {0, 1, 7, 7, 11}},
    {"NewRowsAndSameRow",
     {{-1, Pixels::shape}, {-1, Pixels::shape}, {-1, Pixels::shape}},
     {{0, 10, 90}, {1, 25, 91}, {2, 40, 88}, {0, 5, 40}, {1, 190, 40}, {2, 199, 119}},
     {0, 1, 1, 1, 7, 7, 7, 11}},
};

INSTANTIATE_TEST_SUITE_P(Cases, JB2RecordOrder, ::testing::ValuesIn(record_order_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(JB2Encoding, CopyOfABlankGlyphIsPlacedWithNoRowsOrColumns) {
  const RecordOrderCase c{"", {{-1, Pixels::blank}}, {{0, 10, 50}, {0, 30, 60}}, {}};
  GSmartPointer<JB2Image> image = build_image(c, 1);
  const JB2TestPage page = JB2TestDecoder(encode_image(*image)).decode();
  ASSERT_EQ(record_types(page), (std::vector<int32_t>{0, 1, 7, 11}));
  // Record 0 is the start and record 1 the first placement, so the second placement is at index 2.
  const JB2TestRecord& copy = page.records[2];
  EXPECT_EQ(copy.rows, 0);
  EXPECT_EQ(copy.columns, 0);
  // Placed by its (empty) black area, at the placement's corner.
  EXPECT_EQ(copy.left, 30);
  EXPECT_EQ(copy.bottom, 60);
}

TEST(JB2Encoding, CopiesArePlacedByTheBlackArea) {
  TestBitmap b(10, 8);
  b.set(3, 2, 1);
  b.set(6, 5, 1);
  GSmartPointer<JB2Image> image = JB2Image::make();
  image->set_dimensions(100, 100);
  JB2Glyph g;
  g.bitmap = to_gbitmap(b);
  image->add_glyph(g);
  image->add_placement({20, 30, 0});
  image->add_placement({50, 31, 0});
  const JB2TestPage page = JB2TestDecoder(encode_image(*image)).decode();
  ASSERT_EQ(record_types(page), (std::vector<int32_t>{0, 1, 7, 11}));
  // The black area covers columns 3 to 6 and rows 2 to 5 of the bitmap. The second placement, at
  // (50, 31), is therefore coded at 50 + 3 = 53 and 31 + 2 = 33, with a size of 4 by 4.
  EXPECT_EQ(page.records[2].left, 53);
  EXPECT_EQ(page.records[2].bottom, 33);
  EXPECT_EQ(page.records[2].columns, 4);
  EXPECT_EQ(page.records[2].rows, 4);
  EXPECT_EQ(page.page, render(*image));
}

TEST(JB2Encoding, EmptyImageIsStartAndEndOnly) {
  GSmartPointer<JB2Image> image = JB2Image::make();
  image->set_dimensions(2550, 3300);
  const JB2TestPage page = JB2TestDecoder(encode_image(*image)).decode();
  EXPECT_EQ(record_types(page), (std::vector<int32_t>{0, 11}));
  EXPECT_EQ(page.width, 2550);
  EXPECT_EQ(page.height, 3300);
  // An image whose dimensions were never set encodes as well, with a width of 0.
  GSmartPointer<JB2Image> zero = JB2Image::make();
  const JB2TestPage zero_page = JB2TestDecoder(encode_image(*zero)).decode();
  EXPECT_EQ(record_types(zero_page), (std::vector<int32_t>{0, 11}));
  EXPECT_EQ(zero_page.width, 0);
}

// A page of many glyphs in reading order, with refinements, copies and library-only
// parents, and `strays` placements anywhere (partly outside the page), whose wide
// position differences fill the number coder's cells. With `empty_shapes`, some glyphs
// are blank or have no rows or columns.
struct PagePlan {
  uint32_t seed;
  int32_t glyphs;
  int32_t width;
  int32_t height;
  int32_t strays;
  bool empty_shapes;
};

GSmartPointer<JB2Image> random_page(const PagePlan& plan) {
  const int32_t glyph_count = plan.glyphs, width = plan.width, height = plan.height;
  std::mt19937 rng(plan.seed);
  GSmartPointer<JB2Image> image = JB2Image::make();
  image->set_dimensions(width, height);
  std::vector<TestBitmap> shapes;
  for (int32_t i = 0; i < glyph_count; i++) {
    JB2Glyph g;
    // The first glyph is always a fresh shape, because there is no earlier glyph to refine.
    const int kind = i == 0 ? 0 : int(rng() % 10);
    TestBitmap shape;
    if (kind < 6 || shapes.empty()) {
      shape = random_shape(rng, 1 + int32_t(rng() % 28), 1 + int32_t(rng() % 34));
    } else if (kind < 9) {
      // Drawn from the glyphs before this one, so a parent always exists and chains of parents
      // cannot form a loop.
      g.parent = int32_t(rng() % uint32_t(i));
      shape =
          perturbed(rng, shapes[size_t(g.parent)], int32_t(rng() % 5) - 2, int32_t(rng() % 5) - 2);
    } else {
      shape = TestBitmap(1 + int32_t(rng() % 5), 1 + int32_t(rng() % 5));  // blank
    }
    if (!plan.empty_shapes) {
      // At least one row, one column and one black pixel.
      if (shape.width == 0 || shape.height == 0)
        shape = TestBitmap(std::max(1, shape.width), std::max(1, shape.height));
      // One black pixel in the corner is enough to keep the black area from being empty. The size
      // is raised first, because perturbed() can shrink a shape down to no rows or columns.
      shape.set(0, 0, 1);
    }
    shapes.push_back(shape);
    g.bitmap = to_gbitmap(shape);
    image->add_glyph(g);
  }
  // Rows of text, top to bottom; most glyphs placed once, some several times, some never.
  int32_t y = height - 40;
  int32_t x = 5;
  // The count runs to one and a half times the number of glyphs, and n wraps round, so the second
  // pass meets glyphs that are already in the library and yields copies. Reaching the bottom of
  // the page ends the loop early.
  for (int32_t n = 0; n < glyph_count * 3 / 2 && y > 0; n++) {
    const uint32_t glyph =
        rng() % 4 == 0 ? rng() % uint32_t(glyph_count) : uint32_t(n % glyph_count);
    if (rng() % 7 == 0) continue;  // leave some glyphs unplaced
    const int32_t jitter = int32_t(rng() % 7) - 3;
    // Placements are unsigned 16-bit numbers. Without the lower bound, a negative bottom near the
    // page edge would wrap to a position far above it.
    image->add_placement({uint16_t(x), uint16_t(std::max(0, y + jitter)), glyph});
    x += shapes[glyph].width + 1 + int32_t(rng() % 9);
    // The line breaks after a glyph is placed, so the last one in a line may run over the right
    // edge.
    if (x > width - 10) {
      x = 2 + int32_t(rng() % 20);
      y -= 30 + int32_t(rng() % 15);
    }
  }
  for (int32_t i = 0; i < plan.strays; i++)
    image->add_placement({uint16_t(rng() % uint32_t(width + 20)),
                          uint16_t(rng() % uint32_t(height + 20)),
                          uint32_t(rng() % uint32_t(glyph_count))});
  return image;
}

TEST(JB2Encoding, RandomPageDecodesAndResetsTheNumberCoder) {
  GSmartPointer<JB2Image> image = random_page({2024, 2500, 8000, 8000, 8000, true});
  const std::vector<uint8_t> bytes = encode_image(*image);
  const JB2TestPage page = JB2TestDecoder(bytes).decode();
  const std::vector<int32_t> types = record_types(page);
  int resets = 0, library_only = 0, refined = 0, copies = 0;
  for (size_t i = 0; i < types.size(); i++) {
    if (types[i] == 9) {
      resets++;
      ASSERT_GT(i, 0u);
      // A reset follows a record that added to the library (or a placement's copy).
      EXPECT_NE(types[i - 1], 9);
      EXPECT_NE(types[i - 1], 0);
    }
    // Type 5 counts in both sums, since it is refined and also kept for the library only.
    library_only += types[i] == 2 || types[i] == 5;
    refined += types[i] == 4 || types[i] == 5;
    copies += types[i] == 7;
  }
  // Two resets also cover coding that starts from a reset coder and fills the cells once more. The
  // sums after it make sure that the page really holds the other kinds of record.
  EXPECT_GE(resets, 2);
  EXPECT_GT(library_only, 0);
  EXPECT_GT(refined, 0);
  EXPECT_GT(copies, 0);
  EXPECT_EQ(page.page, render(*image));
  EXPECT_EQ(encode_image(*image), bytes) << "encoding must be deterministic";
}

TEST(JB2Encoding, PageSizeBeyondTheFormatIsRefused) {
  // Page sizes are coded as numbers from 0 to 262142, so each of these pairs has one side just
  // outside that range. The largest size allowed is tried afterwards.
  for (auto [w, h] : {std::pair<int, int>{262143, 10}, {10, 262143}, {-1, 10}}) {
    GSmartPointer<JB2Image> image = JB2Image::make();
    image->set_dimensions(w, h);
    const GSmartPointer<MemoryStream> memory = new MemoryStream();
    EXPECT_EQ(message_of([&] { image->encode_to(memory); }), ERR_MSG("JB2Image.bad_number"));
  }
  GSmartPointer<JB2Image> largest = JB2Image::make();
  largest->set_dimensions(262142, 262142);
  EXPECT_EQ(JB2TestDecoder(encode_image(*largest)).decode().width, 262142);
}

TEST(JB2Encoding, BadParentsAreRefusedNotFollowedForEver) {
  const RecordOrderCase c{
      "", {{-1, Pixels::shape}, {-1, Pixels::shape}, {-1, Pixels::shape}}, {{2, 10, 10}}, {}};
  {
    GSmartPointer<JB2Image> image = build_image(c, 3);
    // Glyph 2 is placed, its parent is 1, and the parent of 1 is 2 again. Following the parents
    // without a check would never end. Each block builds its own image, since the change is made
    // in place.
    image->glyph(1).parent = 2;
    image->glyph(2).parent = 1;
    const GSmartPointer<MemoryStream> memory = new MemoryStream();
    EXPECT_EQ(message_of([&] { image->encode_to(memory); }), ERR_MSG("JB2Image.bad_parent_shape"));
  }
  {
    GSmartPointer<JB2Image> image = build_image(c, 3);
    // The shortest loop: a glyph that is its own parent.
    image->glyph(2).parent = 2;
    const GSmartPointer<MemoryStream> memory = new MemoryStream();
    EXPECT_EQ(message_of([&] { image->encode_to(memory); }), ERR_MSG("JB2Image.bad_parent_shape"));
  }
  {
    GSmartPointer<JB2Image> image = build_image(c, 3);
    // There are only three glyphs, so this index fails in the lookup and not in the check for
    // loops.
    image->glyph(2).parent = 7;
    const GSmartPointer<MemoryStream> memory = new MemoryStream();
    EXPECT_EQ(message_of([&] { image->encode_to(memory); }),
              ERR_MSG("GContainer.illegal_subscript"));
  }
  {
    GSmartPointer<JB2Image> image = build_image(c, 3);
    // Read as a signed 32-bit index this is negative, so a check against the upper end alone would
    // let it through.
    image->placement(0).glyph = 0x80000000u;
    const GSmartPointer<MemoryStream> memory = new MemoryStream();
    EXPECT_EQ(message_of([&] { image->encode_to(memory); }),
              ERR_MSG("GContainer.illegal_subscript"));
  }
}

TEST(JB2Encoding, WriteErrorsReachTheCallerOfEncodeTo) {
  GSmartPointer<JB2Image> image = random_page({77, 60, 600, 400, 10, true});
  const size_t full = encode_image(*image).size();
  // With more than ten bytes, the three limits below are distinct and fall at the start, in the
  // middle and at the end of the output.
  ASSERT_GT(full, 10u);
  // Refused at the first byte, and refused only at the very last byte (written by the flush).
  for (size_t limit : {size_t{0}, full / 2, full - 1}) {
    SCOPED_TRACE(limit);
    const GSmartPointer<MemoryStream> memory = new MemoryStream();
    memory->set_write_limit(limit);
    EXPECT_EQ(message_of([&] { image->encode_to(memory); }), ERR_MSG("ZPCodec.write_error"));
  }
}

// ---------------------------------------------------------------------------------------
// An independent decoder: minidjvu reads a hand-made single-page document.

constexpr const char* minidjvu_path = "/usr/bin/minidjvu";

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  // Most significant byte first, as the lengths in a DjVu file are stored.
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

std::vector<uint8_t> djvu_document(int32_t width, int32_t height,
                                   const std::vector<uint8_t>& sjbz) {
  std::vector<uint8_t> out = {'A', 'T', '&', 'T', 'F', 'O', 'R', 'M'};
  // The length counts what follows it: 4 bytes for DJVU, 8 and 10 for the INFO header and its
  // data, 8 for the Sjbz header, then the data. With 100 bytes of page data it is 130.
  put_u32(out, uint32_t(4 + 8 + 10 + 8 + sjbz.size()));
  for (char c : std::string("DJVUINFO")) out.push_back(uint8_t(c));
  put_u32(out, 10);
  // Width and height are stored high byte first, but 300 is stored low byte first. A width of 8000
  // becomes 0x1f, 0x40. Only 16 bits of each size are kept, so pages must stay below 65536 pixels
  // a side.
  const uint8_t info[] = {uint8_t(width >> 8),
                          uint8_t(width),
                          uint8_t(height >> 8),
                          uint8_t(height),
                          0x18,
                          0x00,
                          300 & 0xff,
                          300 >> 8,
                          22,
                          1};
  out.insert(out.end(), info, info + 10);
  for (char c : std::string("Sjbz")) out.push_back(uint8_t(c));
  put_u32(out, uint32_t(sjbz.size()));
  out.insert(out.end(), sjbz.begin(), sjbz.end());
  return out;
}

// Reads a raw PBM ("P4") into a bottom-up bitmap.
TestBitmap read_pbm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int32_t w = 0, h = 0;
  in >> magic >> w >> h;
  // Takes the single whitespace byte that ends the header. Left in the stream, it would shift all
  // pixel data by one byte.
  in.get();
  // A missing or malformed file gives an empty bitmap, so the caller's comparison with the
  // rendered page fails instead of the reading.
  if (magic != "P4" || w <= 0 || h <= 0) return TestBitmap();
  TestBitmap b(w, h);
  // Each row fills whole bytes: 10 columns take 2. The leftmost pixel is the highest bit, so x =
  // 10 is in byte 1, shifted down by 7 - 2 = 5. The file starts with the top row, which goes to
  // row h - 1.
  const size_t row_bytes = size_t(w + 7) / 8;
  std::vector<char> row(row_bytes);
  for (int32_t r = 0; r < h; r++) {
    in.read(row.data(), std::streamsize(row_bytes));
    for (int32_t x = 0; x < w; x++)
      b.set(x, h - 1 - r, (uint8_t(row[size_t(x / 8)]) >> (7 - x % 8)) & 1);
  }
  return b;
}

TestBitmap decode_with_minidjvu(JB2Image& image, const std::string& name) {
  const std::vector<uint8_t> doc =
      djvu_document(image.width(), image.height(), encode_image(image));
  // A directory of its own: other test runs may decode pages of the same name at once.
  const TempDirectory dir;
  const std::string djvu = dir.file(name + ".djvu");
  const std::string pbm = dir.file(name + ".pbm");
  {
    // The stream is closed at the end of this block, so the whole document is on disk before the
    // program starts.
    std::ofstream out(djvu, std::ios::binary);
    out.write(reinterpret_cast<const char*>(doc.data()), std::streamsize(doc.size()));
  }
  const std::string command =
      std::string(minidjvu_path) + " '" + djvu + "' '" + pbm + "' >/dev/null 2>&1";
  // A fatal assertion cannot be used in a function that returns a value. After a failure the
  // reading goes on and gives an empty bitmap if no output was written.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_pbm(pbm);
}

class JB2Minidjvu : public ::testing::Test {
 protected:
  // When the program is missing, the fatal assertion fails the test and its body is not run.
  void SetUp() override {
    ASSERT_FALSE(std::ifstream(minidjvu_path).fail())
        << minidjvu_path << " is missing; scripts/install-deps --test installs it";
  }
};

TEST_F(JB2Minidjvu, DecodesARecordOrderPage) {
  for (const RecordOrderCase& c : record_order_cases) {
    SCOPED_TRACE(c.name);
    // minidjvu fails on a shape with no rows or columns (a decoder limitation).
    if (c.placements.empty() || c.codes_empty_shape) continue;
    // Uses another seed than the test with the test decoder, so the same record orders are tried
    // with different shapes.
    GSmartPointer<JB2Image> image = build_image(c, 11);
    EXPECT_EQ(decode_with_minidjvu(*image, std::string("order_") + c.name), render(*image));
  }
}

TEST_F(JB2Minidjvu, DecodesARandomPageWithResets) {
  // minidjvu cannot take shapes without black pixels, so this page has none.
  GSmartPointer<JB2Image> image = random_page({4242, 2500, 8000, 8000, 8000, false});
  // The test decoder first confirms that the page has resets and refined glyphs kept for the
  // library only. Without them, agreement with minidjvu would say nothing about these records.
  const std::vector<int32_t> types = record_types(JB2TestDecoder(encode_image(*image)).decode());
  ASSERT_GE(std::count(types.begin(), types.end(), jb2_dictionary_or_reset), 2);
  ASSERT_GE(std::count(types.begin(), types.end(), jb2_refined_glyph_library_only), 1);
  EXPECT_EQ(decode_with_minidjvu(*image, "random_page"), render(*image));
}

}  // namespace
