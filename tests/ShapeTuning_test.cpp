// Tests of classification, parent choice, replacement of glyphs and placement redirection.
#include "ShapeTuning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "GBitmap.h"
#include "JB2Image.h"

namespace {

using Picture = std::vector<std::string>;  // top row first, 'X' black

GSmartPointer<GBitmap> bitmap_from(const Picture& picture) {
  const int h = static_cast<int>(picture.size());
  const int w = h > 0 ? static_cast<int>(picture[0].size()) : 0;
  GSmartPointer<GBitmap> bitmap = GBitmap::make(h, w, 0);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) bitmap->row(h - 1 - y)[x] = picture[y][x] == 'X' ? 1 : 0;
  return bitmap;
}

Picture solid(int w, int h) { return Picture(h, std::string(w, 'X')); }

// Builds a page glyph by glyph, one placement each, as page assembly does.
class PageBuilder {
 public:
  PageBuilder() : image_(JB2Image::make()) {}

  int add(const Picture& picture, int left = 0, int bottom = 0, int user_data = 0) {
    JB2Glyph glyph;
    glyph.bitmap = bitmap_from(picture);
    glyph.user_data = user_data;
    return place(glyph, left, bottom);
  }
  int add_without_bitmap(int left, int bottom) { return place(JB2Glyph(), left, bottom); }

  JB2Image& image() { return *image_; }
  JB2Glyph& glyph(int i) { return image_->glyph(i); }
  JB2Placement& placement(int i) { return image_->placement(i); }

 private:
  int place(const JB2Glyph& glyph, int left, int bottom) {
    const int index = image_->add_glyph(glyph);
    JB2Placement placement;
    placement.left = static_cast<uint16_t>(left);
    placement.bottom = static_cast<uint16_t>(bottom);
    placement.glyph = static_cast<uint32_t>(index);
    image_->add_placement(placement);
    return index;
  }
  GSmartPointer<JB2Image> image_;
};

std::vector<int> parents_of(JB2Image& image) {
  std::vector<int> parents;
  for (int i = 0; i < image.glyph_count(); i++) parents.push_back(image.glyph(i).parent);
  return parents;
}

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
}

