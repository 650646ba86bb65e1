// ParentSearch: packed rows, cell counts, candidates by size and black count, exact copies.
#include "ParentSearch.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

#include "GThreads.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Set bits of a word, without relying on a population-count instruction being available.
inline int32_t bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int32_t>((x * 0x0101010101010101ULL) >> 56);
}

// A bitmap's rows as bit sets (bit c + kLeftSlack for column c, rows bottom-up), so that
// differing pixels are counted 64 at a time, with the black pixels at and above each row.
// Two blank rows below and above let a window of a size within 2 read without checks.
class PackedRows {
 public:
  static constexpr int32_t kLeftSlack = 2;
  static constexpr int32_t kPad = 2;

  // Built from the bitmap's runs, so a packed bitmap need not be unpacked: most glyphs of a
  // page turn out to be copies and are never needed as pixels.
  explicit PackedRows(GBitmap& bitmap)
      : rows_(bitmap.row_count()),
        columns_(bitmap.column_count()),
        // One bit of shift on either side and a width up to 2 columns more still fit.
        words_per_row_((bitmap.column_count() + 2 * kLeftSlack) / 64 + 1),
        bits_(static_cast<size_t>(rows_ + 2 * kPad) * words_per_row_, 0),
        black_from_(static_cast<size_t>(rows_) + 2 * kPad + 1, 0) {
    struct Filler : GBitmapRunVisitor {
      explicit Filler(PackedRows& rows) : packed(rows) {}
      void black_run(int r, int first, int last) override { packed.set_run(r, first, last); }
      PackedRows& packed;
    } filler(*this);
    bitmap.visit_runs(filler);
    for (int32_t r = rows_ - 1 + kPad; r >= 0; r--) black_from_[r] += black_from_[r + 1];
  }

  // Row r, for r from −2 to rows + 1.
  [[nodiscard]] const uint64_t* row(int32_t r) const {
    return bits_.data() + static_cast<ptrdiff_t>(r + kPad) * words_per_row_;
  }
  // Black pixels in rows r and up, for r from −2 to rows + 2.
  [[nodiscard]] const int32_t* black_from(int32_t r) const {
    return black_from_.data() + (r + kPad);
  }
  [[nodiscard]] int32_t black() const { return *black_from(0); }
  [[nodiscard]] int32_t words_per_row() const { return words_per_row_; }
  [[nodiscard]] int32_t rows() const { return rows_; }
  [[nodiscard]] int32_t columns() const { return columns_; }
  // Black pixels of row r in columns first … end − 1 (0 ≤ first ≤ end ≤ columns).
  [[nodiscard]] int32_t black_in_row(int32_t r, int32_t first, int32_t end) const {
    if (first >= end) return 0;
    const uint64_t* words = row(r);
    const int32_t from = first + kLeftSlack, to = end - 1 + kLeftSlack;
    const int32_t from_word = from / 64, to_word = to / 64;
    const uint64_t head = ~uint64_t{0} << (from % 64);
    const uint64_t tail = ~uint64_t{0} >> (63 - to % 64);
    if (from_word == to_word) return bit_count(words[from_word] & head & tail);
    int32_t count = bit_count(words[from_word] & head) + bit_count(words[to_word] & tail);
    for (int32_t k = from_word + 1; k < to_word; k++) count += bit_count(words[k]);
    return count;
  }

 private:
  // Sets the bits of columns first … last of row r and counts them in the row's total.
  void set_run(int32_t r, int32_t first, int32_t last) {
    uint64_t* const words = bits_.data() + static_cast<size_t>(r + kPad) * words_per_row_;
    const int32_t from = first + kLeftSlack, to = last + kLeftSlack;
    const int32_t from_word = from / 64, to_word = to / 64;
    const uint64_t head = ~uint64_t{0} << (from % 64);
    const uint64_t tail = ~uint64_t{0} >> (63 - to % 64);
    if (from_word == to_word) {
      words[from_word] |= head & tail;
    } else {
      words[from_word] |= head;
      for (int32_t k = from_word + 1; k < to_word; k++) words[k] = ~uint64_t{0};
      words[to_word] |= tail;
    }
    black_from_[r + kPad] += last - first + 1;
  }

  int32_t rows_;
  int32_t columns_;
  int32_t words_per_row_;
  std::vector<uint64_t> bits_;
  std::vector<int32_t> black_from_;
};

