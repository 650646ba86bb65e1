// ParentSearch: packed rows, bucketed candidates and searches side by side.
#include "ParentSearch.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "GThreads.h"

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
  [[nodiscard]] int32_t words_per_row() const { return words_per_row_; }
  // For bitmaps of one size: equal rows are equal pixels.
  [[nodiscard]] bool same_pixels(const PackedRows& other) const { return bits_ == other.bits_; }
  [[nodiscard]] uint64_t fingerprint() const {
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a over the words
    for (const uint64_t word : bits_) hash = (hash ^ word) * 1099511628211ULL;
    return hash;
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

#undef MATCHING_ALWAYS_INLINE

// Offset that lines up the centres (size − size ÷ 2 from the left/bottom) of two sizes.
int32_t centre_offset(int32_t size, int32_t candidate_size) {
  return (size / 2 - size) - (candidate_size / 2 - candidate_size);
}

// The candidate parents, bucketed by bitmap size: a glyph only looks at the 25 buckets
// within 2 columns and 2 rows of its own size instead of scanning every earlier glyph.
// Each bucket lists its glyphs in index order. Built before any search and only read by
// the searches, so they can run side by side.
class CandidateIndex {
 public:
  struct Entry {
    int32_t glyph;
    int32_t black;
    const PackedRows* rows;
  };

  [[nodiscard]] const std::vector<Entry>* bucket(int32_t w, int32_t h) const {
    if (w < 0 || static_cast<size_t>(w) >= by_width_.size()) return nullptr;
    // A width holds few distinct heights, so a short scan beats hashing 25 keys per glyph.
    for (const SizeBucket& bucket : by_width_[w])
      if (bucket.height == h) return &bucket.entries;
    return nullptr;
  }
  // Glyphs must be added in index order.
  void add(int32_t glyph, int32_t black, int32_t w, int32_t h, const PackedRows* rows) {
    const Entry entry{glyph, black, rows};
    for (SizeBucket& bucket : width_list(w))
      if (bucket.height == h) {
        bucket.entries.push_back(entry);
        return;
      }
    width_list(w).push_back(SizeBucket{h, {entry}});
  }

 private:
  struct SizeBucket {
    int32_t height;
    std::vector<Entry> entries;
  };
  std::vector<SizeBucket>& width_list(int32_t w) {
    if (static_cast<size_t>(w) >= by_width_.size()) by_width_.resize(static_cast<size_t>(w) + 1);
    return by_width_[w];
  }
  std::vector<std::vector<SizeBucket>> by_width_;  // indexed by width
};

// What the searches share: the candidates, and per glyph the largest margin that a
// comparison with it needed (a pixel-by-pixel reader of the window would need it; the
// bitmaps are given it afterwards).
struct SearchState {
  explicit SearchState(size_t glyphs) : margin_needed(glyphs) {}

  void note_margin(int32_t glyph, int32_t margin) {
    std::atomic<int32_t>& needed = margin_needed[static_cast<size_t>(glyph)];
    int32_t known = needed.load(std::memory_order_relaxed);
    while (known < margin &&
           !needed.compare_exchange_weak(known, margin, std::memory_order_relaxed)) {
    }
  }

  CandidateIndex index;
  std::vector<std::atomic<int32_t>> margin_needed;
};

// The earliest of the candidates before glyph i with the fewest differing pixels, if that
// count is below the bound max(⌊(21wh + 50) ÷ 100⌋, 2); candidates marked in `replaced`
// (when given) are passed over.
//
// The result is the smallest (count, index) pair, so the buckets may be visited in any order:
// a candidate with a lower index than the current choice also wins on an equal count, and
// its comparison gives up one pixel later. A candidate whose black count differs by more than
// the current limit cannot come under it (with sizes at most 2 apart the window holds all
// black pixels of both), so its comparison is skipped. The same size is visited first, as it
// usually holds the best match and lowers the limit soonest.
ParentChoice find_parent(const GlyphWork& glyph, const PackedRows& own, SearchState& state,
                         int32_t i, const std::vector<bool>* replaced) {
  const int32_t w = glyph.bitmap->column_count(), h = glyph.bitmap->row_count();
  const int32_t black = glyph.black;
  const int64_t bound = (21 * int64_t{w} * h + 50) / 100;
  int32_t best = bound > 2 ? static_cast<int32_t>(bound) : 2;
  int32_t best_j = -1;

  static constexpr int32_t kNear[5] = {0, -1, 1, -2, 2};
  for (const int32_t dw : kNear)
    for (const int32_t dh : kNear) {
      const int32_t cw = w + dw, ch = h + dh;
      const std::vector<CandidateIndex::Entry>* bucket = state.index.bucket(cw, ch);
      if (bucket == nullptr) continue;
      const int32_t xoff = centre_offset(w, cw), yoff = centre_offset(h, ch);
      const int32_t left_need = 2 - xoff, right_need = xoff - cw + w + 2;
      const int32_t margin = left_need > right_need ? left_need : right_need;
      for (const CandidateIndex::Entry& e : *bucket) {
        if (e.glyph >= i) break;  // only earlier glyphs can be parents
        if (replaced != nullptr && (*replaced)[e.glyph]) continue;
        const int32_t limit = best_j >= 0 && e.glyph < best_j ? best + 1 : best;
        if (std::abs(e.black - black) > limit) continue;
        state.note_margin(e.glyph, margin);
        const int32_t count = count_differences(own, h, *e.rows, xoff, yoff, limit);
        if (count < limit) {
          best = count;
          best_j = e.glyph;
        }
      }
    }
  return ParentChoice{best_j, best};
}

// Starting a thread costs about as much as a few hundred comparisons of letters; a thread is
// only worth it for each this many distinct candidates.
constexpr int32_t kCandidatesPerThread = 512;

// Adds every searched glyph to the index except same-size copies of an earlier one: such a
// copy compares with every glyph exactly as the earlier one does, which comes first and so
// wins every tie. Pages of many equal letters then compare against one of each. Returns the
// number of glyphs added.
int32_t index_candidates(const std::vector<GlyphWork>& work, const std::vector<bool>& searched,
                         const std::vector<std::unique_ptr<PackedRows>>& packed,
                         CandidateIndex& index) {
  int32_t added = 0;
  std::unordered_multimap<uint64_t, int32_t> by_fingerprint;
  for (size_t i = 0; i < work.size(); i++) {
    if (!searched[i]) continue;
    const GBitmap& bitmap = *work[i].bitmap;
    const int32_t w = bitmap.column_count(), h = bitmap.row_count();
    const uint64_t fingerprint =
        packed[i]->fingerprint() ^
        (uint64_t{static_cast<uint32_t>(w)} << 32 | static_cast<uint32_t>(h));
    bool copy = false;
    const auto same = by_fingerprint.equal_range(fingerprint);
    for (auto k = same.first; k != same.second && !copy; ++k) {
      const GBitmap& earlier = *work[k->second].bitmap;
      copy = earlier.column_count() == w && earlier.row_count() == h &&
             packed[k->second]->same_pixels(*packed[i]);
    }
    if (copy) continue;
    by_fingerprint.emplace(fingerprint, static_cast<int32_t>(i));
    index.add(static_cast<int32_t>(i), work[i].black, w, h, packed[i].get());
    added++;
  }
  return added;
}

}  // namespace

