// Tests of the lossy guard: which shapes may stand for which.
#include "LossyShapes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "BookPages.h"
#include "PlainGuard.h"
#include "TestSupport.h"

namespace {

const ShapePicture kO = {"..####..", ".##..##.", "##....##", "##....##",
                         "##....##", "##....##", ".##..##.", "..####.."};
const ShapePicture kC = {"..####..", ".##..##.", "##......", "##......",
                         "##......", "##......", ".##..##.", "..####.."};
const ShapePicture kN = {"#.####..", "##...##.", "#.....#.", "#.....#.",
                         "#.....#.", "#.....#.", "#.....#.", "#.....#."};
const ShapePicture kM = {"#.##.##.", "##.##.##", "#..#...#", "#..#...#",
                         "#..#...#", "#..#...#", "#..#...#", "#..#...#"};
const ShapePicture kU = {"#.....#.", "#.....#.", "#.....#.", "#.....#.",
                         "#.....#.", "#.....#.", "##...##.", "#.####.."};

const ShapePicture kE = {"..####..", ".##..##.", "##....##", "########",
                         "##......", "##......", ".##..##.", "..####.."};
const ShapePicture kOne = {"..##..", ".###..", "####..", "..##..", "..##..",
                           "..##..", "..##..", "..##..", "..##..", "######"};
// The same 1 with its foot a pixel longer: small shapes keep their size.
const ShapePicture kOneLongFoot = {"..##...", ".###...", "####...", "..##...", "..##...",
                                   "..##...", "..##...", "..##...", "..##...", "#######"};
const ShapePicture kL = {".###..", "..##..", "..##..", "..##..", "..##..",
                         "..##..", "..##..", "..##..", "..##..", "######"};
const ShapePicture kI = {"..##..", "..##..", "......", ".###..", "..##..",
                         "..##..", "..##..", "..##..", "..##..", "######"};
const ShapePicture kPeriod = {".##.", "####", "####", ".##."};
const ShapePicture kComma = {".##.", "####", "####", ".###", "..##", ".##."};

// `picture` `factor` times as large, as a letter of a scan is.
ShapePicture enlarged(const ShapePicture& picture, size_t factor = 4) {
  ShapePicture large;
  for (const std::string& row : picture) {
    std::string wide;
    for (const char pixel : row) wide += std::string(factor, pixel);
    for (size_t k = 0; k < factor; k++) large.push_back(wide);
  }
  return large;
}

// `picture` a column wider: the two middle rows reach a pixel further right, as a ragged edge
// of a scan does.
ShapePicture widened(ShapePicture picture) {
  for (size_t y = 0; y < picture.size(); y++)
    picture[y] += y == picture.size() / 2 - 1 || y == picture.size() / 2 ? '#' : '.';
  return picture;
}

// Another printing of the same letter: on every other row the last stroke ends a pixel later,
// or the first one starts a pixel earlier where the row is full.
ShapePicture reprinted(ShapePicture picture) {
  for (size_t y = 1; y < picture.size(); y += 2) {
    std::string& row = picture[y];
    const size_t last = row.rfind('#'), first = row.find('#');
    if (last == std::string::npos) continue;
    if (last + 1 < row.size())
      row[last + 1] = '#';
    else if (first > 0)
      row[first - 1] = '#';
  }
  return picture;
}

// `picture` with its right half cut away over `rows` middle rows: a letter whose ring the
// scan broke, so that its hole opens.
ShapePicture opened(ShapePicture picture, size_t rows) {
  const size_t first = picture.size() / 2 - rows / 2;
  for (size_t y = first; y < first + rows; y++)
    for (size_t x = picture[y].size() / 2; x < picture[y].size(); x++) picture[y][x] = '.';
  return picture;
}

// `picture` with the pixel at row `y`, column `x` white: a speck the scan lost.
ShapePicture with_white_pixel(ShapePicture picture, size_t y, size_t x) {
  picture[y][x] = '.';
  return picture;
}

struct GuardCase {
  const char* name;
  ShapePicture shape;
  ShapePicture representative;
  bool allowed;
};

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, AllowsOnlyShapesOfTheSameStructure) {
  const GuardCase& c = GetParam();
  EXPECT_EQ(may_substitute(*bitmap_of_picture(c.shape), *bitmap_of_picture(c.representative)),
            c.allowed);
  EXPECT_EQ(may_substitute(*bitmap_of_picture(c.representative), *bitmap_of_picture(c.shape)),
            c.allowed);
}

