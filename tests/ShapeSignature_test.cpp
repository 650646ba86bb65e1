// Tests of shape signatures (peeling, centres, cut trees), aggression levels and comparison.
#include "ShapeSignature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "GBitmap.h"
#include "GlyphPictures.h"

namespace {

using Cuts = std::vector<int>;  // entries 1 … 31

// The bitmap is a temporary that is gone once the statement ends; the signature is returned by
// value and outlives it.
ShapeSignature signature_of(const Picture& picture) {
  return make_signature(*bitmap_from(picture));
}

// Copies exactly width entries per row into ints, so two patterns compare as nested vectors and a
// failure prints readable numbers instead of characters.
std::vector<std::vector<int>> graded_rows(const ShapeSignature& sig) {
  std::vector<std::vector<int>> rows;
  for (int y = 0; y < sig.height; y++) rows.emplace_back(sig.row(y), sig.row(y) + sig.width);
  return rows;
}

// Drops entry 0, which belongs to no node, and keeps 1 … 31. Node p of the cut tree therefore sits
// at index p - 1 of the result, which is also how the expected tables below are laid out.
Cuts cuts_of(const uint8_t* cuts) { return Cuts(cuts + 1, cuts + 32); }

// A signature with a blank pattern: its shifted distances are 0 wherever the shapes overlap,
// so its comparisons turn on the sizes and the cut entries alone.
ShapeSignature flat_signature(int width, int height, int mass) {
  ShapeSignature sig;
  sig.width = width;
  sig.height = height;
  sig.mass = mass;
  // The mass is not derived from these zeros, so a test can choose it freely and cross a mass
  // limit without touching the pattern.
  sig.rows.assign(static_cast<size_t>(width) * height, 0);
  // Equal entries in both shapes make their cut distance 0 until a test changes single entries.
  for (int k = 0; k < 32; k++) sig.grey_cuts[k] = sig.black_cuts[k] = 128;
  return sig;
}

// One-row-per-string signature with explicit graded values.
ShapeSignature valued_signature(const std::vector<std::vector<int>>& rows, int centre_x8,
                                int centre_y8) {
  // The first row sets the width, so there must be at least one row and the others must not be
  // longer: a longer row would spill into the next one, and the last would write past the end. The
  // mass of 1 is a filler that does not follow the values.
  ShapeSignature sig =
      flat_signature(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 1);
  for (size_t y = 0; y < rows.size(); y++)
    for (size_t x = 0; x < rows[y].size(); x++) sig.rows[y * sig.width + x] = rows[y][x];
  // The centre is given, not computed from the values, so a case can pick the shift between two
  // shapes directly.
  sig.centre_x8 = centre_x8;
  sig.centre_y8 = centre_y8;
  return sig;
}

MatchOptions options_at(int level) {
  MatchOptions options;
  set_aggression(options, level);
  return options;
}

// The order is shared with LevelCase::expected, which is compared position by position; change
// both together.
std::vector<double> values_of(const MatchOptions& o) {
  return {o.grey_distance_factor, o.black_distance_factor, o.grey_cuts_bound, o.black_cuts_bound,
          o.grey_cuts_bound_2};
}

// ---- Grading by peeling ----------------------------------------------------------------------

struct PeelCase {
  const char* name;
  Picture picture;
  std::vector<std::vector<int>> graded;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name;
// without it a failing case would be shown as raw bytes.
void PrintTo(const PeelCase& c, std::ostream* os) { *os << c.name; }

// Hand-checked: 213 = trunc(255 × 0.7^(1/2)); 226 and 201 are grade[1] and grade[2] for n = 3.
const PeelCase kPeelCases[] = {
    {"lone_pixel", {"X"}, {{255}}},
    // n = 1: nothing is removable, everything stays 255.
    {"thin_column", {"X", "X", "X"}, {{255}, {255}, {255}}},
    {"thin_corner", {"XXX", "X.."}, {{255, 255, 255}, {255, 0, 0}}},
    // The arms are marked as candidates at the start and removed as end points.
    {"plus", {".X.", "XXX", ".X."}, {{0, 213, 0}, {213, 255, 213}, {0, 213, 0}}},
    {"block_2x2", {"XX", "XX"}, {{213, 213}, {213, 255}}},
    // The centre is no candidate at the start of the pass even though the removals around it
    // would make it one; the bottom middle pixel fails its confirmation.
    {"block_3x3", {"XXX", "XXX", "XXX"}, {{213, 213, 213}, {213, 255, 213}, {213, 255, 213}}},
    {"block_5x5",
     {"XXXXX", "XXXXX", "XXXXX", "XXXXX", "XXXXX"},
     {{201, 201, 201, 201, 201},
      {201, 226, 226, 226, 201},
      {201, 226, 255, 226, 201},
      {201, 226, 255, 255, 201},
      {201, 201, 201, 255, 201}}},
    {"arch",
     {"..XX..", ".XXXX.", "XXXXXX", "XX..XX"},
     {{0, 0, 201, 201, 0, 0},
      {0, 201, 226, 226, 201, 0},
      {201, 255, 255, 255, 255, 201},
      {201, 201, 0, 0, 255, 201}}},
};

class PeelTest : public testing::TestWithParam<PeelCase> {};

// Compares the whole grid at once, so a pixel removed in the wrong pass shows up as a wrong grade
// just like one that should have stayed.
TEST_P(PeelTest, GradesEveryPixel) {
  const PeelCase& c = GetParam();
  const ShapeSignature sig = signature_of(c.picture);
  EXPECT_EQ(graded_rows(sig), c.graded);
}

// The lambda receives GoogleTest's wrapper, whose own param member is the case. The names become
// part of the test name, so they must be unique within the table and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, PeelTest, testing::ValuesIn(kPeelCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The peeling written pixel by pixel from its rules, the yardstick of the word-wise one.
std::vector<std::vector<int>> reference_grades(const Picture& picture) {
  // Needs at least one row, because the width is read from the first.
  const int h = static_cast<int>(picture.size()), w = static_cast<int>(picture[0].size());
  using Grid = std::vector<std::vector<int>>;
  // grid holds the pixels that are still black. level holds the pass in which a pixel was removed,
  // counted from 1; 0 means it was white or has survived.
  Grid grid(h, std::vector<int>(w, 0)), level(h, std::vector<int>(w, 0));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) grid[y][x] = picture[y][x] == 'X';
  // Asked twice for each pixel: on the pattern as it was at the start of the pass, then with
  // confirming set on the pattern as already thinned by this pass. The two questions differ only
  // for a pixel with a single edge neighbour.
  const auto removable = [&](const Grid& g, int x, int y, bool confirming) {
    const auto at = [&](int dx, int dy) {
      const int u = x + dx, v = y + dy;
      // Everything outside the picture counts as white, so the border of a solid block is peeled
      // like any other outline.
      return u >= 0 && v >= 0 && u < w && v < h && g[v][u] != 0;
    };
    const bool up = at(0, -1), down = at(0, 1), left = at(-1, 0), right = at(1, 0);
    const bool ul = at(-1, -1), ur = at(1, -1), dl = at(-1, 1), dr = at(1, 1);
    // Sorts by the number of black edge neighbours. A pixel may go only if its neighbours stay
    // joined through the diagonals, so peeling does not break a shape apart.
    switch (up + down + left + right) {
      case 1:
        // The stricter test was already passed at the start of the pass. In the plus the top arm
        // goes first; the left arm then has only the centre beside it and its upper diagonal is
        // white, yet it is still removed.
        if (confirming) return true;
        // At the start of a pass a single neighbour must be flanked by both diagonals on its side.
        // The end of a thin line fails this, which is why thin_column keeps its full length.
        if (up) return ul && ur;
        if (down) return dl && dr;
        if (left) return ul && dl;
        return ur && dr;
      case 2:
        // Two adjacent neighbours stay connected through the diagonal between them, so that one
        // has to be black. Opposite neighbours, as in the middle of a line, fall through to false.
        if (up && left) return ul;
        if (up && right) return ur;
        if (down && left) return dl;
        if (down && right) return dr;
        return false;
      case 3:
        // The missing neighbour is the side facing outwards. Both diagonals on the far side must
        // be black, so that the three remaining neighbours still hang together.
        if (!left) return ur && dr;
        if (!right) return ul && dl;
        if (!up) return dl && dr;
        return ul && ur;
      // No neighbour means the last pixel of a part, which must survive; four neighbours mean an
      // inner pixel.
      default:
        return false;
    }
  };
  int n = 1;
  // n also counts the final pass that removes nothing, so a shape without removable pixels ends
  // with n = 1 and one peeled in two passes with n = 3.
  for (;; n++) {
    // Candidates come from this snapshot, which limits a pass to one layer; confirming on the live
    // grid keeps two pixels from both leaving when each relied on the other. In a 2 × 2 block all
    // four are candidates; the first three go, and the last has no neighbour left and stays at
    // 255.
    const Grid start = grid;
    bool removed = false;
    // The scan order is part of the result: rows from the top, each from left to right, since
    // every removal changes what later pixels are confirmed against. It is why the pixels left of
    // a block lie towards its bottom and right.
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        if (start[y][x] && removable(start, x, y, false) && removable(grid, x, y, true)) {
          grid[y][x] = 0;
          level[y][x] = n;
          removed = true;
        }
    if (!removed) break;
  }
  // One entry more than the loop below fills. The last one is not read either, because removed
  // pixels have levels 1 … n - 1 and so use indices n - 1 … 1.
  std::vector<int> grade(n + 1, 0);
  // The n-th root spreads the drop evenly over the passes, so that n steps would reach 0.7. The
  // outermost layer is n - 1 steps down and thus stays above 0.7 × 255 = 178.5, which truncates to
  // no less than 178.
  const double c = std::pow(0.7, 1.0 / n);
  double power = 1;
  for (int j = 0; j < n; j++, power *= c) grade[j] = static_cast<int>(255 * power);
  Grid graded(h, std::vector<int>(w, 0));
  // The earlier a pixel was removed, the lower its grade. With n = 3, level 1 reads grade[2] = 201
  // and level 2 reads grade[1] = 226, while survivors get 255 and white stays 0.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      graded[y][x] = grid[y][x] ? 255 : level[y][x] ? grade[n - level[y][x]] : 0;
  return graded;
}

enum class Texture { noise, solid, lines, blobs };

struct ReferencePeelCase {
  std::string name;
  int width, height;
  Texture texture;
};
void PrintTo(const ReferencePeelCase& c, std::ostream* os) { *os << c.name; }

// Seeded pictures of a texture: sparse to dense noise, a solid block, thin horizontal,
// vertical and diagonal lines, or thick overlapping rectangles that take many passes.
Picture textured_picture(const ReferencePeelCase& c, std::mt19937& rng) {
  const int w = c.width, h = c.height;
  // The last argument is drawn from 10 … 89 for every picture, so the rounds of one case differ in
  // density too.
  if (c.texture == Texture::noise) return random_picture(rng, w, h, 10 + rng() % 80);
  if (c.texture == Texture::solid) return solid(w, h);
  Picture picture(h, std::string(w, '.'));
  const int strokes = 1 + rng() % 6;
  for (int k = 0; k < strokes; k++) {
    const int x0 = rng() % w, y0 = rng() % h;
    if (c.texture == Texture::blobs) {
      // The clipped end is still beyond x0, as x0 < w, so a rectangle has at least one column. The
      // + 1 inside the modulus keeps it from being zero when w is 1. For w = 5 the drawn length is
      // 1 … 3.
      const int x1 = std::min(w, x0 + 1 + static_cast<int>(rng() % (w / 2 + 1)));
      const int y1 = std::min(h, y0 + 1 + static_cast<int>(rng() % (h / 2 + 1)));
      for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) picture[y][x] = 'X';
      continue;
    }
    const int kind = rng() % 3;  // horizontal, vertical, diagonal
    // w + h steps are more than enough to leave the picture in any of the three directions; the
    // break ends the stroke at the edge.
    for (int t = 0; t < w + h; t++) {
      // A horizontal stroke holds y and a vertical one holds x; the diagonal moves both, down and
      // to the right.
      const int x = kind == 1 ? x0 : x0 + t, y = kind == 0 ? y0 : y0 + t;
      if (x >= w || y >= h) break;
      picture[y][x] = 'X';
    }
  }
  return picture;
}

