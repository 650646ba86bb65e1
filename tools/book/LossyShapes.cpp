// LossyShapes: group classification, the structural guard and the lossy dictionary.
#include "LossyShapes.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "GThreads.h"
#include "ShapePrototypes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Percent of a grid cell: looser bounds let more scanned letters read as others ("n" as "u", "1"
// as "i"); tighter ones give up most of what the shared dictionary saves.
constexpr int32_t kMostInkChange = 12;
// Shapes of fewer rows (small letters and marks at 300 dpi) keep their width and height within
// a pixel, and marks of fewer than kExactSizeBelow rows exactly: a pixel there is what tells
// "1" from "l" or "," from "."; a pixel more or less on a small letter is how a scan prints it.
constexpr int32_t kSizeKeptBelow = 24;
constexpr int32_t kExactSizeBelow = 12;

// The guard reads a shape through its runs, top row first, with rows numbered from the top.
struct RowRuns {
  int32_t rows = 0;
  int32_t columns = 0;
  std::vector<int32_t> first_run;  // per row from the top, its first run; one more at the end
  const int32_t* runs = nullptr;   // row, first column, last column of every run

  explicit RowRuns(const ShapeRuns& shape)
      : rows(shape.rows), columns(shape.columns), runs(shape.runs.data()) {
    first_run.assign(static_cast<size_t>(rows) + 1, 0);
    const auto count = static_cast<int32_t>(shape.runs.size() / 3);
    int32_t k = 0;
    for (int32_t y = 0; y < rows; y++) {
      first_run[static_cast<size_t>(y)] = k;
      while (k < count && runs[3 * k] == rows - 1 - y) k++;
    }
    first_run[static_cast<size_t>(rows)] = k;
  }
  [[nodiscard]] int32_t run_count() const { return first_run[static_cast<size_t>(rows)]; }
  [[nodiscard]] int32_t begin(int32_t y) const { return first_run[static_cast<size_t>(y)]; }
  [[nodiscard]] int32_t end(int32_t y) const { return first_run[static_cast<size_t>(y) + 1]; }
  [[nodiscard]] int32_t first(int32_t k) const { return runs[3 * k + 1]; }
  [[nodiscard]] int32_t last(int32_t k) const { return runs[3 * k + 2]; }
};

// Union-find over the white runs of a shape, with the pixels of each set.
class WhiteAreas {
 public:
  // Room for `count` areas: this runs for every shape of a group, and growing the array run
  // by run would cost more allocations than the shape has runs.
  explicit WhiteAreas(size_t count) { areas_.reserve(count); }
  int32_t add(int32_t pixels, bool on_border) {
    const auto area = static_cast<int32_t>(areas_.size());
    areas_.push_back(Area{area, pixels, on_border});
    return area;
  }
  void join(int32_t a, int32_t b) {
    a = root(a);
    b = root(b);
    if (a == b) return;
    if (a > b) std::swap(a, b);
    Area& kept = at(a);
    Area& joined = at(b);
    joined.parent = a;
    kept.pixels += joined.pixels;
    kept.on_border = kept.on_border || joined.on_border;
  }
  // Areas that do not reach the border, of at least `least` pixels.
  [[nodiscard]] int32_t enclosed(int32_t least) const {
    int32_t holes = 0;
    for (size_t k = 0; k < areas_.size(); k++) {
      const Area& area = areas_[k];
      if (area.parent == static_cast<int32_t>(k) && !area.on_border && area.pixels >= least)
        holes++;
    }
    return holes;
  }

 private:
  struct Area {
    int32_t parent;
    int32_t pixels;
    bool on_border;
  };
  Area& at(int32_t a) { return areas_[static_cast<size_t>(a)]; }
  int32_t root(int32_t a) {
    while (at(a).parent != a) {
      at(a).parent = at(at(a).parent).parent;
      a = at(a).parent;
    }
    return a;
  }
  std::vector<Area> areas_;
};