INSTANTIATE_TEST_SUITE_P(LossyShapes, Guard,
                         ::testing::ValuesIn(std::vector<GuardCase>{
                             {"same_letter", kO, kO, true},
                             {"o_is_no_c", kO, kC, false},
                             {"n_is_no_m", kN, kM, false},
                             {"n_is_no_u", kN, kU, false},
                             {"e_is_no_c", kE, kC, false},
                             {"one_is_no_l", kOne, kL, false},
                             {"one_is_no_i", kOne, kI, false},
                             {"small_shape_keeps_its_width", kOneLongFoot, kOne, false},
                             {"small_letter_printed_a_pixel_wider",
                              widened(reprinted(enlarged(kO, 2))), enlarged(kO, 2), true},
                             {"comma_is_no_period", kComma, kPeriod, false},
                             {"o_printed_twice", reprinted(enlarged(kO)), enlarged(kO), true},
                             {"n_printed_twice", reprinted(enlarged(kN)), enlarged(kN), true},
                             {"broken_ring_is_no_o", opened(enlarged(kO), 4), enlarged(kO), false},
                         }),
                         CaseName());

// The runs of a picture as a glyph's bitmap gives them.
ShapeRuns runs_of_picture(const ShapePicture& picture) {
  return shape_runs_of(*bitmap_of_picture(picture));
}

// `picture` with `left`, `right`, `top` and `bottom` columns and rows of sparse random ink
// added around it: a larger shape, its centre off the first one's where it grew unevenly.
ShapePicture grown(const ShapePicture& picture, std::mt19937& random, size_t left, size_t right,
                   size_t top, size_t bottom) {
  const size_t w = picture[0].size() + left + right;
  const auto random_row = [&] {
    std::string row(w, '.');
    for (char& pixel : row) pixel = random() % 8 == 0 ? '#' : '.';
    return row;
  };
  ShapePicture out;
  for (size_t y = 0; y < top; y++) out.push_back(random_row());
  for (const std::string& row : picture) {
    const std::string noise = random_row();
    out.push_back(noise.substr(0, left) + row + noise.substr(0, right));
  }
  for (size_t y = 0; y < bottom; y++) out.push_back(random_row());
  return out;
}

// A ring `w` wide and `h` high with a stroke `stroke` wide, a hole of (w − 2 stroke) × (h −
// 2 stroke) pixels: holes of every size around the least that counts.
ShapePicture ring(size_t w, size_t h, size_t stroke) {
  ShapePicture out(h, std::string(w, '#'));
  for (size_t y = stroke; y + stroke < h; y++)
    for (size_t x = stroke; x + stroke < w; x++) out[y][x] = '.';
  return out;
}

struct FeatureCase {
  const char* name;
  ShapePicture shape;
};

class GuardFeaturesOfRuns : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(GuardFeaturesOfRuns, AreThoseOfThePixels) {
  const ShapePicture& shape = GetParam().shape;
  EXPECT_EQ(guard_features_of(runs_of_picture(shape)),
            plain_guard::features_of(*bitmap_of_picture(shape)));
}

INSTANTIATE_TEST_SUITE_P(
    LossyShapes, GuardFeaturesOfRuns,
    ::testing::ValuesIn(std::vector<FeatureCase>{
        {"o", kO},
        {"m", kM},
        {"one", kOne},
        {"i_in_two_parts", kI},
        {"comma", kComma},
        {"one_pixel", {"#"}},
        {"one_row", {"##.#.###"}},
        {"one_column", {"#", "#", ".", "#"}},
        {"large_o", enlarged(kO)},
        {"broken_ring", opened(enlarged(kO), 4)},
        {"hole_below_the_least", ring(5, 5, 2)},     // 1 pixel, less than 3
        {"hole_of_the_least", ring(7, 5, 2)},        // 3 pixels
        {"hole_of_a_sixtieth", ring(24, 24, 9)},     // 36 pixels of 576 is not less than 576 / 60
        {"hole_below_a_sixtieth", ring(24, 23, 9)},  // 30 of 552 is
        {"holes_side_by_side", {"#######", "#.#.#.#", "#.#.#.#", "#######"}},
        {"white_touching_the_edge_in_a_corner", {"####", "#..#", "#...", "####"}},
        {"hole_joined_diagonally_to_the_outside", {"####.", "#..#.", "#..#.", "###.#"}},
        {"spiral", {"#######", "#.....#", "#.###.#", "#.#.#.#", "#.#...#", "#.#####"}},
    }),
    CaseName());

