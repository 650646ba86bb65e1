// ShapeSignature: peeling, median-cut trees and the comparison tests.
#include "ShapeSignature.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "GBitmap.h"
#include "GSmartPointer.h"

namespace {

// ---- Grading by peeling -------------------------------------------------------------------

// The candidate test of 64 pixels at once, from the words of each neighbour (u = up, the
// previous grid row, d = down, l = left, r = right and the corners ul, ur, dl, dr). Two
// opposite edge neighbours are the inside of a stroke, and a pixel with none or all four stays.
constexpr uint64_t candidate_bits(uint64_t c, uint64_t l, uint64_t r, uint64_t u, uint64_t ul,
                                  uint64_t ur, uint64_t d, uint64_t dl, uint64_t dr) {
  // One edge neighbour: both corners beside it.
  const uint64_t one = (u & ~d & ~l & ~r & ul & ur) | (d & ~u & ~l & ~r & dl & dr) |
                       (l & ~u & ~d & ~r & ul & dl) | (r & ~u & ~d & ~l & ur & dr);
  // Two adjacent ones: the corner between them.
  const uint64_t two = (u & l & ~d & ~r & ul) | (u & r & ~d & ~l & ur) | (d & l & ~u & ~r & dl) |
                       (d & r & ~u & ~l & dr);
  // Three: both corners on the side opposite the missing one.
  const uint64_t three = (~l & u & d & r & ur & dr) | (~r & u & d & l & ul & dl) |
                         (~u & d & l & r & dl & dr) | (~d & u & l & r & ul & ur);
  return c & (one | two | three);
}

// The confirmation test by neighbourhood index (bits 0 … 2 the row above, left to right,
// 3 … 5 the pixel's own row, 6 … 8 the row below): the candidate test, except that a pixel
// with one black edge neighbour, left so by earlier removals of the pass, is an end point
// and goes.
constexpr std::array<bool, 512> make_confirm_table() {
  std::array<bool, 512> table{};
  for (unsigned index = 0; index < 512; index++) {
    const auto bit = [index](unsigned k) { return uint64_t{(index >> k) & 1}; };
    const uint64_t u = bit(1), l = bit(3), r = bit(5), d = bit(7);
    table[index] =
        u + l + r + d == 1 || candidate_bits(1, l, r, u, bit(0), bit(2), d, bit(6), bit(8)) != 0;
  }
  return table;
}

constexpr std::array<bool, 512> kConfirm = make_confirm_table();

// The grid as rows of bits with a one-pixel white frame, so neighbour reads need no bounds
// checks: column x is bit (x + 1) % 64 of word (x + 1) / 64 of its row, rows -1 and height are
// white, and each row ends in a spare white word so the three bits around any column come
// from at most two words. A pass visits words, not pixels: white words cost one test.
class FramedGrid {
 public:
  FramedGrid(int32_t width, int32_t height)
      : width_(width),
        height_(height),
        words_(static_cast<size_t>(width + 2 + 63) / 64 + 1),
        bits_(words_ * (height + 2), 0) {}

  [[nodiscard]] size_t words_per_row() const { return words_; }
  // Rows -1 … height; the framed ones stay white.
  uint64_t* row(int32_t y) { return bits_.data() + static_cast<size_t>(y + 1) * words_; }
  [[nodiscard]] const uint64_t* row(int32_t y) const {
    return bits_.data() + static_cast<size_t>(y + 1) * words_;
  }
  // Makes the pixel black when `black`; pixels start white.
  void add(int32_t x, int32_t y, bool black) {
    row(y)[(x + 1) / 64] |= uint64_t{black} << ((x + 1) % 64);
  }
  void clear(int32_t x, int32_t y) { row(y)[(x + 1) / 64] &= ~(uint64_t{1} << ((x + 1) % 64)); }

  // The neighbourhood index (see make_confirm_table) of the pixel at column x, row y.
  [[nodiscard]] unsigned neighbourhood(int32_t x, int32_t y) const {
    return three(x, y - 1) | three(x, y) << 3 | three(x, y + 1) << 6;
  }

  [[nodiscard]] int32_t width() const { return width_; }
  [[nodiscard]] int32_t height() const { return height_; }