// Enclosed white areas (4-connected, not reaching the edge of the bitmap) of at least `least`
// pixels: the white runs of each row joined with those of the row above that share a column.
int32_t count_holes(const RowRuns& shape, int32_t least) {
  // A row has at most one white run more than it has black ones.
  WhiteAreas areas(static_cast<size_t>(shape.run_count()) + static_cast<size_t>(shape.rows));
  struct White {
    int32_t first, last, area;
  };
  std::vector<White> above, here;
  const size_t most_in_a_row = static_cast<size_t>(shape.columns) / 2 + 1;
  above.reserve(most_in_a_row);
  here.reserve(most_in_a_row);
  for (int32_t y = 0; y < shape.rows; y++) {
    here.clear();
    int32_t x = 0;
    const auto add_white = [&](int32_t first, int32_t last) {
      if (first > last) return;
      const bool on_border =
          y == 0 || y == shape.rows - 1 || first == 0 || last == shape.columns - 1;
      here.push_back(White{first, last, areas.add(last - first + 1, on_border)});
    };
    for (int32_t k = shape.begin(y); k < shape.end(y); k++) {
      add_white(x, shape.first(k) - 1);
      x = shape.last(k) + 1;
    }
    add_white(x, shape.columns - 1);
    size_t a = 0;
    for (const White& w : here) {
      while (a < above.size() && above[a].last < w.first) a++;
      for (size_t b = a; b < above.size() && above[b].first <= w.last; b++)
        areas.join(w.area, above[b].area);
    }
    std::swap(above, here);
  }
  return areas.enclosed(least);
}

// Black runs met along row y (from the top); runs that touch count as one.
int32_t strokes_in_row(const RowRuns& shape, int32_t y) {
  int32_t strokes = 0, previous_last = -2;
  for (int32_t k = shape.begin(y); k < shape.end(y); k++) {
    if (shape.first(k) > previous_last + 1) strokes++;
    previous_last = shape.last(k);
  }
  return strokes;
}

// Per column x0 … x1, the black runs met along it from the top.
std::vector<int32_t> strokes_in_columns(const RowRuns& shape, int32_t x0, int32_t x1) {
  const auto width = static_cast<size_t>(x1 - x0 + 1);
  std::vector<int32_t> strokes(width, 0);
  std::vector<uint8_t> two_rows(2 * width, 0);  // the row above and this one, in turns
  uint8_t* above = two_rows.data();
  uint8_t* here = above + width;
  for (int32_t y = 0; y < shape.rows; y++) {
    std::fill(here, here + width, 0);
    for (int32_t k = shape.begin(y); k < shape.end(y); k++)
      for (int32_t x = std::max(shape.first(k), x0); x <= std::min(shape.last(k), x1); x++)
        here[x - x0] = 1;
    for (size_t i = 0; i < width; i++) strokes[i] += here[i] != 0 && above[i] == 0 ? 1 : 0;
    std::swap(above, here);
  }
  return strokes;
}

// The stroke count most lines of a band agree on (the smallest on a tie), so that a ragged
// edge of a scanned letter does not count as a stroke. `strokes_of(line)` counts the strokes
// of line 0 … lines − 1; the band is the middle line and `half_width` lines either side.
int32_t band_strokes(int32_t lines, const std::function<int32_t(int32_t)>& strokes_of) {
  const int32_t centre = (lines - 1) / 2, half_width = lines / 10;
  int32_t votes[8] = {};
  for (int32_t line = std::max(0, centre - half_width);
       line <= std::min(lines - 1, centre + half_width); line++) {
    const int32_t n = strokes_of(line);
    votes[n < 7 ? n : 7]++;
  }
  int32_t best = 0;
  for (int32_t n = 1; n < 8; n++)
    if (votes[n] > votes[best]) best = n;
  return best;
}

// The ink of each cell of a 3 x 3 grid over the shape, in percent of the cell.
std::array<uint8_t, 9> ink_grid(const RowRuns& shape) {
  const int32_t rows = shape.rows, columns = shape.columns;
  int32_t ink[9] = {};
  for (int32_t cy = 0; cy < 3; cy++)
    for (int32_t y = rows * cy / 3; y < rows * (cy + 1) / 3; y++)
      for (int32_t k = shape.begin(y); k < shape.end(y); k++)
        for (int32_t cx = 0; cx < 3; cx++) {
          const int32_t first = std::max(shape.first(k), columns * cx / 3);
          const int32_t last = std::min(shape.last(k), columns * (cx + 1) / 3 - 1);
          if (first <= last) ink[cy * 3 + cx] += last - first + 1;
        }
  std::array<uint8_t, 9> grid{};
  for (int32_t cy = 0; cy < 3; cy++)
    for (int32_t cx = 0; cx < 3; cx++) {
      const int32_t area =
          (rows * (cy + 1) / 3 - rows * cy / 3) * (columns * (cx + 1) / 3 - columns * cx / 3);
      grid[static_cast<size_t>(cy * 3 + cx)] =
          static_cast<uint8_t>(area > 0 ? 100 * ink[cy * 3 + cx] / area : 0);
    }
  return grid;
}

