// Tests of the JB2 image model: glyph and placement lists and the checks that keep them consistent.
#include "JB2Image.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "GBitmap.h"
#include "GException.h"
#include "TestSupport.h"

namespace {

// Checks the image model by building small images and comparing what they report after each
// addition. Glyphs must be added first, since a parent or a placement refers to a glyph by index
// and is refused unless that index is below the current glyph count. The two table-driven suites
// walk through the values around that limit, and each refusal is checked twice: by its error
// message and by a count that has not moved. The remaining tests cover empty images, index errors,
// changes made through references and the sharing of bitmaps.
JB2Glyph glyph_with_parent(int32_t parent) {
  JB2Glyph g;
  g.parent = parent;
  return g;
}

// An image holding `count` glyphs without parents.
GSmartPointer<JB2Image> image_with_glyphs(int count) {
  GSmartPointer<JB2Image> image = JB2Image::make();
  // A parent of -1 passes even for the first glyph, when there is no index a parent could have.
  for (int i = 0; i < count; i++) image->add_glyph(glyph_with_parent(-1));
  return image;
}

TEST(JB2Image, NewImageIsEmpty) {
  const GSmartPointer<JB2Image> image = JB2Image::make();
  EXPECT_EQ(image->width(), 0);
  EXPECT_EQ(image->height(), 0);
  EXPECT_EQ(image->glyph_count(), 0);
  EXPECT_EQ(image->placement_count(), 0);
}

TEST(JB2Image, PlacementIsAnEightByteRecord) {
  static_assert(sizeof(JB2Placement) == 8, "left, bottom and glyph pack into 8 bytes");
  // The largest values show that the fields are unsigned and wide enough: a signed 16-bit `left`
  // could not hold 65535.
  const JB2Placement p{65535, 65535, 0xffffffffu};
  EXPECT_EQ(p.left, 65535);
  EXPECT_EQ(p.glyph, 0xffffffffu);
}

TEST(JB2Image, DimensionsAreStored) {
  // The const belongs to the pointer, so the image behind it can still be changed.
  const GSmartPointer<JB2Image> image = JB2Image::make();
  image->set_dimensions(2550, 3300);
  EXPECT_EQ(image->width(), 2550);
  EXPECT_EQ(image->height(), 3300);
}

struct ParentCase {
  const char* name;
  int glyphs_before;
  int32_t parent;
  bool accepted;
};

// GoogleTest finds this overload by argument type and shows the case name in its output instead of
// the struct's bytes.
void PrintTo(const ParentCase& c, std::ostream* os) { *os << c.name; }

class JB2ImageAddGlyph : public ::testing::TestWithParam<ParentCase> {};

TEST_P(JB2ImageAddGlyph, ParentMustBeBelowTheGlyphCount) {
  const ParentCase& c = GetParam();
  const GSmartPointer<JB2Image> image = image_with_glyphs(c.glyphs_before);
  if (c.accepted) {
    // The returned index is the count before the addition: with 3 glyphs present the new one gets
    // index 3 and the count becomes 4.
    EXPECT_EQ(image->add_glyph(glyph_with_parent(c.parent)), c.glyphs_before);
    EXPECT_EQ(image->glyph_count(), c.glyphs_before + 1);
    // The parent is kept as given, so -7 reads back as -7 and is not turned into -1.
    EXPECT_EQ(image->glyph(c.glyphs_before).parent, c.parent);
  } else {
    EXPECT_EQ(message_of([&] { image->add_glyph(glyph_with_parent(c.parent)); }),
              ERR_MSG("JB2Image.bad_parent_shape"));
    EXPECT_EQ(image->glyph_count(), c.glyphs_before);
  }
}

// With 3 glyphs the valid parents are 0 to 2. A parent of 3 would be the new glyph's own index, so
// a glyph cannot be its own parent.
const ParentCase parent_cases[] = {
    {"NoParentOnEmptyImage", 0, -1, true},
    {"AnyNegativeMeansNone", 3, -7, true},
    {"LastGlyph", 3, 2, true},
    {"FirstGlyph", 3, 0, true},
    {"ParentEqualToCount", 3, 3, false},
    {"ParentBeyondCount", 3, 40, false},
    {"ParentOnEmptyImage", 0, 0, false},
};

// The names become part of the test names, so they must be unique within the table and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(Cases, JB2ImageAddGlyph, ::testing::ValuesIn(parent_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct PlacementCase {
  const char* name;
  int glyphs;
  uint32_t glyph;
  bool accepted;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class JB2ImageAddPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(JB2ImageAddPlacement, GlyphMustExist) {
  const PlacementCase& c = GetParam();
  const GSmartPointer<JB2Image> image = image_with_glyphs(c.glyphs);
  // This first placement needs glyph 0, so every case must have at least one glyph. It also makes
  // the tested placement land at index 1, and a refusal must leave it as the only one.
  image->add_placement({1, 2, 0u});
  const JB2Placement p{10, 20, c.glyph};
  if (c.accepted) {
    EXPECT_EQ(image->add_placement(p), 1);
    EXPECT_EQ(image->placement(1).left, 10);
    EXPECT_EQ(image->placement(1).bottom, 20);
    EXPECT_EQ(image->placement(1).glyph, c.glyph);
    EXPECT_EQ(image->placement_count(), 2);
  } else {
    EXPECT_EQ(message_of([&] { image->add_placement(p); }), ERR_MSG("JB2Image.bad_shape"));
    EXPECT_EQ(image->placement_count(), 1);
  }
}

// Unlike a parent, a placement has no value that means "none": with 2 glyphs just 0 and 1 are
// accepted.
const PlacementCase placement_cases[] = {
    {"FirstGlyph", 2, 0, true},
    {"LastGlyph", 2, 1, true},
    {"GlyphEqualToCount", 2, 2, false},
    // Taken as unsigned: what would be a negative index is a huge one.
    {"HighBitSet", 2, 0x80000000u, false},
    {"AllBitsSet", 2, 0xffffffffu, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, JB2ImageAddPlacement, ::testing::ValuesIn(placement_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(JB2Image, PlacementOnAnImageWithoutGlyphsIsRefused) {
  const GSmartPointer<JB2Image> image = JB2Image::make();
  // Even glyph 0 is refused here, because 0 is not below a count of 0.
  EXPECT_EQ(message_of([&] { image->add_placement({0, 0, 0u}); }), ERR_MSG("JB2Image.bad_shape"));
  EXPECT_EQ(image->placement_count(), 0);
}

TEST(JB2Image, IndexErrors) {
  const GSmartPointer<JB2Image> image = image_with_glyphs(2);
  image->add_placement({0, 0, 1u});
  // A negative glyph index has a message of its own, while placements report both ends of the
  // range alike.
  EXPECT_EQ(message_of([&] { image->glyph(-1); }), ERR_MSG("JB2Image.bad_number"));
  EXPECT_EQ(message_of([&] { image->glyph(2); }), ERR_MSG("GContainer.illegal_subscript"));
  EXPECT_EQ(message_of([&] { image->placement(1); }), ERR_MSG("GContainer.illegal_subscript"));
  EXPECT_EQ(message_of([&] { image->placement(-1); }), ERR_MSG("GContainer.illegal_subscript"));
}

TEST(JB2Image, GlyphsAndPlacementsAreChangedThroughTheirReferences) {
  const GSmartPointer<JB2Image> image = image_with_glyphs(3);
  image->add_placement({5, 6, 2u});
  image->glyph(2).parent = 0;
  image->glyph(1).user_data = 0x1234;
  // The placement moves from glyph 2 to glyph 1, which is still below the count of 3.
  image->placement(0).glyph = 1;
  EXPECT_EQ(image->glyph(2).parent, 0);
  EXPECT_EQ(image->glyph(1).user_data, 0x1234);
  EXPECT_EQ(image->placement(0).glyph, 1u);
}

TEST(JB2Image, GlyphCopySharesTheBitmap) {
  const GSmartPointer<JB2Image> image = JB2Image::make();
  const GSmartPointer<GBitmap> bitmap = GBitmap::make(3, 4, 0);
  JB2Glyph g;
  g.bitmap = bitmap;
  // Adding the same glyph twice makes two entries, at indexes 0 and 1, which hold one bitmap
  // between them.
  image->add_glyph(g);
  image->add_glyph(g);
  EXPECT_EQ(image->glyph(0).bitmap.get(), bitmap.get());
  EXPECT_EQ(image->glyph(1).bitmap.get(), bitmap.get());
  // The caller's pointer, its copy in `g`, and the two stored glyphs.
  EXPECT_EQ(bitmap->ref_count(), 4);
}

TEST(JB2Image, GlyphWithoutBitmapMayBeAddedAndPlaced) {
  const GSmartPointer<JB2Image> image = image_with_glyphs(1);
  EXPECT_EQ(image->glyph(0).bitmap.get(), nullptr);
  // The null bitmap is no obstacle to placing the glyph, and the first placement gets index 0.
  EXPECT_EQ(image->add_placement({3, 4, 0u}), 0);
}

}  // namespace