 private:
  // Columns x − 1, x, x + 1 of row y as bits 0 … 2.
  [[nodiscard]] unsigned three(int32_t x, int32_t y) const {
    const uint64_t* r = row(y) + static_cast<size_t>(x) / 64;  // framed column x is x − 1
    const unsigned shift = static_cast<unsigned>(x) % 64;
    uint64_t bits = r[0] >> shift;
    if (shift > 61) bits |= r[1] << (64 - shift);
    return static_cast<unsigned>(bits & 7);
  }

  int32_t width_;
  int32_t height_;
  size_t words_;
  std::vector<uint64_t> bits_;
};

// Calls visit(x) for the column of every set bit of a row's word `i`, lowest first.
template <class Visit>
void for_each_bit(uint64_t word, size_t i, Visit visit) {
  while (word) {
    const int bit = __builtin_ctzll(word);
    word &= word - 1;
    visit(static_cast<int32_t>(i * 64 + bit) - 1);
  }
}

// Word i of a bit row shifted so that each bit holds its left (or right) neighbour.
inline uint64_t left_neighbours(const uint64_t* row, size_t i) {
  return row[i] << 1 | (i ? row[i - 1] >> 63 : 0);
}
inline uint64_t right_neighbours(const uint64_t* row, size_t i) {
  return row[i] >> 1 | row[i + 1] << 63;
}

// One pass numbered `pass`: marks on the grid as it stands, then removes in row order with
// each confirmation seeing the removals already made. Returns whether anything went.
// `candidates` is work space of the grid's words; `removed` gains the index (y × width + x) of
// each pixel removed.
bool peel_pass(FramedGrid& grid, std::vector<uint64_t>& candidates,
               std::vector<uint32_t>& removed) {
  const size_t words = grid.words_per_row();
  const int32_t w = grid.width(), h = grid.height();
  candidates.assign(words * h, 0);
  for (int32_t y = 0; y < h; y++) {
    const uint64_t* up = grid.row(y - 1);
    const uint64_t* here = grid.row(y);
    const uint64_t* down = grid.row(y + 1);
    uint64_t* marked = candidates.data() + static_cast<size_t>(y) * words;
    for (size_t i = 0; i + 1 < words; i++) {  // the spare last word is always white
      const uint64_t c = here[i];
      if (!c) continue;
      marked[i] = candidate_bits(c, left_neighbours(here, i), right_neighbours(here, i), up[i],
                                 left_neighbours(up, i), right_neighbours(up, i), down[i],
                                 left_neighbours(down, i), right_neighbours(down, i));
    }
  }
  bool removed_any = false;
  for (int32_t y = 0; y < h; y++) {
    const uint64_t* marked = candidates.data() + static_cast<size_t>(y) * words;
    for (size_t i = 0; i + 1 < words; i++)
      for_each_bit(marked[i], i, [&](int32_t x) {
        if (!kConfirm[grid.neighbourhood(x, y)]) return;
        grid.clear(x, y);
        removed.push_back(static_cast<uint32_t>(y) * w + x);
        removed_any = true;
      });
  }
  return removed_any;
}

// grade[j] = trunc(255 × c^j) with c = 0.7^(1/n), powers by repeated multiplication so that
// every build rounds alike; grade[n] = 0.
std::vector<uint8_t> make_grades(int32_t n) {
  std::vector<uint8_t> grade(static_cast<size_t>(n) + 1, 0);
  const double c = std::pow(0.7, 1.0 / n);
  double power = 1.0;
  for (int32_t j = 0; j < n; j++) {
    grade[j] = static_cast<uint8_t>(std::trunc(255.0 * power));
    power *= c;
  }
  return grade;
}

// Replaces the 0/255 grid of `black` black pixels by the graded pattern. Pixels that stay
// black keep 255 and white ones 0, so only the removed pixels are written.
void grade_by_peeling(std::vector<uint8_t>& rows, int32_t w, int32_t h, int32_t black) {
  FramedGrid grid(w, h);
  for (int32_t y = 0; y < h; y++) {
    const uint8_t* r = rows.data() + static_cast<size_t>(y) * w;
    for (int32_t x = 0; x < w; x++) grid.add(x, y, r[x] != 0);
  }

  // Room for every pixel and pass at once: this runs for every shape, and growing the arrays
  // pass by pass costs more allocations than the peeling itself.
  std::vector<uint64_t> candidates;
  std::vector<uint32_t> removed;  // pixel indexes in order of removal
  removed.reserve(static_cast<size_t>(black));
  std::vector<size_t> pass_ends;  // removed[pass_ends[L − 1] … pass_ends[L]) went in pass L
  // A pass takes the outer layer off, so the passes rarely outnumber half the thinner side.
  pass_ends.reserve(static_cast<size_t>(std::min(w, h)) / 2 + 2);
  pass_ends.push_back(0);
  while (peel_pass(grid, candidates, removed)) pass_ends.push_back(removed.size());

  const auto n = static_cast<int32_t>(pass_ends.size());  // the pass that removed nothing
  const std::vector<uint8_t> grade = make_grades(n);
  for (int32_t pass = 1; pass < n; pass++)
    for (size_t k = pass_ends[pass - 1]; k < pass_ends[pass]; k++)
      rows[removed[k]] = grade[n - pass];
}

// ---- Centre of gravity ---------------------------------------------------------------------

void set_centre(ShapeSignature& sig) {
  double sum = 0, sum_x = 0, sum_y = 0;
  for (int32_t y = 0; y < sig.height; y++) {
    const uint8_t* r = sig.row(y);
    for (int32_t x = 0; x < sig.width; x++) {
      const double v = r[x];
      sum += v;
      sum_x += x * v;
      sum_y += y * v;
    }
  }
  if (sum == 0) return;  // a blank bitmap has no centre; leave 0
  sig.centre_x8 = static_cast<int32_t>(std::trunc(8 * sum_x / sum));
  sig.centre_y8 = static_cast<int32_t>(std::trunc(8 * sum_y / sum));
}

// ---- Cut signatures ------------------------------------------------------------------------

constexpr int kCutNodes = 32;  // nodes 1 … 31

struct CutRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  int64_t mass = 0;
};

