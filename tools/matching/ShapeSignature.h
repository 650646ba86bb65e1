// ShapeSignature: per-glyph signatures and the three-valued similarity test of two shapes.
//
// Pure computations without state: nothing here raises a key of its own; make_signature
// passes on the GBitmap keys of reading the runs of a damaged bitmap.
#pragma once

#include <cstdint>
#include <vector>

class GBitmap;

// What lossy matching knows of one glyph bitmap. Computed once per glyph, owned by the caller.
struct ShapeSignature {
  // Graded pattern, width × height bytes row by row, row 0 = the glyph's top row:
  // 0 white, 1 … 255 black (255 on the core of a stroke, lower towards its outline).
  std::vector<uint8_t> rows;
  int32_t width = 0;
  int32_t height = 0;
  int32_t mass = 0;       // black pixels of the glyph
  int32_t centre_x8 = 0;  // centre of gravity of the graded pattern, in eighths of a pixel
  int32_t centre_y8 = 0;  // the same vertically, rows counted from the top
  // Median-cut trees by node number (1 = root, children 2p and 2p + 1); entry 0 is unused.
  uint8_t grey_cuts[32] = {};
  uint8_t black_cuts[32] = {};

  [[nodiscard]] const uint8_t* row(int32_t y) const { return rows.data() + y * width; }
};

// The five thresholds of compare_shapes, derived from an aggression level.
struct MatchOptions {
  double grey_distance_factor = 0;   // shifted grey distance test
  double black_distance_factor = 0;  // shifted black distance test
  double grey_cuts_bound = 0;        // grey-cut test, decay 0.9
  double black_cuts_bound = 0;       // black-cut test, decay 1.0
  double grey_cuts_bound_2 = 0;      // grey-cut test, decay 1.15
};

// The fixed part of compare_shapes; MatchOptions holds the part that follows the level.
//
// Size test: widths and heights within 10 %, masses within 15 % of each other.
inline constexpr double kSizeTolerancePercent = 110;
inline constexpr double kMassTolerancePercent = 115;
// A cut test weights entries of depth ℓ by decay^(ℓ−1); a weighted sum of at least
// kCutSumScale × limit is certainly different, one of at most kCutSumScale × its bound from
// MatchOptions alike.
struct CutTestRule {
  double decay;
  double limit;
};
inline constexpr CutTestRule kGreyCutRule{0.9, 1000};    // bound grey_cuts_bound
inline constexpr CutTestRule kBlackCutRule{1.0, 1500};   // bound black_cuts_bound
inline constexpr CutTestRule kGreyCutRule2{1.15, 2000};  // bound grey_cuts_bound_2
inline constexpr double kCutSumScale = 32;
// The black-cut test alone calls a pair different once its plain sum of squared differences
// reaches this; the sum is exact in integers.
inline constexpr int32_t kBlackCutSumDifferent =
    static_cast<int32_t>(kCutSumScale * kBlackCutRule.limit);
// Work limits of the shifted distances, in percent of (both widths and heights added up) ×
// the resolution; a distance that reaches its limit makes the comparison undecided.
inline constexpr double kGreyWorkPercent = 23;
inline constexpr double kBlackWorkPercent = 100;

// What compare_shapes says of a pair of shapes.
enum class ShapeVerdict : int {
  different = -1,  // certainly not the same shape
  undecided = 0,
  alike = 1,
};

// Which graded values a shifted distance charges for (see shifted_distance).
enum class ShapeCostKind { grey, black };

// The distance value that means "work limit reached" or "no horizontal overlap".
inline constexpr int32_t kShapeDistanceOverflow = INT32_MAX;

// The sizes that compare_shapes tests first.
struct ShapeSize {
  double width = 0;
  double height = 0;
  double mass = 0;
};

[[nodiscard]] inline ShapeSize size_of(const ShapeSignature& sig) {
  return ShapeSize{static_cast<double>(sig.width), static_cast<double>(sig.height),
                   static_cast<double>(sig.mass)};
}

// The size test; compare_shapes calls any pair that fails it different.
[[nodiscard]] inline bool similar_size(const ShapeSize& a, const ShapeSize& b) {
  constexpr double kSize = kSizeTolerancePercent, kMass = kMassTolerancePercent;
  return kSize * b.width >= 100 * a.width && kSize * a.width >= 100 * b.width &&
         kSize * b.height >= 100 * a.height && kSize * a.height >= 100 * b.height &&
         kMass * b.mass >= 100 * a.mass && kMass * a.mass >= 100 * b.mass;
}

// Builds the signature of a bitonal bitmap (non-zero pixels are black) from its runs, so a
// packed bitmap stays packed. Meant for bitmaps with at least one black pixel; a blank one
// gets centre 0.
[[nodiscard]] ShapeSignature make_signature(GBitmap& bitmap);

// Fills the thresholds for an aggression level: linear between the anchor levels 0, 150 and
// 200, extrapolated above 200; a negative level counts as 0.
void set_aggression(MatchOptions& options, int level);

// Judges two signatures at a page resolution in dots per inch.
[[nodiscard]] ShapeVerdict compare_shapes(const ShapeSignature& a, const ShapeSignature& b,
                                          int resolution, const MatchOptions& options);

// Weighted squared difference of two cut trees over entries 1 … 31, entries of depth ℓ
// weighted decay^(ℓ−1).
[[nodiscard]] double cut_distance(const uint8_t* s, const uint8_t* t, double decay);

// Sum of the squared differences of two cut trees over entries 1 … 31, all weighted 1.
[[nodiscard]] int32_t black_cut_sum(const uint8_t* s, const uint8_t* t);

// Cost of laying the narrower signature over the other with their centres aligned;
// kShapeDistanceOverflow when they do not overlap horizontally or the running total
// reaches `limit` after some row.
[[nodiscard]] int32_t shifted_distance(const ShapeSignature& a, const ShapeSignature& b,
                                       ShapeCostKind kind, int64_t limit);