// A word of a candidate row with its columns moved left by Xoff (−1 … 1).
template <int Xoff>
inline uint64_t moved_word(const uint64_t* row, int32_t k, int32_t words) {
  if constexpr (Xoff > 0) return (row[k] >> 1) | (k + 1 < words ? row[k + 1] << 63 : 0);
  if constexpr (Xoff < 0) return (row[k] << 1) | (k > 0 ? row[k - 1] >> 63 : 0);
  return row[k];
}

// Population counts: the portable one, and the processor's instruction where it has one.
struct PortableBitCount {
  static int32_t of(uint64_t x) { return bit_count(x); }
};
struct BuiltinBitCount {
  static int32_t of(uint64_t x) { return __builtin_popcountll(x); }
};

// The row loops must be inlined into each caller, so that the caller's instruction set is
// the one they are compiled for.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MATCHING_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define MATCHING_ALWAYS_INLINE inline
#endif

template <class Bits, int Xoff, bool kOneWord>
MATCHING_ALWAYS_INLINE int32_t count_moved_differences(const PackedRows& glyph, int32_t h,
                                                       const PackedRows& candidate, int32_t yoff,
                                                       int32_t words, int32_t give_up) {
  const uint64_t* g = glyph.row(-1);
  const uint64_t* c = candidate.row(yoff - 1);
  const int32_t* g_rest = glyph.black_from(0);
  const int32_t* c_rest = candidate.black_from(yoff);
  const int32_t g_stride = glyph.words_per_row(), c_stride = candidate.words_per_row();
  int32_t count = 0;
  for (int32_t y = 0; y < h + 2; y++, g += g_stride, c += c_stride) {
    if constexpr (kOneWord) {
      count += Bits::of(g[0] ^ moved_word<Xoff>(c, 0, 1));
    } else {
      for (int32_t k = 0; k < words; k++) count += Bits::of(g[k] ^ moved_word<Xoff>(c, k, words));
    }
    // The rows still to come differ in at least the difference of their black counts.
    const int32_t rest = g_rest[y] - c_rest[y];
    if (count + (rest < 0 ? -rest : rest) >= give_up) return give_up;
  }
  return count;
}

template <class Bits, int Xoff>
MATCHING_ALWAYS_INLINE int32_t count_moved_differences(const PackedRows& glyph, int32_t h,
                                                       const PackedRows& candidate, int32_t yoff,
                                                       int32_t words, int32_t give_up) {
  // Glyphs up to 59 columns wide, nearly all of them, fit in one word per row.
  if (words == 1)
    return count_moved_differences<Bits, Xoff, true>(glyph, h, candidate, yoff, words, give_up);
  return count_moved_differences<Bits, Xoff, false>(glyph, h, candidate, yoff, words, give_up);
}

template <class Bits>
MATCHING_ALWAYS_INLINE int32_t count_differences_with(const PackedRows& glyph, int32_t h,
                                                      const PackedRows& candidate, int32_t xoff,
                                                      int32_t yoff, int32_t give_up) {
  const int32_t words = glyph.words_per_row() < candidate.words_per_row()
                            ? glyph.words_per_row()
                            : candidate.words_per_row();
  if (xoff > 0) return count_moved_differences<Bits, 1>(glyph, h, candidate, yoff, words, give_up);
  if (xoff < 0) return count_moved_differences<Bits, -1>(glyph, h, candidate, yoff, words, give_up);
  return count_moved_differences<Bits, 0>(glyph, h, candidate, yoff, words, give_up);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same loops compiled for processors with a population-count instruction, chosen at run
// time; the counts are the same either way.
__attribute__((target("popcnt"))) int32_t count_differences_popcnt(const PackedRows& glyph,
                                                                   int32_t h,
                                                                   const PackedRows& candidate,
                                                                   int32_t xoff, int32_t yoff,
                                                                   int32_t give_up) {
  return count_differences_with<BuiltinBitCount>(glyph, h, candidate, xoff, yoff, give_up);
}

bool has_popcnt() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  return available;
}
#endif

