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

// `picture` four times as large, as a letter of a scan is.
ShapePicture enlarged(const ShapePicture& picture) {
  ShapePicture large;
  for (const std::string& row : picture) {
    std::string wide;
    for (const char pixel : row) wide += std::string(4, pixel);
    for (int k = 0; k < 4; k++) large.push_back(wide);
  }
  return large;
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
                             {"comma_is_no_period", kComma, kPeriod, false},
                             {"o_printed_twice", reprinted(enlarged(kO)), enlarged(kO), true},
                             {"n_printed_twice", reprinted(enlarged(kN)), enlarged(kN), true},
                         }),
                         CaseName());

}  // namespace
