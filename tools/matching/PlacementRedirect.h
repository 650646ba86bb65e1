// PlacementRedirect: moves the placements of replaced glyphs onto the glyph that replaces them.
//
// Nothing here raises a key of its own; the GBitmap keys of unpacking a damaged glyph bitmap
// pass through.
#pragma once

#include <cstdint>
#include <vector>

#include "GlyphWork.h"

class GBitmap;
class JB2Image;

// For every placement of a replaced glyph with a parent: follows the links to the candidate
// that replaces it, lines up the centres (in lossy mode the baselines where they nearly
// agree), moves the placement there, never below column or row 0, and drops the replaced
// glyph's bitmap from the image.
void redirect_placements(JB2Image& image, const std::vector<GlyphWork>& work, bool lossy);

// Height, in quarter rows above the bottom row, below which a sixth of the ink extent lies
// (roughly); 0 for a blank bitmap.
[[nodiscard]] int32_t baseline_estimate(GBitmap& bitmap);
