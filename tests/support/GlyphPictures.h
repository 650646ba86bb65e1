// GlyphPictures: glyphs drawn as text pictures and pages built from them, for the tests of
// shape matching.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "GBitmap.h"
#include "GSmartPointer.h"
#include "JB2Image.h"

using Picture = std::vector<std::string>;  // top row first, 'X' black

// Takes the width from the first row alone, so every other row must be at least that long. An
// empty picture gives a 0 × 0 bitmap.
inline GSmartPointer<GBitmap> bitmap_from(const Picture& picture) {
  const int h = static_cast<int>(picture.size());
  const int w = h > 0 ? static_cast<int>(picture[0].size()) : 0;
  GSmartPointer<GBitmap> bitmap = GBitmap::make(h, w, 0);
  // Picture rows run from the top and bitmap rows from the bottom, hence the flip: with h = 3,
  // picture row 0 lands in bitmap row 2.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) bitmap->row(h - 1 - y)[x] = picture[y][x] == 'X' ? 1 : 0;
  return bitmap;
}

inline Picture solid(int w, int h) { return Picture(h, std::string(w, 'X')); }

// Draws one number per pixel in row order, so an equally seeded generator repeats the picture. The
// remainder is 0 to 99, so 0 percent stays all white and 100 turns all black.
inline Picture random_picture(std::mt19937& rng, int w, int h, int percent_black) {
  Picture picture(h, std::string(w, '.'));
  for (auto& row : picture)
    for (auto& c : row)
      if (static_cast<int>(rng() % 100) < percent_black) c = 'X';
  return picture;
}

// Builds a page glyph by glyph, one placement each, as page assembly does.
class PageBuilder {
 public:
  PageBuilder() : image_(JB2Image::make()) {}

  // Returns the glyph's index, which the tests can pass to glyph().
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
    // The glyph goes in first because the placement refers to it by the index returned here.
    const int index = image_->add_glyph(glyph);
    JB2Placement placement;
    // The casts keep 16 bits: -1 becomes 65535 and 65536 becomes 0.
    placement.left = static_cast<uint16_t>(left);
    placement.bottom = static_cast<uint16_t>(bottom);
    placement.glyph = static_cast<uint32_t>(index);
    image_->add_placement(placement);
    return index;
  }
  GSmartPointer<JB2Image> image_;
};

inline std::vector<int> parents_of(JB2Image& image) {
  std::vector<int> parents;
  for (int i = 0; i < image.glyph_count(); i++) parents.push_back(image.glyph(i).parent);
  return parents;
}
