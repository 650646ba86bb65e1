// Tests of the refining lossless mode: a prototype is the majority of its members, each laid
// where it fits best; a group's classes do not depend on how its pages came; the dictionary
// holds the prototypes of classes found on several pages; a page glyph set off the refinement
// alignment by blank padding keeps the page's pixels; small pieces inside a larger shape's box
// become part of it.
#include "ShapePrototypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "BookPages.h"

namespace {

// Pictures become runs by way of a bitmap. Members and expected prototypes share this conversion,
// so comparing two ShapeRuns compares like with like.
ShapeRuns runs_of(const ShapePicture& picture) {
  return shape_runs_of(*bitmap_of_picture(picture));
}

// A ring with strokes two pixels wide, 10 × 12.
const ShapePicture kRing = {
    "..######..", ".########.", "###....###", "##......##", "##......##", "##......##",
    "##......##", "##......##", "##......##", "###....###", ".########.", "..######..",
};

// The shape with one black pixel stuck on beside row `row` (from the top): on the left, on the
// right or above the top row at column `row`.
enum class Side { left, right, top };
// Pictures list their rows from the top and must stay rectangular, so a bump costs a whole extra
// row or column, blank except for the one black pixel.
ShapePicture with_bump(const ShapePicture& shape, Side side, int row) {
  ShapePicture out = shape;
  // Here `row` is a column index and must be less than the picture's width. The bump gets a new
  // first row, which makes kRing 10 × 13.
  if (side == Side::top) {
    std::string line(shape[0].size(), '.');
    line[static_cast<size_t>(row)] = '#';
    out.insert(out.begin(), line);
    return out;
  }
  // Rows without the bump get a white pixel on the same side: with_bump(kRing, Side::right, 5) is
  // 11 × 12 with one black pixel in its last column. A `row` outside the picture would add a blank
  // column and no bump.
  for (size_t y = 0; y < out.size(); y++) {
    const char pixel = static_cast<int>(y) == row ? '#' : '.';
    out[y] = side == Side::left ? pixel + out[y] : out[y] + pixel;
  }
  return out;
}

struct PrototypeCase {
  std::string name;
  std::vector<ShapePicture> members;
};

std::vector<PrototypeCase> prototype_cases() {
  // The first two cases draw from this one generator in turn, so adding, removing or reordering
  // calls to reprinted() changes the members made after that point.
  std::mt19937 random(7);
  std::vector<PrototypeCase> cases;
  PrototypeCase reprints{"ReprintsWithFewFlippedPixels", {}};
  for (int m = 0; m < 5; m++) reprints.members.push_back(reprinted(kRing, random, 2));
  cases.push_back(reprints);
  // A bump on the right makes its member a pixel wider, which moves the refinement's centre
  // by a pixel: only laid a pixel off it do these members fit the first one and vote.
  PrototypeCase wider{"MembersAPixelWiderThanTheFirst", {reprinted(kRing, random, 1)}};
  // The bumps sit beside rows 2, 4, 6 and 8. Since no two members share a bump, none of the four
  // comes near three votes out of five.
  for (int m = 0; m < 4; m++)
    wider.members.push_back(reprinted(with_bump(kRing, Side::right, 2 + 2 * m), random, 1));
  cases.push_back(wider);
  // The first member has a bump itself, so the prototype must lose a row that its starting shape
  // has. Three of the five members are 13 rows high, but their top pixels lie in columns 4, 5 and
  // 3, one vote for each.
  cases.push_back({"MembersAPixelTaller",
                   {with_bump(kRing, Side::top, 4), with_bump(kRing, Side::top, 5), kRing,
                    with_bump(kRing, Side::top, 3), with_bump(kRing, Side::right, 4)}});
  return cases;
}

class Prototype : public testing::TestWithParam<PrototypeCase> {};

TEST_P(Prototype, IsTheShapeAllMembersVaryFrom) {
  std::vector<ShapeRuns> members;
  for (const ShapePicture& picture : GetParam().members) members.push_back(runs_of(picture));
  std::vector<const ShapeRuns*> pointers;
  // Addresses are taken only after `members` is complete, because a push_back that reallocates
  // would leave earlier pointers dangling.
  for (const ShapeRuns& member : members) pointers.push_back(&member);
  const ShapeRuns prototype = prototype_of(pointers);
  EXPECT_TRUE(prototype == runs_of(kRing));
  EXPECT_TRUE(is_tight(prototype));
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores, without spaces.
INSTANTIATE_TEST_SUITE_P(ShapePrototypes, Prototype, testing::ValuesIn(prototype_cases()),
                         [](const testing::TestParamInfo<PrototypeCase>& param_info) {
                           return param_info.param.name;
                         });

// A group's classes come out the same whether its pages are given one by one as they are read,
// some of them so and the rest at the end, or all at the end, on one thread or several:
// rendered pages (mostly copies) are classified page by page, scanned ones (no copies) at the
// end, and a group may change from one to the other.
struct GroupCase {
  std::string name;
  std::vector<std::vector<ShapePicture>> pages;  // the shapes of each page, in a line
};

std::vector<GroupCase> group_cases() {
  std::mt19937 random(11);
  const ShapePicture bar = {"##########", "##########"};
  const ShapePicture tall = {"##", "##", "##", "##", "##", "##", "##", "##"};
  GroupCase copies{"MostlyCopies", {}};
  for (int p = 0; p < 5; p++) {
    std::vector<ShapePicture> line(20, kRing);
    line.insert(line.begin() + 3, {bar, reprinted(kRing, random, 2), tall});
    copies.pages.push_back(line);
  }
  GroupCase reprints{"NoCopies", {}};
  for (int p = 0; p < 5; p++)
    reprints.pages.push_back({reprinted(kRing, random, 2), reprinted(kRing, random, 3),
                              reprinted(with_bump(kRing, Side::right, 4), random, 1)});
  GroupCase turning{"CopiesThenReprints", {copies.pages[0], copies.pages[1]}};
  for (const auto& page : reprints.pages) turning.pages.push_back(page);
  return {copies, reprints, turning};
}

class GroupClassificationTest : public testing::TestWithParam<GroupCase> {};

TEST_P(GroupClassificationTest, IsTheSameHoweverThePagesCome) {
  std::vector<GroupPage> pages;
  for (const auto& shapes : GetParam().pages)
    pages.push_back(
        analysed_group_page(line_page(30 + 14 * static_cast<int>(shapes.size()), 20, shapes)));
  std::vector<GroupPage*> pointers;
  for (GroupPage& page : pages) pointers.push_back(&page);
  // The first `added` pages added one at a time, each followed by classifying until stopped
  // after `steps` questions; the rest at once on `threads` threads.
  const auto classes_given = [&](size_t added, int steps, int32_t threads) {
    GroupClassification classification(300, 200);
    for (size_t p = 0; p < added; p++) {
      classification.add_page(pages[p]);
      int questions = 0;
      classification.classify_until([&] { return ++questions > steps; });
    }
    return classification.classes(pointers, threads);
  };
  const GroupClasses all_at_end = classes_given(0, 0, 1);
  ASSERT_GT(all_at_end.classes.count, 0);
  for (const int32_t threads : {1, 4})
    for (const int steps : {0, 1, 100})
      for (size_t added = 0; added <= pages.size(); added++) {
        const GroupClasses classes = classes_given(added, steps, threads);
        EXPECT_EQ(classes.classes.class_of, all_at_end.classes.class_of)
            << added << " pages added, " << steps << " steps each, " << threads << " threads";
        EXPECT_EQ(classes.shape_of, all_at_end.shape_of);
        EXPECT_EQ(classes.entries.size(), all_at_end.entries.size());
      }
}

INSTANTIATE_TEST_SUITE_P(ShapePrototypes, GroupClassificationTest, testing::ValuesIn(group_cases()),
                         [](const testing::TestParamInfo<GroupCase>& param_info) {
                           return param_info.param.name;
                         });

TEST(ShapePrototypes, DictionaryHoldsThePrototypesOfClassesOnSeveralPages) {
  std::mt19937 random(3);
  const ShapePicture bar = {"##########", "##########"};
  std::vector<GroupPage> pages = {
      analysed_group_page(line_page(40, 20, {reprinted(kRing, random, 2)})),
      analysed_group_page(line_page(40, 20, {reprinted(kRing, random, 2), bar})),
      analysed_group_page(line_page(40, 20, {reprinted(kRing, random, 2)}))};
  // The pointers are not const because the call leaves its answers in the pages: `prototype` gets
  // one entry per shape of the page, either an index into dictionary.shapes or -1.
  std::vector<GroupPage*> pointers = {&pages[0], &pages[1], &pages[2]};
  const ShapeDictionary dictionary = build_prototype_dictionary(pointers, 300);
  ASSERT_EQ(dictionary.shapes.size(), 1u);  // the bar is on one page only
  EXPECT_EQ(pages[0].prototype, std::vector<int32_t>{0});
  // The entries follow the order in which the shapes were given to line_page: the ring first, then
  // the bar.
  EXPECT_EQ(pages[1].prototype, (std::vector<int32_t>{0, -1}));
  EXPECT_EQ(pages[2].prototype, std::vector<int32_t>{0});
  EXPECT_EQ(pages[1].dictionary_index, (std::vector<int32_t>{-1, -1}));  // nothing replaced
}

// The eight pages hold 16 plain rings and 8 bumped ones. The bump has 8 votes out of 24, so the
// prototype of the whole class is the plain ring, while the 8 identical bumped copies are enough
// for a second prototype.
TEST(ShapePrototypes, APartOfAClassThatFitsAPrototypeOfItsOwnGetsOne) {
  const ShapePicture bumped = with_bump(kRing, Side::right, 5);
  std::vector<GroupPage> pages;
  for (int p = 0; p < 8; p++)
    pages.push_back(analysed_group_page(line_page(40, 20, {kRing, kRing, bumped})));
  std::vector<GroupPage*> pointers;
  for (GroupPage& page : pages) pointers.push_back(&page);
  const ShapeDictionary dictionary = build_prototype_dictionary(pointers, 300);
  // This has to be an ASSERT: the next lines index shapes 0 and 1, which must exist.
  ASSERT_EQ(dictionary.shapes.size(), 2u);
  EXPECT_TRUE(dictionary.shapes[0] == runs_of(kRing));
  EXPECT_TRUE(dictionary.shapes[1] == runs_of(bumped));
  for (const GroupPage& page : pages) {
    EXPECT_EQ(page.prototype, (std::vector<int32_t>{0, 0, 0}));
    // A bumped ring keeps 0 in `prototype` and gets its closer shape here in addition. The -1 of
    // the plain rings means that they have no prototype beyond that of the class.
    EXPECT_EQ(page.sub_prototype, (std::vector<int32_t>{-1, -1, 1}));
  }
}

TEST(ShapePrototypes, EachOfTwoPartsFarFromTheClassGetsAPrototypeOfItsOwn) {
  // Each part is found against its own farthest member, the second after the first is taken.
  const ShapePicture right = with_bump(kRing, Side::right, 5);
  const ShapePicture left = with_bump(kRing, Side::left, 5);
  std::vector<GroupPage> pages;
  for (int p = 0; p < 8; p++)
    pages.push_back(analysed_group_page(line_page(60, 20, {kRing, kRing, right, left})));
  std::vector<GroupPage*> pointers;
  for (GroupPage& page : pages) pointers.push_back(&page);
  const ShapeDictionary dictionary = build_prototype_dictionary(pointers, 300);
  ASSERT_EQ(dictionary.shapes.size(), 3u);
  EXPECT_TRUE(dictionary.shapes[0] == runs_of(kRing));
  for (const GroupPage& page : pages) {
    EXPECT_EQ(page.prototype, (std::vector<int32_t>{0, 0, 0, 0}));
    ASSERT_EQ(page.sub_prototype.size(), 4u);
    EXPECT_EQ(page.sub_prototype[0], -1);
    EXPECT_EQ(page.sub_prototype[1], -1);
    EXPECT_TRUE(dictionary.shapes[static_cast<size_t>(page.sub_prototype[2])] == runs_of(right));
    EXPECT_TRUE(dictionary.shapes[static_cast<size_t>(page.sub_prototype[3])] == runs_of(left));
  }
}

// The black pixels that the placements of `image` draw, as "x,y" in page coordinates; every
// bitmap must lie within the page.
std::vector<std::string> drawn_pixels(JB2Image& image) {
  // Pixels are listed once per placement that draws them, without removing duplicates. Two
  // components with a common black pixel would therefore give a shorter list once merged into one
  // glyph, so cases must keep the ink of merged components apart.
  std::vector<std::string> pixels;
  for (int k = 0; k < image.placement_count(); k++) {
    const JB2Placement& p = image.placement(k);
    if (image.glyph(static_cast<int>(p.glyph)).bitmap == nullptr) continue;  // draws nothing
    GBitmap& bitmap = *image.glyph(static_cast<int>(p.glyph)).bitmap;
    // An ASSERT macro needs a function returning void, so a bitmap that crosses the page edge is
    // reported here and its pixels are still listed.
    EXPECT_LE(p.left + bitmap.column_count(), image.width());
    EXPECT_LE(p.bottom + bitmap.row_count(), image.height());
    // Bitmap row y lies at p.bottom + y, so bitmap rows count upwards from the bottom, whereas a
    // ShapePicture starts with its top row.
    for (int y = 0; y < bitmap.row_count(); y++)
      for (int x = 0; x < bitmap.column_count(); x++)
        if (bitmap.row(y)[x] != 0)
          pixels.push_back(std::to_string(p.left + x) + "," + std::to_string(p.bottom + y));
  }
  // The order is that of strings ("10,8" comes before "2,5"). That is enough, as the lists are
  // only compared with each other.
  std::sort(pixels.begin(), pixels.end());
  return pixels;
}

struct PaddingCase {
  std::string name;
  Side side;
  uint16_t left;    // of the glyph's placement
  uint16_t bottom;  // of the glyph's placement
};

class PaddedGlyph : public testing::TestWithParam<PaddingCase> {};

TEST_P(PaddedGlyph, RefinesFromItsPrototypeAndKeepsThePagePixels) {
  const PaddingCase& c = GetParam();
  GSmartPointer<JB2Image> image = JB2Image::make();
  image->set_dimensions(40, 30);
  JB2Glyph prototype;
  prototype.bitmap = bitmap_of_picture(kRing);
  // The prototype must be added first, as the expected parent is glyph 0. It gets no placement, so
  // drawn_pixels sees the page glyph alone.
  image->add_glyph(prototype);
  JB2Glyph own;
  own.bitmap = bitmap_of_picture(with_bump(kRing, c.side, 5));
  image->add_glyph(own);
  JB2Placement placement;
  placement.left = c.left;
  placement.bottom = c.bottom;
  placement.glyph = 1;
  image->add_placement(placement);
  const std::vector<std::string> before = drawn_pixels(*image);

  // Refinement may pad the glyph's bitmap and shift its placement to match. That is why the page's
  // pixels are compared before and after, not the bitmaps or the coordinates.
  choose_refinements(*image, 1, {0}, {-1}, {1});
  EXPECT_EQ(image->glyph(1).parent, 0);
  EXPECT_EQ(drawn_pixels(*image), before);
}

// The edge cases leave no room for padding on one side: at left 0 or bottom 0 there is no column
// or row before the glyph. At 29, 18 the 11 × 12 glyph ends exactly at the page's 40 × 30 (29 + 11
// and 18 + 12).
INSTANTIATE_TEST_SUITE_P(
    ShapePrototypes, PaddedGlyph,
    testing::ValuesIn(std::vector<PaddingCase>{{"BumpOnTheLeft", Side::left, 10, 8},
                                               {"BumpOnTheRight", Side::right, 10, 8},
                                               {"BumpOnTop", Side::top, 10, 8},
                                               {"BumpOnTheRightAtTheLeftEdge", Side::right, 0, 8},
                                               {"BumpOnTopAtTheBottomEdge", Side::top, 10, 0},
                                               {"AtTheRightAndTopEdges", Side::right, 29, 18}}),
    [](const testing::TestParamInfo<PaddingCase>& param_info) { return param_info.param.name; });

// One component of a page before the fragments are absorbed: its picture, where it lies and
// whether it is a grid group.
struct Component {
  ShapePicture picture;
  uint16_t left;
  uint16_t bottom;
  bool group = false;
};

// Component i becomes glyph i and placement i of the page. In `drawn_by` an entry equal to its own
// index marks a component that keeps a glyph: {0, 0, 2} means that 0 also draws 1, and 2 draws
// itself.
struct FragmentCase {
  std::string name;
  std::vector<Component> components;
  // Per component: the one whose glyph draws it afterwards.
  std::vector<size_t> drawn_by;
};

// The outline of a width × height rectangle, one pixel thick.
ShapePicture frame(int width, int height) {
  // The width must be at least 2 when there are inner rows, as width - 2 is cast to an unsigned
  // size. The 36 × 26 frame has 120 black pixels and leaves columns 1 to 34 of its inner rows
  // white.
  ShapePicture picture(static_cast<size_t>(height), std::string(static_cast<size_t>(width), '#'));
  for (size_t y = 1; y + 1 < picture.size(); y++)
    picture[y] = "#" + std::string(static_cast<size_t>(width - 2), '.') + "#";
  return picture;
}

const ShapePicture kSpeck = {"##", "##"};

// A ring at 10, 8 covers columns 10 to 19 and rows 8 to 19. A speck at left 21 leaves one blank
// column and joins; at 22 it leaves two and stays. Above the ring, a speck at 19, 24 shares column
// 19 across four blank rows and joins, while at left 20 it shares no column and stays. With the
// ring at bottom 2, twelve blank rows are too many.
std::vector<FragmentCase> fragment_cases() {
  // Grid groups reach further than letters: the speck at 30, 3 is ten blank columns from the ring
  // and joins it only when the ring is a group. Where the ring at 28, 17 overlaps the box of a
  // group, it still keeps its own glyph.
  return {
      {"InsideALetterIsAbsorbed", {{kRing, 10, 8}, {kSpeck, 14, 13}}, {0, 0}},
      {"OutsideEveryBoxStays", {{kRing, 10, 8}, {kSpeck, 30, 13}}, {0, 1}},
      {"ALargerPieceInsideALetterJoinsIt", {{frame(36, 26), 2, 2}, {kRing, 10, 8}}, {0, 0}},
      {"ALargerPieceInsideAGridGroupStays", {{frame(36, 26), 2, 2, true}, {kRing, 10, 8}}, {0, 1}},
      {"APieceOfAPieceJoinsTheOuterShape",
       {{frame(36, 26), 2, 2}, {kRing, 10, 8}, {kSpeck, 14, 13}},
       {0, 0, 0}},
      {"InsideAGridGroupIsAbsorbed", {{kRing, 10, 8, true}, {kSpeck, 14, 13}}, {0, 0}},
      {"NearAGridGroupJoinsIt", {{kRing, 10, 8, true}, {kSpeck, 30, 3}}, {0, 0}},
      {"NearALetterStays", {{kRing, 10, 8}, {kSpeck, 30, 3}}, {0, 1}},
      {"CrossingALetterBoxJoinsIt", {{kRing, 10, 8}, {kSpeck, 19, 7}}, {0, 0}},
      {"BesideALetterJoinsIt", {{kRing, 10, 8}, {kSpeck, 21, 10}}, {0, 0}},
      {"TwoColumnsBesideALetterStays", {{kRing, 10, 8}, {kSpeck, 22, 10}}, {0, 1}},
      {"ADotAboveALetterJoinsIt", {{kRing, 10, 8}, {kSpeck, 19, 24}}, {0, 0}},
      {"ADotFarAboveALetterStays", {{kRing, 10, 2}, {kSpeck, 14, 26}}, {0, 1}},
      {"ADotBesideALetterStays", {{kRing, 10, 8}, {kSpeck, 20, 24}}, {0, 1}},
      {"ALetterTakesADotBeforeAGroup",
       {{kRing, 10, 8}, {kSpeck, 14, 24}, {kRing, 26, 8, true}},
       {0, 0, 2}},
      {"GridGroupsBecomeOneWithTheirFragments",
       {{kRing, 2, 8, true}, {kSpeck, 16, 3}, {kRing, 28, 17}, {kRing, 24, 8, true}},
       {0, 0, 2, 0}},
      {"AGridGroupIsNoFragment", {{kRing, 10, 8}, {kSpeck, 14, 13, true}}, {0, 1}},
      {"TheSmallerOfTwoBoxesAbsorbs",
       {{frame(36, 26), 2, 2, true}, {kRing, 10, 8}, {kSpeck, 14, 13}},
       {0, 1, 1}},
  };
}

class Fragments : public testing::TestWithParam<FragmentCase> {};

// The case laid `lift` rows higher on a page tall enough: the same shapes absorb the same ones.
void check_fragments(const FragmentCase& c, int lift) {
  GSmartPointer<JB2Image> image = JB2Image::make();
  image->set_dimensions(40, 30 + lift);
  for (const Component& component : c.components) {
    JB2Glyph glyph;
    glyph.bitmap = bitmap_of_picture(component.picture);
    glyph.user_data = component.group ? kGlyphGroupFlag : 0;
    JB2Placement placement;
    placement.left = component.left;
    placement.bottom = static_cast<uint16_t>(component.bottom + lift);
    placement.glyph = static_cast<uint32_t>(image->add_glyph(glyph));
    image->add_placement(placement);
  }
  const std::vector<std::string> before = drawn_pixels(*image);

  GSmartPointer<JB2Image> absorbed = with_fragments_absorbed(*image);
  EXPECT_EQ(drawn_pixels(*absorbed), before);
  // The components that draw themselves keep their order, each with one glyph of its own.
  std::vector<size_t> drawers;
  for (size_t i = 0; i < c.drawn_by.size(); i++)
    if (c.drawn_by[i] == i) drawers.push_back(i);
  ASSERT_EQ(absorbed->placement_count(), static_cast<int>(drawers.size()));
  ASSERT_EQ(absorbed->glyph_count(), static_cast<int>(drawers.size()));
  const auto black_of = [](const ShapePicture& picture) {
    int black = 0;
    for (const std::string& row : picture)
      black += static_cast<int>(std::count(row.begin(), row.end(), '#'));
    return black;
  };
  for (size_t k = 0; k < drawers.size(); k++) {
    const Component& drawer = c.components[drawers[k]];
    int black = 0;
    for (size_t i = 0; i < c.components.size(); i++)
      if (c.drawn_by[i] == drawers[k]) black += black_of(c.components[i].picture);
    GBitmap& bitmap = *absorbed->glyph(static_cast<int>(k)).bitmap;
    int drawn = 0;
    for (int y = 0; y < bitmap.row_count(); y++)
      for (int x = 0; x < bitmap.column_count(); x++) drawn += bitmap.row(y)[x] != 0 ? 1 : 0;
    EXPECT_EQ(drawn, black);
    // The box around everything the glyph draws.
    int left = INT32_MAX, bottom = INT32_MAX, right = 0, top = 0;
    for (size_t i = 0; i < c.components.size(); i++) {
      if (c.drawn_by[i] != drawers[k]) continue;
      const Component& part = c.components[i];
      left = std::min(left, static_cast<int>(part.left));
      bottom = std::min(bottom, part.bottom + lift);
      right = std::max(right, part.left + static_cast<int>(part.picture[0].size()));
      top = std::max(top, part.bottom + lift + static_cast<int>(part.picture.size()));
    }
    const JB2Placement& p = absorbed->placement(static_cast<int>(k));
    EXPECT_EQ(p.glyph, k);
    EXPECT_EQ(p.left, left);
    EXPECT_EQ(p.bottom, bottom);
    const JB2Glyph& glyph = absorbed->glyph(static_cast<int>(k));
    EXPECT_EQ(glyph.bitmap->column_count(), right - left);
    EXPECT_EQ(glyph.bitmap->row_count(), top - bottom);
    EXPECT_EQ(glyph.user_data, drawer.group ? kGlyphGroupFlag : 0);
  }
}

TEST_P(Fragments, AreDrawnByTheSmallestShapeAroundThemAndThePageKeepsItsPixels) {
  // Low on the page and higher up on taller ones: where the shapes lie changes nothing.
  for (const int lift : {0, 40, 50, 57, 62, 100}) {
    SCOPED_TRACE(lift);
    check_fragments(GetParam(), lift);
  }
}

INSTANTIATE_TEST_SUITE_P(ShapePrototypes, Fragments, testing::ValuesIn(fragment_cases()),
                         [](const testing::TestParamInfo<FragmentCase>& param_info) {
                           return param_info.param.name;
                         });

TEST(ShapePrototypes, DirectGlyphsWithinTheGridGroupAreDrawnByIt) {
  GSmartPointer<JB2Image> image = JB2Image::make();
  image->set_dimensions(40, 30);
  // One call adds one glyph and one placement, so their numbers agree until the second placement
  // of glyph 5 is added. A parent of -1 makes the glyph direct.
  const auto place = [&](const ShapePicture& picture, uint16_t left, uint16_t bottom, int32_t flags,
                         int32_t parent) {
    JB2Glyph glyph;
    glyph.bitmap = bitmap_of_picture(picture);
    glyph.user_data = flags;
    glyph.parent = parent;
    JB2Placement placement;
    placement.left = left;
    placement.bottom = bottom;
    placement.glyph = static_cast<uint32_t>(image->add_glyph(glyph));
    image->add_placement(placement);
  };
  // The group's box covers columns 2 to 37 and rows 2 to 27. The speck at 38, 10 starts just
  // beyond it, while both placements of glyph 5 lie inside.
  place(frame(36, 26), 2, 2, kGlyphGroupFlag, -1);  // 0: the group
  place(kRing, 5, 5, 0, -1);                        // 1: direct, but a parent
  place(kRing, 20, 5, 0, 1);                        // 2: refined
  place(kSpeck, 8, 22, 0, -1);                      // 3: direct: drawn by the group
  place(kSpeck, 38, 10, 0, -1);                     // 4: direct, beyond the group's box
  place(kSpeck, 20, 22, 0, -1);                     // 5: direct, placed twice
  // Working on a copy leaves the first placement at 20, 22, so glyph 5 is drawn in two places.
  JB2Placement again = image->placement(5);
  again.left = 26;
  image->add_placement(again);
  const std::vector<std::string> before = drawn_pixels(*image);

  draw_direct_glyphs_in_group(*image, 0);
  EXPECT_EQ(drawn_pixels(*image), before);
  std::vector<bool> drawn;
  // A glyph taken over by the group loses its bitmap but keeps its number, so the parent and
  // placement indices of the others still hold. Glyph 1 keeps its bitmap because glyph 2 is
  // refined from it.
  for (int g = 0; g < image->glyph_count(); g++) drawn.push_back(image->glyph(g).bitmap != nullptr);
  EXPECT_EQ(drawn, (std::vector<bool>{true, true, true, false, true, true}));
}

}  // namespace