// Sums of the measure over rectangles of the grid in constant time: entry (x, y) holds the
// sum over columns < x and rows < y. Filled without clearing first, as it is built for
// every glyph.
class MassTable {
 public:
  MassTable(const ShapeSignature& sig, bool counting)
      : stride_(static_cast<size_t>(sig.width) + 1),
        storage_(sums_, stride_ * (static_cast<size_t>(sig.height) + 1)) {
    for (size_t x = 0; x < stride_; x++) sums_[x] = 0;
    if (counting)
      fill<true>(sig);
    else
      fill<false>(sig);
  }

  [[nodiscard]] int64_t sum(int32_t x0, int32_t y0, int32_t x1, int32_t y1) const {
    return sums_[y1 * stride_ + x1] - sums_[y0 * stride_ + x1] - sums_[y1 * stride_ + x0] +
           sums_[y0 * stride_ + x0];
  }

 private:
  template <bool kCounting>
  void fill(const ShapeSignature& sig) {
    for (int32_t y = 0; y < sig.height; y++) {
      const uint8_t* row = sig.row(y);
      const int64_t* above = sums_ + static_cast<size_t>(y) * stride_;
      int64_t* here = sums_ + static_cast<size_t>(y + 1) * stride_;
      int64_t running = 0;
      here[0] = 0;
      for (int32_t x = 0; x < sig.width; x++) {
        running += kCounting ? (row[x] != 0) : row[x];
        here[x + 1] = above[x + 1] + running;
      }
    }
  }

  size_t stride_;
  int64_t* sums_ = nullptr;
  GRawBuffer<int64_t> storage_;  // owns sums_
};

// Sum of the measure over one line of the rectangle (a row when `by_rows`, else a column).
int64_t line_mass(const MassTable& mass, const CutRect& r, bool by_rows, int32_t index) {
  if (by_rows) return mass.sum(r.x, r.y + index, r.x + r.width, r.y + index + 1);
  return mass.sum(r.x + index, r.y, r.x + index + 1, r.y + r.height);
}