// No cell of the grid gains or loses more than 12 % of its area in ink: an arch moved from
// the top to the bottom ("n" and "u") or a flag added ("1" and "l") shows there. Every pair of
// members of a large class is tested, so all cells are compared at once.
#if defined(__SSE2__)
// The sixteen bytes from the grid on lie within the features; those after the grid are read
// but not looked at.
static_assert(offsetof(GuardFeatures, grid) + 16 <= sizeof(GuardFeatures));
bool similar_ink(const GuardFeatures& a, const GuardFeatures& b) {
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.grid.data()));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.grid.data()));
  const __m128i apart = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
  const __m128i beyond = _mm_subs_epu8(apart, _mm_set1_epi8(static_cast<char>(kMostInkChange)));
  const int within = _mm_movemask_epi8(_mm_cmpeq_epi8(beyond, _mm_setzero_si128()));
  return (within & 0x1FF) == 0x1FF;
}
#else
bool similar_ink(const GuardFeatures& a, const GuardFeatures& b) {
  bool beyond = false;
  for (size_t k = 0; k < a.grid.size(); k++)
    beyond |= std::abs(int32_t{a.grid[k]} - int32_t{b.grid[k]}) > kMostInkChange;
  return !beyond;
}
#endif

// Percent of the lighter shape's ink that may differ between two shapes at their best
// alignment: a thin stroke that moved or a flag added ("1" and "l") shows there.
constexpr int32_t kMostPixelsChanged = 30;
// The book's classes only propose substitutions, which the guard then checks one by one, so
// they are formed with a comparison this many times as loose as a single page's.
constexpr int kClassLevelFactor = 2;
constexpr int kLoosestLevel = 200;

// Black pixels of `shape` at column x + dx, row y + dy of `other` for every black pixel of
// `shape` at column x, row y (rows from the top).
int32_t overlap(const RowRuns& shape, const RowRuns& other, int32_t dx, int32_t dy) {
  int32_t count = 0;
  for (int32_t y = std::max(0, -dy); y < std::min(shape.rows, other.rows - dy); y++) {
    int32_t o = other.begin(y + dy);
    const int32_t o_end = other.end(y + dy);
    for (int32_t k = shape.begin(y); k < shape.end(y) && o < o_end; k++) {
      const int32_t first = shape.first(k) + dx, last = shape.last(k) + dx;
      while (o < o_end && other.last(o) < first) o++;
      for (int32_t p = o; p < o_end && other.first(p) <= last; p++)
        count += std::min(last, other.last(p)) - std::max(first, other.first(p)) + 1;
    }
  }
  return count;
}

// Black pixels of the shape in columns from x0 and rows (from the top) from y0.
int32_t ink_from(const RowRuns& shape, int32_t x0, int32_t y0) {
  int32_t ink = 0;
  for (int32_t y = std::max(0, y0); y < shape.rows; y++)
    for (int32_t k = shape.begin(y); k < shape.end(y); k++)
      if (shape.last(k) >= x0) ink += shape.last(k) - std::max(shape.first(k), x0) + 1;
  return ink;
}

