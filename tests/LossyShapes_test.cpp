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
                         }),
                         CaseName());

}  // namespace