// Stores node p's median position and hands the two parts to nodes 2p and 2p + 1.
void cut_node(const MassTable& mass, int p, CutRect* nodes, uint8_t* out) {
  const CutRect& r = nodes[p];
  // Depths 1, 3, 5 cut by rows; depths 2, 4 by columns.
  const bool by_rows = p == 1 || (p >= 4 && p < 8) || p >= 16;
  const int32_t lines = by_rows ? r.height : r.width;
  const int64_t across = by_rows ? r.width : r.height;
  const int64_t M = r.mass;

  int32_t split;  // lines before the split go to the first part
  int64_t first_mass;
  if (M == 0) {
    out[p] = 128;
    split = lines / 2;
    first_mass = 0;
  } else {
    int32_t f = 0;
    int64_t g = 0, m = 0;
    for (;; f++) {
      m = line_mass(mass, r, by_rows, f);
      if (2 * (g + m) >= M) break;
      g += m;
    }
    const int64_t area = int64_t{r.width} * r.height;
    out[p] = static_cast<uint8_t>((((M >> 1) - g) * across / m + f * across) * 256 / area);
    if (m < M - 2 * g) {
      split = f + 1;
      first_mass = g + m;
    } else {
      split = f;
      first_mass = g;
    }
  }
  if (2 * p + 1 >= kCutNodes) return;
  CutRect first = r, second = r;
  if (by_rows) {
    first.height = split;
    second.y += split;
    second.height -= split;
  } else {
    first.width = split;
    second.x += split;
    second.width -= split;
  }
  first.mass = first_mass;
  second.mass = M - first_mass;
  nodes[2 * p] = first;
  nodes[2 * p + 1] = second;
}

void make_cuts(const ShapeSignature& sig, bool counting, uint8_t* out) {
  const MassTable mass(sig, counting);
  CutRect nodes[kCutNodes];
  nodes[1] = CutRect{0, 0, sig.width, sig.height, mass.sum(0, 0, sig.width, sig.height)};
  for (int p = 1; p < kCutNodes; p++) cut_node(mass, p, nodes, out);
}

// ---- Comparison ----------------------------------------------------------------------------

// Per-pixel costs of the shifted distances (v from the narrower shape, u from the other):
//   grey pair:   255 − u when v is 255, else 255 − v when u is 255, else 0;
//   black pair:  u when v is 0, else v when u is 0, else 0;
//   single:      grey 255 for a value of 255, else 0; black the value.
// Distances are the bulk of the matching work, so eight pixels are costed at once in a 64-bit
// word; sums of bytes do not depend on the byte order.

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;

// 0xFF in every byte of x that is 0, 0 in the others.
inline uint64_t zero_bytes(uint64_t x) {
  const uint64_t high = ~(((x & kLow7) + kLow7) | x) & kHigh;
  return (high >> 7) * 0xFF;
}

inline uint64_t byte_sum(uint64_t x) {
  const uint64_t pairs = (x & kEvenBytes) + ((x >> 8) & kEvenBytes);  // 16-bit lanes ≤ 510
  return (pairs * 0x0001000100010001ULL) >> 48;
}

inline uint64_t load8(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

#if defined(__SSE2__)
// Sixteen pixels at once, with the same per-byte costs as the words above.
inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline uint64_t byte_sum16(__m128i x) {
  const __m128i halves = _mm_sad_epu8(x, _mm_setzero_si128());  // two sums of eight bytes
  return static_cast<uint64_t>(_mm_cvtsi128_si32(halves)) +
         static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
}

// 0xFF in the first `count` bytes (0 … 16), 0 in the others: white pixels cost nothing,
// alone or in pairs, so a row end read as white changes no sum.
inline __m128i first_bytes(int32_t count) {
  const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_cmplt_epi8(lanes, _mm_set1_epi8(static_cast<char>(count)));
}

#endif

struct GreyCost {
  static uint32_t pair(uint32_t v, uint32_t u) {
    if (v == 255) return 255 - u;
    return u == 255 ? 255 - v : 0;
  }
  static uint32_t single(uint32_t v) { return v == 255 ? 255 : 0; }
  // ~x is 255 − x in every byte; where both are 255 both terms are 0.
  static uint64_t pair8(uint64_t v, uint64_t u) {
    return (zero_bytes(~v) & ~u) | (zero_bytes(~u) & ~v);
  }
  static uint64_t single8(uint64_t v) { return zero_bytes(~v); }
#if defined(__SSE2__)
  static __m128i pair16(__m128i v, __m128i u) {
    const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
    return _mm_or_si128(_mm_andnot_si128(u, _mm_cmpeq_epi8(v, ones)),
                        _mm_andnot_si128(v, _mm_cmpeq_epi8(u, ones)));
  }
  static __m128i single16(__m128i v) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xFF)));
  }