// True when, centred on each other and moved by up to one pixel either way (unmoved first, the
// likeliest), the two shapes differ in at most `most` pixels at some alignment: the black
// pixels of each less twice those they share. Pixels of `b` more than two columns left of `a`
// or more than two rows above it are not counted.
bool differ_in_at_most(const RowRuns& a, int32_t a_ink, const RowRuns& b, int32_t b_ink,
                       int32_t most) {
  static constexpr int32_t kMoves[9][2] = {{0, 0},   {-1, 0}, {1, 0},  {0, -1}, {0, 1},
                                           {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  for (const auto& move : kMoves) {
    const int32_t ox = (b.columns - a.columns) / 2 + move[0];
    const int32_t oy = (b.rows - a.rows) / 2 + move[1];
    const int32_t counted_b = ox > 2 || oy > 2 ? ink_from(b, ox - 2, oy - 2) : b_ink;
    if (a_ink + counted_b - 2 * overlap(a, b, ox, oy) <= most) return true;
  }
  return false;
}

bool few_pixels_differ(const ShapeRuns& shape, const ShapeRuns& representative) {
  const int32_t a_ink = black_pixels_of(shape), b_ink = black_pixels_of(representative);
  // 100 × differing ≤ 30 × ink holds exactly when differing ≤ ⌊30 × ink ÷ 100⌋.
  return differ_in_at_most(RowRuns(shape), a_ink, RowRuns(representative), b_ink,
                           kMostPixelsChanged * std::min(a_ink, b_ink) / 100);
}

// The width and height of two shapes differ by at most what the smaller one may.
bool sizes_agree(const GuardFeatures& a, const GuardFeatures& b) {
  const int32_t rows = std::min(a.rows, b.rows);
  if (rows >= kSizeKeptBelow) return true;
  const int32_t most = rows < kExactSizeBelow ? 0 : 1;
  return std::abs(a.rows - b.rows) <= most && std::abs(a.columns - b.columns) <= most;
}

// Compared element by element, which the compiler keeps inline (a whole-array comparison
// becomes a library call in the innermost loop).
bool same_structure(const GuardFeatures& a, const GuardFeatures& b) {
  return a.structure[0] == b.structure[0] && a.structure[1] == b.structure[1] &&
         a.structure[2] == b.structure[2];
}

bool alike(const GuardFeatures& a, const GuardFeatures& b) {
  return same_structure(a, b) && sizes_agree(a, b) && similar_ink(a, b);
}

// Per entry, the first entry whose shape is the same (itself for the first), from the shape
// numbers of the entries, numbered in order of first occurrence.
std::vector<size_t> first_copies(const std::vector<int32_t>& shape_of) {
  std::vector<size_t> first(shape_of.size());
  std::vector<size_t> first_of_shape;
  for (size_t k = 0; k < shape_of.size(); k++) {
    const auto shape = static_cast<size_t>(shape_of[k]);
    if (shape == first_of_shape.size()) first_of_shape.push_back(k);
    first[k] = first_of_shape[shape];
  }
  return first;
}

// The grid cell by which members are sorted before they are compared: alike members differ
// in it by at most kMostInkChange, so each member is compared only with those close to it
// there (the middle cell told the letters of scanned pages apart best).
constexpr size_t kSortingCell = 4;

// Calls visit(a, b) once for every pair of positions a < b in `group` whose members' features
// are alike, in no particular order.
template <class Visit>
void for_each_alike_pair(const std::vector<GuardFeatures>& features,
                         const std::vector<int32_t>& group, Visit visit) {
  const auto& of = [&](size_t position) -> const GuardFeatures& {
    return features[static_cast<size_t>(group[position])];
  };
  // Only members of one structure can be alike.
  std::vector<size_t> order(group.size());
  for (size_t k = 0; k < order.size(); k++) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const GuardFeatures &fa = of(a), &fb = of(b);
    if (!same_structure(fa, fb)) return fa.structure < fb.structure;
    return fa.grid[kSortingCell] < fb.grid[kSortingCell];
  });
  // In that order side by side: each member is tested against the run of members after it,
  // which a scattered read of the features would spend most of its time fetching.
  std::vector<GuardFeatures> sorted(order.size());
  for (size_t k = 0; k < order.size(); k++) sorted[k] = of(order[k]);
  for (size_t i = 0; i < sorted.size(); i++) {
    const GuardFeatures& a = sorted[i];
    for (size_t j = i + 1; j < sorted.size(); j++) {
      const GuardFeatures& b = sorted[j];
      if (!same_structure(a, b) || b.grid[kSortingCell] - a.grid[kSortingCell] > kMostInkChange)
        break;
      if (similar_ink(a, b) && sizes_agree(a, b))
        visit(std::min(order[i], order[j]), std::max(order[i], order[j]));
    }
  }
}

// The indices of `lists`, longest first (in index order among equals): threads that take
// them one at a time, in this order, finish close together.
std::vector<int32_t> longest_first(const std::vector<std::vector<int32_t>>& lists) {
  std::vector<int32_t> order(lists.size());
  for (size_t k = 0; k < order.size(); k++) order[k] = static_cast<int32_t>(k);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return lists[static_cast<size_t>(a)].size() > lists[static_cast<size_t>(b)].size();
  });
  return order;
}

// Members of one class are compared with each other in runs of this many (in entry order), which
// bounds the time and the memory (a bit per pair, 2 MiB) of the comparisons on a large group.
constexpr size_t kMostMembersCovered = 4096;

}  // namespace

