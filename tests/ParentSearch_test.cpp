// Tests of the lossless parent choice: the bound, ties, filters and a slow reference.
#include "ParentSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "GlyphPictures.h"
#include "JB2Image.h"
#include "ShapeTuning.h"

namespace {

// ---- Lossless parents ------------------------------------------------------------------------

// A glyph against one earlier candidate that differs from it in `differing` pixels.
struct ThresholdCase {
  const char* name;
  Picture glyph;
  Picture candidate;
  int expected_parent;
  bool replaced;
};
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

Picture with_cleared(Picture picture, int cleared) {
  for (int k = 0; k < cleared; k++) picture[k / picture[0].size()][k % picture[0].size()] = '.';
  return picture;
}

const ThresholdCase kThresholdCases[] = {
    // best starts at (21 × 100 + 50) ÷ 100 = 21 for 10 × 10.
    {"10x10_20_differ", solid(10, 10), with_cleared(solid(10, 10), 20), 0, false},
    {"10x10_21_differ", solid(10, 10), with_cleared(solid(10, 10), 21), -1, false},
    {"10x10_identical", solid(10, 10), solid(10, 10), 0, true},
    // best starts at max(0, 2) = 2 for 1 × 1.
    {"1x1_one_differs", {"X"}, {"."}, 0, false},
    {"1x1_against_3x1_one_differs", {"X"}, {"XX."}, 0, false},
    {"1x1_against_3x1_two_differ", {"X"}, {"XXX"}, -1, false},
    // Centred over the glyph with white borders, a larger bitmap can be an exact copy.
    {"1x1_against_centred_3x1", {"X"}, {".X."}, 0, true},
    // Sizes 3 apart are never compared, even where the window would match exactly.
    {"width_3_apart", {"XX"}, {"..XX."}, -1, false},
    {"height_3_apart", {"X", "X"}, {".", "X", "X", ".", "."}, -1, false},
    {"width_2_apart", {"XX"}, {".XX."}, 0, true},
};

class ThresholdTest : public testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdTest, ParentOnlyBelowTheBound) {
  const ThresholdCase& c = GetParam();
  PageBuilder page;
  page.add(c.candidate, 30, 30);
  page.add(c.glyph, 60, 30);
  tune_lossless(page.image());
  EXPECT_EQ(page.glyph(1).parent, c.expected_parent);
  EXPECT_EQ(page.glyph(1).bitmap.get() == nullptr, c.replaced);
  EXPECT_EQ(page.placement(1).glyph, c.replaced ? 0u : 1u);
  EXPECT_EQ(page.glyph(0).parent, -1);
  EXPECT_NE(page.glyph(0).bitmap.get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ThresholdTest, testing::ValuesIn(kThresholdCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(LosslessTest, BlackCountFarOffSkipsTheComparison) {
  // A 9-wide candidate compared with a 10-wide glyph needs a margin of 3, so the candidate's
  // margin tells whether the comparison took place. Black counts 21 or more apart differ in
  // at least the bound of 21 pixels, so such a candidate can never win and is not compared.
  for (const int cleared : {0, 21, 22}) {
    PageBuilder page;
    page.add(with_cleared(solid(9, 10), cleared));  // black 90 − cleared
    page.add(with_cleared(solid(10, 10), 10));      // black 90, best 21
    tune_lossless(page.image());
    EXPECT_EQ(page.glyph(0).bitmap->margin(), cleared < 21 ? 3 : 2) << cleared;
  }
}

// A shape with a blank edge matches the same shape without it at count 0 and is replaced, so
// that a copy of it after it finds no candidate in it: searched side by side, the copy must be
// searched again as in order.
TEST(LosslessTest, SideBySideRedoesTheSearchesAfterACountOfZero) {
  PageBuilder page;
  page.add({"XX", "X."});
  page.add({".XX", ".X."});
  page.add({".XX", ".X."});
  const std::vector<GlyphWork> work = make_glyph_work(page.image());
  for (const int32_t threads : {1, 4}) {
    const std::vector<ParentChoice> choices =
        search_parents(work, std::vector<bool>(3, true), {}, threads);
    EXPECT_EQ(choices[1].glyph, 0) << threads;
    EXPECT_EQ(choices[1].count, 0) << threads;
    EXPECT_EQ(choices[2].glyph, 0) << threads;
    EXPECT_EQ(choices[2].count, 0) << threads;
  }
}

struct TieCase {
  const char* name;
  std::vector<Picture> candidates;  // earlier glyphs, then the glyph itself
  int expected_parent;
};
void PrintTo(const TieCase& c, std::ostream* os) { *os << c.name; }

const Picture kBase = {"XXXX", "XXXX", "XXXX", "XXXX"};

Picture flipped(Picture picture, std::vector<std::pair<int, int>> pixels) {
  for (auto [y, x] : pixels) picture[y][x] = picture[y][x] == 'X' ? '.' : 'X';
  return picture;
}

const TieCase kTieCases[] = {
    {"equal_counts_go_to_the_earlier",
     {flipped(kBase, {{0, 0}}), flipped(kBase, {{3, 3}}), kBase},
     0},
    {"a_later_better_candidate_wins",
     {flipped(kBase, {{0, 0}, {1, 1}}), flipped(kBase, {{3, 3}}), kBase},
     1},
    {"a_later_worse_candidate_loses",
     {flipped(kBase, {{0, 0}}), flipped(kBase, {{3, 3}, {2, 2}}), kBase},
     0},
};

class TieTest : public testing::TestWithParam<TieCase> {};

TEST_P(TieTest, ChoosesTheFewestDifferencesEarliestFirst) {
  PageBuilder page;
  for (const Picture& p : GetParam().candidates) page.add(p);
  tune_lossless(page.image());
  EXPECT_EQ(page.glyph(page.image().glyph_count() - 1).parent, GetParam().expected_parent);
}

INSTANTIATE_TEST_SUITE_P(Candidates, TieTest, testing::ValuesIn(kTieCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(LosslessTest, ExcludedAndBitmaplessGlyphsTakeNoPart) {
  PageBuilder page;
  const Picture shape = {"XX", "X."};
  page.add(shape, 1, 2, kGlyphGroupFlag);
  page.add(shape, 3, 4);
  page.add(shape, 5, 6, kGlyphGroupFlag | 1);
  page.add_without_bitmap(7, 8);
  page.add(shape, 9, 10);
  tune_lossless(page.image());
  EXPECT_EQ(parents_of(page.image()), (std::vector<int>{-1, -1, -1, -1, 1}));
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(page.placement(i).glyph, static_cast<uint32_t>(i));
    EXPECT_EQ(page.placement(i).left, 1 + 2 * i);
    EXPECT_EQ(page.placement(i).bottom, 2 + 2 * i);
  }
  EXPECT_NE(page.glyph(0).bitmap.get(), nullptr);
  EXPECT_NE(page.glyph(2).bitmap.get(), nullptr);
  EXPECT_EQ(page.placement(4).glyph, 1u);
}

// The choice re-done the slow way: full counts with bounds checks, no filters, no early exit.
class NaiveParents {
 public:
  explicit NaiveParents(const std::vector<Picture>& glyphs) : glyphs_(glyphs) {}

  // Parent per glyph and whether it was replaced as an exact copy.
  std::vector<std::pair<int, bool>> choose() const {
    const int n = static_cast<int>(glyphs_.size());
    std::vector<bool> available(n, true);
    std::vector<std::pair<int, bool>> result(n, {-1, false});
    for (int i = 0; i < n; i++) {
      const int w = width(i), h = height(i);
      int best = std::max((21 * w * h + 50) / 100, 2), best_j = -1;
      for (int j = 0; j < i; j++) {
        if (!available[j] || std::abs(width(j) - w) > 2 || std::abs(height(j) - h) > 2) continue;
        const int xoff = (w / 2 - w) - (width(j) / 2 - width(j));
        const int yoff = (h / 2 - h) - (height(j) / 2 - height(j));
        int count = 0;
        for (int y = -1; y <= h; y++)
          for (int x = -1; x <= w; x++) count += black(i, x, y) != black(j, x + xoff, y + yoff);
        if (count < best) {
          best = count;
          best_j = j;
        }
      }
      result[i] = {best_j, best_j >= 0 && best == 0};
      if (result[i].second) available[i] = false;
    }
    return result;
  }

 private:
  int width(int i) const { return static_cast<int>(glyphs_[i][0].size()); }
  int height(int i) const { return static_cast<int>(glyphs_[i].size()); }
  // x from the left, y from the bottom, white outside.
  bool black(int i, int x, int y) const {
    if (x < 0 || y < 0 || x >= width(i) || y >= height(i)) return false;
    return glyphs_[i][height(i) - 1 - y][x] == 'X';
  }
  const std::vector<Picture>& glyphs_;
};

struct RandomPageCase {
  const char* name;
  unsigned seed;
  int min_width, max_width;  // glyph sizes
  int max_height;
  int rounds;
  int glyphs = 60;        // per page
  int exact_percent = 0;  // of the glyphs made from an earlier one: unchanged copies
  int tight_percent = 0;  // of all glyphs: cut to their black pixels, as components are
};

void PrintTo(const RandomPageCase& c, std::ostream* os) { *os << c.name; }

const RandomPageCase kRandomPageCases[] = {
    {"small_glyphs", 4711, 1, 6, 6, 40},
    // Rows of one, two and three 64-bit words, and the word boundaries between them.
    {"wide_glyphs", 815, 54, 140, 5, 10},
    // Enough distinct glyphs for the searches to share threads, and copies with blank edges
    // (count 0 at another size) whose later searches must be done again without them.
    {"many_glyphs", 1234, 1, 7, 7, 1, 2400},
    // Exact copies of shapes cut to their black pixels are settled without a search; among
    // shapes with blank edges an earlier one of another size may match them as well.
    {"exact_repeats_of_tight_shapes", 99, 1, 8, 8, 10, 300, 70, 100},
    {"exact_repeats_among_loose_shapes", 7, 1, 5, 5, 20, 200, 70, 60},
    // Shapes with bounds of dozens of pixels, so that many black counts lie within them.
    {"mid_glyphs", 2718, 8, 24, 24, 6, 300},
    // Tiny shapes repeat and tie all the time.
    {"tiny_shapes", 31, 1, 3, 3, 20, 200, 30, 50},
};

// The picture cut to the rows and columns that hold its black pixels; a blank one as it is.
Picture cropped(const Picture& picture) {
  int top = -1, bottom = -1, left = -1, right = -1;
  for (int y = 0; y < static_cast<int>(picture.size()); y++)
    for (int x = 0; x < static_cast<int>(picture[y].size()); x++) {
      if (picture[y][x] != 'X') continue;
      if (top < 0) top = y;
      bottom = y;
      if (left < 0 || x < left) left = x;
      if (x > right) right = x;
    }
  if (top < 0) return picture;
  Picture cut;
  for (int y = top; y <= bottom; y++) cut.push_back(picture[y].substr(left, right - left + 1));
  return cut;
}

class RandomPageTest : public testing::TestWithParam<RandomPageCase> {};

// The glyphs of one random page of the case: new shapes, and shapes made from earlier ones
// with a few pixels changed or an edge added or cut, or copied unchanged.
std::vector<Picture> random_glyphs(const RandomPageCase& c, std::mt19937& rng) {
  std::vector<Picture> glyphs;
  for (int k = 0; k < c.glyphs; k++) {
    if (!glyphs.empty() && rng() % 3 == 0) {
      Picture copy = glyphs[rng() % glyphs.size()];
      if (c.exact_percent > 0 && static_cast<int>(rng() % 100) < c.exact_percent) {
        glyphs.push_back(copy);
        continue;
      }
      const int flips = rng() % 4;
      for (int f = 0; f < flips; f++) {
        char& pixel = copy[rng() % copy.size()][rng() % copy[0].size()];
        pixel = pixel == 'X' ? '.' : 'X';
      }
      // Now and then a column or row more or less, so that the windows shift.
      switch (rng() % 8) {
        case 0:
          for (auto& row : copy) row.insert(row.begin(), '.');
          break;
        case 1:
          for (auto& row : copy) row.push_back('.');
          break;
        case 2:
          copy.push_back(std::string(copy[0].size(), '.'));
          break;
        case 3:
          copy.insert(copy.begin(), std::string(copy[0].size(), '.'));
          break;
        case 4:
          if (copy[0].size() > 1)
            for (auto& row : copy) row.erase(row.begin());
          break;
        case 5:
          if (copy.size() > 1) copy.pop_back();
          break;
        default:
          break;
      }
      glyphs.push_back(copy);
    } else {
      const int w = c.min_width + rng() % (c.max_width - c.min_width + 1);
      glyphs.push_back(random_picture(rng, w, 1 + rng() % c.max_height, 30 + rng() % 60));
    }
    if (c.tight_percent > 0 && static_cast<int>(rng() % 100) < c.tight_percent)
      glyphs.back() = cropped(glyphs.back());
  }
  return glyphs;
}

TEST_P(RandomPageTest, MatchesTheSlowChoice) {
  const RandomPageCase& c = GetParam();
  std::mt19937 rng(c.seed);
  for (int round = 0; round < c.rounds; round++) {
    const std::vector<Picture> glyphs = random_glyphs(c, rng);
    PageBuilder page;
    for (const Picture& g : glyphs) page.add(g, 100 + rng() % 1000, 100 + rng() % 1000);
    std::vector<JB2Placement> before;
    for (int k = 0; k < page.image().placement_count(); k++) before.push_back(page.placement(k));
    tune_lossless(page.image());

    const auto expected = NaiveParents(glyphs).choose();
    for (int i = 0; i < static_cast<int>(glyphs.size()); i++) {
      const JB2Glyph& glyph = page.glyph(i);
      ASSERT_EQ(glyph.parent, expected[i].first) << "round " << round << " glyph " << i;
      EXPECT_EQ(glyph.bitmap.get() == nullptr, expected[i].second) << round << " " << i;
      if (glyph.parent >= 0) {
        EXPECT_LT(glyph.parent, i);
        EXPECT_NE(page.glyph(glyph.parent).bitmap.get(), nullptr);  // parents stay coded
      }
      const JB2Placement& p = page.placement(i);
      if (!expected[i].second) {
        EXPECT_EQ(p.glyph, static_cast<uint32_t>(i));
        EXPECT_EQ(p.left, before[i].left);
        continue;
      }
      // Replaced: drawn by the replacing glyph with the centres lined up.
      const JB2Glyph& target = page.glyph(p.glyph);
      ASSERT_NE(target.bitmap.get(), nullptr);
      const int w = static_cast<int>(glyphs[i][0].size()), h = static_cast<int>(glyphs[i].size());
      const int rw = target.bitmap->column_count(), rh = target.bitmap->row_count();
      EXPECT_EQ(p.left, before[i].left - (w / 2 - rw / 2 - w + rw));
      EXPECT_EQ(p.bottom, before[i].bottom - (h / 2 - rh / 2 - h + rh));
    }
  }
}

// The choices of the page's leading glyphs searched on their own, given to the search of the
// whole page, leave every choice as the search of the whole page makes it.
TEST_P(RandomPageTest, KnownChoicesOfTheLeadingGlyphsChangeNoChoice) {
  const RandomPageCase& c = GetParam();
  std::mt19937 rng(c.seed);
  for (int round = 0; round < c.rounds; round++) {
    const std::vector<Picture> glyphs = random_glyphs(c, rng);
    const size_t leading = rng() % (glyphs.size() + 1);
    const auto work_of = [&](size_t count) {
      PageBuilder page;
      for (size_t k = 0; k < count; k++) page.add(glyphs[k]);
      return make_glyph_work(page.image());
    };
    const std::vector<GlyphWork> alone = work_of(leading);
    const std::vector<ParentChoice> known = search_parents(alone, std::vector<bool>(leading, true));
    const std::vector<GlyphWork> whole = work_of(glyphs.size());
    const std::vector<bool> searched(glyphs.size(), true);
    const std::vector<ParentChoice> searched_choices = search_parents(whole, searched);
    const std::vector<ParentChoice> given_choices = search_parents(whole, searched, known);
    for (size_t i = 0; i < glyphs.size(); i++) {
      ASSERT_EQ(given_choices[i].glyph, searched_choices[i].glyph) << round << " " << i;
      ASSERT_EQ(given_choices[i].count, searched_choices[i].count) << round << " " << i;
    }
  }
}

// Searched side by side, the glyphs make the choices, and give the bitmaps the margins, that
// they make searched in order.
TEST_P(RandomPageTest, SideBySideChoosesAsInOrder) {
  const RandomPageCase& c = GetParam();
  std::mt19937 rng(c.seed);
  for (int round = 0; round < c.rounds; round++) {
    const std::vector<Picture> glyphs = random_glyphs(c, rng);
    PageBuilder in_order, side_by_side;
    for (const Picture& g : glyphs) {
      in_order.add(g);
      side_by_side.add(g);
    }
    const std::vector<GlyphWork> work = make_glyph_work(in_order.image());
    const std::vector<GlyphWork> work_side_by_side = make_glyph_work(side_by_side.image());
    const std::vector<bool> searched(glyphs.size(), true);
    const std::vector<ParentChoice> expected = search_parents(work, searched);
    const std::vector<ParentChoice> choices = search_parents(work_side_by_side, searched, {}, 4);
    for (size_t i = 0; i < glyphs.size(); i++) {
      ASSERT_EQ(choices[i].glyph, expected[i].glyph) << round << " " << i;
      ASSERT_EQ(choices[i].count, expected[i].count) << round << " " << i;
      ASSERT_EQ(work_side_by_side[i].bitmap->margin(), work[i].bitmap->margin())
          << round << " " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, RandomPageTest, testing::ValuesIn(kRandomPageCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
