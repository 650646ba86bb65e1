// PlainGuard: the lossy guard's features and pixel test worked out pixel by pixel on a framed
// copy of the bitmap, the plain way that the run-based guard must agree with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "GBitmap.h"
#include "LossyShapes.h"

namespace plain_guard {

// The pixels of a bitmap with a white border of one pixel, rows from the top.
struct Framed {
  // Both sizes include the border, so bitmap pixel (x, y), counted from the top, is at (x + 1, y +
  // 1).
  int32_t w;
  int32_t h;
  std::vector<uint8_t> pixels;
  [[nodiscard]] uint8_t at(int32_t x, int32_t y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
  }
};

inline Framed framed(GBitmap& bitmap) {
  const int32_t columns = bitmap.column_count(), rows = bitmap.row_count();
  Framed f{columns + 2, rows + 2,
           std::vector<uint8_t>(static_cast<size_t>(columns + 2) * (rows + 2), 0)};
  for (int32_t y = 0; y < rows; y++) {
    // GBitmap rows count from the bottom: with 3 rows, bitmap row 2 becomes framed row 1. Any
    // non-zero byte counts as ink.
    const unsigned char* row = bitmap.row(rows - 1 - y);
    for (int32_t x = 0; x < columns; x++)
      f.pixels[static_cast<size_t>(y + 1) * f.w + x + 1] = row[x] != 0 ? 1 : 0;
  }
  return f;
}

// Enclosed white areas by flood fill from every white pixel; the first area holds the border.
inline int32_t count_holes(const Framed& f, int32_t least) {
  // -1 marks a pixel that no area has claimed; ink pixels keep it.
  std::vector<int32_t> area(f.pixels.size(), -1);
  std::vector<int32_t> sizes;
  std::vector<size_t> stack;
  // Index 0 is a corner of the white border, so label 0 always goes to the area outside the shape.
  for (size_t start = 0; start < f.pixels.size(); start++) {
    if (f.pixels[start] != 0 || area[start] >= 0) continue;
    const auto label = static_cast<int32_t>(sizes.size());
    sizes.push_back(0);
    // Pixels are labelled when pushed, not when popped, so none enters the stack twice and each is
    // counted once.
    area[start] = label;
    stack.push_back(start);
    while (!stack.empty()) {
      const size_t at = stack.back();
      stack.pop_back();
      sizes.back()++;
      const int32_t x = static_cast<int32_t>(at % f.w), y = static_cast<int32_t>(at / f.w);
      // White spreads through edges only, so ink pixels touching at a corner are enough to close a
      // hole.
      const int32_t near[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
      for (const auto& n : near) {
        if (n[0] < 0 || n[1] < 0 || n[0] >= f.w || n[1] >= f.h) continue;
        const size_t next = static_cast<size_t>(n[1]) * f.w + n[0];
        if (f.pixels[next] != 0 || area[next] >= 0) continue;
        area[next] = label;
        stack.push_back(next);
      }
    }
  }
  int32_t holes = 0;
  // Starting at 1 leaves out the outer area; smaller enclosed areas than the minimum are ignored.
  for (size_t k = 1; k < sizes.size(); k++) holes += sizes[k] >= least ? 1 : 0;
  return holes;
}

// Counts the changes from white to ink along one framed row or column: 0 1 1 0 1 0 gives 2.
inline int32_t strokes_crossed(const Framed& f, int32_t line, bool column) {
  const int32_t length = column ? f.h : f.w;
  int32_t runs = 0;
  uint8_t previous = 0;
  for (int32_t k = 0; k < length; k++) {
    const uint8_t pixel = column ? f.at(line, k) : f.at(k, line);
    if (pixel != 0 && previous == 0) runs++;
    previous = pixel;
  }
  return runs;
}

// Returns the stroke count that the most lines of the band agree on, so a single ragged line does
// not decide. With no line in range it is 0.
inline int32_t band_strokes(const Framed& f, int32_t centre, int32_t half_width, int32_t lines,
                            bool column) {
  // The last slot gathers every line with 7 strokes or more.
  int32_t votes[8] = {};
  for (int32_t line = centre - half_width; line <= centre + half_width; line++) {
    if (line < 1 || line > lines) continue;
    const int32_t n = strokes_crossed(f, line, column);
    votes[n < 7 ? n : 7]++;
  }
  int32_t best = 0;
  // The strict comparison settles ties for the smaller count: votes of 2, 3, 3, 2 give 2.
  for (int32_t n = 1; n < 8; n++)
    if (votes[n] > votes[best]) best = n;
  return best;
}

inline GuardFeatures features_of(GBitmap& bitmap) {
  const Framed f = framed(bitmap);
  const int32_t rows = f.h - 2, columns = f.w - 2;
  GuardFeatures features;
  // For 30 rows by 20 columns a hole needs 10 white pixels, and the row band is centred on framed
  // row 15 and runs from 12 to 18.
  features.structure = {count_holes(f, std::max(3, rows * columns / 60)),
                        band_strokes(f, 1 + (rows - 1) / 2, rows / 10, rows, false),
                        band_strokes(f, 1 + (columns - 1) / 2, columns / 10, columns, true)};
  for (int32_t cy = 0; cy < 3; cy++)
    for (int32_t cx = 0; cx < 3; cx++) {
      // Sharing the rounded limits leaves no gap or overlap between cells: 10 rows split into 0-3,
      // 3-6 and 6-10, ends excluded.
      const int32_t y0 = rows * cy / 3, y1 = rows * (cy + 1) / 3;
      const int32_t x0 = columns * cx / 3, x1 = columns * (cx + 1) / 3;
      int32_t ink = 0;
      for (int32_t y = y0; y < y1; y++)
        for (int32_t x = x0; x < x1; x++) ink += f.at(x + 1, y + 1);
      // A side below 3 pixels leaves some cells empty; they count as 0 instead of dividing by
      // zero.
      const int32_t area = (y1 - y0) * (x1 - x0);
      features.grid[static_cast<size_t>(cy * 3 + cx)] =
          static_cast<uint8_t>(area > 0 ? 100 * ink / area : 0);
    }
  features.rows = rows;
  features.columns = columns;
  return features;
}

// The pixel test, counted over the framed shape widened to the representative's far sides and
// as far before the shape as the offset of the two is.
inline bool pixels_close(GBitmap& shape, GBitmap& representative) {
  const Framed a = framed(shape), b = framed(representative);
  int32_t ink_a = 0, ink_b = 0;
  for (const uint8_t p : a.pixels) ink_a += p;
  for (const uint8_t p : b.pixels) ink_b += p;
  // The allowance is 30% of the smaller ink, rounded down: 50 and 40 pixels allow 12 differences,
  // and 3 pixels allow none.
  const int32_t most = 30 * std::min(ink_a, ink_b) / 100;
  const int32_t w = std::max(a.w, b.w), h = std::max(a.h, b.h);
  const auto pixel = [](const Framed& f, int32_t x, int32_t y) -> uint8_t {
    return x >= 0 && y >= 0 && x < f.w && y < f.h ? f.at(x, y) : 0;
  };
  for (int32_t my = -1; my <= 1; my++)
    for (int32_t mx = -1; mx <= 1; mx++) {
      // Centres the two frames on each other, then tries a shift of up to one pixel each way; any
      // one of the nine positions within the allowance is enough.
      const int32_t ox = (b.w - a.w) / 2 + mx, oy = (b.h - a.h) / 2 + my;
      int32_t count = 0;
      for (int32_t y = std::min(0, oy) - 1; y < h + 1; y++)
        for (int32_t x = std::min(0, ox) - 1; x < w + 1; x++)
          count += pixel(a, x, y) != pixel(b, x + ox, y + oy) ? 1 : 0;
      if (count <= most) return true;
    }
  return false;
}

// The parts of split_classes found member by member: every pair of a run's members compared,
// and in turn the first member alike to most of the members not yet drawn represents a part
// of those alike to it whose pixels are close enough.
inline std::vector<int32_t> split_member_by_member(
    const ShapeClasses& classes, const std::vector<GuardFeatures>& features,
    const std::vector<size_t>& first_copy,
    const std::function<bool(size_t, size_t)>& pixels_close_enough) {
  // Bounds the pair table of a run; a class of 5000 members is handled as runs of 4096 and 904
  // that never share a representative.
  constexpr size_t kRun = 4096;
  std::vector<std::vector<int32_t>> runs;
  // Holds the run currently being filled for each class; slot 0 is unused because classes start at
  // 1.
  std::vector<int32_t> run_of(static_cast<size_t>(classes.count) + 1, -1);
  for (size_t k = 0; k < features.size(); k++) {
    const int32_t c = classes.class_of[k];
    if (c <= 0) continue;
    int32_t& run = run_of[static_cast<size_t>(c)];
    if (run < 0 || runs[static_cast<size_t>(run)].size() == kRun) {
      run = static_cast<int32_t>(runs.size());
      runs.emplace_back();
    }
    runs[static_cast<size_t>(run)].push_back(static_cast<int32_t>(k));
  }
  // Entries without a class keep -1; a representative ends up with its own index.
  std::vector<int32_t> drawn_by(features.size(), -1);
  for (const std::vector<int32_t>& group : runs) {
    const size_t n = group.size();
    const auto entry = [&](size_t a) { return static_cast<size_t>(group[a]); };
    std::vector<std::vector<bool>> alike(n, std::vector<bool>(n, false));
    // Counts the alike members not yet drawn. The updates in draw keep this true only if
    // features_alike gives the same answer in both directions.
    std::vector<int32_t> open(n, 0);
    for (size_t a = 0; a < n; a++)
      for (size_t b = 0; b < n; b++)
        if (a != b && features_alike(features[entry(a)], features[entry(b)])) {
          alike[a][b] = true;
          open[a]++;
        }
    std::vector<bool> drawn(n, false);
    const auto draw = [&](size_t a, int32_t representative) {
      drawn[a] = true;
      drawn_by[entry(a)] = representative;
      for (size_t b = 0; b < n; b++)
        if (alike[a][b]) open[b]--;
    };
    // Each pass draws at least the representative, so the loop ends even when nothing is alike.
    for (size_t left = n; left > 0;) {
      size_t best = n;
      // The strict comparison keeps the earliest member on a tie, which makes the result depend on
      // member order.
      for (size_t a = 0; a < n; a++)
        if (!drawn[a] && (best == n || open[a] > open[best])) best = a;
      const auto representative = static_cast<int32_t>(entry(best));
      draw(best, representative);
      left--;
      for (size_t b = 0; b < n; b++) {
        if (!alike[best][b] || drawn[b]) continue;
        const size_t shape = first_copy[entry(b)];
        const size_t drawing = first_copy[static_cast<size_t>(representative)];
        // Members with the same first copy share one drawing and need no pixel test. Those that
        // fail it stay undrawn for a later representative.
        if (shape != drawing && !pixels_close_enough(shape, drawing)) continue;
        draw(b, representative);
        left--;
      }
    }
  }
  return drawn_by;
}

}  // namespace plain_guard
