// PlacementRedirect: one plan per replaced glyph, applied to each of its placements.
#include "PlacementRedirect.h"

#include <cstdlib>
#include <vector>

#include "JB2Image.h"

namespace {

struct Redirect {
  bool planned = false;
  int32_t glyph = -1;  // the replacing glyph; -1 when there is none to reach
  int32_t dx = 0;
  int32_t dy = 0;
};

// e ÷ 4 rounded to the nearest, halves away from zero.
int32_t quarter_rounded(int32_t e) { return e < 0 ? -((2 - e) / 4) : (e + 2) / 4; }

int32_t replacing_glyph(const std::vector<GlyphWork>& work, int32_t start) {
  int32_t r = start;
  // Links point to lower indices, so the walk ends; the step count guards hand-made records.
  for (size_t steps = 0; r >= 0 && work[r].state == GlyphState::replaced; steps++) {
    if (steps > work.size()) return -1;
    r = work[r].link;
  }
  return r >= 0 && work[r].is_candidate() ? r : -1;
}

// baseline_estimate of each replacing glyph, worked out when first needed: on a page of
// mostly copies thousands of placements move onto the same few glyphs.
class ReplacingBaselines {
 public:
  explicit ReplacingBaselines(size_t glyphs) : baselines_(glyphs, kUnknown) {}
  int32_t of(const std::vector<GlyphWork>& work, int32_t r) {
    int32_t& baseline = baselines_[static_cast<size_t>(r)];
    if (baseline == kUnknown) baseline = baseline_estimate(*work[r].bitmap);
    return baseline;
  }

 private:
  static constexpr int32_t kUnknown = -1;  // estimates are never negative
  std::vector<int32_t> baselines_;
};

Redirect plan_redirect(JB2Image& image, const std::vector<GlyphWork>& work, int32_t g, bool lossy,
                       ReplacingBaselines& baselines) {
  Redirect plan;
  plan.planned = true;
  JB2Glyph& glyph = image.glyph(g);
  const int32_t r = replacing_glyph(work, glyph.parent);
  if (r < 0 || !glyph.bitmap) return plan;
  GBitmap& own = *glyph.bitmap;
  GBitmap& other = *work[r].bitmap;
  const int32_t w = own.column_count(), h = own.row_count();
  const int32_t rw = other.column_count(), rh = other.row_count();
  plan.glyph = r;
  plan.dx = w / 2 - rw / 2 - w + rw;
  plan.dy = h / 2 - rh / 2 - h + rh;
  if (lossy) {
    const int32_t t = quarter_rounded(baselines.of(work, r) - baseline_estimate(own));
    if (std::abs(t - plan.dy) <= w / 16 + 1) plan.dy = t;
  }
  return plan;
}

// Moves a 16-bit coordinate back by delta; a move past the page edge stops at 0 instead of
// wrapping round to the far side.
uint16_t moved_back(uint16_t position, int32_t delta) {
  const int32_t moved = int32_t{position} - delta;
  return static_cast<uint16_t>(moved < 0 ? 0 : moved);
}

}  // namespace

void redirect_placements(JB2Image& image, const std::vector<GlyphWork>& work, bool lossy) {
  // Planned once per glyph, so a glyph with several placements moves them all alike.
  std::vector<Redirect> plans(work.size());
  ReplacingBaselines baselines(work.size());
  for (int k = 0; k < image.placement_count(); k++) {
    JB2Placement& placement = image.placement(k);
    const auto g = static_cast<int32_t>(placement.glyph);
    if (work[g].state != GlyphState::replaced || image.glyph(g).parent < 0) continue;
    Redirect& plan = plans[g];
    if (!plan.planned) plan = plan_redirect(image, work, g, lossy, baselines);
    if (plan.glyph < 0) continue;
    placement.left = moved_back(placement.left, plan.dx);
    placement.bottom = moved_back(placement.bottom, plan.dy);
    placement.glyph = static_cast<uint32_t>(plan.glyph);
  }
  for (size_t g = 0; g < plans.size(); g++)
    if (plans[g].glyph >= 0) image.glyph(static_cast<int>(g)).bitmap = nullptr;
}

int32_t baseline_estimate(GBitmap& bitmap) {
  // Each row's extent, from its first to its last black pixel, read from the runs (which come
  // row by row, left to right): a packed glyph stays packed, as its placements are moved onto
  // another glyph and it is then dropped.
  struct RowInk : GBitmapRunVisitor {
    explicit RowInk(int32_t rows) : extent(static_cast<size_t>(rows), 0) {}
    void black_run(int r, int run_first, int run_last) override {
      if (r != row) {
        row = r;
        row_first = run_first;
      }
      extent[static_cast<size_t>(r)] = run_last - row_first + 1;
    }
    std::vector<int32_t> extent;
    int row = -1;
    int row_first = 0;
  };
  RowInk ink(bitmap.row_count());
  bitmap.visit_runs(ink);
  int64_t total = 0;
  for (const int32_t e : ink.extent) total += e;
  if (total == 0) return 0;
  // Each row counts four times, so k ends in quarter rows.
  int32_t k = 0;
  int64_t below = 0;
  do {
    below += ink.extent[static_cast<size_t>(k / 4)];
    k++;
  } while (6 * below < 4 * total);
  return k;
}
