// ShapeTuning: classification, parent choice and placement redirection.
#include "ShapeTuning.h"

#include <cstdlib>
#include <memory>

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
    int32_t target = -1;
    // Classes are created at the back, so walking backwards visits the newest first.
    for (size_t c = classes_.size(); c-- > 0;) {
      if (!classes_[c].alive || static_cast<int32_t>(c) == target || !matches(c, sig))
        continue;
      if (target < 0)
        target = static_cast<int32_t>(c);
      else
        merge_into(classes_[target], classes_[c]);
    }
    if (target < 0) {
      classes_.push_back(ShapeClass{glyph, glyph, true});
      return;
    }
    ShapeClass& into = classes_[target];
    next_older_[glyph] = into.newest;
    into.newest = glyph;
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

  void merge_into(ShapeClass& target, ShapeClass& merged) {
    next_older_[target.oldest] = merged.newest;
    target.oldest = merged.oldest;
    merged.alive = false;
  }

  const std::vector<std::optional<ShapeSignature>>& signatures_;
  const int resolution_;
  const MatchOptions& options_;
  std::vector<int32_t> next_older_;
  std::vector<ShapeClass> classes_;
};

// ---- Choosing parents ----------------------------------------------------------------------

// The filter numbers of every glyph side by side, so that the scan over all earlier glyphs
// reads one small array. A glyph that is no candidate gets a size no glyph can be near.
struct CandidateSize {
  int32_t black;
  int32_t width;
  int32_t height;
};
constexpr int32_t kNoCandidate = INT32_MIN / 2;

bool is_excluded(const JB2Glyph& glyph) { return (glyph.user_data & kGlyphExcluded) != 0; }

int32_t count_black(GBitmap& bitmap) {
  int64_t count = 0;
  const int32_t columns = bitmap.column_count();
  for (int32_t r = 0; r < bitmap.row_count(); r++) {
    const unsigned char* row = bitmap.row(r);
    for (int32_t x = 0; x < columns; x++) count += row[x] != 0;
  }
  return static_cast<int32_t>(count);
}

// A bitmap's rows as bit sets (bit c + kLeftSlack for column c, rows bottom-up), so that
// differing pixels are counted 64 at a time. Rows outside the bitmap read as blank.
class PackedRows {
 public:
  static constexpr int32_t kLeftSlack = 2;

  explicit PackedRows(GBitmap& bitmap)
      : rows_(bitmap.row_count()),
        // One bit of shift on either side and a width up to 2 columns more still fit.
        words_per_row_((bitmap.column_count() + 2 * kLeftSlack) / 64 + 1),
        bits_(static_cast<size_t>(rows_ + 1) * words_per_row_, 0) {
    const int32_t columns = bitmap.column_count();
    for (int32_t r = 0; r < rows_; r++) {
      const unsigned char* pixels = bitmap.row(r);
      uint64_t* words = bits_.data() + static_cast<size_t>(r) * words_per_row_;
      for (int32_t x = 0; x < columns; x++)
        if (pixels[x]) words[(x + kLeftSlack) / 64] |= uint64_t{1} << ((x + kLeftSlack) % 64);
    }
  }

  [[nodiscard]] const uint64_t* row(int32_t r) const {
    const int32_t index = r >= 0 && r < rows_ ? r : rows_;  // the last row stays blank
    return bits_.data() + static_cast<size_t>(index) * words_per_row_;
  }
  [[nodiscard]] int32_t words_per_row() const { return words_per_row_; }

 private:
  int32_t rows_;
  int32_t words_per_row_;
  std::vector<uint64_t> bits_;
};

// Set bits of a word, without relying on a population-count instruction being available.
inline int32_t bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int32_t>((x * 0x0101010101010101ULL) >> 56);
}

// Differing pixels of one row pair, the candidate's columns moved left by xoff (−1 … 1).
int32_t row_differences(const uint64_t* glyph, const uint64_t* candidate, int32_t words,
                        int32_t xoff) {
  int32_t count = 0;
  for (int32_t k = 0; k < words; k++) {
    uint64_t moved = candidate[k];
    if (xoff > 0)
      moved = (moved >> 1) | (k + 1 < words ? candidate[k + 1] << 63 : 0);
    else if (xoff < 0)
      moved = (moved << 1) | (k > 0 ? candidate[k - 1] >> 63 : 0);
    count += bit_count(glyph[k] ^ moved);
  }
  return count;
}

