// ParentSearch: the lossless choice of refinement parents by counting differing pixels.
//
// Nothing here raises a key of its own; the GBitmap keys of reading a damaged glyph bitmap
// pass through.
#pragma once

#include <cstdint>
#include <vector>

#include "GlyphWork.h"

// The earliest glyph with the fewest differing pixels below the starting bound, and that
// count; glyph −1 when none comes under it.
struct ParentChoice {
  int32_t glyph = -1;
  int32_t count = 0;
};

// The parent choice of every glyph marked in `searched` (all of them candidates), taken in
// index order among the earlier searched glyphs: a glyph that chose a parent with count 0 (an
// exact copy) is no candidate for the glyphs after it. The bound of a w × h glyph is
// max(⌊(21wh + 50) ÷ 100⌋, 2); candidates are at most 2 columns and 2 rows off its size,
// centred on it, and counted over the glyph's bitmap and one pixel around it.
//
// Only pairs that can still win are compared: an exact lower bound on the differing pixels,
// from black counts in cells around the centres, rules the others out, the candidates of each
// size are grouped by black count so that only the counts within the bound are read, and an
// exact copy of a candidate is found by its pixels alone. Afterwards every searched bitmap
// has a margin of at least 2, and every compared one the margin its comparisons needed.
//
// The first `known.size()` glyphs, all searched, take the choices `known` instead of a search:
// the choice of a glyph depends on the earlier ones only, so the choices of the same leading
// glyphs searched on their own (a dictionary that several pages start with) hold. Their
// candidates then get only the margins that the later comparisons need.
//
// With `threads` above 1 the glyphs are searched side by side (run_in_parallel), each among
// the candidates before it, with the same choices and margins: exact copies are settled first,
// in order, and should a search find a count of 0 (a shape with blank edges matching one of
// another size), which takes that glyph out of the later searches, they are all done again in
// order.
[[nodiscard]] std::vector<ParentChoice> search_parents(
    const std::vector<GlyphWork>& work, const std::vector<bool>& searched,
    const std::vector<ParentChoice>& known = std::vector<ParentChoice>(), int32_t threads = 1);