std::vector<int32_t> split_classes(const ShapeClasses& classes,
                                   const std::vector<GuardFeatures>& features,
                                   const std::vector<size_t>& first_copy,
                                   const std::function<bool(size_t, size_t)>& pixels_close_enough,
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
  // The longest runs take longest by far (their pairs grow as the square of their length).
  const std::vector<int32_t> runs = longest_first(members);
  const auto split_run = [&](int32_t i) {
    const std::vector<int32_t>& group = members[static_cast<size_t>(runs[static_cast<size_t>(i)])];
    // Copies of one shape meet every test alike and are alike to each other, so the run is
    // split shape by shape, each shape weighing as many members as it has copies here: a shape
    // is drawn whole, and ties go to the shape met first, as member by member.
    std::vector<std::vector<int32_t>> copies;  // per shape, its members' entries
    std::vector<int32_t> shape_firsts;         // per shape, its first member's entry
    {
      std::unordered_map<size_t, size_t> shape_of_copy;  // first copy -> shape
      for (const int32_t k : group) {
        const auto [it, fresh] =
            shape_of_copy.try_emplace(first_copy[static_cast<size_t>(k)], copies.size());
        if (fresh) {
          copies.emplace_back();
          shape_firsts.push_back(k);
        }
        copies[it->second].push_back(k);
      }
    }
    const size_t n = shape_firsts.size();
    const auto copies_of = [&](size_t a) { return static_cast<int32_t>(copies[a].size()); };
    // Per shape, the shapes alike to it, one bit each.
    const size_t words = (n + 63) / 64;
    std::vector<uint64_t> alike_bits(n * words, 0);
    // Per shape, the members alike to each of its own not yet drawn (its other copies among them).
    std::vector<int32_t> open_neighbours(n, 0);
    for (size_t a = 0; a < n; a++) open_neighbours[a] = copies_of(a) - 1;
    for_each_alike_pair(features, shape_firsts, [&](size_t a, size_t b) {
      alike_bits[a * words + b / 64] |= 1ULL << (b % 64);
      alike_bits[b * words + a / 64] |= 1ULL << (a % 64);
      open_neighbours[a] += copies_of(b);
      open_neighbours[b] += copies_of(a);
    });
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
      if (fresh) it->second = pixels_close_enough(a, b);
      return it->second;
    };
    std::vector<bool> drawn(n, false);
    const auto draw = [&](size_t a, int32_t representative) {
      drawn[a] = true;
      for (const int32_t member : copies[a]) drawn_by[static_cast<size_t>(member)] = representative;
      for_each_alike(a, [&](size_t b) { open_neighbours[b] -= copies_of(a); });
    };
    for (size_t left = n; left > 0;) {
      size_t best = n;
      for (size_t a = 0; a < n; a++)
        if (!drawn[a] && (best == n || open_neighbours[a] > open_neighbours[best])) best = a;
      const int32_t representative = shape_firsts[best];
      draw(best, representative);
      left--;
      for_each_alike(best, [&](size_t b) {
        if (drawn[b] || !few_differ(static_cast<size_t>(shape_firsts[b]),
                                    static_cast<size_t>(representative)))
          return;
        draw(b, representative);
        left--;
      });
    }
  };
  run_in_parallel(static_cast<int32_t>(runs.size()), threads, split_run, 1);
  return drawn_by;
}

namespace {

// Parts with fewer members keep their representative: a majority of two is either member.
constexpr size_t kLeastMembersForPrototype = 3;

// The members of the parts of the shared representatives, part after part in one array.
struct SharedParts {
  std::vector<int32_t> part_of;      // per entry of a shared representative its part, else −1
  std::vector<size_t> first_member;  // per part, then one more for the end
  std::vector<int32_t> members;      // entries