std::vector<ReferencePeelCase> reference_peel_cases() {
  // The widths gather just below, on and just above 64 and 128, where the neighbours of a pixel
  // can fall into another machine word. The smallest sizes check that missing rows and columns
  // count as white.
  const std::pair<int, int> sizes[] = {{1, 1},   {2, 1},    {1, 9},  {7, 5},   {63, 6},
                                       {64, 5},  {65, 7},   {62, 3}, {127, 4}, {128, 9},
                                       {129, 3}, {200, 31}, {5, 70}};
  const std::pair<Texture, const char*> textures[] = {{Texture::noise, "noise"},
                                                      {Texture::solid, "solid"},
                                                      {Texture::lines, "lines"},
                                                      {Texture::blobs, "blobs"}};
  std::vector<ReferencePeelCase> cases;
  for (const auto& [texture, name] : textures)
    for (const auto& [w, h] : sizes)
      cases.push_back(
          {std::string(name) + "_" + std::to_string(w) + "x" + std::to_string(h), w, h, texture});
  return cases;
}

class ReferencePeelTest : public testing::TestWithParam<ReferencePeelCase> {};

TEST_P(ReferencePeelTest, GradesAsThePixelByPixelPeeling) {
  const ReferencePeelCase& c = GetParam();
  // The seed depends on the size alone, so a case draws the same pictures whether it runs by
  // itself or with the others, and a failing round can be repeated. Solid pictures draw nothing
  // from the generator, so their twelve rounds are the same.
  std::mt19937 rng(static_cast<unsigned>(c.width * 1000 + c.height));
  for (int round = 0; round < 12; round++) {
    const Picture picture = textured_picture(c, rng);
    EXPECT_EQ(graded_rows(signature_of(picture)), reference_grades(picture)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Textures, ReferencePeelTest, testing::ValuesIn(reference_peel_cases()),
                         [](const auto& param) { return param.param.name; });

TEST(ShapeSignatureTest, RandomShapesKeepMassAndGradeRange) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; round++) {
    const int w = 1 + rng() % 24, h = 1 + rng() % 24;
    // The density argument runs through 20 … 89 and starts over after 70 rounds.
    const Picture picture = random_picture(rng, w, h, 20 + round % 70);
    const ShapeSignature sig = signature_of(picture);
    int black = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const int v = sig.row(y)[x];
        if (picture[y][x] == 'X') {
          black++;
          // Outline pixels drop to no less than 0.7 × 255.
          EXPECT_GE(v, 178) << "round " << round;
        } else {
          EXPECT_EQ(v, 0) << "round " << round;
        }
      }
    // The mass counts black pixels and is not the sum of their grades, so peeling does not change
    // it.
    EXPECT_EQ(sig.mass, black);
    EXPECT_EQ(sig.width, w);
    EXPECT_EQ(sig.height, h);
  }
}