// Differing pixels of the glyph's window (rows −1 … h, columns −1 … w) against the candidate
// shifted by (xoff, yoff), or give_up as soon as the count is sure to reach it. With sizes at
// most 2 apart the window holds every black pixel of both bitmaps, so whole packed rows can
// be compared, and rows not yet compared differ in at least the difference of their black
// counts.
int32_t count_differences(const PackedRows& glyph, int32_t h, const PackedRows& candidate,
                          int32_t xoff, int32_t yoff, int32_t give_up) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (has_popcnt()) return count_differences_popcnt(glyph, h, candidate, xoff, yoff, give_up);
#endif
  return count_differences_with<PortableBitCount>(glyph, h, candidate, xoff, yoff, give_up);
}

// Offset that lines up the centres (size − size ÷ 2 from the left/bottom) of two sizes.
int32_t centre_offset(int32_t size, int32_t candidate_size) {
  return (size / 2 - size) - (candidate_size / 2 - candidate_size);
}

// ---- Cell counts: an exact lower bound on the differing pixels ------------------------------

// Black pixels in a 4 × 4 grid of cells laid around the bitmap's centre, the column ⌈w/2⌉ and
// the row ⌈h/2⌉: the inner edges lie `step` columns (rows) either side of it and the outer
// cells reach to the edges. The comparison's offset puts the centres of the glyph and the
// candidate on one another, so with the same steps their cells cover the same pixels of the
// window, and the differing pixels are at least the sum of the cells' count differences.
struct CellSteps {
  int32_t x;
  int32_t y;
  bool operator==(const CellSteps& other) const { return x == other.x && y == other.y; }
};

// Steps for the candidates of one size: quarter sizes, so small glyphs get cells of a
// pixel or two.
CellSteps steps_for(int32_t columns, int32_t rows) {
  return CellSteps{columns / 4 > 1 ? columns / 4 : 1, rows / 4 > 1 ? rows / 4 : 1};
}

constexpr int kCells = 16;

// Cells that hold more than 255 black pixels read 255: that only brings two counts closer,
// so the bound holds all the same.
struct CellCounts {
  alignas(16) uint8_t cell[kCells] = {};
  int32_t top = 0;  // black pixels in the rows from the centre up (the upper two bands)
};

// Band 0 … 3 of a coordinate, for edges at centre − step, centre and centre + step.
inline int band_of(int32_t v, int32_t centre, int32_t step) {
  return v < centre ? (v < centre - step ? 0 : 1) : (v < centre + step ? 2 : 3);
}

template <class Bits>
MATCHING_ALWAYS_INLINE CellCounts cell_counts_with(const PackedRows& rows, CellSteps steps) {
  const int32_t w = rows.columns(), h = rows.rows();
  const int32_t cx = w - w / 2, cy = h - h / 2;
  int32_t edges[5] = {0, cx - steps.x, cx, cx + steps.x, w};
  for (int k = 1; k < 4; k++) edges[k] = std::clamp(edges[k], 0, w);
  int32_t sums[kCells] = {};
  if (rows.words_per_row() == 1) {
    // The columns of each cell as a mask of the row's one word.
    uint64_t masks[4];
    for (int b = 0; b < 4; b++)
      masks[b] = ((uint64_t{1} << (edges[b + 1] - edges[b])) - 1)
                 << (edges[b] + PackedRows::kLeftSlack);
    for (int32_t r = 0; r < h; r++) {
      int32_t* band = sums + 4 * band_of(r, cy, steps.y);
      const uint64_t word = rows.row(r)[0];
      for (int b = 0; b < 4; b++) band[b] += Bits::of(word & masks[b]);
    }
  } else {
    for (int32_t r = 0; r < h; r++) {
      int32_t* band = sums + 4 * band_of(r, cy, steps.y);
      for (int b = 0; b < 4; b++) band[b] += rows.black_in_row(r, edges[b], edges[b + 1]);
    }
  }
  CellCounts counts;
  for (int k = 0; k < kCells; k++) {
    counts.cell[k] = static_cast<uint8_t>(sums[k] < 255 ? sums[k] : 255);
    if (k >= kCells / 2) counts.top += sums[k];
  }
  return counts;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("popcnt"))) CellCounts cell_counts_popcnt(const PackedRows& rows,
                                                                CellSteps steps) {
  return cell_counts_with<BuiltinBitCount>(rows, steps);
}
#endif

CellCounts cell_counts(const PackedRows& rows, CellSteps steps) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (has_popcnt()) return cell_counts_popcnt(rows, steps);
#endif
  return cell_counts_with<PortableBitCount>(rows, steps);
}

