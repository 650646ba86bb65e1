// Tests of the cross-page policy: what enters a group's dictionary, in which order, and how
// pages are coded against it.
#include "SharedShapes.h"

#include <gtest/gtest.h>

#include <vector>

#include "BookPages.h"
#include "BufferStream.h"
#include "MemoryStream.h"
#include "PageEncoder.h"

namespace {

std::vector<uint8_t> dictionary_stream(const ShapeDictionary& dictionary) {
  const GSmartPointer<BufferStream> out = BufferStream::make();
  dictionary.image->encode_dictionary_to(out);
  return out->bytes();
}

// The inherited count handed to the encoder is the one the tuning chose, so the bytes depend on
// both steps. single_page_stream passes no count, which makes the two outputs comparable for a
// page that inherits nothing.
std::vector<uint8_t> page_stream(const PageAgainstDictionary& page) {
  const GSmartPointer<BufferStream> out = BufferStream::make();
  page.image->encode_to(out, page.inherited);
  return out->bytes();
}

// The Sjbz of the page encoded alone, as quillo writes it.
std::vector<uint8_t> single_page_stream(const PageImage& page, int loss_level = 0) {
  // Only the loss level differs from the default options. The page goes through raw PBM and the
  // full analysis, so the reference bytes owe nothing to the group code.
  EncoderOptions options;
  options.loss_level = loss_level;
  const GSmartPointer<ByteStream> input = new MemoryStream(pbm_raw(page));
  const AnalysedPage analysed = analyse_page(input, options);
  const GSmartPointer<BufferStream> out = BufferStream::make();
  analysed.image->encode_to(out);
  return out->bytes();
}

// Takes images as far as the dictionary. Building it also fills each page's dictionary_index, so
// tests must tune these same pages against this dictionary and not freshly analysed ones.
struct Group {
  std::vector<GroupPage> pages;
  ShapeDictionary dictionary;