#endif
};

struct BlackCost {
  static uint32_t pair(uint32_t v, uint32_t u) {
    if (v == 0) return u;
    return u == 0 ? v : 0;
  }
  static uint32_t single(uint32_t v) { return v; }
  // Where either is 0, u | v is the other one.
  static uint64_t pair8(uint64_t v, uint64_t u) {
    return (zero_bytes(v) | zero_bytes(u)) & (u | v);
  }
  static uint64_t single8(uint64_t v) { return v; }
#if defined(__SSE2__)
  static __m128i pair16(__m128i v, __m128i u) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(u, zero)),
                         _mm_or_si128(u, v));
  }
  static __m128i single16(__m128i v) { return v; }
#endif
};

template <class Cost>
int64_t single_cost(const uint8_t* p, int32_t count, ptrdiff_t readable) {
  uint64_t sum = 0;
  int32_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= count; i += 16) sum += byte_sum16(Cost::single16(load16(p + i)));
  // The rest of the row in one read where the bytes after it are there to read.
  if (i < count && i + 16 <= readable)
    return static_cast<int64_t>(
        sum + byte_sum16(Cost::single16(_mm_and_si128(load16(p + i), first_bytes(count - i)))));
#endif
  for (; i + 8 <= count; i += 8) sum += byte_sum(Cost::single8(load8(p + i)));
  for (; i < count; i++) sum += Cost::single(p[i]);
  return static_cast<int64_t>(sum);
}

// `readable`: bytes that may be read from `a` and from `b` on, at least `count`.
template <class Cost>
int64_t pair_cost(const uint8_t* a, const uint8_t* b, int32_t count, ptrdiff_t readable) {
  uint64_t sum = 0;
  int32_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= count; i += 16) sum += byte_sum16(Cost::pair16(load16(a + i), load16(b + i)));
  if (i < count && i + 16 <= readable) {
    const __m128i keep = first_bytes(count - i);
    return static_cast<int64_t>(sum + byte_sum16(Cost::pair16(_mm_and_si128(load16(a + i), keep),
                                                              _mm_and_si128(load16(b + i), keep))));
  }
#endif
  for (; i + 8 <= count; i += 8) sum += byte_sum(Cost::pair8(load8(a + i), load8(b + i)));
  for (; i < count; i++) sum += Cost::pair(a[i], b[i]);
  return static_cast<int64_t>(sum);
}

// Rounds a difference of eighths to whole pixels, halves away from zero.
int32_t round8(int32_t d) { return d < 0 ? (d - 4) / 8 : (d + 4) / 8; }