TEST(ShapeSignatureTest, PackedBitmapGivesTheSameSignature) {
  std::mt19937 rng(99);
  const Picture picture = random_picture(rng, 17, 11, 60);
  GSmartPointer<GBitmap> packed = bitmap_from(picture);
  packed->pack();
  const ShapeSignature from_packed = make_signature(*packed);
  // Computed from a second, freshly made bitmap, so nothing done to the packed one can influence
  // the values it is compared with.
  const ShapeSignature plain = signature_of(picture);
  EXPECT_EQ(from_packed.rows, plain.rows);
  EXPECT_EQ(cuts_of(from_packed.grey_cuts), cuts_of(plain.grey_cuts));
  EXPECT_EQ(from_packed.centre_x8, plain.centre_x8);
}

// ---- Centre of gravity -----------------------------------------------------------------------

struct CentreCase {
  const char* name;
  Picture picture;
  int centre_x8;
  int centre_y8;
  int mass;
};
void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.name; }

// The centres are pixel indices times 8, counted from the corner of the bitmap and not from the
// black area: bottom_right gives 2 × 8 = 16. In thin_corner all four pixels weigh 255, so the
// columns 0, 1, 2, 0 average 3/4, or 6 eighths, and the rows 1/4, or 2.
const CentreCase kCentreCases[] = {
    {"lone_pixel", {"X"}, 0, 0, 1},
    // Σx·v / Σv = 1/3 and Σy·v / Σv = 1/3: 8/3 truncates to 2.
    {"corner", {"XX", "X."}, 2, 2, 3},
    {"thin_corner", {"XXX", "X.."}, 6, 2, 4},
    // Graded weights: Σy·v / Σv = 2043 / 2001, so 8.17 truncates to 8.
    {"block_3x3", {"XXX", "XXX", "XXX"}, 8, 8, 9},
    {"bottom_right", {"...", "...", "..X"}, 16, 16, 1},
};

class CentreTest : public testing::TestWithParam<CentreCase> {};

