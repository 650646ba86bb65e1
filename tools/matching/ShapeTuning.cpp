// ShapeTuning: classification, parent choice and placement redirection.
#include "ShapeTuning.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "JB2Image.h"

namespace {

// ---- Classification ------------------------------------------------------------------------

// Members are chained newest to oldest through next_older; a merge splices whole chains.
struct ShapeClass {
  int32_t newest = -1;
  int32_t oldest = -1;
  bool alive = true;
};

class Classifier {
 public:
  Classifier(const std::vector<std::optional<ShapeSignature>>& signatures, int resolution,
             const MatchOptions& options)
      : signatures_(signatures),
        resolution_(resolution),
        options_(options),
        next_older_(signatures.size(), -1) {}

  void add(int32_t glyph) {
    const ShapeSignature& sig = *signatures_[glyph];
    const ShapeSize size = size_of(sig);
    int32_t target = -1;
    // Classes are created at the back, so walking backwards visits the newest first. A class
    // whose newest member fails the size test answers −1 at once; the sizes of the newest
    // members sit in one array so that most classes are passed over without a comparison.
    for (size_t c = classes_.size(); c-- > 0;) {
      if (!similar_size(size, newest_size_[c]) || !matches(c, sig)) continue;
      if (target < 0)
        target = static_cast<int32_t>(c);
      else
        merge_into(static_cast<size_t>(target), c);
    }
    if (target < 0) {
      classes_.push_back(ShapeClass{glyph, glyph, true});
      newest_size_.push_back(size);
      return;
    }
    ShapeClass& into = classes_[target];
    next_older_[glyph] = into.newest;
    into.newest = glyph;
    newest_size_[target] = size;
  }

  [[nodiscard]] ShapeClasses numbered() const {
    ShapeClasses result;
    result.class_of.assign(signatures_.size(), 0);
    for (size_t c = classes_.size(); c-- > 0;) {
      if (!classes_[c].alive) continue;
      result.count++;
      for (int32_t m = classes_[c].newest; m >= 0; m = next_older_[m])
        result.class_of[m] = result.count;
    }
    return result;
  }

 private:
  // The newest member with a definite answer speaks for the class.
  bool matches(size_t c, const ShapeSignature& sig) const {
    for (int32_t m = classes_[c].newest; m >= 0; m = next_older_[m]) {
      const int answer = compare_shapes(sig, *signatures_[m], resolution_, options_);
      if (answer != 0) return answer > 0;
    }
    return false;
  }

  void merge_into(size_t into, size_t from) {
    ShapeClass& target = classes_[into];
    ShapeClass& merged = classes_[from];
    next_older_[target.oldest] = merged.newest;
    target.oldest = merged.oldest;
    merged.alive = false;
    newest_size_[from] = ShapeSize{-1, -1, -1};  // matches nothing from now on
  }

  const std::vector<std::optional<ShapeSignature>>& signatures_;
  const int resolution_;
  const MatchOptions& options_;
  std::vector<int32_t> next_older_;
  std::vector<ShapeClass> classes_;
  std::vector<ShapeSize> newest_size_;  // per class; never similar for a merged class
};

// ---- Choosing parents ----------------------------------------------------------------------

bool is_excluded(const JB2Glyph& glyph) { return (glyph.user_data & kGlyphExcluded) != 0; }

// Eight pixels as bits, pixel k in bit k (non-zero bytes are black). Pages hold millions of
// pixels, so a whole word of bytes is reduced at once where the byte order allows.
inline uint32_t black_bits8(const unsigned char* pixels) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t v;
  std::memcpy(&v, pixels, 8);
  v |= v >> 4;  // bit 0 of every byte becomes the OR of the byte's bits
  v |= v >> 2;
  v |= v >> 1;
  v &= 0x0101010101010101ULL;
  return static_cast<uint32_t>((v * 0x0102040810204080ULL) >> 56);  // gathers bit 0s
#else
  uint32_t bits = 0;
  for (int k = 0; k < 8; k++) bits |= static_cast<uint32_t>(pixels[k] != 0) << k;
  return bits;
#endif
}