#undef MATCHING_ALWAYS_INLINE

// Sum of |a − b| over the cells.
#if defined(__SSE2__)
inline int32_t cell_distance(const uint8_t* a, const uint8_t* b) {
  const __m128i sad = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  return _mm_cvtsi128_si32(sad) + _mm_extract_epi16(sad, 4);
}
#else
inline int32_t cell_distance(const uint8_t* a, const uint8_t* b) {
  int32_t sum = 0;
  for (int k = 0; k < kCells; k++) sum += a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
  return sum;
}
#endif

// ---- The candidates ---------------------------------------------------------------------------

inline int32_t floor_half(int32_t v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }
inline int32_t ceil_half(int32_t v) { return v >= 0 ? (v + 1) / 2 : -((-v) / 2); }

// A candidate with its cell counts, as a search reads it.
struct Entry {
  alignas(16) uint8_t cells[kCells];
  int32_t top;
  int32_t glyph;
  const PackedRows* rows;
};

// The candidates of one bitmap size, grouped by black count (each group in order of the black
// pixels above the centre): a search reads only the groups whose black count is under the
// cutoff away from the glyph's, and passes on only the candidates whose cell distance is
// under it too.
class SizeBucket {
 public:
  SizeBucket(int32_t columns, int32_t rows)
      : columns_(columns), rows_(rows), steps_(steps_for(columns, rows)) {}

  [[nodiscard]] int32_t columns() const { return columns_; }
  [[nodiscard]] int32_t rows() const { return rows_; }
  [[nodiscard]] CellSteps steps() const { return steps_; }

  void add(int32_t glyph, int32_t black, const PackedRows& rows) {
    const auto at = std::lower_bound(blacks_.begin(), blacks_.end(), black);
    const auto k = at - blacks_.begin();
    if (at == blacks_.end() || *at != black) {
      blacks_.insert(at, black);
      groups_.insert(groups_.begin() + k, std::vector<Entry>());
    }
    Entry entry{};
    const CellCounts counts = cell_counts(rows, steps_);
    std::copy_n(counts.cell, kCells, entry.cells);
    entry.top = counts.top;
    entry.glyph = glyph;
    entry.rows = &rows;
    std::vector<Entry>& group = groups_[static_cast<size_t>(k)];
    group.insert(std::upper_bound(group.begin(), group.end(), entry.top,
                                  [](int32_t t, const Entry& e) { return t < e.top; }),
                 entry);
  }

  // Calls visit(entry, lower bound on the differing pixels) for every candidate whose bound
  // is under `cutoff`; `glyph` holds the glyph's cells counted with steps().
  //
  // The differing pixels are at least the differences of the black counts above and below
  // the centre row added up: with the black counts b apart and the upper ones t apart, that
  // is |t| + |b − t| = max(|b|, |2t − b|). Within a group, in order of their upper counts,
  // only the candidates with |2t − b| under the cutoff are read.
  template <class Visit>
  void for_each_near(const CellCounts& glyph, int32_t black, int32_t cutoff, Visit visit) const {
    auto k = static_cast<size_t>(
        std::lower_bound(blacks_.begin(), blacks_.end(), black - cutoff + 1) - blacks_.begin());
    for (; k < blacks_.size() && blacks_[k] < black + cutoff; k++) {
      const int32_t apart = blacks_[k] - black;
      // 2t − b > −cutoff and 2t − b < cutoff, for t = top − glyph.top.
      const int32_t least = floor_half(2 * glyph.top + apart - cutoff) + 1;
      const int32_t most = ceil_half(2 * glyph.top + apart + cutoff) - 1;
      const std::vector<Entry>& group = groups_[k];
      auto entry = group.begin();
      if (group.size() > kScanned)
        entry = std::lower_bound(group.begin(), group.end(), least,
                                 [](const Entry& e, int32_t t) { return e.top < t; });
      else
        while (entry != group.end() && entry->top < least) ++entry;
      const int32_t black_apart = std::abs(apart);
      for (; entry != group.end() && entry->top <= most; ++entry) {
        const int32_t distance = cell_distance(glyph.cell, entry->cells);
        const int32_t lower = distance > black_apart ? distance : black_apart;
        if (lower < cutoff) visit(*entry, lower);
      }
    }
  }

