// JB2Image: a bitonal page as glyphs (shape bitmaps, optionally refined from a parent) and
// placements.
#pragma once

#include <cstdint>

#include "GBitmap.h"
#include "GContainer.h"
#include "GSmartPointer.h"

class ByteStream;

struct JB2Glyph {
  // Index of the glyph this one is refined from; negative for none.
  int32_t parent = -1;
  // May be null for a glyph with no pixels to code. Copying shares the bitmap.
  GSmartPointer<GBitmap> bitmap;
  // Flags of the component analysis and the tuning; never interpreted here.
  int32_t user_data = 0;
};

// The user_data bit that page assembly sets on a glyph made of a grid group of components;
// the shape tuning leaves such glyphs alone.
inline constexpr int32_t kGlyphGroupFlag = 2;

struct JB2Placement {
  uint16_t left = 0;    // page column of the bitmap's leftmost column
  uint16_t bottom = 0;  // page row of the bitmap's bottom row (0 = bottom of the page)
  uint32_t glyph = 0;
};

class JB2Dictionary : public GRefCounted {
 public:
  ~JB2Dictionary() override = default;
  // Raises "JB2Image.bad_parent_shape" when glyph.parent is not below glyph_count().
  int add_glyph(const JB2Glyph& glyph);
  // Raises "JB2Image.bad_number" for a negative index, the subscript error beyond the end.
  JB2Glyph& glyph(int index);
  [[nodiscard]] int glyph_count() const { return glyphs_.size(); }

 private:
  GVector<JB2Glyph> glyphs_;
};

class JB2Image : public JB2Dictionary {
 public:
  static GSmartPointer<JB2Image> make() { return new JB2Image(); }
  ~JB2Image() override = default;

  // Raises "JB2Image.bad_shape" when placement.glyph is not below glyph_count().
  int add_placement(const JB2Placement& placement);
  JB2Placement& placement(int index) { return placements_[index]; }
  [[nodiscard]] int placement_count() const { return placements_.size(); }

  void set_dimensions(int width, int height) {
    width_ = width;
    height_ = height;
  }
  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }

  // Codes the image as a JB2 stream onto `stream` (the whole Sjbz payload) and finishes
  // the coder before returning. Defined with the encoder.
  void encode_to(const GSmartPointer<ByteStream>& stream);
  // The same for a page of a bundled document whose glyphs 0 … inherited − 1 are the first
  // shapes of the dictionary it includes (tight bitmaps, no parents): the stream asks for
  // them first and uses them as library entries 0 … inherited − 1. Raises
  // "JB2Image.bad_number" when inherited exceeds the glyph count.
  void encode_to(const GSmartPointer<ByteStream>& stream, int32_t inherited);
  // Codes the glyphs, in index order, as a shape dictionary stream (the whole Djbz payload):
  // nothing is placed, the image's size is written as the start record's size. Each parent
  // must be an earlier glyph.
  void encode_dictionary_to(const GSmartPointer<ByteStream>& stream);

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  GVector<JB2Placement> placements_;
};
