// LossyShapes: the book's lossy mode. The shapes of all pages of a group are classified
// together; a class member takes its class's representative only where a guard finds the
// two alike in structure, so that no letter turns into another one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "GBitmap.h"
#include "ShapeClassifier.h"
#include "ShapePrototypes.h"
#include "SharedShapes.h"

// What the guard compares of a shape: the number of holes (enclosed white areas of at least
// max(3, area / 60) pixels) and of the strokes crossed by most rows of the middle tenth of the
// height and by most columns of the middle tenth of the width; the ink of each cell of a
// 3 x 3 grid over it, in percent of the cell; and its size.
struct GuardFeatures {
  std::array<int32_t, 3> structure{};  // holes, strokes across rows, strokes across columns
  std::array<uint8_t, 9> grid{};       // cells by rows from the top, each left to right
  int32_t rows = 0;
  int32_t columns = 0;
  bool operator==(const GuardFeatures& other) const {
    return structure == other.structure && grid == other.grid && rows == other.rows &&
           columns == other.columns;
  }
};

[[nodiscard]] GuardFeatures guard_features_of(const ShapeRuns& shape);

// The guard's test of structure, size and ink (may_substitute less its pixel test).
[[nodiscard]] bool features_alike(const GuardFeatures& a, const GuardFeatures& b);

// The guard's pixel test: true when at the best of the nine alignments that centre the two on
// each other within a pixel no more than 30 % of the lighter one's ink differs. Pixels of the
// representative that lie more than two columns left of the shape's bitmap or more than two
// rows above it are not counted.
[[nodiscard]] bool pixels_close(const ShapeRuns& shape, const ShapeRuns& representative);

// True when `shape` may be drawn as `representative`: the same number of holes (enclosed
// white areas of at least max(3, area / 60) pixels) and the same number of strokes crossed by
// most rows of the middle tenth of the height, and by most columns of the middle tenth of
// the width, and no cell of a 3 x 3 grid over each with more than 12 % of its area more or
// less ink; when the smaller of the two has fewer than 24 rows, their widths and heights differ
// by at most a pixel (by none below 12 rows); and at the best of the nine alignments that centre
// them on each other within a pixel, no more than 30 % of the lighter one's ink differs
// (pixels_close).
[[nodiscard]] bool may_substitute(GBitmap& shape, GBitmap& representative);

// Splits every class into parts that the guard finds alike. Greedily, the member alike to most
// of the members not yet drawn (the first such in entry order) represents a part and draws
// those of them whose pixels are also close enough, pixels_close_enough(member's first copy,
// representative's first copy); so a part forms around a typical member rather than the first
// one met, and fewer parts draw the class. Members are taken in runs of at most 4096 per class,
// in entry order, each split on its own, so `threads` split runs side by side. `features` and
// `first_copy` (the first entry of the same shape) are per entry, as is the result: the entry
// whose shape draws it (itself for a representative), −1 outside every class.
[[nodiscard]] std::vector<int32_t> split_classes(
    const ShapeClasses& classes, const std::vector<GuardFeatures>& features,
    const std::vector<size_t>& first_copy,
    const std::function<bool(size_t, size_t)>& pixels_close_enough, int32_t threads = 1);

// Classifies the candidates of every page of the group together at `resolution` and builds the
// group's dictionary. The classes are formed with the lossy comparison of
// min(200, 2 × `level`) (`level` 2 … 200), as the guard checks every substitution, and every
// class is split into parts: in turn, the member that the guard finds alike to most of the
// members not yet in a part represents a new part of those of them that it may draw (members
// are compared in runs of at most 4096 per class, in entry order: pages, then glyphs). The
// dictionary holds a shape for each part used on two or more pages, in order of first use: the
// pixel majority of its members (prototype_of) when it has three or more and the guard lets
// that draw each of them, else its representative; each page's dictionary_index is set for
// the members of those parts (their representatives included) and local_link for members
// whose representative is another glyph of the same page. The pages keep their keys.
// `threads` work side by side on the signatures, comparisons and guard features; the result
// is the same.
// `started`, when given, is the classification of the group's first pages at
// lossy_class_level(`level`), which goes on from there.
[[nodiscard]] ShapeDictionary build_lossy_dictionary(std::vector<GroupPage*>& pages, int resolution,
                                                     int level, int32_t threads = 1,
                                                     GroupClassification* started = nullptr);

// The comparison level that build_lossy_dictionary forms a group's classes with, for loss
// level `level`.
[[nodiscard]] int lossy_class_level(int level);
