// ShapeClassifier: groups glyphs of similar shape into classes for lossy coding.
//
// Pure computation on signatures; nothing here raises.
#pragma once

#include <cstdint>
#include <vector>

#include "GlyphWork.h"
#include "ShapeSignature.h"

// Class numbers of a classification: class_of[i] is 1 … count for a glyph with a
// signature (1 = the newest class), 0 for one without.
struct ShapeClasses {
  std::vector<int32_t> class_of;
  int32_t count = 0;
};

// The signatures of a page's glyphs; glyphs with identical bitmaps share one.
struct GlyphSignatures {
  std::vector<ShapeSignature> distinct;
  std::vector<int32_t> of_glyph;  // per glyph an index into `distinct`, −1 for none
};

// A signature for every candidate of the work records, made once per distinct bitmap, on
// `threads` threads (run_in_parallel) with the same result. Packed bitmaps stay packed.
[[nodiscard]] GlyphSignatures make_glyph_signatures(const std::vector<GlyphWork>& work,
                                                    int32_t threads = 1);

// The same for work records whose bitmaps the caller has numbered already: `bitmap_of` gives
// per record the number of its bitmap (one number for identical bitmaps, numbered from 0 in
// order of first occurrence), −1 for a record without a signature. Each number is signed once,
// from its first record.
[[nodiscard]] GlyphSignatures signatures_of_numbered(const std::vector<GlyphWork>& work,
                                                     std::vector<int32_t> bitmap_of,
                                                     int32_t threads = 1);

// Groups the glyphs that have a signature into classes of similar shapes: each glyph, in
// index order, joins the newest class whose newest decided member calls it alike, and every
// further class that does so is merged into that one. With `threads` above 1 the comparisons
// are worked out ahead on that many threads (run_in_parallel); the classes are the same.
[[nodiscard]] ShapeClasses classify_shapes(const GlyphSignatures& signatures, int resolution,
                                           const MatchOptions& options, int32_t threads = 1);

// Links every class member except the lowest-indexed one to that representative.
void link_class_members(const ShapeClasses& classes, std::vector<GlyphWork>& work);