TEST_P(CentreTest, InEighthsTruncated) {
  const CentreCase& c = GetParam();
  const ShapeSignature sig = signature_of(c.picture);
  EXPECT_EQ(sig.centre_x8, c.centre_x8);
  EXPECT_EQ(sig.centre_y8, c.centre_y8);
  EXPECT_EQ(sig.mass, c.mass);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CentreTest, testing::ValuesIn(kCentreCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- Cut signatures --------------------------------------------------------------------------

struct CutCase {
  // Both lists hold nodes 1 … 31 level by level; node p has the parts 2p and 2p + 1. Nodes at odd
  // depth are cut between rows, those at even depth between columns. The grey tree weighs a pixel
  // by its grade, the black one counts it as 1.
  const char* name;
  Picture picture;
  Cuts grey;
  Cuts black;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

const CutCase kCutCases[] = {
    // The median row goes to the second part, so node 2 is empty and stores 128, and so do
    // all nodes below it.
    {"lone_pixel",
     {"X"},
     {0,   128, 0,   128, 128, 128, 0,   128, 128, 128, 128, 128, 128, 128, 0, 128,
      128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 0},
     {0,   128, 0,   128, 128, 128, 0,   128, 128, 128, 128, 128, 128, 128, 0, 128,
      128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 0}},
    {"thin_column",
     {"X", "X", "X"},
     {85,  0,   128, 128, 0,   128, 128, 128, 128, 128, 0,   128, 128, 0,   0, 128,
      128, 128, 128, 128, 128, 128, 0,   128, 128, 128, 128, 128, 0,   128, 0},
     {85,  0,   128, 128, 0,   128, 128, 128, 128, 128, 0,   128, 128, 0,   0, 128,
      128, 128, 128, 128, 128, 128, 0,   128, 128, 128, 128, 128, 0,   128, 0}},
    // Node 7 differs: M ÷ 2 = 127 of 255 over three columns gives 85 for grey, 0 for black.
    {"thin_corner",
     {"XXX", "X.."},
     {85,  85,  0, 0,   128, 128, 85, 128, 0,   128, 128, 128, 128, 128, 0, 128,
      128, 128, 0, 128, 128, 0,   0,  128, 128, 128, 128, 128, 128, 128, 85},
     {85,  85,  0, 0,   128, 128, 0, 128, 0,   128, 128, 128, 128, 128, 0, 128,
      128, 128, 0, 128, 128, 0,   0, 128, 128, 128, 128, 128, 128, 128, 0}},
    // Root: black counts split before the median row, grey values after it.
    {"block_3x3",
     {"XXX", "XXX", "XXX"},
     {113, 128, 85, 128, 128, 0, 128, 0,   0,   128, 0, 128, 0,   128, 0, 128,
      0,   128, 0,  0,   0,   0, 0,   128, 128, 128, 0, 128, 128, 0,   0},
     {113, 85,  128, 0,   128, 128, 128, 128, 0, 128, 128, 0, 0, 128, 128, 128,
      128, 128, 0,   128, 128, 0,   0,   128, 0, 128, 0,   0, 0, 0,   0}},
    {"arch",
     {"..XX..", ".XXXX.", "XXXXXX", "XX..XX"},
     {149, 128, 128, 128, 128, 85, 85, 170, 170, 0, 0, 85, 85,  85, 85, 128,
      0,   0,   0,   128, 85,  0,  0,  128, 0,   0, 0, 0,  128, 0,  0},
     {149, 128, 128, 128, 128, 85, 85, 170, 170, 0, 85, 85, 85,  85, 170, 128,
      0,   0,   0,   128, 0,   0,  0,  0,   128, 0, 0,  0,  128, 0,  0}},
};

class CutTest : public testing::TestWithParam<CutCase> {};

TEST_P(CutTest, EveryNode) {
  const CutCase& c = GetParam();
  const ShapeSignature sig = signature_of(c.picture);
  EXPECT_EQ(cuts_of(sig.grey_cuts), c.grey);
  EXPECT_EQ(cuts_of(sig.black_cuts), c.black);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CutTest, testing::ValuesIn(kCutCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The cut tree computed the slow way, summing every rectangle line by line.
Cuts naive_cuts(const ShapeSignature& sig, bool counting) {
  // A part of the picture in pixels. Width or height may be 0, namely when a cut falls at the edge
  // of the parent.
  struct Rect {
    int x, y, w, h;
  };
  auto measure = [&](int x, int y) -> int64_t {
    const int v = sig.row(y)[x];
    // A grade other than 0 marks a black pixel, since peeling lowers black pixels to 178 at the
    // least. The counting tree therefore needs no picture, just the signature.
    return counting ? v != 0 : v;
  };
  // Mass of line i of the rectangle, counted from its own edge: a row when by_rows is set,
  // otherwise a column.
  auto line = [&](const Rect& r, bool by_rows, int i) {
    int64_t sum = 0;
    for (int k = 0; k < (by_rows ? r.w : r.h); k++)
      sum += by_rows ? measure(r.x + k, r.y + i) : measure(r.x + i, r.y + k);
    return sum;
  };
  std::vector<Rect> rect(32);
  std::vector<int64_t> mass(32, 0);
  rect[1] = {0, 0, sig.width, sig.height};
  for (int y = 0; y < sig.height; y++) mass[1] += line(rect[1], true, y);
  Cuts out(31);
  // Parents come before their parts, so rect[p] and mass[p] are filled in by the time node p is
  // reached.
  for (int p = 1; p < 32; p++) {
    const int depth = p < 2 ? 1 : p < 4 ? 2 : p < 8 ? 3 : p < 16 ? 4 : 5;
    const bool by_rows = depth % 2 == 1;
    const Rect r = rect[p];
    const int lines = by_rows ? r.h : r.w, across = by_rows ? r.w : r.h;
    const int64_t M = mass[p];
    // Stands only for an empty node. Its parts are empty as well and store 128 wherever the split
    // falls.
    int split = lines / 2;
    int64_t first = 0;
    if (M == 0) {
      out[p - 1] = 128;
    } else {
      // f is the current line and g the mass of the lines before it. The loop stops at the median
      // line, the first with which the sum reaches half of M. It cannot run off the rectangle,
      // because the lines together make up M.
      int f = 0;
      int64_t g = 0;
      while (2 * (g + line(r, by_rows, f)) < M) g += line(r, by_rows, f++);
      // m is above 0 here: the lines before hold less than half of M and this one brings the sum
      // to at least half. The division below relies on it.
      const int64_t m = line(r, by_rows, f);
      // Position of half the mass in reading order, as 256ths of the area; every division
      // truncates, so their order matters. In thin_corner the grey root has M = 1020 and m = 765:
      // 510 × 3 / 765 = 2 pixels of 6, and 2 × 256 / 6 = 85.
      out[p - 1] = static_cast<int>(
          (((M / 2 - g) * across / m + f * across) * 256 / (int64_t{r.w} * r.h)) % 256);
      // True when the lines before the median weigh less than those after it, so the median line
      // joins the lighter side and a tie sends it to the second part. In thin_column 255 lies on
      // either side of the middle row, so the split is after row 1 and the middle row goes second.
      const bool row_goes_first = m < M - 2 * g;
      split = row_goes_first ? f + 1 : f;
      first = row_goes_first ? g + m : g;
    }
    // Nodes 16 … 31 are the leaves and have no parts to set up.
    if (2 * p + 1 < 32) {
      // The two parts cover the parent without gap or overlap. One of them may have no lines at
      // all; its mass is then 0, so the formula above does not divide by its empty area.
      rect[2 * p] = by_rows ? Rect{r.x, r.y, r.w, split} : Rect{r.x, r.y, split, r.h};
      rect[2 * p + 1] = by_rows ? Rect{r.x, r.y + split, r.w, r.h - split}
                                : Rect{r.x + split, r.y, r.w - split, r.h};
      mass[2 * p] = first;
      mass[2 * p + 1] = M - first;
    }
  }
  return out;
}

TEST(ShapeSignatureTest, RandomShapesMatchTheSlowCutTrees) {
  std::mt19937 rng(555);
  for (int round = 0; round < 300; round++) {
    const ShapeSignature sig =
        signature_of(random_picture(rng, 1 + rng() % 30, 1 + rng() % 30, 10 + rng() % 80));
    // The slow tree works on the grades of the same signature, so this checks the cutting alone;
    // wrong grades are left to the peeling tests.
    EXPECT_EQ(cuts_of(sig.grey_cuts), naive_cuts(sig, false)) << round;
    EXPECT_EQ(cuts_of(sig.black_cuts), naive_cuts(sig, true)) << round;
  }
}

// Without black pixels there is no mass to divide by, neither for the centre nor for a node, so
// fixed values are expected: 0 for the centre and 128 for each node.
TEST(ShapeSignatureTest, BlankBitmapStoresOnlyEmptyNodes) {
  const ShapeSignature sig = signature_of({"...", "..."});
  EXPECT_EQ(cuts_of(sig.grey_cuts), Cuts(31, 128));
  EXPECT_EQ(cuts_of(sig.black_cuts), Cuts(31, 128));
  EXPECT_EQ(sig.mass, 0);
  EXPECT_EQ(sig.centre_x8, 0);
}

// ---- Aggression levels -----------------------------------------------------------------------

struct LevelCase {
  int level;
  std::vector<double> expected;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << "level " << c.level; }

// Up to 150 the thresholds grow in proportion to the level: 100 gives two thirds of the row for
// 150, as in 5 × 2/3 = 10/3. Beyond that they follow the line through the rows for 150 and 200, so
// 175 lies halfway and 250 adds another full step. Negative levels give zeros.
const LevelCase kLevelCases[] = {
    {-5, {0, 0, 0, 0, 0}},
    {0, {0, 0, 0, 0, 0}},
    {100, {10.0 / 3, 26.0 / 3, 100.0 / 3, 140.0 / 3, 320.0 / 3}},
    {150, {5, 13, 50, 70, 160}},
    {175, {6, 14, 55, 75, 165}},
    {200, {7, 15, 60, 80, 170}},
    {250, {9, 17, 70, 90, 180}},  // not clamped: extrapolates
};

class LevelTest : public testing::TestWithParam<LevelCase> {};

TEST_P(LevelTest, Thresholds) {
  const std::vector<double> got = values_of(options_at(GetParam().level));
  // The tolerance is for values such as 10/3 that a double cannot hold exactly; the anchor rows
  // are compared without one in the next test.
  for (int k = 0; k < 5; k++) EXPECT_NEAR(got[k], GetParam().expected[k], 1e-12) << k;
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelTest, testing::ValuesIn(kLevelCases), [](const auto& param) {
  const int level = param.param.level;
  // A minus sign is not allowed in a test name, so it is spelled out.
  return (level < 0 ? "minus" : "") + std::to_string(std::abs(level));
});

TEST(SetAggressionTest, AnchorRowsAreExact) {
  EXPECT_EQ(values_of(options_at(150)), (std::vector<double>{5, 13, 50, 70, 160}));
  EXPECT_EQ(values_of(options_at(200)), (std::vector<double>{7, 15, 60, 80, 170}));
  EXPECT_EQ(values_of(options_at(-5)), values_of(options_at(0)));
}

// ---- Cut distance ----------------------------------------------------------------------------

TEST(CutDistanceTest, WeightsByDepth) {
  const double decay = 1.15;
  // Indexed by depth, with entry 0 unused. The powers are built by repeated multiplication because
  // the results are compared exactly, and another way of computing them could round differently.
  const double weight[6] = {
      0, 1, decay, decay * decay, decay * decay * decay, decay * decay * decay * decay};
  struct Entry {
    int index;
    int depth;
  };
  // The first and the last node of each depth, so a depth boundary that is off by one gives a
  // wrong weight.
  for (const Entry e : {Entry{1, 1}, Entry{2, 2}, Entry{3, 2}, Entry{4, 3}, Entry{7, 3},
                        Entry{8, 4}, Entry{15, 4}, Entry{16, 5}, Entry{31, 5}}) {
    // Fresh arrays for each entry, so the distance consists of a single term.
    uint8_t s[32] = {}, t[32] = {};
    s[e.index] = 3;
    t[e.index] = 250;  // the difference squares in full, whatever its sign
    // The difference needs more than eight bits: 3 - 250 = -247 squeezed into a signed byte would
    // become 9 and square to 81.
    EXPECT_EQ(cut_distance(s, t, decay), weight[e.depth] * (247.0 * 247.0)) << e.index;
    EXPECT_EQ(cut_distance(t, s, decay), cut_distance(s, t, decay));
  }
  uint8_t s[32] = {}, t[32] = {};
  s[0] = 200;  // entry 0 is never read
  EXPECT_EQ(cut_distance(s, t, decay), 0.0);
}

// ---- Shifted distances -----------------------------------------------------------------------

struct ShiftCase {
  const char* name;
  ShapeSignature a;
  ShapeSignature b;
  ShapeCostKind kind;
  int32_t expected;
};
void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

const int32_t kOverflow = kShapeDistanceOverflow;

// The narrow shape's one pixel 10 over b = [1, 2, 4] (black kind): the cost is the part of b
// outside the overlap, which reveals the rounded column offset.
ShiftCase offset_case(const char* name, int centre_difference, int32_t expected) {
  // Where the 10 lies over a nonzero value nothing is charged. At column 0 the rest costs 2 + 4 =
  // 6, at column 1 it costs 1 + 4 = 5 and at column 2 it costs 1 + 2 = 3. The sums differ, so each
  // reveals its column.
  return {name, valued_signature({{10}}, 0, 0), valued_signature({{1, 2, 4}}, centre_difference, 0),
          ShapeCostKind::black, expected};
}

// The shift is the centre of b minus that of a, in eighths rounded to whole pixels with halves
// going away from zero. Centres of 8 and 0 thus give -1. The expected sums are written term by
// term along the columns.
const ShiftCase kShiftCases[] = {
    offset_case("offset_0", 0, 6),
    offset_case("offset_3_rounds_to_0", 3, 6),
    offset_case("offset_4_rounds_to_1", 4, 5),
    offset_case("offset_11_rounds_to_1", 11, 5),
    offset_case("offset_12_rounds_to_2", 12, 3),
    offset_case("offset_19_rounds_to_2", 19, 3),
    offset_case("offset_20_leaves_no_overlap", 20, kOverflow),
    offset_case("offset_minus_3_rounds_to_0", -3, 6),
    offset_case("offset_minus_4_leaves_no_overlap", -4, kOverflow),
    // Grey pairs: 255 − u where v is 255, 255 − v where u is 255, else nothing.
    {"grey_pairs", valued_signature({{255, 255, 100, 100, 0}}, 0, 0),
     valued_signature({{100, 255, 255, 100, 7}}, 0, 0), ShapeCostKind::grey, 155 + 0 + 155},
    {"black_pairs", valued_signature({{0, 100, 50, 0, 0}}, 0, 0),
     valued_signature({{100, 0, 60, 0, 9}}, 0, 0), ShapeCostKind::black, 100 + 100 + 9},
    // a sticks out on the left (sx = −1): its first column costs on its own, and b's last two.
    {"a_sticks_out_left", valued_signature({{7, 9}}, 8, 0), valued_signature({{1, 2, 4}}, 0, 0),
     ShapeCostKind::black, 7 + 0 + 2 + 4},
    // a sticks out on the right (sx = 2): b's first two columns and a's last one cost alone.
    {"a_sticks_out_right", valued_signature({{7, 9}}, 0, 0), valued_signature({{1, 2, 4}}, 16, 0),
     ShapeCostKind::black, 1 + 2 + 0 + 9},
    // b sticks out on the right; its single grey cost counts only full 255s.
    {"grey_right_remainder", valued_signature({{0}}, 0, 0), valued_signature({{0, 255, 254}}, 0, 0),
     ShapeCostKind::grey, 255},
    // The narrower shape is found whichever comes first.
    {"wider_first", valued_signature({{1, 2, 4}}, 0, 0), valued_signature({{10}}, 0, 0),
     ShapeCostKind::black, 6},
    // a (one row) lies over b's second row; b's first row costs on its own.
    {"rows_of_b_alone", valued_signature({{5, 5}}, 0, 0), valued_signature({{3, 3}, {5, 5}}, 0, 8),
     ShapeCostKind::black, 6},
    // a starts one row above b: a's first row costs on its own.
    {"rows_of_a_alone", valued_signature({{4, 4}, {5, 5}}, 0, 8), valued_signature({{5, 5}}, 0, 0),
     ShapeCostKind::black, 8},
};

class ShiftTest : public testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftTest, Distance) {
  const ShiftCase& c = GetParam();
  // The limit is far above any sum in the table, so an overflow here can only mean that the shapes
  // share no column.
  EXPECT_EQ(shifted_distance(c.a, c.b, c.kind, 1 << 30), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ShiftTest, testing::ValuesIn(kShiftCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Integer division truncates towards zero, so the half is added with the sign of d. Then -4 gives
// -8 / 8 = -1 and 4 gives 1; adding 4 in both cases would turn -4 into 0.
int round_eighths(int d) { return d < 0 ? (d - 4) / 8 : (d + 4) / 8; }

// The distance re-done pixel by pixel from the cost table, over the union of both shapes.
// -1 when they do not overlap horizontally.
int64_t naive_distance(const ShapeSignature& first, const ShapeSignature& second,
                       ShapeCostKind kind) {
  // a is the narrower shape, and with equal widths the first argument.
  const ShapeSignature& a = first.width <= second.width ? first : second;
  const ShapeSignature& b = first.width <= second.width ? second : first;
  // Column x of b lies over column x - sx of a, which brings the two centres together up to
  // rounding.
  const int sx = round_eighths(b.centre_x8 - a.centre_x8);
  const int sy = round_eighths(b.centre_y8 - a.centre_y8);
  // Only a missing overlap of columns ends the comparison. Shapes that share no row are still
  // summed, with every row costing on its own.
  if (std::min(b.width, a.width + sx) - std::max(sx, 0) <= 0) return -1;
  auto value = [](const ShapeSignature& s, int x, int y) -> int {
    return x >= 0 && y >= 0 && x < s.width && y < s.height ? s.row(y)[x] : -1;  // -1: none
  };
  const bool grey = kind == ShapeCostKind::grey;
  // A pixel without a partner costs as much as it would against a white one: grey charges only a
  // full 255, black charges the grade itself.
  auto single = [grey](int v) { return grey ? (v == 255 ? 255 : 0) : v; };
  int64_t total = 0;
  // Coordinates are those of b, so the loops start below 0 when a sticks out above or to the left.
  for (int r = std::min(sy, 0); r < std::max(b.height, a.height + sy); r++)
    for (int x = std::min(sx, 0); x < std::max(b.width, a.width + sx); x++) {
      const int v = value(a, x - sx, r - sy), u = value(b, x, r);
      // If the shapes stick out on different sides, the box around them has corners that belong to
      // neither.
      if (v < 0 && u < 0) continue;
      if (v < 0) {
        total += single(u);
      } else if (u < 0) {
        total += single(v);
      } else if (grey) {
        total += v == 255 ? 255 - u : u == 255 ? 255 - v : 0;
      } else {
        // Charges a pixel that is black in one shape and white in the other with the grade of the
        // black one. Two black pixels cost nothing, however different their grades are.
        total += v == 0 ? u : u == 0 ? v : 0;
      }
    }
  return total;
}

TEST(ShiftedDistanceTest, RandomPairsMatchThePixelByPixelSum) {
  std::mt19937 rng(31337);
  // White and full black are listed three times because the cost table branches on them; 1 and 254
  // sit right beside those two values and must not be taken for them.
  const int palette[] = {0, 0, 0, 255, 255, 255, 1, 77, 178, 201, 254};
  for (int round = 0; round < 2000; round++) {
    std::vector<std::vector<int>> rows[2];
    int centre[2][2];
    for (int k = 0; k < 2; k++) {
      const int w = 1 + rng() % 40, h = 1 + rng() % 12;
      rows[k].assign(h, std::vector<int>(w));
      for (auto& row : rows[k])
        for (int& v : row) v = palette[rng() % (sizeof palette / sizeof *palette)];
      // The centres are drawn freely instead of computed, which yields large shifts and pairs
      // without any overlap.
      centre[k][0] = rng() % (8 * w);
      centre[k][1] = rng() % (8 * h);
    }
    const ShapeSignature a = valued_signature(rows[0], centre[0][0], centre[0][1]);
    const ShapeSignature b = valued_signature(rows[1], centre[1][0], centre[1][1]);
    for (ShapeCostKind kind : {ShapeCostKind::grey, ShapeCostKind::black}) {
      const int64_t expected = naive_distance(a, b, kind);
      EXPECT_EQ(shifted_distance(a, b, kind, int64_t{1} << 40), expected < 0 ? kOverflow : expected)
          << round;
    }
  }
}

TEST(ShiftedDistanceTest, StopsWhenTheLimitIsReached) {
  // Every pixel is 255 against 0, so a row costs 765 and the whole shape 1530.
  const ShapeSignature a = valued_signature({{255, 255, 255}, {255, 255, 255}}, 0, 0);
  const ShapeSignature b = flat_signature(3, 2, 6);
  // 3 × 255 per row.
  EXPECT_EQ(shifted_distance(a, b, ShapeCostKind::grey, 1531), 1530);
  // The limit is exclusive: a distance equal to it already counts as overflow.
  EXPECT_EQ(shifted_distance(a, b, ShapeCostKind::grey, 1530), kOverflow);
  // Reached after the first row already.
  EXPECT_EQ(shifted_distance(a, b, ShapeCostKind::grey, 765), kOverflow);
  // No distance can be below 0, so a limit of 0 always ends in overflow.
  EXPECT_EQ(shifted_distance(a, b, ShapeCostKind::grey, 0), kOverflow);
}

TEST(ShiftedDistanceTest, IdenticalSignaturesAreZeroApart) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; round++) {
    const ShapeSignature sig =
        signature_of(random_picture(rng, 1 + rng() % 20, 1 + rng() % 20, 50));
    // 1 is the smallest limit that still lets a distance of 0 through.
    EXPECT_EQ(shifted_distance(sig, sig, ShapeCostKind::grey, 1), 0);
    EXPECT_EQ(shifted_distance(sig, sig, ShapeCostKind::black, 1), 0);
  }
}

// ---- compare_shapes --------------------------------------------------------------------------

struct SizeCase {
  const char* name;
  int width, height, mass;  // of the second shape; the first is 10 × 20 with mass 100
  ShapeVerdict expected;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// The rows sit on both sides of each limit. Width and height differ once 110 × the smaller is
// below 100 × the larger: 110 × 10 = 1100 still admits 11, while 110 × 18 = 1980 falls short of
// 2000. For the mass the factor is 115.
const SizeCase kSizeCases[] = {
    {"same", 10, 20, 100, ShapeVerdict::alike},
    {"width_10_percent_wider", 11, 20, 100, ShapeVerdict::alike},
    {"width_20_percent_wider", 12, 20, 100, ShapeVerdict::different},
    {"width_narrower", 9, 20, 100, ShapeVerdict::different},  // 110 × 9 < 100 × 10
    {"height_22", 10, 22, 100, ShapeVerdict::alike},
    {"height_23", 10, 23, 100, ShapeVerdict::different},
    {"height_18", 10, 18, 100, ShapeVerdict::different},
    {"mass_115", 10, 20, 115, ShapeVerdict::alike},
    {"mass_116", 10, 20, 116, ShapeVerdict::different},
    {"mass_87", 10, 20, 87, ShapeVerdict::alike},  // 115 × 87 = 10005 ≥ 100 × 100
    {"mass_86", 10, 20, 86, ShapeVerdict::different},
};

class SizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(SizeTest, DecidesAtEveryLevel) {
  const SizeCase& c = GetParam();
  const ShapeSignature a = flat_signature(10, 20, 100);
  const ShapeSignature b = flat_signature(c.width, c.height, c.mass);
  for (int level : {0, 2, 50, 100, 150, 200}) {
    EXPECT_EQ(compare_shapes(a, b, 300, options_at(level)), c.expected) << level;
    // The limits compare the smaller value with the larger, so swapping the shapes must not change
    // the verdict.
    EXPECT_EQ(compare_shapes(b, a, 300, options_at(level)), c.expected) << level;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeTest, testing::ValuesIn(kSizeCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(CompareShapesTest, RealShapesTooDifferentInWidthAlwaysDiffer) {
  // Here 110 × 10 = 1100 is below 100 × 12 = 1200, so the widths settle it and no aggression level
  // can make up for that.
  const Picture narrow(20, std::string(10, 'X'));
  const Picture wide(20, std::string(12, 'X'));
  for (int level = -5; level <= 200; level += 5)
    EXPECT_EQ(compare_shapes(signature_of(narrow), signature_of(wide), 300, options_at(level)),
              ShapeVerdict::different)
        << level;
}

TEST(CompareShapesTest, ZeroBoundsNeedIdenticalEntries) {
  ShapeSignature a = flat_signature(10, 10, 50);
  ShapeSignature b = a;
  // One entry in each tree is off by 1, the smallest step possible, so neither cut distance is 0
  // any more.
  b.grey_cuts[31] = 129;
  b.black_cuts[17] = 127;
  // The patterns are equal, but a distance must lie below its bound to pass, and at level 0 that
  // bound is 0. Nothing rules the pair out either, so it stays undecided.
  EXPECT_EQ(compare_shapes(a, b, 300, options_at(0)), ShapeVerdict::undecided);
  EXPECT_EQ(compare_shapes(a, b, 300, options_at(2)), ShapeVerdict::alike);
  EXPECT_EQ(compare_shapes(a, a, 300, options_at(0)), ShapeVerdict::alike);
}

TEST(CompareShapesTest, VeryDifferentCutsDiffer) {
  ShapeSignature a = flat_signature(10, 10, 50);
  ShapeSignature b = a;
  // Node 1 has weight 1, so the cut distance is the plain square of the difference.
  a.grey_cuts[1] = 0;
  b.grey_cuts[1] = 179;  // 179² = 32041 ≥ 32 × 1000
  EXPECT_EQ(compare_shapes(a, b, 300, options_at(200)), ShapeVerdict::different);
  b.grey_cuts[1] = 178;  // 31684: no longer certain
  // Once the cuts no longer rule the pair out, the equal blank patterns have distance 0 and make
  // it alike.
  EXPECT_EQ(compare_shapes(a, b, 300, options_at(200)), ShapeVerdict::alike);

  // Black cuts, all weights 1: 200² + 80² + 40² is exactly 32 × 1500.
  ShapeSignature c = flat_signature(10, 10, 50), d = c;
  // Only the first three nodes differ: 40000 + 6400 + 1600 = 48000. Reaching the bound already
  // means different, and with 39 in place of 40 the sum is 47921, just under it.
  c.black_cuts[1] = c.black_cuts[2] = c.black_cuts[3] = 0;
  d.black_cuts[1] = 200;
  d.black_cuts[2] = 80;
  d.black_cuts[3] = 40;
  EXPECT_EQ(compare_shapes(c, d, 300, options_at(200)), ShapeVerdict::different);
  d.black_cuts[3] = 39;
  EXPECT_EQ(compare_shapes(c, d, 300, options_at(200)), ShapeVerdict::alike);
}

// Cut bounds below zero keep the signature tests at 0, so the distance tests decide alone.
MatchOptions distance_only(double grey_factor, double black_factor) {
  MatchOptions options;
  options.grey_distance_factor = grey_factor;
  options.black_distance_factor = black_factor;
  options.grey_cuts_bound = options.black_cuts_bound = options.grey_cuts_bound_2 = -1;
  return options;
}

TEST(CompareShapesTest, IdenticalShapesPassADistanceTestExactlyWhenItsFactorIsPositive) {
  const ShapeSignature sig = signature_of({"XXXX.", ".XXXX", "XX.XX"});
  // A factor of 0 makes the bound 0, and a distance of 0 is not below it. Any positive factor,
  // however small, is enough for identical shapes, and either kind of distance will do.
  EXPECT_EQ(compare_shapes(sig, sig, 300, distance_only(0, 0)), ShapeVerdict::undecided);
  EXPECT_EQ(compare_shapes(sig, sig, 300, distance_only(1e-9, 0)), ShapeVerdict::alike);
  EXPECT_EQ(compare_shapes(sig, sig, 300, distance_only(0, 1e-9)), ShapeVerdict::alike);
  EXPECT_EQ(compare_shapes(sig, sig, 300, distance_only(-1, -1)), ShapeVerdict::undecided);
}

TEST(CompareShapesTest, GreyWorkLimitIsASmallerShareThanTheBlackOne) {
  // 10 × 10 against 10 × 10 at 30 dpi: base 1200, grey limit 276, black limit 1200. One full
  // pixel costs 255 in either kind, two cost 510, which only the black limit allows.
  const MatchOptions options = distance_only(50, 50);  // both pass when D < 600
  const ShapeSignature blank = flat_signature(10, 10, 50);
  ShapeSignature one = blank;
  // Row 5, column 5 of the 10 × 10 pattern. Sizes, mass, centre and cuts stay equal, so just the
  // distance tests can see the change.
  one.rows[55] = 255;
  ShapeSignature two = one;
  two.rows[56] = 255;
  EXPECT_EQ(compare_shapes(one, blank, 30, options), ShapeVerdict::alike);
  // The grey distance runs into its limit of 276. The black distance of 510 would pass its own
  // bound of 600, but it does not rescue the pair.
  EXPECT_EQ(compare_shapes(two, blank, 30, options), ShapeVerdict::undecided);
  EXPECT_EQ(shifted_distance(two, blank, ShapeCostKind::black, 1200), 510);
}

// One full pixel apart at 30 dpi: base 1200, both distances 255, grey limit 276, black 1200.
// Factors are bounds in hundredths of the base (12 per pixel of distance).
struct BoundCase {
  const char* name;
  double grey_factor;
  double black_factor;
  ShapeVerdict expected;
};

// The bounds come to 255.25 and 254.75 around the distance of 255; the quarter on either side
// keeps rounding from deciding the case. In the last row the grey bound is 600, while the black
// bound of 120 is exceeded without harm.
const BoundCase kBoundCases[] = {
    // Nothing else says alike: the black distance alone decides, on either side of 255.
    {"black_bound_just_above", 0, 255.25 / 12, ShapeVerdict::alike},
    {"black_bound_just_below", 0, 254.75 / 12, ShapeVerdict::undecided},
    // The grey distance says alike, so the black one must only stay below its work limit.
    {"grey_alike_black_over_its_bound", 50, 10, ShapeVerdict::alike},
};

class DistanceBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(DistanceBoundTest, Decides) {
  const BoundCase& c = GetParam();
  const ShapeSignature blank = flat_signature(10, 10, 50);
  ShapeSignature one = blank;
  one.rows[55] = 255;
  // The factors in the table are built around this distance, so the case stops here if it is not
  // 255.
  ASSERT_EQ(shifted_distance(one, blank, ShapeCostKind::black, 1200), 255);
  EXPECT_EQ(compare_shapes(one, blank, 30, distance_only(c.grey_factor, c.black_factor)),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Bounds, DistanceBoundTest, testing::ValuesIn(kBoundCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(CompareShapesTest, NoHorizontalOverlapLeavesItUndecided) {
  ShapeSignature a = flat_signature(10, 10, 50);
  ShapeSignature b = a;
  // 84 eighths round to 11 columns, and a shift of 10 would already leave nothing in common.
  b.centre_x8 = 8 * 10 + 4;  // shifted a whole width and more
  EXPECT_EQ(shifted_distance(a, b, ShapeCostKind::grey, 1 << 30), kOverflow);
  EXPECT_EQ(shifted_distance(a, b, ShapeCostKind::black, 1 << 30), kOverflow);
  for (int level : {0, 100, 200})
    EXPECT_EQ(compare_shapes(a, b, 300, options_at(level)), ShapeVerdict::undecided);
}

TEST(CompareShapesTest, ZeroResolutionNeverSaysAlike) {
  std::mt19937 rng(2024);
  int undecided = 0;
  for (int round = 0; round < 300; round++) {
    const int w = 4 + rng() % 6, h = 4 + rng() % 6;
    const ShapeSignature a = signature_of(random_picture(rng, w, h, 70));
    // About a third of the pairs are identical, the strongest candidates for a wrong alike.
    const ShapeSignature b = rng() % 3 == 0 ? a : signature_of(random_picture(rng, w, h, 70));
    const int level = rng() % 201;
    const ShapeVerdict verdict = compare_shapes(a, b, 0, options_at(level));
    EXPECT_NE(verdict, ShapeVerdict::alike) << round;
    undecided += verdict == ShapeVerdict::undecided;
  }
  // Makes sure that some pairs got past the size and cut tests; if all had been different, the
  // loop would show little.
  EXPECT_GT(undecided, 0);
  const ShapeSignature sig = signature_of({"XXX", "X.X", "XXX"});
  // The same signature against itself at the same level: only the resolution separates undecided
  // from alike.
  EXPECT_EQ(compare_shapes(sig, sig, 0, options_at(200)), ShapeVerdict::undecided);
  EXPECT_EQ(compare_shapes(sig, sig, 300, options_at(200)), ShapeVerdict::alike);
}

TEST(CompareShapesTest, SmallDistanceMakesSimilarShapesAlike) {
  // One pixel off in a 10 × 20 bar: alike at the lossy default, unsure without aggression.
  Picture bar(20, std::string(10, 'X'));
  Picture nicked = bar;
  // The black count falls from 200 to 199 and the size stays 10 × 20, so neither test on size or
  // mass tells the two apart.
  nicked[0][0] = '.';
  const ShapeSignature a = signature_of(bar), b = signature_of(nicked);
  EXPECT_EQ(compare_shapes(a, b, 300, options_at(100)), ShapeVerdict::alike);
  // At level 0 the bounds are 0, so even a single missing pixel keeps the pair from being alike.
  EXPECT_EQ(compare_shapes(a, b, 300, options_at(0)), ShapeVerdict::undecided);
}

}  // namespace