  [[nodiscard]] size_t count() const { return first_member.size() - 1; }
  [[nodiscard]] const int32_t* begin(int32_t part) const {
    return members.data() + first_member[static_cast<size_t>(part)];
  }
  [[nodiscard]] const int32_t* end(int32_t part) const {
    return members.data() + first_member[static_cast<size_t>(part) + 1];
  }
  [[nodiscard]] size_t size(int32_t part) const {
    return static_cast<size_t>(end(part) - begin(part));
  }
};

// The parts of the representatives in `shared` (`drawn_by` names each entry's representative)
// with their members in entry order: counted per part first, then placed.
SharedParts shared_parts(const std::vector<int32_t>& drawn_by, const std::vector<bool>& shared) {
  SharedParts parts;
  parts.part_of.assign(drawn_by.size(), -1);
  for (size_t k = 0; k < drawn_by.size(); k++) {
    const int32_t r = drawn_by[k];
    if (r < 0 || !shared[static_cast<size_t>(r)]) continue;
    int32_t& part = parts.part_of[static_cast<size_t>(r)];
    if (part < 0) {
      part = static_cast<int32_t>(parts.first_member.size());
      parts.first_member.push_back(0);
    }
    parts.first_member[static_cast<size_t>(part)]++;
  }
  size_t placed = 0;
  for (size_t& first : parts.first_member) placed += std::exchange(first, placed);
  parts.first_member.push_back(placed);
  parts.members.resize(placed);
  std::vector<size_t> next(parts.first_member.begin(), parts.first_member.end() - 1);
  for (size_t k = 0; k < drawn_by.size(); k++) {
    const int32_t r = drawn_by[k];
    if (r >= 0 && shared[static_cast<size_t>(r)])
      parts.members[next[static_cast<size_t>(parts.part_of[static_cast<size_t>(r)])]++] =
          static_cast<int32_t>(k);
  }
  return parts;
}

// The parts that vote for a prototype, most members first (in part order among equals): those
// of kLeastMembersForPrototype members or more but for copies of one shape, which vote for that
// shape, as the representative's key already is (keys are tight): most parts of rendered pages.
std::vector<int32_t> voting_parts(const SharedParts& parts, const std::vector<size_t>& first_copy) {
  std::vector<int32_t> voting;
  for (size_t p = 0; p < parts.count(); p++) {
    const auto part = static_cast<int32_t>(p);
    const size_t first_shape = first_copy[static_cast<size_t>(*parts.begin(part))];
    if (parts.size(part) >= kLeastMembersForPrototype &&
        !std::all_of(parts.begin(part), parts.end(part),
                     [&](int32_t k) { return first_copy[static_cast<size_t>(k)] == first_shape; }))
      voting.push_back(part);
  }
  // The largest take longest: they go first, so that none is left for last.
  std::stable_sort(voting.begin(), voting.end(),
                   [&](int32_t a, int32_t b) { return parts.size(a) > parts.size(b); });
  return voting;
}

// The parts of the shared representatives and their prototypes.
struct PartPrototypes {
  std::vector<int32_t> part_of;    // per entry of a shared representative its part, else −1
  std::vector<ShapeRuns> of_part;  // per part its prototype, or empty runs
};

// Per part of a representative in `shared`, the prototype of its members (the pixel majority,
// prototype_of) where the part has kLeastMembersForPrototype members or more and the guard lets
// the prototype draw each of them; empty runs elsewhere. A prototype is the average printing
// of its letter, so that it stands closer to every member than any one of them.
PartPrototypes prototypes_of_parts(const std::vector<int32_t>& drawn_by,
                                   const std::vector<bool>& shared,
                                   const std::vector<GuardFeatures>& features,
                                   const std::vector<size_t>& first_copy,
                                   const std::function<const ShapeRuns&(size_t)>& key_of,
                                   int32_t threads) {
  SharedParts parts = shared_parts(drawn_by, shared);
  const std::vector<int32_t> voting = voting_parts(parts, first_copy);
  std::vector<ShapeRuns> of_part(parts.count());
  const auto make_prototype = [&](int32_t i) {
    const int32_t part = voting[static_cast<size_t>(i)];
    const int32_t* const first = parts.begin(part);
    const int32_t* const end = parts.end(part);
    std::vector<const ShapeRuns*> keys;
    for (const int32_t* k = first; k < end; k++) keys.push_back(&key_of(static_cast<size_t>(*k)));
    ShapeRuns prototype = prototype_of(keys);
    const GuardFeatures drawing_features = guard_features_of(prototype);
    std::unordered_set<size_t> drawable;  // shapes of members it may draw, by first copy
    for (const int32_t* k = first; k < end; k++) {
      const size_t shape = first_copy[static_cast<size_t>(*k)];
      if (drawable.count(shape) != 0) continue;
      if (!alike(features[shape], drawing_features) || !few_pixels_differ(key_of(shape), prototype))
        return;
      drawable.insert(shape);
    }
    of_part[static_cast<size_t>(part)] = std::move(prototype);
  };
  // A member belongs to one part only, so parts may be worked on side by side.
  run_in_parallel(static_cast<int32_t>(voting.size()), threads, make_prototype, 1);
  return PartPrototypes{std::move(parts.part_of), std::move(of_part)};
}

}  // namespace