// Set bits of a word, without relying on a population-count instruction being available.
inline int32_t bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int32_t>((x * 0x0101010101010101ULL) >> 56);
}

int32_t count_black(GBitmap& bitmap) {
  int64_t count = 0;
  const int32_t columns = bitmap.column_count();
  for (int32_t r = 0; r < bitmap.row_count(); r++) {
    const unsigned char* row = bitmap.row(r);
    int32_t x = 0;
    for (; x + 8 <= columns; x += 8) count += bit_count(black_bits8(row + x));
    for (; x < columns; x++) count += row[x] != 0;
  }
  return static_cast<int32_t>(count);
}

// A bitmap's rows as bit sets (bit c + kLeftSlack for column c, rows bottom-up), so that
// differing pixels are counted 64 at a time, with the black pixels at and above each row.
// Two blank rows below and above let a window of a size within 2 read without checks.
class PackedRows {
 public:
  static constexpr int32_t kLeftSlack = 2;
  static constexpr int32_t kPad = 2;

  explicit PackedRows(GBitmap& bitmap)
      : rows_(bitmap.row_count()),
        // One bit of shift on either side and a width up to 2 columns more still fit.
        words_per_row_((bitmap.column_count() + 2 * kLeftSlack) / 64 + 1),
        bits_(static_cast<size_t>(rows_ + 2 * kPad) * words_per_row_, 0),
        black_from_(static_cast<size_t>(rows_) + 2 * kPad + 1, 0) {
    const int32_t columns = bitmap.column_count();
    for (int32_t r = 0; r < rows_; r++) {
      const unsigned char* pixels = bitmap.row(r);
      uint64_t* words = bits_.data() + static_cast<size_t>(r + kPad) * words_per_row_;
      int32_t x = 0;
      for (; x + 8 <= columns; x += 8) set_eight(words, x, black_bits8(pixels + x));
      for (; x < columns; x++)
        words[(x + kLeftSlack) / 64] |= uint64_t{pixels[x] != 0} << ((x + kLeftSlack) % 64);
      int32_t black = 0;
      for (int32_t k = 0; k < words_per_row_; k++) black += bit_count(words[k]);
      black_from_[r + kPad] = black;
    }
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

 private:
  // Ors the bits of columns x … x + 7 into a row.
  static void set_eight(uint64_t* words, int32_t x, uint64_t bits) {
    const int32_t position = x + kLeftSlack;
    const int32_t shift = position % 64;
    words[position / 64] |= bits << shift;
    if (shift > 56) words[position / 64 + 1] |= bits >> (64 - shift);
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

// The earliest glyph before i with the fewest differing pixels below the starting bound, and
// that count; -1 when none comes under it.
struct ParentChoice {
  int32_t glyph = -1;
  int32_t count = 0;
};

// The candidates so far, bucketed by bitmap size: a glyph only looks at the 25 buckets within
// 2 columns and 2 rows of its own size instead of scanning every earlier glyph.
class CandidateIndex {
 public:
  struct Entry {
    int32_t glyph;
    int32_t black;
    const PackedRows* rows;
    int32_t margin;  // the margin the candidate's bitmap is known to have
  };

  [[nodiscard]] std::vector<Entry>* bucket(int32_t w, int32_t h) {
    if (w < 0 || h < 0) return nullptr;
    const auto found = buckets_.find(key(w, h));
    return found == buckets_.end() ? nullptr : &found->second;
  }
  // Packs the rows of the glyph about to be searched; add_pending makes it a candidate.
  const PackedRows& pack(GBitmap& bitmap) {
    pending_ = std::make_unique<PackedRows>(bitmap);
    return *pending_;
  }
  void add_pending(int32_t glyph, int32_t black, int32_t w, int32_t h) {
    rows_.push_back(std::move(pending_));
    buckets_[key(w, h)].push_back(Entry{glyph, black, rows_.back().get(), 0});
  }

 private:
  static uint32_t key(int32_t w, int32_t h) {
    return static_cast<uint32_t>(w) << 16 | static_cast<uint32_t>(h);
  }
  std::unordered_map<uint32_t, std::vector<Entry>> buckets_;
  std::vector<std::unique_ptr<PackedRows>> rows_;
  std::unique_ptr<PackedRows> pending_;
};

// The earliest of the candidates with the fewest differing pixels, if that count is below
// the bound max(⌊(21wh + 50) ÷ 100⌋, 2).
//
// The result is the smallest (count, index) pair, so the buckets may be visited in any order:
// a candidate with a lower index than the current choice also wins on an equal count, and
// its comparison gives up one pixel later. A candidate whose black count differs by more than
// the current limit cannot come under it (with sizes at most 2 apart the window holds all
// black pixels of both), so its comparison is skipped. The same size is visited first, as it
// usually holds the best match and lowers the limit soonest.
ParentChoice find_parent(std::vector<GlyphWork>& work, CandidateIndex& index, int32_t i) {
  GBitmap& bitmap = *work[i].bitmap;
  const int32_t w = bitmap.column_count(), h = bitmap.row_count();
  const int32_t black = work[i].black;
  const int64_t bound = (21 * int64_t{w} * h + 50) / 100;
  int32_t best = bound > 2 ? static_cast<int32_t>(bound) : 2;
  int32_t best_j = -1;
  bitmap.ensure_margin(2);
  const PackedRows& own = index.pack(bitmap);

  static constexpr int32_t kNear[5] = {0, -1, 1, -2, 2};
  for (const int32_t dw : kNear)
    for (const int32_t dh : kNear) {
      const int32_t cw = w + dw, ch = h + dh;
      std::vector<CandidateIndex::Entry>* bucket = index.bucket(cw, ch);
      if (bucket == nullptr) continue;
      const int32_t xoff = centre_offset(w, cw), yoff = centre_offset(h, ch);
      // The margins a pixel-by-pixel reader of this window would need; compared bitmaps keep
      // them for the encoder's neighbourhood reads.
      const int32_t left_need = 2 - xoff, right_need = xoff - cw + w + 2;
      const int32_t margin = left_need > right_need ? left_need : right_need;
      for (CandidateIndex::Entry& e : *bucket) {
        const int32_t limit = best_j >= 0 && e.glyph < best_j ? best + 1 : best;
        if (std::abs(e.black - black) > limit) continue;
        if (e.margin < margin) {
          work[e.glyph].bitmap->ensure_margin(margin);
          e.margin = margin;
        }
        const int32_t count = count_differences(own, h, *e.rows, xoff, yoff, limit);
        if (count < limit) {
          best = count;
          best_j = e.glyph;
        }
      }
    }
  return ParentChoice{best_j, best};
}

// ---- Redirecting placements ----------------------------------------------------------------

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
  for (size_t steps = 0; r >= 0 && !work[r].bitmap; steps++) {
    if (steps > work.size()) return -1;
    r = work[r].link;
  }
  return r;
}

Redirect plan_redirect(JB2Image& image, const std::vector<GlyphWork>& work, int32_t g, bool lossy) {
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
    const int32_t t = quarter_rounded(baseline_estimate(other) - baseline_estimate(own));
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

void redirect_placements(JB2Image& image, const std::vector<GlyphWork>& work, bool lossy) {
  // Planned once per glyph, so a glyph with several placements moves them all alike.
  std::vector<Redirect> plans(work.size());
  for (int k = 0; k < image.placement_count(); k++) {
    JB2Placement& placement = image.placement(k);
    const auto g = static_cast<int32_t>(placement.glyph);
    if (work[g].bitmap || image.glyph(g).parent < 0) continue;
    Redirect& plan = plans[g];
    if (!plan.planned) plan = plan_redirect(image, work, g, lossy);
    if (plan.glyph < 0) continue;
    placement.left = moved_back(placement.left, plan.dx);
    placement.bottom = moved_back(placement.bottom, plan.dy);
    placement.glyph = static_cast<uint32_t>(plan.glyph);
  }
  for (size_t g = 0; g < plans.size(); g++)
    if (plans[g].glyph >= 0) image.glyph(static_cast<int>(g)).bitmap = nullptr;
}

}  // namespace

std::vector<GlyphWork> make_glyph_work(JB2Image& image) {
  std::vector<GlyphWork> work(image.glyph_count());
  for (int i = 0; i < image.glyph_count(); i++) {
    const JB2Glyph& glyph = image.glyph(i);
    if (!glyph.bitmap || is_excluded(glyph)) continue;
    work[i].bitmap = glyph.bitmap;
    // The comparisons need a margin of 2; a packed bitmap given it now unpacks straight
    // into that layout instead of being copied into it later.
    glyph.bitmap->ensure_margin(2);
    work[i].black = count_black(*glyph.bitmap);
  }
  return work;
}

ShapeClasses classify_shapes(const std::vector<std::optional<ShapeSignature>>& signatures,
                             int resolution, const MatchOptions& options) {
  Classifier classifier(signatures, resolution, options);
  for (size_t i = 0; i < signatures.size(); i++)
    if (signatures[i]) classifier.add(static_cast<int32_t>(i));
  return classifier.numbered();
}

void link_class_members(const ShapeClasses& classes, std::vector<GlyphWork>& work) {
  // Glyphs are visited in index order, so the first member seen is the lowest.
  std::vector<int32_t> representative(static_cast<size_t>(classes.count) + 1, -1);
  const size_t n = classes.class_of.size() < work.size() ? classes.class_of.size() : work.size();
  for (size_t i = 0; i < n; i++) {
    const int32_t c = classes.class_of[i];
    if (c <= 0 || c > classes.count) continue;
    if (representative[c] < 0)
      representative[c] = static_cast<int32_t>(i);
    else
      work[i].link = representative[c];
  }
}

void choose_parents(JB2Image& image, std::vector<GlyphWork>& work, bool lossy) {
  const int32_t n = image.glyph_count();
  work.resize(n);  // records missing from a short list are no candidates
  CandidateIndex index;
  for (int32_t i = 0; i < n; i++) {
    JB2Glyph& glyph = image.glyph(i);
    GlyphWork& record = work[i];
    if (lossy && record.link >= 0) {
      glyph.parent = record.link;
      record.bitmap = nullptr;
      continue;
    }
    if (!record.bitmap || is_excluded(glyph)) continue;
    const ParentChoice choice = find_parent(work, index, i);
    if (choice.glyph >= 0) {
      glyph.parent = choice.glyph;
      if (choice.count == 0) {
        record.link = choice.glyph;
        record.bitmap = nullptr;
        continue;
      }
    }
    index.add_pending(i, record.black, record.bitmap->column_count(), record.bitmap->row_count());
  }
  redirect_placements(image, work, lossy);
}

void tune_lossless(JB2Image& image) {
  std::vector<GlyphWork> work = make_glyph_work(image);
  choose_parents(image, work, false);
}

void tune_lossy(JB2Image& image, int resolution, int level) {
  std::vector<GlyphWork> work = make_glyph_work(image);
  MatchOptions options;
  set_aggression(options, level);
  {
    std::vector<std::optional<ShapeSignature>> signatures(work.size());
    for (size_t i = 0; i < work.size(); i++)
      if (work[i].bitmap) signatures[i] = make_signature(*work[i].bitmap);
    link_class_members(classify_shapes(signatures, resolution, options), work);
  }  // signatures are no longer needed
  choose_parents(image, work, true);
}

int32_t baseline_estimate(GBitmap& bitmap) {
  const int32_t rows = bitmap.row_count(), columns = bitmap.column_count();
  std::vector<int64_t> extent(rows, 0);
  int64_t total = 0;
  for (int32_t r = 0; r < rows; r++) {
    const unsigned char* row = bitmap.row(r);
    int32_t first = 0, last = columns - 1;
    while (first < columns && !row[first]) first++;
    while (last > first && !row[last]) last--;
    extent[r] = first < columns ? last - first + 1 : 0;
    total += extent[r];
  }
  if (total == 0) return 0;
  // Each row counts four times, so k ends in quarter rows.
  int32_t k = 0;
  int64_t below = 0;
  do {
    below += extent[k / 4];
    k++;
  } while (6 * below < 4 * total);
  return k;
}
