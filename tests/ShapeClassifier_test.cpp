// Tests of the classification of similar shapes: numbering, merges and undecided classes.
#include "ShapeClassifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "GlyphPictures.h"
#include "ShapeSignature.h"
#include "ShapeTuning.h"

namespace {

std::vector<int> cuts(const uint8_t* entries) {
  return std::vector<int>(entries + 1, entries + 32);
}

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

// Every glyph with a signature of its own, none shared.
GlyphSignatures each_its_own(const Signatures& sigs) {
  GlyphSignatures signatures;
  for (const std::optional<ShapeSignature>& sig : sigs) {
    signatures.of_glyph.push_back(sig ? static_cast<int32_t>(signatures.distinct.size()) : -1);
    if (sig) signatures.distinct.push_back(*sig);
  }
  return signatures;
}

ShapeClasses classify(const Signatures& sigs, int resolution, const MatchOptions& options) {
  return classify_shapes(each_its_own(sigs), resolution, options);
}

TEST(ClassifyTest, NumbersClassesFromTheNewest) {
  // Widths 20 % apart never match.
  const Signatures sigs = {flat_signature(10), flat_signature(20), std::nullopt,
                           flat_signature(10), flat_signature(40), flat_signature(20)};
  const ShapeClasses classes = classify(sigs, 300, options_at(100));
  EXPECT_EQ(classes.count, 3);
  EXPECT_EQ(classes.class_of, (std::vector<int32_t>{3, 2, 0, 3, 1, 2}));
}

TEST(ClassifyTest, AGlyphMatchingTwoClassesMergesThem) {
  // 10 and 12 are 20 % apart; 11 is within 10 % of both.
  const Signatures sigs = {flat_signature(12), flat_signature(10), flat_signature(11),
                           flat_signature(10)};
  const ShapeClasses classes = classify(sigs, 300, options_at(100));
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
  ASSERT_EQ(compare_shapes(*sigs[1], *sigs[0], 300, level0), ShapeVerdict::different);
  ASSERT_EQ(compare_shapes(*sigs[2], *sigs[1], 300, level0), ShapeVerdict::alike);
  ASSERT_EQ(compare_shapes(*sigs[2], *sigs[0], 300, level0), ShapeVerdict::alike);
  ASSERT_EQ(compare_shapes(*sigs[3], *sigs[2], 300, level0), ShapeVerdict::undecided);
  ASSERT_EQ(compare_shapes(*sigs[3], *sigs[1], 300, level0), ShapeVerdict::different);
  ASSERT_EQ(compare_shapes(*sigs[3], *sigs[0], 300, level0), ShapeVerdict::alike);
  const ShapeClasses classes = classify(sigs, 300, level0);
  EXPECT_EQ(classes.count, 2);
  EXPECT_EQ(classes.class_of, (std::vector<int32_t>{2, 2, 2, 1}));
}

TEST(ClassifyTest, AnUndecidedClassDoesNotMatch) {
  // Glyph 1 is undecided against glyph 0 only.
  const Signatures sigs = {flat_signature(10, 0), flat_signature(10, 100, 100)};
  const ShapeClasses classes = classify(sigs, 300, options_at(0));
  EXPECT_EQ(classes.class_of, (std::vector<int32_t>{2, 1}));
}

// ---- Shared signatures and the slow classification ------------------------------------------

TEST(GlyphSignaturesTest, IdenticalBitmapsShareOneSignature) {
  PageBuilder page;
  const Picture a = {"XX.", ".XX"}, b = {"XX.", "XXX"};
  page.add(a);
  page.add(b);
  page.add(a);
  page.add(a, 0, 0, kGlyphGroupFlag);
  page.add_without_bitmap(0, 0);
  page.add({"XX.", ".XX", "..."});  // the same black pixels in a taller bitmap
  page.image().glyph(2).bitmap->pack();
  const GlyphSignatures signatures = make_glyph_signatures(make_glyph_work(page.image()));
  EXPECT_EQ(signatures.of_glyph, (std::vector<int32_t>{0, 1, 0, -1, -1, 2}));
  ASSERT_EQ(signatures.distinct.size(), 3u);
  const ShapeSignature own = make_signature(*bitmap_from(a));
  EXPECT_EQ(signatures.distinct[0].rows, own.rows);
  EXPECT_EQ(signatures.distinct[0].centre_x8, own.centre_x8);
  EXPECT_EQ(cuts(signatures.distinct[0].grey_cuts), cuts(own.grey_cuts));
}

// Classification as first stated: every live class visited from the newest, its members
// from the newest, every comparison made.
std::vector<int32_t> slow_classes(const Signatures& sigs, int resolution,
                                  const MatchOptions& options) {
  std::vector<std::vector<int32_t>> classes;  // oldest class first, members newest first
  for (size_t i = 0; i < sigs.size(); i++) {
    if (!sigs[i]) continue;
    int32_t target = -1;
    for (auto c = static_cast<int32_t>(classes.size()); c-- > 0;) {
      ShapeVerdict verdict = ShapeVerdict::undecided;
      for (const int32_t m : classes[c]) {
        verdict = compare_shapes(*sigs[i], *sigs[m], resolution, options);
        if (verdict != ShapeVerdict::undecided) break;
      }
      if (verdict != ShapeVerdict::alike) continue;
      if (target < 0) {
        target = c;
        continue;
      }
      classes[target].insert(classes[target].end(), classes[c].begin(), classes[c].end());
      classes.erase(classes.begin() + c);
      target--;  // the target is newer, so it moved down by one
    }
    if (target < 0) {
      classes.push_back({});
      target = static_cast<int32_t>(classes.size()) - 1;
    }
    classes[target].insert(classes[target].begin(), static_cast<int32_t>(i));
  }
  std::vector<int32_t> class_of(sigs.size(), 0);
  for (size_t c = 0; c < classes.size(); c++)
    for (const int32_t m : classes[c]) class_of[m] = static_cast<int32_t>(classes.size() - c);
  return class_of;
}

TEST(SharedSignaturesTest, ACopyFindsAClassInASizeListThatCameIntoUseAfterItsLastCopy) {
  // At level 0, of one size: A and B (equal cut entries) are alike, C (grey root 200 away)
  // differs from both. Masses 50, 54 and 58 lie in three neighbouring mass bands, all within
  // A's reach; C's band, filed before B's, leaves B's band an empty list in between. B then
  // joins A's class, which moves to B's band: A's third copy must look there.
  ShapeSignature a = flat_signature(10, 0), b = flat_signature(10, 0), c = flat_signature(10, 200);
  a.mass = 50;
  b.mass = 54;
  c.mass = 58;
  GlyphSignatures shared;
  shared.distinct = {a, c, b};
  shared.of_glyph = {0, 1, 0, 2, 0};
  const Signatures own = {a, c, a, b, a};
  const MatchOptions level0 = options_at(0);
  const std::vector<int32_t> expected = slow_classes(own, 300, level0);
  EXPECT_EQ(expected, (std::vector<int32_t>{2, 1, 2, 2, 2}));
  EXPECT_EQ(classify_shapes(shared, 300, level0).class_of, expected);
}

// A seeded page: letters of a random alphabet, some with a pixel changed or a column added.
struct SlowCase {
  const char* name;
  unsigned seed;
  int level;
  int resolution;
  int letters = 12;     // alphabet size
  int least_width = 6;  // letters are least_width + [0, width_spread) wide
  int width_spread = 12;
  int least_height = 8;  // and least_height + [0, height_spread) high
  int height_spread = 12;
  int glyphs = 400;
  int percent_black = 55;
  int most_flips = 1;  // pixels changed in a third of the glyphs: 1 … most_flips
  size_t most_distinct = 300;
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

const SlowCase kSlowCases[] = {
    {"level_100", 17, 100, 300},
    {"level_200", 23, 200, 300},
    {"level_2", 29, 2, 300},
    {"level_150_at_600_dpi", 31, 150, 600},
    // Specks of one to four pixels a side, as noise gives: many exact copies and ties of
    // size and mass, classes that grow between copies of one bitmap.
    {"specks", 37, 100, 300, 40, 1, 4, 1, 4, 1500, 50, 1, 1200},
    {"specks_level_200", 41, 200, 300, 60, 1, 5, 1, 5, 1500, 45, 2, 1200},
    {"specks_level_2", 59, 2, 300, 30, 2, 4, 2, 4, 1500, 50, 2, 1200},
    {"specks_at_100_dpi", 61, 100, 100, 30, 2, 5, 2, 5, 1500, 50, 2, 1200},
    // Near-identical letters, a few pixels apart, with many near misses of the cut tests.
    {"near_identical", 43, 100, 300, 5, 10, 8, 10, 8, 800, 50, 3, 700},
    {"near_identical_level_200", 47, 200, 300, 8, 8, 6, 8, 6, 800, 60, 3, 700},
    // Letters of many sizes, so that buckets of neighbouring sizes meet.
    {"many_sizes", 53, 150, 300, 60, 3, 28, 3, 28, 900, 55, 1, 800},
};

class SlowClassificationTest : public testing::TestWithParam<SlowCase> {};

// Letters of a small alphabet with a few pixels changed, many of them exact copies, and
// sizes a pixel or two apart, so classes meet, merge and share signatures.
PageBuilder page_of_letters(const SlowCase& c, int glyphs) {
  std::mt19937 rng(c.seed);
  std::vector<Picture> alphabet;
  for (int k = 0; k < c.letters; k++) {
    const int w = c.least_width + static_cast<int>(rng() % c.width_spread);
    const int h = c.least_height + static_cast<int>(rng() % c.height_spread);
    alphabet.push_back(random_picture(rng, w, h, c.percent_black));
  }
  PageBuilder page;
  for (int k = 0; k < glyphs; k++) {
    Picture letter = alphabet[rng() % alphabet.size()];
    if (rng() % 3 == 0)
      for (int f = 1 + static_cast<int>(rng() % c.most_flips); f-- > 0;)
        letter[rng() % letter.size()][rng() % letter[0].size()] ^= 'X' ^ '.';
    if (rng() % 5 == 0)
      for (auto& row : letter) row.push_back('X');
    page.add(letter);
  }
  return page;
}

bool is_blank(GBitmap& bitmap) {
  struct Finder : GBitmapRunVisitor {
    void black_run(int, int, int) override { found = true; }
    bool found = false;
  } finder;
  bitmap.visit_runs(finder);
  return !finder.found;
}

// The work records of a page; a letter whose pixels all went white has nothing to compare.
std::vector<GlyphWork> work_of(PageBuilder& page) {
  std::vector<GlyphWork> work = make_glyph_work(page.image());
  for (GlyphWork& record : work)
    if (record.is_candidate() && is_blank(*record.bitmap)) record = GlyphWork();
  return work;
}

Signatures own_signatures(const std::vector<GlyphWork>& work) {
  Signatures own(work.size());
  for (size_t i = 0; i < work.size(); i++)
    if (work[i].is_candidate()) own[i] = make_signature(*work[i].bitmap);
  return own;
}

TEST_P(SlowClassificationTest, IndexedAndSharedGiveTheSameClasses) {
  const SlowCase& c = GetParam();
  PageBuilder page = page_of_letters(c, c.glyphs);
  const std::vector<GlyphWork> work = work_of(page);
  const GlyphSignatures shared = make_glyph_signatures(work);
  EXPECT_LT(shared.distinct.size(), c.most_distinct);
  const Signatures own = own_signatures(work);
  MatchOptions options;
  set_aggression(options, c.level);
  const ShapeClasses classes = classify_shapes(shared, c.resolution, options);
  EXPECT_EQ(classes.class_of, slow_classes(own, c.resolution, options));
  EXPECT_LT(classes.count, c.glyphs / 2);  // classes did form
  EXPECT_GT(classes.count, 6);
}

TEST_P(SlowClassificationTest, AnyNumberOfThreadsGivesTheSameClasses) {
  // Enough letters for several rounds of comparisons worked out ahead.
  const SlowCase& c = GetParam();
  PageBuilder page = page_of_letters(c, 1300);
  const std::vector<GlyphWork> work = work_of(page);
  const GlyphSignatures alone = make_glyph_signatures(work);
  const Signatures own = own_signatures(work);
  MatchOptions options;
  set_aggression(options, c.level);
  const std::vector<int32_t> expected = slow_classes(own, c.resolution, options);
  for (const int32_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    const GlyphSignatures shared = make_glyph_signatures(work, threads);
    EXPECT_EQ(shared.of_glyph, alone.of_glyph);
    ASSERT_EQ(shared.distinct.size(), alone.distinct.size());
    for (size_t k = 0; k < alone.distinct.size(); k++)
      EXPECT_EQ(shared.distinct[k].rows, alone.distinct[k].rows);
    EXPECT_EQ(classify_shapes(shared, c.resolution, options, threads).class_of, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, SlowClassificationTest, testing::ValuesIn(kSlowCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Flat signatures of a few cut roots at level 0 (see MergedMembersFollowTheTargetsMembers):
// equal roots are alike, roots far apart differ and most pairs are undecided, so classes
// are decided deep in their member lists; glyphs often repeat the one before, so members of
// one signature lie side by side and merges join them.
struct FlatCase {
  const char* name;
  unsigned seed;
  int letters;
  int percent_repeats;
};
void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.name; }

const FlatCase kFlatCases[] = {
    {"few_letters", 6, 5, 30}, {"no_repeats", 29, 8, 0},    {"some_repeats", 17, 8, 60},
    {"long_runs", 14, 8, 85},  {"many_letters", 12, 12, 0}, {"many_letters_runs", 11, 12, 85},
};

class FlatAlphabetTest : public testing::TestWithParam<FlatCase> {};

TEST_P(FlatAlphabetTest, SharedSignaturesGiveTheSlowClasses) {
  const FlatCase& c = GetParam();
  std::mt19937 rng(c.seed);
  constexpr int kRoots[] = {0, 100, 200, 50, 150, 250};
  GlyphSignatures shared;
  for (int k = 0; k < c.letters; k++)
    shared.distinct.push_back(flat_signature(10, kRoots[rng() % 6], kRoots[rng() % 6]));
  Signatures own;
  int32_t letter = 0;
  for (int k = 0; k < 600; k++) {
    if (static_cast<int>(rng() % 100) >= c.percent_repeats)
      letter = static_cast<int32_t>(rng() % c.letters);
    shared.of_glyph.push_back(letter);
    own.push_back(shared.distinct[letter]);
    // A signature of its own every third glyph, so that copies stay few enough per signature
    // for threads to foresee the comparisons.
    if (k % 3 == 2) {
      shared.of_glyph.push_back(static_cast<int32_t>(shared.distinct.size()));
      shared.distinct.push_back(flat_signature(10, kRoots[rng() % 6], kRoots[rng() % 6]));
      own.push_back(shared.distinct.back());
    }
  }
  const MatchOptions level0 = options_at(0);
  const std::vector<int32_t> expected = slow_classes(own, 300, level0);
  for (const int32_t threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(classify_shapes(shared, 300, level0, threads).class_of, expected);
    // Signatures made as the classification comes to them (over two rounds of glyphs, the
    // second round's while the first is added) give the same classes, each made once. Until
    // made, each stands as the first letter, which a glyph compared too early would match.
    GlyphSignatures to_make = shared;
    std::fill(to_make.distinct.begin(), to_make.distinct.end(), shared.distinct[0]);
    std::vector<std::atomic<int32_t>> made(shared.distinct.size());
    ShapeClassification classification(to_make, 300, level0, [&](size_t shape) {
      to_make.distinct[shape] = shared.distinct[shape];
      made[shape]++;
    });
    classification.add_new_glyphs(threads);
    EXPECT_EQ(classification.classes().class_of, expected);
    for (size_t shape = 0; shape < made.size(); shape++) ASSERT_EQ(made[shape].load(), 1) << shape;
  }
  // Glyphs added one by one on this thread until told to stop (after none, some or all of
  // them), the rest then on threads: the same classes, each signature made once.
  for (const int asked : {1, 2, 5, 1000}) {
    SCOPED_TRACE(asked);
    GlyphSignatures to_make = shared;
    std::fill(to_make.distinct.begin(), to_make.distinct.end(), shared.distinct[0]);
    std::vector<int32_t> made(shared.distinct.size(), 0);
    ShapeClassification classification(to_make, 300, level0, [&](size_t shape) {
      to_make.distinct[shape] = shared.distinct[shape];
      made[shape]++;
    });
    int questions = 0;
    classification.add_new_glyphs_until([&] { return ++questions >= asked; });
    classification.add_new_glyphs(3);
    EXPECT_EQ(classification.classes().class_of, expected);
    for (size_t shape = 0; shape < made.size(); shape++) ASSERT_EQ(made[shape], 1) << shape;
  }
}

INSTANTIATE_TEST_SUITE_P(Letters, FlatAlphabetTest, testing::ValuesIn(kFlatCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