 private:
  static constexpr size_t kScanned = 24;  // groups up to this size are read from the start

  int32_t columns_, rows_;
  CellSteps steps_;
  std::vector<int32_t> blacks_;             // increasing
  std::vector<std::vector<Entry>> groups_;  // the candidates of each black count
};

// The candidate parents by bitmap size: a glyph only looks at the 25 sizes within 2 columns
// and 2 rows of its own.
class CandidateIndex {
 public:
  static constexpr int kNearSizes = 25;

  // Puts the buckets of the sizes within 2 columns and 2 rows of w × h into `near`, that of
  // w × h itself first (it usually holds the best match), then the others by width and height,
  // and returns how many there are. Their order depends on their sizes alone, so a search visits
  // the same candidates in the same order whatever other sizes the index holds.
  int near_buckets(int32_t w, int32_t h, const SizeBucket* (&near)[kNearSizes]) const {
    int count = 0;
    int own = -1;
    for (int32_t cw = std::max(w - 2, 0); cw <= w + 2 && static_cast<size_t>(cw) < by_width_.size();
         cw++) {
      const std::vector<std::pair<int32_t, SizeBucket>>& heights = by_width_[cw];
      auto it = std::lower_bound(heights.begin(), heights.end(), h - 2,
                                 [](const auto& entry, int32_t v) { return entry.first < v; });
      for (; it != heights.end() && it->first <= h + 2; ++it) {
        if (cw == w && it->first == h) own = count;
        near[count++] = &it->second;
      }
    }
    if (own > 0) std::rotate(near, near + own, near + own + 1);
    return count;
  }
  void add(int32_t glyph, int32_t black, const PackedRows& rows) {
    const int32_t w = rows.columns(), h = rows.rows();
    if (static_cast<size_t>(w) >= by_width_.size()) by_width_.resize(static_cast<size_t>(w) + 1);
    std::vector<std::pair<int32_t, SizeBucket>>& heights = by_width_[w];
    auto it = std::lower_bound(heights.begin(), heights.end(), h,
                               [](const auto& entry, int32_t v) { return entry.first < v; });
    if (it == heights.end() || it->first != h) it = heights.emplace(it, h, SizeBucket(w, h));
    it->second.add(glyph, black, rows);
  }

 private:
  // Indexed by width, each in order of height.
  std::vector<std::vector<std::pair<int32_t, SizeBucket>>> by_width_;
};

// ---- Exact copies -----------------------------------------------------------------------------

constexpr size_t kHashedWords = 32;

bool same_pixels(const PackedRows& a, const PackedRows& b) {
  if (a.columns() != b.columns() || a.rows() != b.rows()) return false;
  const size_t words = static_cast<size_t>(a.rows()) * a.words_per_row();
  return std::equal(a.row(0), a.row(0) + words, b.row(0));
}

// The size, the black count and the first rows: enough to tell bitmaps apart, and a large
// bitmap costs no more than a letter.
uint32_t pixels_hash(const PackedRows& rows) {
  uint64_t hash = (static_cast<uint64_t>(rows.columns()) << 32) ^
                  static_cast<uint64_t>(rows.rows()) ^ (static_cast<uint64_t>(rows.black()) << 16);
  const size_t words =
      std::min(static_cast<size_t>(rows.rows()) * rows.words_per_row(), kHashedWords);
  const uint64_t* bits = rows.row(0);
  for (size_t k = 0; k < words; k++) {
    hash = (hash ^ bits[k]) * 0x9E3779B97F4A7C15ULL;
    hash ^= hash >> 29;
  }
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

// The candidates by their exact pixels. A copy of a candidate differs from it in no pixel, the
// least count there is, so that candidate is its choice: an earlier one that matched the copy
// exactly would have matched the candidate too, which would then have been replaced.
class ExactCopies {
 public:
  // `packed` holds the rows of every candidate added.
  explicit ExactCopies(const std::vector<std::unique_ptr<PackedRows>>& packed) : packed_(packed) {}

  void add(int32_t glyph, const PackedRows& rows) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(Slot{pixels_hash(rows), glyph});
    count_++;
  }
  // The candidate of the same size and pixels (there is at most one), or −1.
  [[nodiscard]] int32_t find(const PackedRows& rows) const {
    if (slots_.empty()) return -1;
    const uint32_t hash = pixels_hash(rows);
    const size_t mask = slots_.size() - 1;
    for (size_t k = hash & mask; slots_[k].glyph >= 0; k = (k + 1) & mask)
      if (slots_[k].hash == hash &&
          same_pixels(*packed_[static_cast<size_t>(slots_[k].glyph)], rows))
        return slots_[k].glyph;
    return -1;
  }

 private:
  // An open-addressed table of glyph numbers, at most half full: a few bytes per candidate.
  struct Slot {
    uint32_t hash = 0;
    int32_t glyph = -1;
  };
  void place(const Slot& slot) {
    const size_t mask = slots_.size() - 1;
    size_t k = slot.hash & mask;
    while (slots_[k].glyph >= 0) k = (k + 1) & mask;
    slots_[k] = slot;
  }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(kFirstSize, 2 * slots_.size()));
    old.swap(slots_);
    for (const Slot& slot : old)
      if (slot.glyph >= 0) place(slot);
  }

  static constexpr size_t kFirstSize = 64;

  const std::vector<std::unique_ptr<PackedRows>>& packed_;
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// ---- The search -------------------------------------------------------------------------------

