// ShapeClassifier: groups glyphs of similar shape into classes for lossy coding.
//
// Pure computation on signatures; nothing here raises.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "GlyphWork.h"
#include "ShapeSignature.h"

// Class numbers of a classification: class_of[i] is 1 … count for a glyph with a
// signature (1 = the newest class), 0 for one without.
struct ShapeClasses {
  std::vector<int32_t> class_of;
  int32_t count = 0;
};

// Groups the glyphs that have a signature into classes of similar shapes: each glyph, in
// index order, joins the newest class whose newest decided member calls it alike, and every
// further class that does so is merged into that one.
[[nodiscard]] ShapeClasses classify_shapes(
    const std::vector<std::optional<ShapeSignature>>& signatures, int resolution,
    const MatchOptions& options);

// Links every class member except the lowest-indexed one to that representative.
void link_class_members(const ShapeClasses& classes, std::vector<GlyphWork>& work);
