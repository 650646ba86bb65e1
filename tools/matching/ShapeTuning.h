// ShapeTuning: rewrites a JB2Image so that repeated shapes are coded once or as refinements.
//
// The entry points of the tuning; the work is done by ShapeClassifier (lossy classes),
// ParentSearch (refinement parents) and PlacementRedirect (moving replaced glyphs).
// Nothing here raises a key of its own; the GBitmap keys of unpacking a damaged glyph bitmap
// pass through.
#pragma once

#include <vector>

#include "GlyphWork.h"
#include "ParentSearch.h"

class JB2Image;

// Lossless tuning (loss levels 0 and 1): refinement parents from the pixel-difference window,
// exact copies replaced by the earlier glyph. Grid groups (kGlyphGroupFlag) and glyphs
// without a bitmap are left alone. The first `known.size()` glyphs take the choices `known`
// made among them before, as choose_parents says. Returns every glyph's parent search choice.
// The search runs on `threads` threads (search_parents), with the same result.
std::vector<ParentChoice> tune_lossless(
    JB2Image& image, const std::vector<ParentChoice>& known = std::vector<ParentChoice>(),
    int32_t threads = 1);

// Lossy tuning (loss levels 2 … 200): classes of similar shapes at the page resolution are
// replaced by their lowest-indexed member, then the rest is tuned as in lossless mode.
void tune_lossy(JB2Image& image, int resolution, int level);

// One record per glyph: candidates, with their bitmap, are the glyphs that have a bitmap and
// are not grid groups. Packed bitmaps stay packed.
[[nodiscard]] std::vector<GlyphWork> make_glyph_work(JB2Image& image);

// Sets glyph parents (lossy: class members first take their link and are replaced), replaces
// exact copies, and redirects the placements of replaced glyphs. Parents always have a lower
// index than their glyph. The first `known.size()` glyphs, which must be candidates without a
// link, take the choices `known` of the same glyphs searched on their own (search_parents).
// Returns the parent search's choice of every glyph, searched on `threads` threads.
std::vector<ParentChoice> choose_parents(
    JB2Image& image, std::vector<GlyphWork>& work, bool lossy,
    const std::vector<ParentChoice>& known = std::vector<ParentChoice>(), int32_t threads = 1);