// Random shapes of every size up to 60 pixels and ink from sparse to dense, full of holes and
// strokes: the features of their runs are those of their pixels.
TEST(LossyShapes, GuardFeaturesOfRandomShapesAreThoseOfThePixels) {
  std::mt19937 random(7);
  for (int k = 0; k < 400; k++) {
    const int w = 1 + static_cast<int>(random() % 60), h = 1 + static_cast<int>(random() % 60);
    ShapePicture shape(static_cast<size_t>(h), std::string(static_cast<size_t>(w), '.'));
    const unsigned percent = 20 + random() % 70;
    for (std::string& row : shape)
      for (char& pixel : row) pixel = random() % 100 < percent ? '#' : '.';
    ASSERT_EQ(guard_features_of(runs_of_picture(shape)),
              plain_guard::features_of(*bitmap_of_picture(shape)))
        << w << " x " << h << ", " << percent << " % ink";
  }
}

// Runs that touch (as a packed bitmap may give them) are one stroke.
TEST(LossyShapes, GuardFeaturesTakeTouchingRunsAsOneStroke) {
  ShapeRuns split = runs_of_picture(kO);
  ShapeRuns joined = split;
  // Split every run of four or more pixels in two.
  split.runs.clear();
  for (size_t k = 0; k < joined.runs.size(); k += 3) {
    const int32_t row = joined.runs[k], first = joined.runs[k + 1], last = joined.runs[k + 2];
    if (last - first >= 3)
      split.runs.insert(split.runs.end(), {row, first, first + 1, row, first + 2, last});
    else
      split.runs.insert(split.runs.end(), {row, first, last});
  }
  ASSERT_NE(split.runs.size(), joined.runs.size());
  EXPECT_EQ(guard_features_of(split), guard_features_of(joined));
  EXPECT_EQ(pixels_close(split, runs_of_picture(kC)), pixels_close(joined, runs_of_picture(kC)));
}

struct PixelCase {
  const char* name;
  size_t left, right, top, bottom;  // of the representative around the shape
};

class GuardPixelTest : public ::testing::TestWithParam<PixelCase> {};

// The representative is the shape reprinted and grown by random ink on some sides, the shape
// is tested against it and it against the shape: the answers of the runs are those of the
// pixels, both answers come up, and pixels beyond two columns (rows) before the shape are
// left out exactly as the plain count leaves them out.
TEST_P(GuardPixelTest, AnswersAsThePlainCount) {
  const PixelCase& c = GetParam();
  std::mt19937 random(11);
  int32_t close = 0, far = 0;
  for (int k = 0; k < 150; k++) {
    const int w = 3 + static_cast<int>(random() % 30), h = 3 + static_cast<int>(random() % 30);
    const ShapePicture shape = random_shape(random, w, h);
    const ShapePicture representative =
        grown(::reprinted(shape, random, static_cast<int>(random() % 12)), random, c.left, c.right,
              c.top, c.bottom);
    const GSmartPointer<GBitmap> a = bitmap_of_picture(shape),
                                 b = bitmap_of_picture(representative);
    const bool expected = plain_guard::pixels_close(*a, *b);
    ASSERT_EQ(pixels_close(runs_of_picture(shape), runs_of_picture(representative)), expected) << k;
    ASSERT_EQ(pixels_close(runs_of_picture(representative), runs_of_picture(shape)),
              plain_guard::pixels_close(*b, *a))
        << k;
    (expected ? close : far)++;
  }
  EXPECT_GT(close, 0);
  EXPECT_GT(far, 0);
}

INSTANTIATE_TEST_SUITE_P(LossyShapes, GuardPixelTest,
                         ::testing::ValuesIn(std::vector<PixelCase>{
                             {"same_size", 0, 0, 0, 0},
                             {"a_column_wider", 0, 1, 0, 0},
                             {"a_row_higher", 0, 0, 1, 0},
                             {"two_larger_each_way", 1, 1, 1, 1},
                             {"two_columns_wider_on_the_left", 2, 0, 0, 0},
                             {"two_rows_higher_on_top", 0, 0, 2, 0},
                             {"twelve_columns_wider", 6, 6, 0, 0},
                             {"twelve_rows_higher", 0, 0, 6, 6},
                             {"seven_larger_each_way", 3, 4, 4, 3},
                         }),
                         CaseName());

