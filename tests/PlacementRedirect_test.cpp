// Tests of moving replaced glyphs' placements: centres, baselines and the page edge.
#include "PlacementRedirect.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "GlyphPictures.h"
#include "JB2Image.h"
#include "ShapeTuning.h"

namespace {

// ---- baseline_estimate -----------------------------------------------------------------------

struct BaselineCase {
  const char* name;
  Picture picture;
  int expected;
};
void PrintTo(const BaselineCase& c, std::ostream* os) { *os << c.name; }

const BaselineCase kBaselineCases[] = {
    {"blank", {"...", "..."}, 0},
    {"lone_pixel", {"X"}, 1},
    // Extents 1, 1, 1, 1: the sum passes two thirds of 4 × 4 after three quarter rows.
    {"thin_column", {"X", "X", "X", "X"}, 3},
    // Bottom rows have extents 1, 1, then 5 each; "X...X" counts from first to last ink.
    {"descender", {"X...X", "X...X", "XXXXX", "X...X", "X....", "X...."}, 10},
};

class BaselineTest : public testing::TestWithParam<BaselineCase> {};

TEST_P(BaselineTest, QuarterRows) {
  EXPECT_EQ(baseline_estimate(*bitmap_from(GetParam().picture)), GetParam().expected);
  // The same from a packed bitmap, which stays packed.
  GSmartPointer<GBitmap> packed = bitmap_from(GetParam().picture);
  packed->pack();
  ASSERT_TRUE(packed->is_packed());
  EXPECT_EQ(baseline_estimate(*packed), GetParam().expected);
  EXPECT_TRUE(packed->is_packed());
}

INSTANTIATE_TEST_SUITE_P(Shapes, BaselineTest, testing::ValuesIn(kBaselineCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- Redirection ---------------------------------------------------------------------------

TEST(LosslessTest, ReplacementOfAnotherSizeMovesThePlacementOntoItsCentre) {
  PageBuilder page;
  page.add({"...", ".X.", "..."}, 0, 0);  // 3 × 3 whose only ink is the centre
  page.add({"X"}, 40, 50);
  tune_lossless(page.image());
  ASSERT_EQ(page.placement(1).glyph, 0u);
  // dx = 0 − 1 − 1 + 3 = 1 and dy the same: the 3 × 3 box is drawn one lower and to the left.
  EXPECT_EQ(page.placement(1).left, 39);
  EXPECT_EQ(page.placement(1).bottom, 49);
}

// A glyph at the page edge whose representative is one column wider and one row taller, with
// its body one row up: the move would go past column or row 0.
struct EdgeCase {
  const char* name;
  int left, bottom;
  int expected_left, expected_bottom;
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

const EdgeCase kEdgeCases[] = {
    {"at_the_corner", 0, 0, 0, 0},
    {"one_off_the_corner", 1, 1, 0, 0},
    {"inside", 5, 7, 4, 6},
};

class EdgeTest : public testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeTest, PlacementStaysOnThePage) {
  const EdgeCase& c = GetParam();
  Picture wider = solid(10, 20);
  for (auto& row : wider) row += '.';
  wider.push_back(std::string(11, '.'));
  wider[10][10] = 'X';  // 11 × 21, one pixel in the extra column, a blank bottom row
  PageBuilder page;
  page.add(wider, 300, 300);
  page.add(solid(10, 20), c.left, c.bottom);
  tune_lossy(page.image(), 300, 200);
  ASSERT_EQ(page.placement(1).glyph, 0u);
  // dx = dy = 1 (w = 10, rw = 11; h = 20, rh = 21); the baselines (14 and 18 quarter rows)
  // agree on dy.
  EXPECT_EQ(page.placement(1).left, c.expected_left);
  EXPECT_EQ(page.placement(1).bottom, c.expected_bottom);
}

INSTANTIATE_TEST_SUITE_P(Placements, EdgeTest, testing::ValuesIn(kEdgeCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Bottom row of a picture shortened to `extent` pixels from the left.
Picture with_bottom_extent(Picture picture, int extent) {
  std::string& bottom = picture.back();
  for (size_t x = extent; x < bottom.size(); x++) bottom[x] = '.';
  return picture;
}

// `blank` empty rows below the picture, then a row with one pixel in the middle.
Picture with_mark_below(Picture picture, int blank) {
  const size_t w = picture[0].size();
  for (int k = 0; k < blank; k++) picture.push_back(std::string(w, '.'));
  picture.push_back(std::string(w, '.'));
  picture.back()[w / 2] = 'X';
  return picture;
}

struct AlignCase {
  const char* name;
  Picture representative;
  Picture member;
  int bottom_shift;  // how far the member's placement moves down
};
void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.name; }

// Member baselines: 14 quarter rows for 12 × 20, 27 for 12 × 40 (w ÷ 16 + 1 = 1).
const AlignCase kAlignCases[] = {
    {"same_shape", solid(12, 20), solid(12, 20), 0},
    // Representative baseline 16: e = 2 rounds to t = 1 (dy from the sizes is 0).
    {"representative_baseline_2_higher", with_bottom_extent(solid(12, 20), 3), solid(12, 20), 1},
    // e = −2 rounds to t = −1: the placement moves up.
    {"representative_baseline_2_lower", solid(12, 20), with_bottom_extent(solid(12, 20), 3), -1},
    // e = 1 rounds to 0.
    {"representative_baseline_1_higher", with_bottom_extent(solid(12, 20), 6), solid(12, 20), 0},
    // A faint mark below the body: dy = 1 from the sizes, t = 2 from the baselines (22 − 14).
    {"mark_below", with_mark_below(solid(12, 20), 1), solid(12, 20), 2},
    // Mark further down: dy = 2 from the sizes, t = 4 is too far from it, the centres win.
    {"mark_far_below", with_mark_below(solid(12, 40), 3), solid(12, 40), 2},
};

class AlignTest : public testing::TestWithParam<AlignCase> {};

TEST_P(AlignTest, BaselinesAlignWhenTheCentresNearlyAgree) {
  const AlignCase& c = GetParam();
  PageBuilder page;
  page.add(c.representative, 50, 50);
  page.add(c.member, 100, 100);
  tune_lossy(page.image(), 300, 200);
  ASSERT_EQ(page.placement(1).glyph, 0u);
  EXPECT_EQ(page.placement(1).left, 100);
  EXPECT_EQ(page.placement(1).bottom, 100 - c.bottom_shift);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AlignTest, testing::ValuesIn(kAlignCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
