// Tests of the classification of similar shapes: numbering, merges and undecided classes.
#include "ShapeClassifier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "ShapeSignature.h"

namespace {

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
  ASSERT_EQ(compare_shapes(*sigs[1], *sigs[0], 300, level0), ShapeVerdict::different);
  ASSERT_EQ(compare_shapes(*sigs[2], *sigs[1], 300, level0), ShapeVerdict::alike);
  ASSERT_EQ(compare_shapes(*sigs[2], *sigs[0], 300, level0), ShapeVerdict::alike);
  ASSERT_EQ(compare_shapes(*sigs[3], *sigs[2], 300, level0), ShapeVerdict::undecided);
  ASSERT_EQ(compare_shapes(*sigs[3], *sigs[1], 300, level0), ShapeVerdict::different);
  ASSERT_EQ(compare_shapes(*sigs[3], *sigs[0], 300, level0), ShapeVerdict::alike);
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

}  // namespace