// Three pages of one class of shapes: an o, then on two pages an o whose ring the scan broke.
// The guard keeps the broken ones from the whole o, but they still share one shape.
TEST(LossyShapes, MembersTheGuardRefusesShareTheirShapeWithMembersLikeThem) {
  std::vector<GroupPage> analysed;
  for (const ShapePicture& shape : {enlarged(kO), opened(enlarged(kO), 1), opened(enlarged(kO), 2)})
    analysed.push_back(analysed_group_page(line_page(40, 40, {shape}), 100));
  std::vector<GroupPage*> pages;
  for (GroupPage& page : analysed) pages.push_back(&page);
  const ShapeDictionary dictionary = build_lossy_dictionary(pages, 300, 100);
  ASSERT_EQ(dictionary.shapes.size(), 1u);
  EXPECT_EQ(dictionary.shapes[0], shape_runs_of(*bitmap_of_picture(opened(enlarged(kO), 1))));
  EXPECT_EQ(pages[0]->dictionary_index, std::vector<int32_t>{-1});
  EXPECT_EQ(pages[1]->dictionary_index, std::vector<int32_t>{0});
  EXPECT_EQ(pages[2]->dictionary_index, std::vector<int32_t>{0});
}

// Three pages, each with an o that lost another pixel of its ring: the dictionary draws them all
// by their pixel majority, the whole o, which no page holds.
TEST(LossyShapes, APartOfSeveralMembersIsDrawnByTheirMajority) {
  const ShapePicture o = enlarged(kO);
  std::vector<GroupPage> analysed;
  for (const size_t y : {15, 16, 17})
    analysed.push_back(analysed_group_page(line_page(40, 40, {with_white_pixel(o, y, 7)}), 100));
  std::vector<GroupPage*> pages;
  for (GroupPage& page : analysed) pages.push_back(&page);
  const ShapeDictionary dictionary = build_lossy_dictionary(pages, 300, 100);
  ASSERT_EQ(dictionary.shapes.size(), 1u);
  EXPECT_EQ(dictionary.shapes[0], shape_runs_of(*bitmap_of_picture(o)));
  for (const GroupPage* page : pages) EXPECT_EQ(page->dictionary_index, std::vector<int32_t>{0});
}

// Classes of made-up shapes, many of them copies: ink that differs a little from shape to shape
// makes alikeness far from transitive, so the greedy choice of representatives meets ties and
// chains. Split shape by shape, each weighing its copies, the parts are those member by member.
struct SplitCase {
  const char* name;
  unsigned seed;
  int shapes;
  int entries;
  int classes;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitClassesTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitClassesTest, GiveThePartsOfSplittingMemberByMember) {
  const SplitCase& c = GetParam();
  std::mt19937 rng(c.seed);
  std::vector<GuardFeatures> shape_features(static_cast<size_t>(c.shapes));
  for (GuardFeatures& f : shape_features) {
    f.structure = {static_cast<int32_t>(rng() % 2), 1, 1};
    for (uint8_t& cell : f.grid) cell = static_cast<uint8_t>(40 + rng() % 30);
    f.rows = 30;
    f.columns = 20;
  }
  ShapeClasses classes;
  classes.count = c.classes;
  std::vector<GuardFeatures> features;
  std::vector<size_t> first_copy;
  std::vector<size_t> first_entry_of(static_cast<size_t>(c.shapes), SIZE_MAX);
  for (int k = 0; k < c.entries; k++) {
    // Skewed towards the first shapes, so that some have many copies and some one.
    const auto shape = static_cast<size_t>(std::min(rng() % c.shapes, rng() % c.shapes));
    if (first_entry_of[shape] == SIZE_MAX) first_entry_of[shape] = static_cast<size_t>(k);
    first_copy.push_back(first_entry_of[shape]);
    features.push_back(shape_features[shape]);
    classes.class_of.push_back(rng() % 8 == 0 ? 0 : 1 + static_cast<int32_t>(rng() % c.classes));
  }
  const auto pixels_close_enough = [](size_t a, size_t b) { return (a * 7 + b * 3) % 5 != 0; };
  const std::vector<int32_t> expected =
      plain_guard::split_member_by_member(classes, features, first_copy, pixels_close_enough);
  for (const int32_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(split_classes(classes, features, first_copy, pixels_close_enough, threads), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(LossyShapes, SplitClassesTest,
                         testing::ValuesIn(std::vector<SplitCase>{
                             {"few_shapes_many_copies", 3, 12, 400, 1},
                             {"some_copies", 5, 150, 400, 3},
                             {"no_two_alike_often", 9, 400, 400, 2},
                             {"class_longer_than_a_run", 11, 60, 4500, 1},
                         }),
                         CaseName());

}  // namespace