// A candidate that passed the bound, waiting to be compared.
struct NearCandidate {
  int32_t lower;
  int32_t glyph;
  const PackedRows* rows;
};

// The glyph's cell counts for the few cell steps of the sizes around it.
class OwnCells {
 public:
  explicit OwnCells(const PackedRows& own) : own_(own) {}
  const CellCounts& for_steps(CellSteps steps) {
    for (int k = 0; k < used_; k++)
      if (steps_[k] == steps) return counts_[k];
    // Sizes within 2 of the glyph's have at most two steps across and two up.
    const int k = used_ < kKept ? used_++ : kKept - 1;
    steps_[k] = steps;
    counts_[k] = cell_counts(own_, steps);
    return counts_[k];
  }

 private:
  static constexpr int kKept = 4;
  const PackedRows& own_;
  CellSteps steps_[kKept] = {};
  CellCounts counts_[kKept];
  int used_ = 0;
};

// Per glyph, the largest margin a comparison with it needed; searches side by side raise it
// together.
using Margins = std::vector<std::atomic<int32_t>>;

void raise_margin(std::atomic<int32_t>& needed, int32_t margin) {
  int32_t now = needed.load(std::memory_order_relaxed);
  while (now < margin && !needed.compare_exchange_weak(now, margin, std::memory_order_relaxed)) {
  }
}

// The earliest glyph among the candidates before glyph `before` with the fewest differing
// pixels, if that count is below the bound max(⌊(21wh + 50) ÷ 100⌋, 2). `margin_needed` records,
// per candidate, the largest margin a comparison with it needed (a pixel-by-pixel reader of the
// window would need it; the bitmaps are given it afterwards).
//
// The result is the smallest (count, index) pair, so the candidates may be visited in any
// order: one with a lower index than the current choice also wins on an equal count, and its
// comparison gives up one pixel later. A candidate whose lower bound reaches the current limit
// cannot come under it, so it is never compared. The same size is visited first, as it
// usually holds the best match, and within a size the candidates with the lowest bounds come
// first, so the limit falls soonest.
ParentChoice find_parent(const PackedRows& own, int32_t black, int32_t before,
                         const CandidateIndex& index, Margins& margin_needed,
                         std::vector<NearCandidate>& near) {
  const int32_t w = own.columns(), h = own.rows();
  const int64_t bound = (21 * int64_t{w} * h + 50) / 100;
  int32_t best = bound > 2 ? static_cast<int32_t>(bound) : 2;
  int32_t best_j = -1;
  const auto cutoff = [&] { return best_j >= 0 ? best + 1 : best; };

  OwnCells own_cells(own);
  const SizeBucket* buckets[CandidateIndex::kNearSizes];
  const int sizes = index.near_buckets(w, h, buckets);
  for (int s = 0; s < sizes; s++) {
    const SizeBucket* bucket = buckets[s];
    const int32_t cw = bucket->columns(), ch = bucket->rows();
    near.clear();
    bucket->for_each_near(own_cells.for_steps(bucket->steps()), black, cutoff(),
                          [&](const Entry& entry, int32_t lower) {
                            if (entry.glyph < before)
                              near.push_back(NearCandidate{lower, entry.glyph, entry.rows});
                          });
    if (near.empty()) continue;
    // The lowest bound first: it usually brings the limit down at once.
    std::iter_swap(near.begin(),
                   std::min_element(near.begin(), near.end(),
                                    [](const NearCandidate& a, const NearCandidate& b) {
                                      return a.lower < b.lower;
                                    }));
    const int32_t xoff = centre_offset(w, cw), yoff = centre_offset(h, ch);
    const int32_t left_need = 2 - xoff, right_need = xoff - cw + w + 2;
    const int32_t margin = left_need > right_need ? left_need : right_need;
    for (const NearCandidate& e : near) {
      const int32_t limit = best_j >= 0 && e.glyph < best_j ? best + 1 : best;
      if (e.lower >= limit) continue;
      // Every searched bitmap gets 2 anyway.
      if (margin > 2) raise_margin(margin_needed[static_cast<size_t>(e.glyph)], margin);
      const int32_t count = count_differences(own, h, *e.rows, xoff, yoff, limit);
      if (count < limit) {
        best = count;
        best_j = e.glyph;
      }
    }
  }
  return ParentChoice{best_j, best};
}

}  // namespace

