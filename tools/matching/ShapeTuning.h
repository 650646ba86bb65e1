// ShapeTuning: rewrites a JB2Image so that repeated shapes are coded once or as refinements.
//
// Nothing here raises a key of its own; the GBitmap keys of unpacking a damaged glyph bitmap
// pass through.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "GBitmap.h"
#include "GSmartPointer.h"
#include "ShapeSignature.h"

class JB2Image;

// The user_data bit that marks a glyph as a grid group; such glyphs are left alone.
inline constexpr int32_t kGlyphExcluded = 2;

// What the tuning knows of one glyph while it runs.
struct GlyphWork {
  // The glyph's bitmap while it may still serve as a parent; null when the glyph has no
  // bitmap, is excluded or has been replaced.
  GSmartPointer<GBitmap> bitmap;
  int32_t black = 0;  // black pixels of the bitmap
  int32_t link = -1;  // −1, or the glyph that replaces this one
};

// Class numbers of a classification: class_of[i] is 1 … count for a glyph with a
// signature (1 = the newest class), 0 for one without.
struct ShapeClasses {
  std::vector<int32_t> class_of;
  int32_t count = 0;
};

// Lossless tuning (loss levels 0 and 1): refinement parents from the pixel-difference window,
// exact copies replaced by the earlier glyph. Glyphs with user_data bit 2 or without a bitmap
// are left alone.
void tune_lossless(JB2Image& image);

// Lossy tuning (loss levels 2 … 200): classes of similar shapes at the page resolution are
// replaced by their lowest-indexed member, then the rest is tuned as in lossless mode.
void tune_lossy(JB2Image& image, int resolution, int level);

// One record per glyph: the bitmap and its black count for every glyph that has a bitmap and
// is not excluded. Packed bitmaps stay packed.
[[nodiscard]] std::vector<GlyphWork> make_glyph_work(JB2Image& image);

// Groups the glyphs that have a signature into classes of similar shapes.
[[nodiscard]] ShapeClasses classify_shapes(
    const std::vector<std::optional<ShapeSignature>>& signatures, int resolution,
    const MatchOptions& options);

// Links every class member except the lowest-indexed one to that representative.
void link_class_members(const ShapeClasses& classes, std::vector<GlyphWork>& work);

// Sets glyph parents (lossy: class members first take their link), drops exact copies, and
// moves the placements of replaced glyphs onto the replacing glyph, never below column or
// row 0. Parents always have a lower index than their glyph.
void choose_parents(JB2Image& image, std::vector<GlyphWork>& work, bool lossy);

// Height, in quarter rows above the bottom row, below which a sixth of the ink extent lies
// (roughly); 0 for a blank bitmap.
[[nodiscard]] int32_t baseline_estimate(GBitmap& bitmap);
