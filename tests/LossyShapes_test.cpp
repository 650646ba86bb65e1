// Tests of the lossy guard: which shapes may stand for which.
#include "LossyShapes.h"

#include <gtest/gtest.h>

#include <vector>

#include "BookPages.h"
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

}  // namespace
