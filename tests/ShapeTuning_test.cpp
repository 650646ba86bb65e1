// Tests of the tuning as a whole: setup of the work records, lossless copies and lossy classes.
#include "ShapeTuning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GBitmap.h"
#include "GlyphPictures.h"
#include "JB2Image.h"

namespace {

// ---- Setup -----------------------------------------------------------------------------------

TEST(GlyphWorkTest, TakesPartOnlyWithBitmapAndWithoutExcludedFlag) {
  PageBuilder page;
  page.add({"XX.", ".XX"});
  page.add({"XX"}, 0, 0, kGlyphGroupFlag);
  page.add_without_bitmap(0, 0);
  page.add({"X"}, 0, 0, 1);  // other user_data bits do not exclude
  const std::vector<GlyphWork> work = make_glyph_work(page.image());
  ASSERT_EQ(work.size(), 4u);
  EXPECT_EQ(work[0].state, GlyphState::candidate);
  EXPECT_EQ(work[0].bitmap.get(), page.glyph(0).bitmap.get());
  EXPECT_EQ(work[1].state, GlyphState::excluded);
  EXPECT_EQ(work[1].bitmap.get(), nullptr);
  EXPECT_EQ(work[2].state, GlyphState::no_bitmap);
  EXPECT_EQ(work[2].bitmap.get(), nullptr);
  EXPECT_EQ(work[3].state, GlyphState::candidate);
  for (const GlyphWork& w : work) EXPECT_EQ(w.link, -1);
}

// ---- Lossless tuning -------------------------------------------------------------------------

TEST(LosslessTest, ExactDuplicateIsReplacedInPlace) {
  PageBuilder page;
  const Picture shape = {"XXX.", "X..X", "XXX."};
  page.add(shape, 10, 20);
  page.add(shape, 50, 21);
  std::vector<GlyphWork> work = make_glyph_work(page.image());
  choose_parents(page.image(), work, false);

  EXPECT_EQ(page.glyph(1).parent, 0);
  EXPECT_EQ(work[1].link, 0);
  EXPECT_EQ(work[1].state, GlyphState::replaced);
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

TEST(LossyTest, ExcludedGlyphsAreNotClassified) {
  PageBuilder page;
  const Picture shape = solid(8, 16);
  page.add(shape, 1, 1, kGlyphGroupFlag);
  page.add(shape, 2, 2);
  page.add(shape, 3, 3, kGlyphGroupFlag);
  tune_lossy(page.image(), 300, 200);
  EXPECT_EQ(parents_of(page.image()), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(page.placement(2).glyph, 2u);
}

}  // namespace