  explicit Group(const std::vector<PageImage>& images) {
    for (const PageImage& image : images) pages.push_back(analysed_group_page(image));
    std::vector<GroupPage*> pointers;
    // Pointers are taken only once all the pages are stored, because push_back may move the
    // elements and leave earlier pointers dangling.
    for (GroupPage& page : pages) pointers.push_back(&page);
    dictionary = build_shape_dictionary(pointers);
  }
};

// The width comes from the first row, so a picture needs at least one row. The result bypasses
// page analysis and serves as an independent expectation for the dictionary's shapes.
ShapeRuns runs_of(const ShapePicture& picture) {
  PageImage page(static_cast<int>(picture[0].size()), static_cast<int>(picture.size()));
  draw(page, picture, 0, 0);
  GSmartPointer<GBitmap> bitmap = GBitmap::make(page.height, page.width, 0);
  // Rows are turned over on the way: in a picture of 5 rows, page row 0 lands in bitmap row 4.
  for (int y = 0; y < page.height; y++)
    for (int x = 0; x < page.width; x++) bitmap->row(page.height - 1 - y)[x] = page.at(x, y);
  return shape_runs_of(*bitmap);
}

const ShapePicture kC = {"####", "#...", "#...", "#...", "####"};
const ShapePicture kD = {"###..", "#..#.", "#...#", "#..#.", "###.."};

TEST(SharedShapes, WorkedTwoPageExampleGivesItsStreamsByteForByte) {
  Group group({line_page(24, 12, {letter_a(), letter_b()}),
               line_page(24, 12, {letter_b(), letter_a(), letter_a()})});
  ASSERT_EQ(group.dictionary.shapes.size(), 2u);
  EXPECT_EQ(group.dictionary.shapes[0], runs_of(letter_a()));
  EXPECT_EQ(group.dictionary.shapes[1], runs_of(letter_b()));
  // Exact bytes pin the order of the records and every coding decision, so a change in either
  // shows here even if the stream would still decode.
  EXPECT_EQ(dictionary_stream(group.dictionary),
            (std::vector<uint8_t>{0xe7, 0x25, 0x9e, 0x67, 0x60, 0x85, 0x5a, 0xbb, 0x47}));

  const PageAgainstDictionary first = tune_page_against(group.pages[0], group.dictionary);
  const PageAgainstDictionary second = tune_page_against(group.pages[1], group.dictionary);
  // Both pages use A (index 0) and B (index 1), so each inherits 1 + 1 = 2 shapes, whatever order
  // the letters have on the page.
  EXPECT_EQ(first.inherited, 2);
  EXPECT_EQ(second.inherited, 2);
  EXPECT_EQ(page_stream(first),
            (std::vector<uint8_t>{0x15, 0x00, 0xd0, 0x25, 0xce, 0x39, 0x97, 0xbe}));
  EXPECT_EQ(page_stream(second),
            (std::vector<uint8_t>{0x15, 0x00, 0xd0, 0x25, 0x84, 0x5d, 0x97, 0xc0, 0x2a, 0xbf}));
}

TEST(SharedShapes, DictionaryHoldsShapesOfSeveralPagesInOrderOfFirstOccurrence) {
  // C first appears on page 1, A on page 1 after it, B only on pages 2 and 3; D is repeated
  // on page 2 alone and stays there.
  Group group({line_page(60, 12, {kC, letter_a()}),
               line_page(60, 12, {letter_a(), kD, letter_b(), kD, kC}),
               line_page(60, 12, {letter_b()})});
  ASSERT_EQ(group.dictionary.shapes.size(), 3u);
  EXPECT_EQ(group.dictionary.shapes[0], runs_of(kC));
  EXPECT_EQ(group.dictionary.shapes[1], runs_of(letter_a()));
  EXPECT_EQ(group.dictionary.shapes[2], runs_of(letter_b()));
  // One entry for each shape of page 2 in order: A is 1, B is 2 and C is 0. Both copies of D get
  // -1, since repetition within one page does not make a shape shared.
  EXPECT_EQ(group.pages[1].dictionary_index, (std::vector<int32_t>{1, -1, 2, -1, 0}));
}

TEST(SharedShapes, InheritedCountIsOnePastTheHighestDictionaryShapeUsed) {
  Group group({line_page(40, 12, {letter_a(), letter_b(), kC}),
               line_page(40, 12, {letter_a(), letter_b(), kC}), line_page(40, 12, {letter_b(), kD}),
               line_page(40, 12, {letter_a(), kD})});
  ASSERT_EQ(group.dictionary.shapes.size(), 4u);  // A, B, C, D
  EXPECT_EQ(tune_page_against(group.pages[0], group.dictionary).inherited, 3);
  EXPECT_EQ(tune_page_against(group.pages[2], group.dictionary).inherited, 4);
  // This page uses only A (0) and D (3), yet inherits 4: the count covers a leading part of the
  // dictionary, so the unused B and C come along.
  EXPECT_EQ(tune_page_against(group.pages[3], group.dictionary).inherited, 4);
}

TEST(SharedShapes, PageRefinedFromADictionaryShapeInheritsIt) {
  // A with one pixel more, on page 3, is coded as a refinement of the dictionary's A.
  ShapePicture a_with_foot = letter_a();
  a_with_foot[4] = "##.#";
  Group group({line_page(24, 12, {letter_a()}), line_page(24, 12, {letter_a()}),
               line_page(24, 12, {a_with_foot})});
  ASSERT_EQ(group.dictionary.shapes.size(), 1u);
  const PageAgainstDictionary third = tune_page_against(group.pages[2], group.dictionary);
  EXPECT_EQ(third.inherited, 1);
  // With one shape inherited, glyph 0 is the dictionary's A and glyph 1 is the page's own first
  // shape. Its parent therefore lies in the dictionary, which is why the page inherits although it
  // holds no exact copy.
  EXPECT_EQ(third.image->glyph(1).parent, 0);
}

// Each page repeats a shape of its own (A on the first, B on the second), but no shape occurs on
// both, so the dictionary must stay empty.
TEST(SharedShapes, PagesThatShareNothingAreCodedExactlyAsSinglePages) {
  const std::vector<PageImage> images = {line_page(40, 12, {letter_a(), letter_a(), kC}),
                                         line_page(40, 12, {letter_b(), kD, letter_b()})};
  Group group(images);
  EXPECT_TRUE(group.dictionary.is_empty());
  for (size_t p = 0; p < images.size(); p++) {
    const PageAgainstDictionary page = tune_page_against(group.pages[p], group.dictionary);
    EXPECT_EQ(page.inherited, 0);
    EXPECT_EQ(page_stream(page), single_page_stream(images[p])) << "page " << p;
  }
}

// Here the dictionary is not empty, unlike in the previous test. C and D neither equal A nor are
// refined from it, so the count must fall to 0 and leave no trace in the stream.
TEST(SharedShapes, PageThatUsesNoneOfTheDictionaryIsCodedAsASinglePage) {
  const PageImage lonely = line_page(40, 12, {kD, kC, kD});
  Group group({line_page(24, 12, {letter_a()}), line_page(24, 12, {letter_a()}), lonely});
  ASSERT_EQ(group.dictionary.shapes.size(), 1u);
  const PageAgainstDictionary page = tune_page_against(group.pages[2], group.dictionary);
  EXPECT_EQ(page.inherited, 0);
  EXPECT_EQ(page_stream(page), single_page_stream(lonely));
}

TEST(SharedShapes, GridGroupsAreNeverShared) {
  // Single dots are merged into the group of their grid cell; the same dots on two pages
  // give equal group bitmaps, which stay on their pages.
  PageImage dots(64, 64);
  dots.at(5, 5) = dots.at(9, 7) = dots.at(30, 40) = 1;
  Group group({dots, dots});
  EXPECT_TRUE(group.dictionary.is_empty());
}

TEST(SharedShapes, TightnessNeedsInkOnAllFourEdges) {
  EXPECT_TRUE(is_tight(runs_of(letter_a())));
  // Two opposite corners are enough: one pixel touches the top and left edges, the other the
  // bottom and right. The blank middle row does not matter.
  EXPECT_TRUE(is_tight(runs_of({"#..", "...", "..#"})));
  EXPECT_FALSE(is_tight(runs_of({"...", ".#.", "..."})));
  EXPECT_FALSE(is_tight(runs_of({"##.", "##.", "##."})));
  EXPECT_FALSE(is_tight(runs_of({"...", "##.", "##."})));
  // A picture without ink touches no edge, so it is not tight.
  EXPECT_FALSE(is_tight(runs_of({".."})));
}

TEST(SharedShapes, ShapeMapTellsCopiesFromShapesOfTheSameHash) {
  // Shapes of one hash (forced) but other runs stay apart, through the map's growth, and a
  // copy finds the value of its first.
  std::vector<ShapeRuns> shapes;
  for (int32_t k = 0; k < 300; k++) {
    ShapeRuns shape;
    shape.rows = 1;
    shape.columns = k + 1;
    shape.runs = {0, 0, k};
    // Even k share the hash 7, so 150 different shapes collide and only a comparison of their
    // contents can separate them. Odd k keep their computed hash, which mixes ordinary entries in.
    shape.hash = k % 2 == 0 ? 7 : hash_of(shape);
    shapes.push_back(shape);
  }
  // The copies have equal contents at other addresses, so a map that compared the pointers
  // themselves would fail the second loop.
  const std::vector<ShapeRuns> copies = shapes;
  ShapeMap<int32_t> map;
  for (int32_t k = 0; k < 300; k++) {
    // The map's keys are pointers into shapes, so that vector must not grow from here on.
    const auto [entry, made] = map.emplace(&shapes[static_cast<size_t>(k)], k);
    ASSERT_TRUE(made) << k;
    EXPECT_EQ(entry->second, k);
  }
  EXPECT_EQ(map.size(), 300u);
  for (int32_t k = 0; k < 300; k++) {
    // The value -1 is offered but must not be stored: for k = 5 the entry found still holds 5, and
    // the size stays 300.
    const auto [entry, made] = map.emplace(&copies[static_cast<size_t>(k)], -1);
    EXPECT_FALSE(made) << k;
    EXPECT_EQ(entry->second, k);
  }
  EXPECT_EQ(map.size(), 300u);
}

TEST(SharedShapes, BitmapOfRunsGivesBackThePixels) {
  const ShapeRuns shape = runs_of(kD);
  GSmartPointer<GBitmap> bitmap = bitmap_of(shape);
  // Going from runs to pixels and back must give equal runs. The size is checked on the bitmap
  // itself as well: D is 5 by 5, and its last column has ink in the middle row only.
  EXPECT_EQ(shape_runs_of(*bitmap), shape);
  EXPECT_EQ(bitmap->row_count(), 5);
  EXPECT_EQ(bitmap->column_count(), 5);
}

}  // namespace