template <class Cost>
int32_t shifted_distance_of(const ShapeSignature& a, const ShapeSignature& b, int64_t limit) {
  const int32_t sx = round8(b.centre_x8 - a.centre_x8);
  const int32_t sy = round8(b.centre_y8 - a.centre_y8);
  const int32_t x0 = sx > 0 ? sx : 0;
  const int32_t x1 = b.width < a.width + sx ? b.width : a.width + sx;
  if (x1 - x0 <= 0) return kShapeDistanceOverflow;

  const int32_t first_row = sy < 0 ? sy : 0;
  const int32_t end_row = b.height > a.height + sy ? b.height : a.height + sy;
  // Rows are read past their end where the pattern goes on.
  const uint8_t* const a_end = a.rows.data() + a.rows.size();
  const uint8_t* const b_end = b.rows.data() + b.rows.size();
  int64_t total = 0;
  for (int32_t r = first_row; r < end_row; r++) {
    const int32_t ra = r - sy;
    const bool in_a = ra >= 0 && ra < a.height;
    const bool in_b = r >= 0 && r < b.height;
    if (in_a && in_b) {
      const uint8_t* pa = a.row(ra);
      const uint8_t* pb = b.row(r);
      total += pair_cost<Cost>(pa + (x0 - sx), pb + x0, x1 - x0,
                               std::min(a_end - (pa + (x0 - sx)), b_end - (pb + x0)));
      total +=
          sx > 0 ? single_cost<Cost>(pb, x0, b_end - pb) : single_cost<Cost>(pa, -sx, a_end - pa);
      total += x1 < b.width ? single_cost<Cost>(pb + x1, b.width - x1, b_end - (pb + x1))
                            : single_cost<Cost>(pa + (x1 - sx), a.width - (x1 - sx),
                                                a_end - (pa + (x1 - sx)));
    } else if (in_a) {
      total += single_cost<Cost>(a.row(ra), a.width, a_end - a.row(ra));
    } else if (in_b) {
      total += single_cost<Cost>(b.row(r), b.width, b_end - b.row(r));
    }
    // A row in neither shape (only possible for hand-made centres) costs nothing.
    if (total >= limit) return kShapeDistanceOverflow;
  }
  return total < kShapeDistanceOverflow ? static_cast<int32_t>(total) : kShapeDistanceOverflow;
}

ShapeVerdict cut_test(const uint8_t* s, const uint8_t* t, const CutTestRule& rule, double bound) {
  const double sum = cut_distance(s, t, rule.decay);
  if (sum >= kCutSumScale * rule.limit) return ShapeVerdict::different;
  if (sum <= kCutSumScale * bound) return ShapeVerdict::alike;
  return ShapeVerdict::undecided;
}

// Different when the distance reaches its work limit (or the shapes do not overlap), alike
// when it stays below the level's factor. `only_alike`: the caller needs to know only whether
// it is alike, and the distance stops at the factor's bound when that comes before the limit
// (different then stands for not alike).
ShapeVerdict shifted_test(const ShapeSignature& a, const ShapeSignature& b, ShapeCostKind kind,
                          int resolution, double factor, bool only_alike) {
  const int64_t perimeter = int64_t{a.width} + a.height + b.width + b.height;
  const double base = static_cast<double>(perimeter * resolution);
  const double percent = kind == ShapeCostKind::grey ? kGreyWorkPercent : kBlackWorkPercent;
  auto limit = static_cast<int64_t>(std::trunc(base * percent * 0.01));
  const double bound = base * factor * 0.01;
  // The least whole distance that is not alike (no distance is when the bound is not positive).
  if (only_alike && bound < static_cast<double>(limit))
    limit = bound > 0 ? static_cast<int64_t>(std::ceil(bound)) : 0;
  const int32_t d = shifted_distance(a, b, kind, limit);
  if (d == kShapeDistanceOverflow) return ShapeVerdict::different;
  return bound > d ? ShapeVerdict::alike : ShapeVerdict::undecided;
}

}  // namespace

ShapeSignature make_signature(GBitmap& bitmap) {
  ShapeSignature sig;
  sig.width = bitmap.column_count();
  sig.height = bitmap.row_count();
  sig.rows.assign(static_cast<size_t>(sig.width) * sig.height, 0);
  // From the runs: a packed bitmap need not be unpacked, and most glyph bitmaps are.
  struct Filler : GBitmapRunVisitor {
    explicit Filler(ShapeSignature& s) : sig(s) {}
    void black_run(int row, int first, int last) override {
      uint8_t* const top_down = sig.rows.data() + static_cast<size_t>(sig.height - 1 - row) *
                                                      static_cast<size_t>(sig.width);
      std::fill(top_down + first, top_down + last + 1, uint8_t{255});
      sig.mass += last - first + 1;
    }
    ShapeSignature& sig;
  } filler(sig);
  bitmap.visit_runs(filler);
  grade_by_peeling(sig.rows, sig.width, sig.height, sig.mass);
  set_centre(sig);
  make_cuts(sig, false, sig.grey_cuts);
  make_cuts(sig, true, sig.black_cuts);
  return sig;
}