// First every glyph is searched among all earlier candidates at once, side by side: these
// searches do not depend on each other. A result is final unless the chosen glyph later
// turns out to be replaced: the best over a larger set that lies in the smaller set is also
// the best over the smaller one. Going through the glyphs in order settles that, and the
// few searches that chose a replaced glyph are done again without the replaced ones.
std::vector<ParentChoice> search_parents(const std::vector<GlyphWork>& work,
                                         const std::vector<bool>& searched) {
  const auto n = static_cast<int32_t>(work.size());
  std::vector<std::unique_ptr<PackedRows>> packed(work.size());
  for (int32_t i = 0; i < n; i++)
    if (searched[i]) packed[i] = std::make_unique<PackedRows>(*work[i].bitmap);
  SearchState state(work.size());
  const int32_t distinct = index_candidates(work, searched, packed, state.index);

  std::vector<ParentChoice> choices(work.size());
  run_in_parallel(n, distinct / kCandidatesPerThread, [&](int32_t i) {
    if (searched[i]) choices[i] = find_parent(work[i], *packed[i], state, i, nullptr);
  });

  std::vector<bool> replaced(work.size(), false);
  for (int32_t i = 0; i < n; i++) {
    if (!searched[i]) continue;
    ParentChoice& choice = choices[i];
    if (choice.glyph >= 0 && replaced[choice.glyph])
      choice = find_parent(work[i], *packed[i], state, i, &replaced);
    replaced[i] = choice.glyph >= 0 && choice.count == 0;
  }

  // Searched glyphs keep a margin of 2 for the comparisons, compared ones what theirs needed.
  for (int32_t i = 0; i < n; i++) {
    if (!searched[i]) continue;
    const int32_t margin = std::max(2, state.margin_needed[i].load(std::memory_order_relaxed));
    work[i].bitmap->ensure_margin(margin);
  }
  return choices;
}