INSTANTIATE_TEST_SUITE_P(Shapes, BaselineTest, testing::ValuesIn(kBaselineCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- Setup -----------------------------------------------------------------------------------

TEST(GlyphWorkTest, TakesPartOnlyWithBitmapAndWithoutExcludedFlag) {
  PageBuilder page;
  page.add({"XX.", ".XX"});
  page.add({"XX"}, 0, 0, kGlyphExcluded);
  page.add_without_bitmap(0, 0);
  page.add({"X"}, 0, 0, 1);  // other user_data bits do not exclude
  const std::vector<GlyphWork> work = make_glyph_work(page.image());
  ASSERT_EQ(work.size(), 4u);
  EXPECT_EQ(work[0].bitmap.get(), page.glyph(0).bitmap.get());
  EXPECT_EQ(work[0].black, 4);
  EXPECT_EQ(work[1].bitmap.get(), nullptr);
  EXPECT_EQ(work[1].black, 0);
  EXPECT_EQ(work[2].bitmap.get(), nullptr);
  EXPECT_EQ(work[3].black, 1);
  for (const GlyphWork& w : work) EXPECT_EQ(w.link, -1);
}

// ---- Lossless parents ------------------------------------------------------------------------

TEST(LosslessTest, ExactDuplicateIsReplacedInPlace) {
  PageBuilder page;
  const Picture shape = {"XXX.", "X..X", "XXX."};
  page.add(shape, 10, 20);
  page.add(shape, 50, 21);
  std::vector<GlyphWork> work = make_glyph_work(page.image());
  choose_parents(page.image(), work, false);

  EXPECT_EQ(page.glyph(1).parent, 0);
  EXPECT_EQ(work[1].link, 0);
  EXPECT_EQ(work[1].bitmap.get(), nullptr);
  EXPECT_EQ(page.glyph(1).bitmap.get(), nullptr);  // never coded
  EXPECT_EQ(page.placement(1).glyph, 0u);
  EXPECT_EQ(page.placement(1).left, 50);  // moved by (0, 0)
  EXPECT_EQ(page.placement(1).bottom, 21);
  // The original keeps everything.
  EXPECT_EQ(page.glyph(0).parent, -1);
  EXPECT_NE(page.glyph(0).bitmap.get(), nullptr);
  EXPECT_EQ(page.placement(0).glyph, 0u);
  EXPECT_EQ(page.placement(0).left, 10);
}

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

TEST(LosslessTest, BlackCountFarOffSkipsTheComparison) {
  // A 9-wide candidate compared with a 10-wide glyph needs a margin of 3, so the candidate's
  // margin tells whether the comparison took place.
  for (const int cleared : {0, 21, 22}) {
    PageBuilder page;
    page.add(with_cleared(solid(9, 10), cleared));  // black 90 − cleared
    page.add(with_cleared(solid(10, 10), 10));      // black 90, best 21
    tune_lossless(page.image());
    EXPECT_EQ(page.glyph(0).bitmap->margin(), cleared <= 21 ? 3 : 2) << cleared;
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
  page.add(shape, 1, 2, kGlyphExcluded);
  page.add(shape, 3, 4);
  page.add(shape, 5, 6, kGlyphExcluded | 1);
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

Picture random_picture(std::mt19937& rng, int w, int h, int percent_black) {
  Picture picture(h, std::string(w, '.'));
  for (auto& row : picture)
    for (auto& c : row)
      if (static_cast<int>(rng() % 100) < percent_black) c = 'X';
  return picture;
}

struct RandomPageCase {
  const char* name;
  unsigned seed;
  int min_width, max_width;  // glyph sizes
  int max_height;
  int rounds;
  int glyphs = 60;  // per page
};

void PrintTo(const RandomPageCase& c, std::ostream* os) { *os << c.name; }

const RandomPageCase kRandomPageCases[] = {
    {"small_glyphs", 4711, 1, 6, 6, 40},
    // Rows of one, two and three 64-bit words, and the word boundaries between them.
    {"wide_glyphs", 815, 54, 140, 5, 10},
    // Enough distinct glyphs for the searches to share threads, and copies with blank edges
    // (count 0 at another size) whose later searches must be done again without them.
    {"many_glyphs", 1234, 1, 7, 7, 1, 2400},
};

class RandomPageTest : public testing::TestWithParam<RandomPageCase> {};

TEST_P(RandomPageTest, MatchesTheSlowChoice) {
  const RandomPageCase& c = GetParam();
  std::mt19937 rng(c.seed);
  for (int round = 0; round < c.rounds; round++) {
    std::vector<Picture> glyphs;
    for (int k = 0; k < c.glyphs; k++) {
      if (!glyphs.empty() && rng() % 3 == 0) {
        Picture copy = glyphs[rng() % glyphs.size()];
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
    }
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

INSTANTIATE_TEST_SUITE_P(Pages, RandomPageTest, testing::ValuesIn(kRandomPageCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- Classification --------------------------------------------------------------------------

// Blank-pattern signatures: compare_shapes then decides by sizes and cut entries alone.
ShapeSignature flat_signature(int width, int grey_root = 128, int black_root = 128) {
  ShapeSignature sig;
  sig.width = width;
  sig.height = 10;
  sig.mass = 50;
  sig.rows.assign(static_cast<size_t>(width) * sig.height, 0);
  for (int k = 0; k < 32; k++) sig.grey_cuts[k] = sig.black_cuts[k] = 128;
  sig.grey_cuts[1] = static_cast<uint8_t>(grey_root);
  sig.black_cuts[1] = static_cast<uint8_t>(black_root);
  return sig;
}

MatchOptions options_at(int level) {
  MatchOptions options;
  set_aggression(options, level);
  return options;
}

using Signatures = std::vector<std::optional<ShapeSignature>>;

TEST(ClassifyTest, NumbersClassesFromTheNewest) {
  // Widths 20 % apart never match.
  const Signatures sigs = {flat_signature(10), flat_signature(20), std::nullopt,
                           flat_signature(10), flat_signature(40), flat_signature(20)};
  const ShapeClasses classes = classify_shapes(sigs, 300, options_at(100));
  EXPECT_EQ(classes.count, 3);
  EXPECT_EQ(classes.class_of, (std::vector<int32_t>{3, 2, 0, 3, 1, 2}));
}

TEST(ClassifyTest, AGlyphMatchingTwoClassesMergesThem) {
  // 10 and 12 are 20 % apart; 11 is within 10 % of both.
  const Signatures sigs = {flat_signature(12), flat_signature(10), flat_signature(11),
                           flat_signature(10)};
  const ShapeClasses classes = classify_shapes(sigs, 300, options_at(100));
  EXPECT_EQ(classes.count, 1);
  EXPECT_EQ(classes.class_of, (std::vector<int32_t>{1, 1, 1, 1}));

  std::vector<GlyphWork> work(4);
  link_class_members(classes, work);
  EXPECT_EQ(work[0].link, -1);  // the lowest index represents the merged class
  EXPECT_EQ(work[1].link, 0);
  EXPECT_EQ(work[2].link, 0);
  EXPECT_EQ(work[3].link, 0);
}

TEST(ClassifyTest, MergedMembersFollowTheTargetsMembers) {
  // At level 0: equal cut entries are alike, grey roots 200 apart differ, anything else is
  // undecided. Glyph 2 matches glyph 1 (black cuts equal) and glyph 0, merging them with
  // glyph 1's class as the target, so the class reads 2, 1, 0 from the newest. Glyph 3 is
  // undecided against 2, differs from 1 and would match 0: glyph 1's answer comes first.
  const Signatures sigs = {flat_signature(10, 0), flat_signature(10, 200), flat_signature(10, 100),
                           flat_signature(10, 0, 100)};
  const MatchOptions level0 = options_at(0);
  ASSERT_EQ(compare_shapes(*sigs[1], *sigs[0], 300, level0), -1);
  ASSERT_EQ(compare_shapes(*sigs[2], *sigs[1], 300, level0), 1);
  ASSERT_EQ(compare_shapes(*sigs[2], *sigs[0], 300, level0), 1);
  ASSERT_EQ(compare_shapes(*sigs[3], *sigs[2], 300, level0), 0);
  ASSERT_EQ(compare_shapes(*sigs[3], *sigs[1], 300, level0), -1);
  ASSERT_EQ(compare_shapes(*sigs[3], *sigs[0], 300, level0), 1);
  const ShapeClasses classes = classify_shapes(sigs, 300, level0);
  EXPECT_EQ(classes.count, 2);
  EXPECT_EQ(classes.class_of, (std::vector<int32_t>{2, 2, 2, 1}));
}

TEST(ClassifyTest, AnUndecidedClassDoesNotMatch) {
  // Glyph 1 is undecided against glyph 0 only.
  const Signatures sigs = {flat_signature(10, 0), flat_signature(10, 100, 100)};
  const ShapeClasses classes = classify_shapes(sigs, 300, options_at(0));
  EXPECT_EQ(classes.class_of, (std::vector<int32_t>{2, 1}));
}

// ---- Lossy tuning ----------------------------------------------------------------------------

TEST(LossyTest, ClassMembersAreRedirectedToTheLowestIndex) {
  // Glyphs 3, 7 and 9 are the same bar with single pixels nicked; the others are widely
  // different sizes, so they form classes of their own and find no parents.
  const Picture bar = solid(12, 24);
  Picture nick7 = bar, nick9 = bar;
  nick7[0][0] = '.';
  nick9[23][11] = '.';
  PageBuilder page;
  int width = 2;
  for (int i = 0; i < 10; i++) {
    if (i == 3)
      page.add(bar, 100, 100);
    else if (i == 7)
      page.add(nick7, 200, 300);
    else if (i == 9)
      page.add(nick9, 400, 500);
    else
      page.add(solid(width, 3 * width), 10 * i, 10 * i);
    if (i != 3 && i != 7 && i != 9) width = width * 3 / 2 + 1;
  }
  tune_lossy(page.image(), 300, 100);
  for (int i : {7, 9}) {
    EXPECT_EQ(page.glyph(i).parent, 3) << i;
    EXPECT_EQ(page.glyph(i).bitmap.get(), nullptr) << i;
    EXPECT_EQ(page.placement(i).glyph, 3u) << i;
  }
  EXPECT_EQ(page.placement(7).left, 200);  // same size: moved by (0, 0)
  EXPECT_EQ(page.placement(9).bottom, 500);
  EXPECT_EQ(page.glyph(3).parent, -1);
  EXPECT_NE(page.glyph(3).bitmap.get(), nullptr);
  for (int i : {0, 1, 2, 4, 5, 6, 8}) {
    EXPECT_EQ(page.glyph(i).parent, -1) << i;
    EXPECT_EQ(page.placement(i).glyph, static_cast<uint32_t>(i)) << i;
  }
}

TEST(LossyTest, MembersFollowARepresentativeThatIsAnExactCopy) {
  PageBuilder page;
  const Picture shape = {"XXX", "X.X", "XXX"};
  page.add({"X"});
  page.add(shape, 5, 5);
  page.add({"XX"});
  page.add(shape, 10, 10);  // representative of 3, 4, 5, itself an exact copy of 1
  page.add({"XX.", "X.X", "XXX"}, 20, 20);
  page.add({"XXX", "X.X", "XX."}, 30, 30);
  std::vector<GlyphWork> work = make_glyph_work(page.image());
  work[4].link = 3;
  work[5].link = 3;
  choose_parents(page.image(), work, true);
  // Glyph 2 refines glyph 0 (one pixel apart); glyph 3 is an exact copy of glyph 1.
  EXPECT_EQ(parents_of(page.image()), (std::vector<int>{-1, -1, 0, 1, 3, 3}));
  for (int i : {3, 4, 5}) {
    EXPECT_EQ(page.placement(i).glyph, 1u) << i;
    EXPECT_EQ(page.glyph(i).bitmap.get(), nullptr) << i;
  }
  EXPECT_EQ(page.placement(4).left, 20);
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

TEST(LossyTest, ExcludedGlyphsAreNotClassified) {
  PageBuilder page;
  const Picture shape = solid(8, 16);
  page.add(shape, 1, 1, kGlyphExcluded);
  page.add(shape, 2, 2);
  page.add(shape, 3, 3, kGlyphExcluded);
  tune_lossy(page.image(), 300, 200);
  EXPECT_EQ(parents_of(page.image()), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(page.placement(2).glyph, 2u);
}

}  // namespace