std::vector<ParentChoice> search_parents(const std::vector<GlyphWork>& work,
                                         const std::vector<bool>& searched,
                                         const std::vector<ParentChoice>& known, int32_t threads) {
  const auto n = static_cast<int32_t>(work.size());
  std::vector<std::unique_ptr<PackedRows>> packed(work.size());
  Margins margin_needed(work.size());
  for (std::atomic<int32_t>& margin : margin_needed) margin.store(2, std::memory_order_relaxed);
  std::vector<ParentChoice> choices(work.size());
  CandidateIndex index;
  ExactCopies copies(packed);
  std::vector<NearCandidate> near;
  std::vector<int32_t> side_by_side;  // glyphs searched once every candidate is indexed
  // The rows depend on the glyph alone; on threads they are packed side by side beforehand.
  if (threads > 1)
    run_in_parallel(n, threads, [&](int32_t i) {
      if (searched[i]) packed[i] = std::make_unique<PackedRows>(*work[i].bitmap);
    });
  // In index order, each glyph searched among the earlier ones that were not replaced; it
  // becomes a candidate unless it is itself replaced (an exact copy, count 0). A copy of an
  // earlier candidate of its size always is, so equal letters are indexed once, and a copy
  // is found by its pixels without a search.
  for (int32_t i = 0; i < n; i++) {
    if (!searched[i]) continue;
    if (packed[i] == nullptr) packed[i] = std::make_unique<PackedRows>(*work[i].bitmap);
    if (static_cast<size_t>(i) < known.size()) {
      choices[i] = known[static_cast<size_t>(i)];
    } else if (const int32_t copy = copies.find(*packed[i]); copy >= 0) {
      choices[i] = ParentChoice{copy, 0};
    } else if (threads > 1) {
      side_by_side.push_back(i);
    } else {
      choices[i] = find_parent(*packed[i], packed[i]->black(), i, index, margin_needed, near);
    }
    if (choices[i].glyph >= 0 && choices[i].count == 0) {
      packed[i].reset();  // never a candidate
      continue;
    }
    index.add(i, packed[i]->black(), *packed[i]);
    copies.add(i, *packed[i]);
  }
  if (!side_by_side.empty()) {
    std::atomic<bool> found_copy{false};
    run_in_parallel(static_cast<int32_t>(side_by_side.size()), threads, [&](int32_t k) {
      thread_local std::vector<NearCandidate> near_here;
      const int32_t i = side_by_side[static_cast<size_t>(k)];
      choices[i] = find_parent(*packed[i], packed[i]->black(), i, index, margin_needed, near_here);
      if (choices[i].glyph >= 0 && choices[i].count == 0)
        found_copy.store(true, std::memory_order_relaxed);
    });
    if (found_copy.load()) return search_parents(work, searched, known, 1);
  }
  // Searched glyphs keep a margin of 2 for the comparisons, compared ones what theirs needed.
  for (int32_t i = 0; i < n; i++)
    if (searched[i])
      work[i].bitmap->ensure_margin(margin_needed[i].load(std::memory_order_relaxed));
  return choices;
}