void set_aggression(MatchOptions& options, int level) {
  static constexpr double kAnchors[3][5] = {
      {0, 0, 0, 0, 0},
      {5, 13, 50, 70, 160},
      {7, 15, 60, 80, 170},
  };
  static constexpr int kAnchorLevels[3] = {0, 150, 200};
  if (level < 0) level = 0;
  const int upper = level <= kAnchorLevels[1] ? 1 : 2;
  const double lo = kAnchorLevels[upper - 1], hi = kAnchorLevels[upper];
  const double x = (hi - level) / (hi - lo);
  const double* A = kAnchors[upper - 1];
  const double* B = kAnchors[upper];
  double value[5];
  for (int k = 0; k < 5; k++) value[k] = x * A[k] + (1 - x) * B[k];
  options.grey_distance_factor = value[0];
  options.black_distance_factor = value[1];
  options.grey_cuts_bound = value[2];
  options.black_cuts_bound = value[3];
  options.grey_cuts_bound_2 = value[4];
}

double cut_distance(const uint8_t* s, const uint8_t* t, double decay) {
  double sum = 0;
  double weight = 1;
  int depth_end = 2;  // first entry of the next depth
  for (int k = 1; k < kCutNodes; k++) {
    if (k == depth_end) {
      weight *= decay;
      depth_end *= 2;
    }
    const int diff = int{s[k]} - int{t[k]};
    sum += weight * static_cast<double>(diff * diff);
  }
  return sum;
}

int32_t black_cut_sum(const uint8_t* s, const uint8_t* t) {
  int32_t sum = 0;  // at most 31 × 255²
  for (int k = 1; k < kCutNodes; k++) {
    const int diff = int{s[k]} - int{t[k]};
    sum += diff * diff;
  }
  return sum;
}

int32_t shifted_distance(const ShapeSignature& first, const ShapeSignature& second,
                         ShapeCostKind kind, int64_t limit) {
  const bool first_narrower = first.width <= second.width;
  const ShapeSignature& a = first_narrower ? first : second;
  const ShapeSignature& b = first_narrower ? second : first;
  return kind == ShapeCostKind::grey ? shifted_distance_of<GreyCost>(a, b, limit)
                                     : shifted_distance_of<BlackCost>(a, b, limit);
}

ShapeVerdict compare_shapes(const ShapeSignature& a, const ShapeSignature& b, int resolution,
                            const MatchOptions& options) {
  constexpr ShapeVerdict kDifferent = ShapeVerdict::different;
  constexpr ShapeVerdict kAlike = ShapeVerdict::alike;
  if (!similar_size(size_of(a), size_of(b))) return kDifferent;
  // The black-cut test weights every entry 1, so its sum is exact in integers; when it alone
  // says different, so does the comparison, and most pairs of distinct shapes end here.
  if (black_cut_sum(a.black_cuts, b.black_cuts) >= kBlackCutSumDifferent) return kDifferent;
  const ShapeVerdict s1 = cut_test(a.grey_cuts, b.grey_cuts, kGreyCutRule, options.grey_cuts_bound);
  if (s1 == kDifferent) return kDifferent;
  const ShapeVerdict s2 =
      cut_test(a.black_cuts, b.black_cuts, kBlackCutRule, options.black_cuts_bound);
  if (s2 == kDifferent) return kDifferent;
  const ShapeVerdict s3 =
      cut_test(a.grey_cuts, b.grey_cuts, kGreyCutRule2, options.grey_cuts_bound_2);
  if (s3 == kDifferent) return kDifferent;
  // A distance that reaches its work limit leaves the pair undecided, not different.
  const ShapeVerdict d1 =
      shifted_test(a, b, ShapeCostKind::grey, resolution, options.grey_distance_factor, false);
  if (d1 == kDifferent) return ShapeVerdict::undecided;
  // Unless a test has called the pair alike, the black distance matters only below its bound.
  const bool alike = s1 == kAlike || s2 == kAlike || s3 == kAlike || d1 == kAlike;
  const ShapeVerdict d2 =
      shifted_test(a, b, ShapeCostKind::black, resolution, options.black_distance_factor, !alike);
  if (d2 == kDifferent) return ShapeVerdict::undecided;
  return alike || d2 == kAlike ? kAlike : ShapeVerdict::undecided;
}
