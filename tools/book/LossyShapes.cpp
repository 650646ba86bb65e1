// LossyShapes: group classification, the structural guard and the lossy dictionary.
#include "LossyShapes.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "GThreads.h"
#include "ShapePrototypes.h"

namespace {

// Percent of a grid cell: looser bounds let more scanned letters read as others ("n" as "u", "1"
// as "i"); tighter ones give up most of what the shared dictionary saves.
constexpr int32_t kMostInkChange = 12;
// Shapes of fewer rows (small letters and marks at 300 dpi) keep their width and height within
// a pixel, and marks of fewer than kExactSizeBelow rows exactly: a pixel there is what tells
// "1" from "l" or "," from "."; a pixel more or less on a small letter is how a scan prints it.
constexpr int32_t kSizeKeptBelow = 24;
constexpr int32_t kExactSizeBelow = 12;

// The pixels of a bitmap with a white border of one pixel, rows from the top.
struct Framed {
  int32_t w;
  int32_t h;
  std::vector<uint8_t> pixels;
  [[nodiscard]] uint8_t at(int32_t x, int32_t y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
  }
};

Framed framed(GBitmap& bitmap) {
  const int32_t columns = bitmap.column_count(), rows = bitmap.row_count();
  Framed f{columns + 2, rows + 2,
           std::vector<uint8_t>(static_cast<size_t>(columns + 2) * (rows + 2), 0)};
  for (int32_t y = 0; y < rows; y++) {
    const unsigned char* row = bitmap.row(rows - 1 - y);
    for (int32_t x = 0; x < columns; x++)
      f.pixels[static_cast<size_t>(y + 1) * f.w + x + 1] = row[x] != 0 ? 1 : 0;
  }
  return f;
}

// Enclosed white areas (4-connected, not reaching the border) of at least `least` pixels.
int32_t count_holes(const Framed& f, int32_t least) {
  std::vector<int32_t> area(f.pixels.size(), -1);  // component of each white pixel
  std::vector<int32_t> sizes;
  std::vector<size_t> stack;
  for (size_t start = 0; start < f.pixels.size(); start++) {
    if (f.pixels[start] != 0 || area[start] >= 0) continue;
    const auto label = static_cast<int32_t>(sizes.size());
    sizes.push_back(0);
    area[start] = label;
    stack.push_back(start);
    while (!stack.empty()) {
      const size_t at = stack.back();
      stack.pop_back();
      sizes.back()++;
      const int32_t x = static_cast<int32_t>(at % f.w), y = static_cast<int32_t>(at / f.w);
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
  // The first area holds the border.
  int32_t holes = 0;
  for (size_t k = 1; k < sizes.size(); k++) holes += sizes[k] >= least ? 1 : 0;
  return holes;
}

// Black runs met along row `line` (from the top, framed), or along that column.
int32_t strokes_crossed(const Framed& f, int32_t line, bool column) {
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

// The stroke count most lines of a band agree on (the smallest on a tie), so that a ragged
// edge of a scanned letter does not count as a stroke.
int32_t band_strokes(const Framed& f, int32_t centre, int32_t half_width, int32_t lines,
                     bool column) {
  int32_t votes[8] = {};
  for (int32_t line = centre - half_width; line <= centre + half_width; line++) {
    if (line < 1 || line > lines) continue;
    const int32_t n = strokes_crossed(f, line, column);
    votes[n < 7 ? n : 7]++;
  }
  int32_t best = 0;
  for (int32_t n = 1; n < 8; n++)
    if (votes[n] > votes[best]) best = n;
  return best;
}

// Holes, and the strokes crossed by the middle band of rows and of columns.
std::vector<int32_t> structure_of(GBitmap& bitmap) {
  const Framed f = framed(bitmap);
  const int32_t rows = f.h - 2, columns = f.w - 2;
  // Specks of white inside the ink of a scan are no holes.
  const int32_t least = std::max(3, rows * columns / 60);
  // Bands nearer the ends vary too much between printings of one letter to be told apart.
  std::vector<int32_t> structure = {
      count_holes(f, least), band_strokes(f, 1 + (rows - 1) / 2, rows / 10, rows, false),
      band_strokes(f, 1 + (columns - 1) / 2, columns / 10, columns, true)};
  return structure;
}

// The ink of each cell of a 3 x 3 grid over the bitmap, in percent of the cell.
std::vector<int32_t> ink_grid(GBitmap& bitmap) {
  const Framed f = framed(bitmap);
  const int32_t rows = f.h - 2, columns = f.w - 2;
  std::vector<int32_t> grid(9, 0);
  for (int32_t cy = 0; cy < 3; cy++)
    for (int32_t cx = 0; cx < 3; cx++) {
      const int32_t y0 = rows * cy / 3, y1 = rows * (cy + 1) / 3;
      const int32_t x0 = columns * cx / 3, x1 = columns * (cx + 1) / 3;
      int32_t ink = 0;
      for (int32_t y = y0; y < y1; y++)
        for (int32_t x = x0; x < x1; x++) ink += f.at(x + 1, y + 1);
      const int32_t area = (y1 - y0) * (x1 - x0);
      grid[static_cast<size_t>(cy * 3 + cx)] = area > 0 ? 100 * ink / area : 0;
    }
  return grid;
}

// No cell of the grid gains or loses more than 12 % of its area in ink: an arch moved from
// the top to the bottom ("n" and "u") or a flag added ("1" and "l") shows there.
bool similar_ink(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  for (size_t k = 0; k < a.size(); k++)
    if (std::abs(a[k] - b[k]) > kMostInkChange) return false;
  return true;
}

// Percent of the lighter shape's ink that may differ between two shapes at their best
// alignment: a thin stroke that moved or a flag added ("1" and "l") shows there.
constexpr int32_t kMostPixelsChanged = 30;
// The book's classes only propose substitutions, which the guard then checks one by one, so
// they are formed with a comparison this many times as loose as a single page's.
constexpr int kClassLevelFactor = 2;
constexpr int kLoosestLevel = 200;

// True when, centred on each other and moved by up to one pixel either way (unmoved first, the
// likeliest), the two shapes differ in at most `most` pixels at some alignment.
bool differ_in_at_most(const Framed& a, const Framed& b, int32_t most) {
  const int32_t w = std::max(a.w, b.w), h = std::max(a.h, b.h);
  const auto pixel = [](const Framed& f, int32_t x, int32_t y) -> uint8_t {
    return x >= 0 && y >= 0 && x < f.w && y < f.h ? f.at(x, y) : 0;
  };
  static constexpr int32_t kMoves[9][2] = {{0, 0},   {-1, 0}, {1, 0},  {0, -1}, {0, 1},
                                           {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  for (const auto& move : kMoves) {
    const int32_t ox = (b.w - a.w) / 2 + move[0], oy = (b.h - a.h) / 2 + move[1];
    int32_t count = 0;
    for (int32_t y = std::min(0, oy) - 1; y < h + 1 && count <= most; y++)
      for (int32_t x = std::min(0, ox) - 1; x < w + 1; x++)
        count += pixel(a, x, y) != pixel(b, x + ox, y + oy) ? 1 : 0;
    if (count <= most) return true;
  }
  return false;
}

int32_t ink_of(const Framed& f) {
  int32_t ink = 0;
  for (const uint8_t p : f.pixels) ink += p;
  return ink;
}

bool few_pixels_differ(GBitmap& shape, GBitmap& representative) {
  const Framed a = framed(shape), b = framed(representative);
  // 100 × differing ≤ 30 × ink holds exactly when differing ≤ ⌊30 × ink ÷ 100⌋.
  return differ_in_at_most(a, b, kMostPixelsChanged * std::min(ink_of(a), ink_of(b)) / 100);
}

// What the guard compares of a shape.
struct Features {
  std::vector<int32_t> structure;
  std::vector<int32_t> grid;
  int32_t rows = 0;
  int32_t columns = 0;
};

Features features_of(GBitmap& bitmap) {
  return Features{structure_of(bitmap), ink_grid(bitmap), bitmap.row_count(),
                  bitmap.column_count()};
}

// The width and height of two shapes differ by at most what the smaller one may.
bool sizes_agree(const Features& a, const Features& b) {
  const int32_t rows = std::min(a.rows, b.rows);
  if (rows >= kSizeKeptBelow) return true;
  const int32_t most = rows < kExactSizeBelow ? 0 : 1;
  return std::abs(a.rows - b.rows) <= most && std::abs(a.columns - b.columns) <= most;
}

bool alike(const Features& a, const Features& b) {
  return a.structure == b.structure && sizes_agree(a, b) && similar_ink(a.grid, b.grid);
}

// Per entry, the first entry whose shape is the same (itself for the first).
std::vector<size_t> first_copies(size_t count,
                                 const std::function<const ShapeRuns&(size_t)>& key_of) {
  std::vector<size_t> first(count);
  ShapeMap<size_t> first_of_shape;
  for (size_t k = 0; k < count; k++) first[k] = first_of_shape.emplace(&key_of(k), k).first->second;
  return first;
}

// Members of one class are compared with each other in runs of this many (in entry order), which
// bounds the time and the memory (a bit per pair, 2 MiB) of the comparisons on a large group.
constexpr size_t kMostMembersCovered = 4096;

// Splits every class into parts that the guard finds alike. Greedily, the member alike to
// most of the members not yet drawn represents a part and draws those of them whose pixels
// are also close enough; so a part forms around a typical member rather than the first one
// met, and fewer parts draw the class. Each run of members is split on its own, so `threads`
// split runs side by side.
std::vector<int32_t> split_classes(const ShapeClasses& classes,
                                   const std::vector<Features>& features,
                                   const std::vector<size_t>& first_copy,
                                   const std::function<GBitmap&(size_t)>& bitmap_of_entry,
                                   int32_t threads) {
  std::vector<std::vector<int32_t>> members;  // runs of at most kMostMembersCovered members
  {
    std::vector<int32_t> run_of(static_cast<size_t>(classes.count) + 1, -1);
    for (size_t k = 0; k < features.size(); k++) {
      const int32_t c = classes.class_of[k];
      if (c <= 0) continue;
      int32_t& run = run_of[static_cast<size_t>(c)];
      if (run < 0 || members[static_cast<size_t>(run)].size() == kMostMembersCovered) {
        run = static_cast<int32_t>(members.size());
        members.emplace_back();
      }
      members[static_cast<size_t>(run)].push_back(static_cast<int32_t>(k));
    }
  }
  std::vector<int32_t> drawn_by(features.size(), -1);
  run_in_parallel(static_cast<int32_t>(members.size()), threads, [&](int32_t run) {
    const std::vector<int32_t>& group = members[static_cast<size_t>(run)];
    const size_t n = group.size();
    // Per member, the members alike to it (positions in `group`), one bit each.
    const size_t words = (n + 63) / 64;
    std::vector<uint64_t> alike_bits(n * words, 0);
    const auto set_alike = [&](size_t a, size_t b) {
      alike_bits[a * words + b / 64] |= 1ULL << (b % 64);
    };
    std::vector<int32_t> open_neighbours(n, 0);
    for (size_t a = 0; a < n; a++)
      for (size_t b = a + 1; b < n; b++)
        if (alike(features[static_cast<size_t>(group[a])],
                  features[static_cast<size_t>(group[b])])) {
          set_alike(a, b);
          set_alike(b, a);
          open_neighbours[a]++;
          open_neighbours[b]++;
        }
    const auto for_each_alike = [&](size_t a, const std::function<void(size_t)>& visit) {
      for (size_t w = 0; w < words; w++)
        for (uint64_t bits = alike_bits[a * words + w]; bits != 0; bits &= bits - 1)
          visit(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
    };
    // The pixel test depends on the pixels only, so copies of two shapes share its answer.
    std::unordered_map<uint64_t, bool> pixels_close;
    const auto few_differ = [&](size_t member, size_t representative) {
      const size_t a = first_copy[member], b = first_copy[representative];
      if (a == b) return true;
      const auto [it, fresh] = pixels_close.try_emplace(uint64_t{a} << 32 | b, false);
      if (fresh) it->second = few_pixels_differ(bitmap_of_entry(a), bitmap_of_entry(b));
      return it->second;
    };
    std::vector<bool> drawn(n, false);
    const auto mark_drawn = [&](size_t a) {
      drawn[a] = true;
      for_each_alike(a, [&](size_t b) { open_neighbours[b]--; });
    };
    for (size_t left = n; left > 0;) {
      size_t best = n;
      for (size_t a = 0; a < n; a++)
        if (!drawn[a] && (best == n || open_neighbours[a] > open_neighbours[best])) best = a;
      const int32_t representative = group[best];
      drawn_by[static_cast<size_t>(representative)] = representative;
      mark_drawn(best);
      left--;
      for_each_alike(best, [&](size_t b) {
        const auto member = static_cast<size_t>(group[b]);
        if (drawn[b] || !few_differ(member, static_cast<size_t>(representative))) return;
        drawn_by[member] = representative;
        mark_drawn(b);
        left--;
      });
    }
  });
  return drawn_by;
}

// Parts with fewer members keep their representative: a majority of two is either member.
constexpr size_t kLeastMembersForPrototype = 3;

// Per representative of a part in `shared`, the prototype of the part's members (the pixel
// majority, prototype_of) where the part has kLeastMembersForPrototype members or more and the
// guard lets the prototype draw each of them; empty runs elsewhere. A prototype is the
// average printing of its letter, so that it stands closer to every member than any one of
// them.
std::vector<ShapeRuns> prototypes_of_parts(const std::vector<int32_t>& drawn_by,
                                           const std::vector<bool>& shared,
                                           const std::vector<Features>& features,
                                           const std::vector<size_t>& first_copy,
                                           const std::function<const ShapeRuns&(size_t)>& key_of,
                                           const std::function<GBitmap&(size_t)>& bitmap_of_entry,
                                           int32_t threads) {
  std::vector<std::vector<int32_t>> members_of(drawn_by.size());
  std::vector<int32_t> parts;
  for (size_t k = 0; k < drawn_by.size(); k++) {
    const int32_t r = drawn_by[k];
    if (r < 0 || !shared[static_cast<size_t>(r)]) continue;
    std::vector<int32_t>& members = members_of[static_cast<size_t>(r)];
    if (members.empty()) parts.push_back(r);
    members.push_back(static_cast<int32_t>(k));
  }
  std::vector<ShapeRuns> prototypes(drawn_by.size());
  // A member belongs to one part only, so parts may be worked on side by side.
  run_in_parallel(static_cast<int32_t>(parts.size()), threads, [&](int32_t i) {
    const auto r = static_cast<size_t>(parts[static_cast<size_t>(i)]);
    const std::vector<int32_t>& members = members_of[r];
    if (members.size() < kLeastMembersForPrototype) return;
    std::vector<const ShapeRuns*> keys;
    for (const int32_t k : members) keys.push_back(&key_of(static_cast<size_t>(k)));
    ShapeRuns prototype = prototype_of(keys);
    const GSmartPointer<GBitmap> drawing = bitmap_of(prototype);
    const Features drawing_features = features_of(*drawing);
    std::unordered_set<size_t> drawable;  // shapes of members it may draw, by first copy
    for (const int32_t k : members) {
      const size_t shape = first_copy[static_cast<size_t>(k)];
      if (drawable.count(shape) != 0) continue;
      if (!alike(features[shape], drawing_features) ||
          !few_pixels_differ(bitmap_of_entry(shape), *drawing))
        return;
      drawable.insert(shape);
    }
    prototypes[r] = std::move(prototype);
  });
  return prototypes;
}

}  // namespace

bool may_substitute(GBitmap& shape, GBitmap& representative) {
  return alike(features_of(shape), features_of(representative)) &&
         few_pixels_differ(shape, representative);
}

ShapeDictionary build_lossy_dictionary(std::vector<GroupPage*>& pages, int resolution, int level,
                                       int32_t threads) {
  const GroupClasses grouped = classify_group(
      pages, resolution, std::min(kLoosestLevel, kClassLevelFactor * level), threads);
  const std::vector<GroupEntry>& entries = grouped.entries;
  const ShapeClasses& classes = grouped.classes;
  const auto bitmap_of_entry = [&](const GroupEntry& e) -> GBitmap& {
    return *pages[e.page]->image->glyph(e.glyph).bitmap;
  };

  const auto key_of = [&](size_t k) -> const ShapeRuns& {
    return pages[entries[k].page]->keys[static_cast<size_t>(entries[k].glyph)];
  };
  const std::vector<size_t> first_copy = first_copies(entries.size(), key_of);

  // The guard's features of every shape, worked out once for all its copies.
  std::vector<Features> features(entries.size());
  run_in_parallel(static_cast<int32_t>(entries.size()), threads, [&](int32_t k) {
    if (classes.class_of[k] > 0 && first_copy[k] == static_cast<size_t>(k))
      features[k] = features_of(bitmap_of_entry(entries[k]));
  });
  for (size_t k = 0; k < entries.size(); k++)
    if (first_copy[k] != k) features[k] = features[first_copy[k]];

  // Per entry: the entry whose shape draws it (itself for a representative), −1 for none.
  const std::vector<int32_t> drawn_by = split_classes(
      classes, features, first_copy,
      [&](size_t k) -> GBitmap& { return bitmap_of_entry(entries[k]); }, threads);

  // Representatives whose members lie on two or more pages are shared.
  std::vector<size_t> first_page(entries.size(), SIZE_MAX);
  std::vector<bool> shared(entries.size(), false);
  for (size_t k = 0; k < entries.size(); k++) {
    const int32_t r = drawn_by[k];
    if (r < 0) continue;
    if (first_page[r] == SIZE_MAX)
      first_page[r] = entries[k].page;
    else if (first_page[r] != entries[k].page)
      shared[r] = true;
  }

  const std::vector<ShapeRuns> prototypes = prototypes_of_parts(
      drawn_by, shared, features, first_copy, key_of,
      [&](size_t k) -> GBitmap& { return bitmap_of_entry(entries[k]); }, threads);

  ShapeDictionary dictionary;
  std::vector<int32_t> dictionary_of(entries.size(), -1);
  for (GroupPage* page : pages) {
    page->dictionary_index.assign(page->is_candidate.size(), -1);
    page->local_link.assign(page->is_candidate.size(), -1);
    page->lossy = true;
  }
  // The dictionary is in order of first use.
  for (size_t k = 0; k < entries.size(); k++) {
    const int32_t r = drawn_by[k];
    if (r < 0) continue;
    if (shared[r] && dictionary_of[r] < 0) {
      dictionary_of[r] = static_cast<int32_t>(dictionary.shapes.size());
      const ShapeRuns& prototype = prototypes[static_cast<size_t>(r)];
      dictionary.shapes.push_back(
          prototype.runs.empty() ? shape_runs_of(bitmap_of_entry(entries[static_cast<size_t>(r)]))
                                 : prototype);
    }
    GroupPage& page = *pages[entries[k].page];
    if (shared[r])
      page.dictionary_index[static_cast<size_t>(entries[k].glyph)] = dictionary_of[r];
    else if (static_cast<int32_t>(k) != r)
      page.local_link[static_cast<size_t>(entries[k].glyph)] = entries[r].glyph;
  }
  for (GroupPage* page : pages) {
    std::vector<ShapeRuns>().swap(page->keys);
    std::vector<bool>().swap(page->is_candidate);
  }

  code_dictionary_shapes(dictionary);
  return dictionary;
}