// Differing pixels of the glyph's window (rows −1 … h, columns −1 … w) against the candidate
// shifted by (xoff, yoff); stops after the first row at which the count reaches give_up.
// With sizes at most 2 apart the window holds every black pixel of both bitmaps, so whole
// packed rows can be compared.
int32_t count_differences(const PackedRows& glyph, int32_t h, const PackedRows& candidate,
                          int32_t xoff, int32_t yoff, int32_t give_up) {
  const int32_t words = glyph.words_per_row() < candidate.words_per_row()
                            ? glyph.words_per_row()
                            : candidate.words_per_row();
  int32_t count = 0;
  for (int32_t y = -1; y <= h; y++) {
    count += row_differences(glyph.row(y), candidate.row(y + yoff), words, xoff);
    if (count >= give_up) break;
  }
  return count;
}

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

// What the parent choice keeps per glyph while it runs.
struct ParentSearch {
  std::vector<CandidateSize> sizes;
  std::vector<std::unique_ptr<PackedRows>> rows;
};

ParentChoice find_parent(std::vector<GlyphWork>& work, ParentSearch& search, int32_t i) {
  GBitmap& bitmap = *work[i].bitmap;
  const int32_t w = bitmap.column_count(), h = bitmap.row_count();
  const int32_t black = work[i].black;
  const int64_t bound = (21 * int64_t{w} * h + 50) / 100;
  int32_t best = bound > 2 ? static_cast<int32_t>(bound) : 2;
  int32_t best_j = -1;
  bitmap.ensure_margin(2);
  search.rows[i] = std::make_unique<PackedRows>(bitmap);
  const PackedRows& own = *search.rows[i];

  const CandidateSize* size = search.sizes.data();
  for (int32_t j = 0; j < i; j++) {
    // Sizes within 2 and black counts within best; unsigned wrap makes each a single test.
    const bool far = (static_cast<uint32_t>(size[j].width - w + 2) > 4u) |
                     (static_cast<uint32_t>(size[j].height - h + 2) > 4u) |
                     (std::abs(size[j].black - black) > best);
    if (far) continue;
    const int32_t cw = size[j].width, ch = size[j].height;
    const int32_t xoff = centre_offset(w, cw), yoff = centre_offset(h, ch);
    // The margins a pixel-by-pixel reader of this window would need; kept for the encoder's
    // later neighbourhood reads.
    const int32_t left_need = 2 - xoff, right_need = xoff - cw + w + 2;
    work[j].bitmap->ensure_margin(left_need > right_need ? left_need : right_need);
    const int32_t count = count_differences(own, h, *search.rows[j], xoff, yoff, best);
    if (count < best) {
      best = count;
      best_j = j;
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

Redirect plan_redirect(JB2Image& image, const std::vector<GlyphWork>& work, int32_t g,
                       bool lossy) {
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
  ParentSearch search;
  search.sizes.assign(n, CandidateSize{0, kNoCandidate, kNoCandidate});
  search.rows.resize(n);
  for (int32_t i = 0; i < n; i++) {
    JB2Glyph& glyph = image.glyph(i);
    GlyphWork& record = work[i];
    if (lossy && record.link >= 0) {
      glyph.parent = record.link;
      record.bitmap = nullptr;
      continue;
    }
    if (!record.bitmap || is_excluded(glyph)) continue;
    const ParentChoice choice = find_parent(work, search, i);
    if (choice.glyph >= 0) {
      glyph.parent = choice.glyph;
      if (choice.count == 0) {
        record.link = choice.glyph;
        record.bitmap = nullptr;
        search.rows[i].reset();
        continue;
      }
    }
    search.sizes[i] = CandidateSize{record.black, record.bitmap->column_count(),
                             record.bitmap->row_count()};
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
