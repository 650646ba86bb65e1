// JB2Image: the checks that keep glyph parents and placements consistent.
#include "JB2Image.h"

#include "GException.h"

// Appends glyphs and placements and returns their indices; a parent must already be in the list
// when its glyph is added, and a placement's glyph likewise, so glyphs go in before whatever
// refers to them.
int JB2Dictionary::add_glyph(const JB2Glyph& glyph) {
  const int index = glyph_count();
  if (glyph.parent >= index) G_THROW(ERR_MSG("JB2Image.bad_parent_shape"));
  glyphs_.append(glyph);
  return index;
}

JB2Glyph& JB2Dictionary::glyph(int index) {
  if (index < 0) G_THROW(ERR_MSG("JB2Image.bad_number"));
  return glyphs_[index];
}

int JB2Image::add_placement(const JB2Placement& placement) {
  // In an image with no glyphs, even index 0 is refused.
  if (placement.glyph >= static_cast<uint32_t>(glyph_count()))
    G_THROW(ERR_MSG("JB2Image.bad_shape"));
  const int index = placement_count();
  placements_.append(placement);
  return index;
}