GuardFeatures guard_features_of(const ShapeRuns& shape) {
  const RowRuns runs(shape);
  GuardFeatures features;
  // Specks of white inside the ink of a scan are no holes.
  features.structure[0] = count_holes(runs, std::max(3, shape.rows * shape.columns / 60));
  // Bands nearer the ends vary too much between printings of one letter to be told apart.
  features.structure[1] =
      band_strokes(shape.rows, [&](int32_t y) { return strokes_in_row(runs, y); });
  const int32_t centre = (shape.columns - 1) / 2, half_width = shape.columns / 10;
  const int32_t first_column = std::max(0, centre - half_width);
  const std::vector<int32_t> column_strokes =
      strokes_in_columns(runs, first_column, std::min(shape.columns - 1, centre + half_width));
  features.structure[2] = band_strokes(shape.columns, [&](int32_t x) {
    return column_strokes[static_cast<size_t>(x - first_column)];
  });
  features.grid = ink_grid(runs);
  features.rows = shape.rows;
  features.columns = shape.columns;
  return features;
}

bool features_alike(const GuardFeatures& a, const GuardFeatures& b) { return alike(a, b); }

bool pixels_close(const ShapeRuns& shape, const ShapeRuns& representative) {
  return few_pixels_differ(shape, representative);
}

bool may_substitute(GBitmap& shape, GBitmap& representative) {
  const ShapeRuns a = shape_runs_of(shape), b = shape_runs_of(representative);
  return alike(guard_features_of(a), guard_features_of(b)) && few_pixels_differ(a, b);
}

int lossy_class_level(int level) { return std::min(kLoosestLevel, kClassLevelFactor * level); }

ShapeDictionary build_lossy_dictionary(std::vector<GroupPage*>& pages, int resolution, int level,
                                       int32_t threads, GroupClassification* started) {
  const GroupClasses grouped =
      classify_group(pages, resolution, lossy_class_level(level), threads, started);
  const std::vector<GroupEntry>& entries = grouped.entries;
  const ShapeClasses& classes = grouped.classes;
  const auto key_of = [&](size_t k) -> const ShapeRuns& {
    return pages[entries[k].page]->keys[static_cast<size_t>(entries[k].glyph)];
  };
  const std::vector<size_t> first_copy = first_copies(grouped.shape_of);

  // The guard's features of every shape, worked out once for all its copies.
  std::vector<GuardFeatures> features(entries.size());
  std::vector<size_t> shapes;  // the first copy of each
  for (size_t k = 0; k < entries.size(); k++)
    if (classes.class_of[k] > 0 && first_copy[k] == k) shapes.push_back(k);
  run_in_parallel(static_cast<int32_t>(shapes.size()), threads, [&](int32_t i) {
    const size_t k = shapes[static_cast<size_t>(i)];
    features[k] = guard_features_of(key_of(k));
  });
  for (size_t k = 0; k < entries.size(); k++)
    if (first_copy[k] != k) features[k] = features[first_copy[k]];

  // Per entry: the entry whose shape draws it (itself for a representative), −1 for none.
  const std::vector<int32_t> drawn_by =
      split_classes(classes, features, first_copy,
                    [&](size_t a, size_t b) { return few_pixels_differ(key_of(a), key_of(b)); },
                    threads);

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

  const PartPrototypes prototypes =
      prototypes_of_parts(drawn_by, shared, features, first_copy, key_of, threads);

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
      const ShapeRuns& prototype =
          prototypes.of_part[static_cast<size_t>(prototypes.part_of[static_cast<size_t>(r)])];
      dictionary.shapes.push_back(prototype.runs.empty() ? key_of(static_cast<size_t>(r))
                                                         : prototype);
    }
    GroupPage& page = *pages[entries[k].page];
    if (shared[r])
      page.dictionary_index[static_cast<size_t>(entries[k].glyph)] = dictionary_of[r];
    else if (static_cast<int32_t>(k) != r)
      page.local_link[static_cast<size_t>(entries[k].glyph)] = entries[r].glyph;
  }
  dictionary.parents = code_dictionary_shapes(dictionary, threads);
  return dictionary;
}
