// GlyphWork: what the shape tuning knows of one glyph while it runs, shared by the classifier,
// the parent search and the placement redirection.
#pragma once

#include <cstdint>

#include "GBitmap.h"
#include "GSmartPointer.h"

// Where a glyph stands in the tuning. Only candidates are compared, get parents from the
// search and serve as parents.
enum class GlyphState : uint8_t {
  no_bitmap,  // nothing to code or compare
  excluded,   // a grid group (kGlyphGroupFlag), left as page assembly made it
  candidate,  // takes part
  replaced,   // drawn by the glyph its link leads to, never coded itself
};

struct GlyphWork {
  GlyphState state = GlyphState::no_bitmap;
  // The glyph's bitmap while it is a candidate; null in every other state.
  GSmartPointer<GBitmap> bitmap;
  int32_t link = -1;  // −1, or the glyph that replaces this one

  [[nodiscard]] bool is_candidate() const { return state == GlyphState::candidate; }
  // Leaves the candidates for good: from now on `link` draws this glyph.
  void replace_by(int32_t glyph) {
    state = GlyphState::replaced;
    link = glyph;
    bitmap = nullptr;
  }
};
