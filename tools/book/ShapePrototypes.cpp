// ShapePrototypes: class prototypes by pixel majority, the dictionary made of them, and each
// page glyph's choice of reference by estimated cost.
#include "ShapePrototypes.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "GBitmap.h"
#include "GThreads.h"
#include "ShapeClassifier.h"
#include "ShapeSignature.h"

namespace {

// Members a part of a class needs for a prototype of its own.
constexpr size_t kLeastSubClassMembers = 8;
// Parts of a class with prototypes of their own, at most.
constexpr int32_t kSubPrototypes = 48;
// Components at most this many pixels wide and high are fragments, which a larger shape
// around them absorbs.
constexpr int32_t kFragmentSize = 10;
// A fragment inside no box and near no letter joins the grid groups when one of them lies this
// many pixels away at most.
constexpr int32_t kGroupReach = 200;
// A fragment this many rows above a letter at most, within its columns, is its dot or accent.
constexpr int32_t kDotGap = 10;
// A fragment whose box overlaps a letter's or lies this many columns or rows from it at most
// is a piece of that letter (the smallest such letter).
constexpr int32_t kTouchGap = 1;
// Rows of the bands that RowBands files boxes under.
constexpr int32_t kBandRows = 64;
// Rounds of voting: the later ones move the prototype's size and so the alignment.
constexpr int32_t kVotingRounds = 3;
// A member votes when it differs from the prototype in fewer pixels than this percent of its
// area (the lossless parent bound): a stray member must not blur the majority.
constexpr int32_t kVotingBound = 21;
// Earlier glyphs of its class on the page that a glyph considers besides its parent and its
// prototype.
constexpr size_t kClassmatesConsidered = 16;
// References costed per glyph: the fewest that differ in at most kCostedSpread times the
// fewest differing pixels (plus 2); the others rarely came out cheaper on scanned pages.
constexpr int32_t kCostedSpread = 2;
constexpr size_t kCostedAtMost = 8;
// Size differences beyond this are costed as this.
constexpr int32_t kLargestSizeDifference = 8;
// Rounds of choosing, each with the statistics of the choices before.
constexpr int32_t kChoicePasses = 2;
// Bits of a direct record's sizes, which a refinement does not code.
constexpr float kDirectSizeBits = 12.0F;
// The weight of a reference not yet named in the match-number estimate.
constexpr double kNewMatchWeight = 0.5;

// Pixels of a shape, rows from the bottom, one byte each; white outside.
struct Dense {
  int32_t rows = 0;
  int32_t columns = 0;
  std::vector<uint8_t> pixels;
  [[nodiscard]] uint32_t at(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= columns || y >= rows) return 0;
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(columns) + static_cast<size_t>(x)];
  }
};

Dense dense_of(const ShapeRuns& shape) {
  Dense d{shape.rows, shape.columns,
          std::vector<uint8_t>(static_cast<size_t>(shape.rows) * shape.columns, 0)};
  for (size_t k = 0; k < shape.runs.size(); k += 3)
    std::fill_n(d.pixels.begin() + static_cast<ptrdiff_t>(shape.runs[k]) * shape.columns +
                    shape.runs[k + 1],
                shape.runs[k + 2] - shape.runs[k + 1] + 1, 1);
  return d;
}

// The refinement alignment of a shape `size` columns (rows) wide over a tight reference
// `reference` wide: shape column x lies over reference column x + alignment.
int32_t alignment(int32_t size, int32_t reference) {
  return (size / 2 - size) - (reference / 2 - reference);
}

// A shape with its black count and pixels, ready for comparisons.
struct Shape {
  const ShapeRuns* runs = nullptr;
  int32_t black = 0;
  Dense dense;
};

Shape shape_of(const ShapeRuns& runs) {
  return Shape{&runs, black_pixels_of(runs), dense_of(runs)};
}

// Per member, the number of its shape among the distinct ones (exact copies share one, fitted
// and voting alike), in order of their first members, which `firsts` receives.
std::vector<size_t> distinct_shapes_of(const std::vector<const ShapeRuns*>& members,
                                       std::vector<size_t>& firsts) {
  std::vector<size_t> distinct_of(members.size());
  ShapeMap<size_t> distinct;
  for (size_t m = 0; m < members.size(); m++) {
    const auto [it, fresh] = distinct.emplace(members[m], firsts.size());
    if (fresh) firsts.push_back(m);
    distinct_of[m] = it->second;
  }
  return distinct_of;
}

// Pixels in which `shape` and `reference` differ with the shape (sx, sy) off the alignment.
int32_t differing_pixels(const Shape& shape, const Shape& reference, int32_t sx, int32_t sy) {
  const ShapeRuns& runs = *shape.runs;
  const int32_t dx = alignment(runs.columns, reference.dense.columns) + sx;
  const int32_t dy = alignment(runs.rows, reference.dense.rows) + sy;
  const Dense& r = reference.dense;
  int32_t overlap = 0;
  for (size_t k = 0; k < runs.runs.size(); k += 3) {
    const int32_t y = runs.runs[k] + dy;
    if (y < 0 || y >= r.rows) continue;
    const int32_t first = std::max(runs.runs[k + 1] + dx, 0);
    const int32_t last = std::min(runs.runs[k + 2] + dx, r.columns - 1);
    const uint8_t* row = r.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(r.columns);
    for (int32_t x = first; x <= last; x++) overlap += row[x];
  }
  return shape.black + reference.black - 2 * overlap;
}

// An offset from the alignment and the pixels that differ there.
struct Fit {
  int32_t count = INT32_MAX;
  int32_t sx = 0;
  int32_t sy = 0;
};

// The offset of at most a pixel each way with the fewest differing pixels; on a tie the
// first in the order (0, 0), then rows from −1 and columns from −1.
Fit best_fit(const Shape& shape, const Shape& reference) {
  Fit best{differing_pixels(shape, reference, 0, 0), 0, 0};
  for (int32_t sy = -1; sy <= 1; sy++)
    for (int32_t sx = -1; sx <= 1; sx++) {
      if (sx == 0 && sy == 0) continue;
      const int32_t count = differing_pixels(shape, reference, sx, sy);
      if (count < best.count) best = Fit{count, sx, sy};
    }
  return best;
}

// The runs of the cells of `votes` (width × height, rows from the bottom) where more than half
// of `voters` are black, cut to their black area; on a tie `previous` (laid at `margin`)
// decides.
ShapeRuns majority_of(const std::vector<int32_t>& votes, int32_t width, int32_t height,
                      int32_t voters, const Dense& previous, int32_t margin) {
  const auto black_at = [&](int32_t x, int32_t y) {
    const int32_t twice = 2 * votes[static_cast<size_t>(y) * width + x];
    if (twice != voters) return twice > voters;
    return previous.at(x - margin, y - margin) != 0;
  };
  int32_t left = width, right = -1, bottom = height, top = -1;
  for (int32_t y = 0; y < height; y++)
    for (int32_t x = 0; x < width; x++)
      if (black_at(x, y)) {
        left = std::min(left, x);
        right = std::max(right, x);
        bottom = std::min(bottom, y);
        top = std::max(top, y);
      }
  ShapeRuns shape;
  if (right < 0) return shape;
  shape.rows = top - bottom + 1;
  shape.columns = right - left + 1;
  for (int32_t y = top; y >= bottom; y--)
    for (int32_t x = left; x <= right; x++) {
      if (!black_at(x, y)) continue;
      const int32_t first = x;
      while (x + 1 <= right && black_at(x + 1, y)) x++;
      shape.runs.insert(shape.runs.end(), {y - bottom, first - left, x - left});
    }
  return shape;
}

// A placed glyph's box in page coordinates, right and top exclusive.
struct Box {
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
  int32_t top = 0;
  [[nodiscard]] bool contains(const Box& other) const {
    return left <= other.left && bottom <= other.bottom && other.right <= right && other.top <= top;
  }
  [[nodiscard]] int64_t area() const { return int64_t{right - left} * (top - bottom); }
  // The white columns or rows between the boxes, the larger of the two; 0 when they overlap.
  [[nodiscard]] int32_t gap_to(const Box& other) const {
    return std::max(
        {0, other.left - right, left - other.right, other.bottom - top, bottom - other.top});
  }
  // True when `other` lies above this box, within its columns.
  [[nodiscard]] bool is_below(const Box& other) const {
    return other.bottom >= top && left < other.right && other.left < right;
  }
  void extend(const Box& other) {
    left = std::min(left, other.left);
    bottom = std::min(bottom, other.bottom);
    right = std::max(right, other.right);
    top = std::max(top, other.top);
  }
};

// Parts of a class whose members fit a prototype of their own better than `prototype`: in
// turn, the members closer to the one left that fits `prototype` worst (by its share of
// differing pixels) than to `prototype`, up to kSubPrototypes parts of kLeastSubClassMembers
// members or more.
std::vector<std::vector<size_t>> far_parts(const std::vector<const ShapeRuns*>& members,
                                           const ShapeRuns& prototype) {
  std::vector<std::vector<size_t>> parts;
  if (members.size() < 2 * kLeastSubClassMembers) return parts;
  const Shape centre = shape_of(prototype);
  // Each distinct member is fitted once (on rendered pages most members of a class are copies).
  std::vector<size_t> firsts;
  const std::vector<size_t> distinct_of = distinct_shapes_of(members, firsts);
  std::vector<Shape> shapes;  // the distinct members
  for (const size_t m : firsts) shapes.push_back(shape_of(*members[m]));
  std::vector<int32_t> near(shapes.size());
  std::vector<double> share(shapes.size());
  for (size_t d = 0; d < shapes.size(); d++) {
    near[d] = best_fit(shapes[d], centre).count;
    share[d] = near[d] / static_cast<double>(shapes[d].runs->rows * shapes[d].runs->columns);
  }
  const auto share_of = [&](size_t m) { return share[distinct_of[m]]; };
  std::vector<bool> taken(members.size(), false);
  std::vector<int32_t> fit(shapes.size());  // per distinct member, its fit to the round's worst
  for (int32_t round = 0; round < kSubPrototypes; round++) {
    size_t worst = members.size();
    for (size_t m = 0; m < members.size(); m++)
      if (!taken[m] && (worst == members.size() || share_of(m) > share_of(worst))) worst = m;
    if (worst == members.size()) break;
    taken[worst] = true;
    std::vector<size_t> part = {worst};
    std::fill(fit.begin(), fit.end(), -1);
    const Shape& worst_shape = shapes[distinct_of[worst]];
    for (size_t m = 0; m < members.size(); m++) {
      if (taken[m]) continue;
      const size_t d = distinct_of[m];
      if (fit[d] < 0) fit[d] = best_fit(shapes[d], worst_shape).count;
      if (fit[d] < near[d]) part.push_back(m);
    }
    if (part.size() < kLeastSubClassMembers) continue;
    std::sort(part.begin(), part.end());
    for (const size_t m : part) taken[m] = true;
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace

namespace {

// Boxes filed under the bands of kBandRows rows they cover, each band in the order the boxes
// came: the boxes near a few rows are those of a few bands, not all of them.
class RowBands {
 public:
  // `order` lists indices into `boxes`, which must outlive this; rows lie in 0 … height − 1
  // (others count as the nearest).
  RowBands(const std::vector<Box>& boxes, const std::vector<int32_t>& order, int32_t height)
      : last_band_(std::max(height - 1, 0) / kBandRows),
        bands_(static_cast<size_t>(last_band_) + 1),
        position_(boxes.size()) {
    for (size_t i = 0; i < order.size(); i++) {
      const int32_t k = order[i];
      const Box& b = boxes[static_cast<size_t>(k)];
      for (int32_t band = band_of(b.bottom); band <= band_of(b.top - 1); band++)
        bands_[static_cast<size_t>(band)].push_back(k);
      position_[static_cast<size_t>(k)] = i;
    }
  }

  // The boxes that cover any of the rows from `low` to below `high`, in their order.
  const std::vector<int32_t>& covering(int32_t low, int32_t high) {
    const int32_t first = band_of(low), last = band_of(high - 1);
    if (first == last) return bands_[static_cast<size_t>(first)];
    near_.clear();
    for (int32_t band = first; band <= last; band++)
      near_.insert(near_.end(), bands_[static_cast<size_t>(band)].begin(),
                   bands_[static_cast<size_t>(band)].end());
    std::sort(near_.begin(), near_.end(), [&](int32_t a, int32_t b) {
      return position_[static_cast<size_t>(a)] < position_[static_cast<size_t>(b)];
    });
    near_.erase(std::unique(near_.begin(), near_.end()), near_.end());
    return near_;
  }

 private:
  [[nodiscard]] int32_t band_of(int32_t row) const {
    return std::clamp(row / kBandRows, int32_t{0}, last_band_);
  }

  int32_t last_band_;
  std::vector<std::vector<int32_t>> bands_;
  std::vector<size_t> position_;  // per box its place in the order
  std::vector<int32_t> near_;     // covering's answer across bands
};

std::vector<int32_t> pieces_and(int32_t host, const std::vector<int32_t>& pieces) {
  std::vector<int32_t> all = {host};
  all.insert(all.end(), pieces.begin(), pieces.end());
  return all;
}
}  // namespace

GSmartPointer<JB2Image> with_fragments_absorbed(JB2Image& image) {
  const int32_t count = image.placement_count();
  std::vector<Box> boxes(static_cast<size_t>(count));
  std::vector<bool> regular(static_cast<size_t>(count), false);
  for (int32_t k = 0; k < count; k++) {
    const JB2Placement& p = image.placement(k);
    const JB2Glyph& glyph = image.glyph(static_cast<int32_t>(p.glyph));
    if (glyph.bitmap == nullptr) continue;
    boxes[static_cast<size_t>(k)] = Box{p.left, p.bottom, p.left + glyph.bitmap->column_count(),
                                        p.bottom + glyph.bitmap->row_count()};
    regular[static_cast<size_t>(k)] = (glyph.user_data & kGlyphGroupFlag) == 0;
  }
  const auto is_fragment = [&](int32_t k) {
    const Box& b = boxes[static_cast<size_t>(k)];
    return regular[static_cast<size_t>(k)] && b.right - b.left <= kFragmentSize &&
           b.top - b.bottom <= kFragmentSize;
  };
  // The larger placements by left edge, so that a fragment looks only at those to its left.
  std::vector<int32_t> by_left;
  for (int32_t k = 0; k < count; k++)
    if (boxes[static_cast<size_t>(k)].area() > 0 && !is_fragment(k)) by_left.push_back(k);
  std::stable_sort(by_left.begin(), by_left.end(), [&](int32_t a, int32_t b) {
    return boxes[static_cast<size_t>(a)].left < boxes[static_cast<size_t>(b)].left;
  });
  // Every placement a box is compared with lies within a few rows of it, but for the grid
  // groups, which are few: the others are looked up by the rows they cover instead of all of
  // them for every box.
  RowBands larger(boxes, by_left, image.height());
  std::vector<int32_t> groups_by_left;
  for (const int32_t h : by_left)
    if (!regular[static_cast<size_t>(h)]) groups_by_left.push_back(h);
  // Per placement, the larger placement that absorbs it (the smallest box around it), or −1.
  std::vector<int32_t> host(static_cast<size_t>(count), -1);
  std::vector<std::vector<int32_t>> absorbed(static_cast<size_t>(count));
  for (int32_t k = 0; k < count; k++) {
    if (!regular[static_cast<size_t>(k)]) continue;
    const Box& f = boxes[static_cast<size_t>(k)];
    if (!is_fragment(k)) {
      // A larger piece inside a larger letter's box, which covers its bottom row.
      int32_t around = -1;
      for (const int32_t h : larger.covering(f.bottom, f.bottom + 1)) {
        const Box& b = boxes[static_cast<size_t>(h)];
        if (b.left > f.left) break;
        if (h != k && regular[static_cast<size_t>(h)] && b.contains(f) && b.area() > f.area() &&
            (around < 0 || b.area() < boxes[static_cast<size_t>(around)].area()))
          around = h;
      }
      if (around >= 0) host[static_cast<size_t>(k)] = around;
      continue;
    }
    int32_t best = -1;
    int32_t below = -1, below_gap = kDotGap + 1;
    int32_t touching = -1;
    int32_t nearest = -1, nearest_gap = kGroupReach + 1;
    // A box around the fragment, a letter at most kDotGap rows below it, one touching it.
    for (const int32_t h : larger.covering(f.bottom - kDotGap - 1, f.top + kTouchGap + 1)) {
      const Box& b = boxes[static_cast<size_t>(h)];
      if (b.left > f.right + kGroupReach) break;
      if (b.contains(f) && (best < 0 || b.area() < boxes[static_cast<size_t>(best)].area()))
        best = h;
      if (regular[static_cast<size_t>(h)] && b.is_below(f) && f.bottom - b.top < below_gap) {
        below = h;
        below_gap = f.bottom - b.top;
      }
      if (regular[static_cast<size_t>(h)] && b.gap_to(f) <= kTouchGap &&
          (touching < 0 || b.area() < boxes[static_cast<size_t>(touching)].area()))
        touching = h;
    }
    for (const int32_t h : groups_by_left) {
      const Box& b = boxes[static_cast<size_t>(h)];
      if (b.left > f.right + kGroupReach) break;
      if (b.gap_to(f) < nearest_gap) {
        nearest = h;
        nearest_gap = b.gap_to(f);
      }
    }
    if (best < 0) best = touching;
    if (best < 0) best = below;
    if (best < 0) best = nearest;
    if (best < 0) continue;
    host[static_cast<size_t>(k)] = best;
  }
  // The grid groups become one: one record instead of one per cell, and the white between them
  // costs next to nothing.
  int32_t first_group = -1;
  for (int32_t k = 0; k < count; k++) {
    if (regular[static_cast<size_t>(k)] || boxes[static_cast<size_t>(k)].area() == 0) continue;
    if (first_group < 0)
      first_group = k;
    else
      host[static_cast<size_t>(k)] = first_group;
  }
  // A piece of a piece belongs to the shape that draws the latter.
  for (int32_t k = 0; k < count; k++) {
    int32_t root = host[static_cast<size_t>(k)];
    if (root < 0) continue;
    while (host[static_cast<size_t>(root)] >= 0) root = host[static_cast<size_t>(root)];
    absorbed[static_cast<size_t>(root)].push_back(k);
  }

  GSmartPointer<JB2Image> result = JB2Image::make();
  result->set_dimensions(image.width(), image.height());
  for (int32_t k = 0; k < count; k++) {
    if (host[static_cast<size_t>(k)] >= 0) continue;
    const JB2Placement& p = image.placement(k);
    JB2Glyph glyph = image.glyph(static_cast<int32_t>(p.glyph));
    const std::vector<int32_t>& pieces = absorbed[static_cast<size_t>(k)];
    JB2Placement placement = p;
    if (!pieces.empty()) {
      // The runs of the larger shape and of its pieces, top row first and left to right.
      Box around = boxes[static_cast<size_t>(k)];
      for (const int32_t piece : pieces) around.extend(boxes[static_cast<size_t>(piece)]);
      std::vector<std::array<int32_t, 3>> runs;
      for (const int32_t part : pieces_and(k, pieces)) {
        const JB2Placement& q = image.placement(part);
        const ShapeRuns shape = shape_runs_of(*image.glyph(static_cast<int32_t>(q.glyph)).bitmap);
        const int32_t dx = q.left - around.left, dy = q.bottom - around.bottom;
        for (size_t r = 0; r < shape.runs.size(); r += 3)
          runs.push_back({shape.runs[r] + dy, shape.runs[r + 1] + dx, shape.runs[r + 2] + dx});
      }
      std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
        return a[0] != b[0] ? a[0] > b[0] : a[1] < b[1];
      });
      GBitmapPacker packer(around.top - around.bottom, around.right - around.left, 0);
      for (const auto& run : runs) packer.add_run(run[0], run[1], run[2]);
      glyph.bitmap = packer.finish();
      placement.left = static_cast<uint16_t>(around.left);
      placement.bottom = static_cast<uint16_t>(around.bottom);
    }
    placement.glyph = static_cast<uint32_t>(result->add_glyph(glyph));
    result->add_placement(placement);
  }
  return result;
}

GroupClassification::GroupClassification(int resolution, int level)
    : classification_(signatures_, resolution, options_, [this](size_t shape) {
        signatures_.distinct[shape] = make_signature(*shape_bitmaps_[shape]);
        shape_bitmaps_[shape] = nullptr;
      }) {
  set_aggression(options_, level);
}

void GroupClassification::number_shapes(const GroupPage& page) {
  const size_t p = pages_added_++;
  for (size_t g = 0; g < page.is_candidate.size(); g++) {
    if (!page.is_candidate[g]) continue;
    grouped_.entries.push_back(GroupEntry{p, static_cast<int32_t>(g)});
    const auto [it, fresh] =
        number_of_shape_.emplace(&page.keys[g], static_cast<int32_t>(number_of_shape_.size()));
    if (fresh) {
      shape_bitmaps_.push_back(page.image->glyph(static_cast<int32_t>(g)).bitmap);
      signatures_.distinct.emplace_back();  // made by the classification
    }
    signatures_.of_glyph.push_back(it->second);
  }
}

void GroupClassification::add_page(const GroupPage& page) { number_shapes(page); }

void GroupClassification::classify_until(const std::function<bool()>& stop) {
  classification_.add_new_glyphs_until(stop);
}

GroupClasses GroupClassification::classes(const std::vector<GroupPage*>& pages, int32_t threads) {
  for (size_t p = pages_added_; p < pages.size(); p++) number_shapes(*pages[p]);
  classification_.add_new_glyphs(threads);
  grouped_.classes = classification_.classes();
  grouped_.shape_of = std::move(signatures_.of_glyph);  // the classification is done with them
  return std::move(grouped_);
}

GroupClasses classify_group(const std::vector<GroupPage*>& pages, int resolution, int level,
                            int32_t threads, GroupClassification* started) {
  if (started != nullptr) return started->classes(pages, threads);
  GroupClassification own(resolution, level);
  return own.classes(pages, threads);
}

ShapeRuns prototype_of(const std::vector<const ShapeRuns*>& members) {
  // Exact copies fit alike and vote alike, so each distinct member is fitted once and votes
  // with its number of copies (on rendered pages most members of a part are copies).
  std::vector<size_t> firsts;
  const std::vector<size_t> distinct_of = distinct_shapes_of(members, firsts);
  std::vector<Shape> shapes;
  for (const size_t m : firsts)
    shapes.push_back(Shape{members[m], black_pixels_of(*members[m]), Dense()});
  std::vector<int32_t> copies(shapes.size(), 0);
  for (const size_t d : distinct_of) copies[d]++;
  ShapeRuns current = *members.front();
  for (int32_t round = 0; round < kVotingRounds; round++) {
    const Shape prototype = shape_of(current);
    // Room for the parts of larger or shifted members beyond the prototype.
    int32_t margin = 0;
    for (const ShapeRuns* member : members)
      margin = std::max(
          {margin, member->columns - current.columns + 2, member->rows - current.rows + 2});
    const int32_t width = current.columns + 2 * margin, height = current.rows + 2 * margin;
    std::vector<int32_t> votes(static_cast<size_t>(width) * height, 0);
    int32_t voters = 0;
    for (size_t m = 0; m < shapes.size(); m++) {
      const Shape& member = shapes[m];
      const ShapeRuns& runs = *member.runs;
      const int32_t bound = std::max((kVotingBound * runs.columns * runs.rows + 50) / 100, 2);
      const Fit fit = best_fit(member, prototype);
      if (fit.count >= bound) continue;
      const int32_t weight = copies[m];
      voters += weight;
      const int32_t dx = alignment(runs.columns, current.columns) + fit.sx + margin;
      const int32_t dy = alignment(runs.rows, current.rows) + fit.sy + margin;
      for (size_t k = 0; k < runs.runs.size(); k += 3) {
        int32_t* row = &votes[static_cast<size_t>(runs.runs[k] + dy) * width];
        for (int32_t x = runs.runs[k + 1]; x <= runs.runs[k + 2]; x++) row[x + dx] += weight;
      }
    }
    if (voters == 0) break;
    ShapeRuns next = majority_of(votes, width, height, voters, prototype.dense, margin);
    if (next.runs.empty() || next == current) break;
    current = std::move(next);
  }
  current.hash = hash_of(current);
  return current;
}

ShapeDictionary build_prototype_dictionary(std::vector<GroupPage*>& pages, int resolution,
                                           int32_t threads, GroupClassification* started) {
  const GroupClasses grouped =
      classify_group(pages, resolution, kPrototypeClassLevel, threads, started);
  const std::vector<GroupEntry>& entries = grouped.entries;
  const ShapeClasses& classes = grouped.classes;

  // Each class's members in entry order, the classes in order of their first members.
  std::vector<std::vector<size_t>> members(static_cast<size_t>(classes.count) + 1);
  std::vector<int32_t> order;
  for (size_t k = 0; k < entries.size(); k++) {
    const int32_t c = classes.class_of[k];
    if (c <= 0) continue;
    if (members[static_cast<size_t>(c)].empty()) order.push_back(c);
    members[static_cast<size_t>(c)].push_back(k);
  }

  // The prototypes of the classes found on several pages, side by side.
  std::vector<ShapeRuns> prototypes(order.size());
  std::vector<uint8_t> shared(order.size(), 0);  // bytes: written side by side
  std::vector<std::vector<ShapeRuns>> sub_prototypes(order.size());
  std::vector<std::vector<std::vector<size_t>>> sub_members(order.size());
  run_in_parallel(static_cast<int32_t>(order.size()), threads, [&](int32_t i) {
    const std::vector<size_t>& list = members[static_cast<size_t>(order[static_cast<size_t>(i)])];
    for (const size_t k : list)
      if (entries[k].page != entries[list.front()].page) shared[static_cast<size_t>(i)] = 1;
    if (shared[static_cast<size_t>(i)] == 0) return;
    std::vector<const ShapeRuns*> shapes;
    for (const size_t k : list)
      shapes.push_back(&pages[entries[k].page]->keys[static_cast<size_t>(entries[k].glyph)]);
    prototypes[static_cast<size_t>(i)] = prototype_of(shapes);
    for (std::vector<size_t>& part : far_parts(shapes, prototypes[static_cast<size_t>(i)])) {
      std::vector<const ShapeRuns*> far;
      bool several_pages = false;
      for (const size_t m : part) {
        far.push_back(shapes[m]);
        several_pages |= entries[list[m]].page != entries[list[part.front()]].page;
      }
      if (!several_pages) continue;
      sub_prototypes[static_cast<size_t>(i)].push_back(prototype_of(far));
      sub_members[static_cast<size_t>(i)].push_back(std::move(part));
    }
    // The class's own prototype from the members that no part took.
    std::vector<bool> in_part(list.size(), false);
    for (const std::vector<size_t>& part : sub_members[static_cast<size_t>(i)])
      for (const size_t m : part) in_part[m] = true;
    std::vector<const ShapeRuns*> rest;
    for (size_t m = 0; m < list.size(); m++)
      if (!in_part[m]) rest.push_back(shapes[m]);
    if (!rest.empty() && rest.size() < list.size())
      prototypes[static_cast<size_t>(i)] = prototype_of(rest);
  });

  for (GroupPage* page : pages) page->prototype.assign(page->is_candidate.size(), -1);
  for (GroupPage* page : pages) page->sub_prototype.assign(page->is_candidate.size(), -1);
  ShapeDictionary dictionary;
  const auto index_of = [&](ShapeRuns& prototype) {
    // Two classes may vote for one shape; the dictionary holds distinct shapes.
    const auto found = std::find(dictionary.shapes.begin(), dictionary.shapes.end(), prototype);
    const auto index = static_cast<int32_t>(found - dictionary.shapes.begin());
    if (found == dictionary.shapes.end()) dictionary.shapes.push_back(std::move(prototype));
    return index;
  };
  for (size_t i = 0; i < order.size(); i++) {
    if (shared[i] == 0) continue;
    const std::vector<size_t>& list = members[static_cast<size_t>(order[i])];
    const int32_t index = index_of(prototypes[i]);
    for (const size_t k : list)
      pages[entries[k].page]->prototype[static_cast<size_t>(entries[k].glyph)] = index;
    for (size_t j = 0; j < sub_members[i].size(); j++) {
      const int32_t sub = index_of(sub_prototypes[i][j]);
      if (sub == index) continue;
      for (const size_t m : sub_members[i][j])
        pages[entries[list[m]].page]->sub_prototype[static_cast<size_t>(entries[list[m]].glyph)] =
            sub;
    }
  }

  for (GroupPage* page : pages) {
    page->dictionary_index.assign(page->is_candidate.size(), -1);
    page->local_link.assign(page->is_candidate.size(), -1);
    page->lossy = false;
  }
  dictionary.parents = code_dictionary_shapes(dictionary, threads);
  return dictionary;
}

namespace {

// Blank columns (or rows) before and after a tight shape; the refinement aligns the padded
// bitmap's centre.
struct Padding {
  int32_t left = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t top = 0;
  [[nodiscard]] bool is_none() const { return left + right + bottom + top == 0; }
};

// The fewest blank columns before and after a shape `size` wide that move it `shift` off the
// alignment (the earlier `before` on a tie).
void pad_for_shift(int32_t size, int32_t shift, int32_t& before, int32_t& after) {
  for (int32_t total = 0; total <= 4; total++)
    for (before = 0; before <= total; before++) {
      after = total - before;
      const int32_t padded = size + total;
      if (before - (padded - padded / 2) + (size - size / 2) == shift) return;
    }
  before = after = 0;  // not reached: 2 columns reach every shift of −1 … 1
}

Padding padding_for(const ShapeRuns& shape, const Fit& fit) {
  Padding pad;
  pad_for_shift(shape.columns, fit.sx, pad.left, pad.right);
  pad_for_shift(shape.rows, fit.sy, pad.bottom, pad.top);
  return pad;
}

// Per template value and pixel, and per size difference of a refinement from its reference,
// how often the page's first choices coded it, and the bits that an adaptive coder roughly
// spends on it.
struct TemplateCosts {
  std::vector<uint32_t> direct_counts = std::vector<uint32_t>(2 * 1024, 0);
  std::vector<uint32_t> refine_counts = std::vector<uint32_t>(2 * 2048, 0);
  std::vector<uint32_t> size_counts = std::vector<uint32_t>(2 * kLargestSizeDifference + 1, 0);
  uint32_t sizes = 0;
  std::vector<float> direct;
  std::vector<float> refine;

  static size_t size_index(int32_t difference) {
    return static_cast<size_t>(
        std::clamp(difference, -kLargestSizeDifference, kLargestSizeDifference) +
        kLargestSizeDifference);
  }
  void count_size(int32_t difference) {
    size_counts[size_index(difference)]++;
    sizes++;
  }
  [[nodiscard]] float size_bits(int32_t difference) const {
    return static_cast<float>(-std::log2((size_counts[size_index(difference)] + 0.5) /
                                         (sizes + 0.5 * static_cast<double>(size_counts.size()))));
  }

  static std::vector<float> bits_of(const std::vector<uint32_t>& counts) {
    std::vector<float> bits(counts.size(), 0);
    for (size_t t = 0; t < counts.size(); t += 2) {
      const double total = counts[t] + counts[t + 1] + 1.0;
      bits[t] = static_cast<float>(-std::log2((counts[t] + 0.5) / total));
      bits[t + 1] = static_cast<float>(-std::log2((counts[t + 1] + 0.5) / total));
    }
    return bits;
  }
  void learn() {
    direct = bits_of(direct_counts);
    refine = bits_of(refine_counts);
  }
};

// Calls visit(template value, pixel) for every pixel of direct coding, in coding order.
template <typename Visit>
void walk_direct(const Dense& shape, Visit&& visit) {
  // The pixels with two white columns on each side and two white rows above, so that the
  // template reads no bounds.
  const int32_t w = shape.columns, h = shape.rows, stride = w + 4;
  std::vector<uint8_t> framed(static_cast<size_t>(stride) * (h + 2), 0);
  for (int32_t y = 0; y < h; y++)
    std::copy_n(shape.pixels.begin() + static_cast<ptrdiff_t>(y) * w, w,
                framed.begin() + static_cast<ptrdiff_t>(y) * stride + 2);
  for (int32_t y = h - 1; y >= 0; y--) {
    const uint8_t* c = framed.data() + static_cast<size_t>(y) * stride + 2;
    const uint8_t* a1 = c + stride;
    const uint8_t* a2 = a1 + stride;
    for (int32_t x = 0; x < w; x++) {
      const uint32_t t = (a2[x - 1] << 9) | (a2[x] << 8) | (a2[x + 1] << 7) | (a1[x - 2] << 6) |
                         (a1[x - 1] << 5) | (a1[x] << 4) | (a1[x + 1] << 3) | (a1[x + 2] << 2) |
                         (c[x - 2] << 1) | c[x - 1];
      visit(t, static_cast<uint32_t>(c[x]));
    }
  }
}

// The same for the refinement of `shape` padded by `pad` from the tight `reference`.
template <typename Visit>
void walk_refinement(const Dense& shape, const Padding& pad, const Dense& reference,
                     Visit&& visit) {
  const int32_t w = shape.columns + pad.left + pad.right;
  const int32_t h = shape.rows + pad.bottom + pad.top;
  const int32_t dx = alignment(w, reference.columns), dy = alignment(h, reference.rows);
  // Per coded pixel and one around: bit 0 the shape's pixel, bit 1 the reference's below it.
  const int32_t stride = w + 2;
  std::vector<uint8_t> plane(static_cast<size_t>(stride) * (h + 2), 0);
  for (int32_t y = -1; y <= h; y++) {
    uint8_t* row = plane.data() + static_cast<size_t>(y + 1) * stride + 1;
    for (int32_t x = -1; x <= w; x++)
      row[x] = static_cast<uint8_t>(shape.at(x - pad.left, y - pad.bottom) |
                                    (reference.at(x + dx, y + dy) << 1));
  }
  for (int32_t y = h - 1; y >= 0; y--) {
    const uint8_t* down = plane.data() + static_cast<size_t>(y) * stride + 1;
    const uint8_t* mid = down + stride;
    const uint8_t* up = mid + stride;
    for (int32_t x = 0; x < w; x++) {
      const uint32_t t = ((up[x - 1] & 1U) << 10) | ((up[x] & 1U) << 9) | ((up[x + 1] & 1U) << 8) |
                         ((mid[x - 1] & 1U) << 7) | ((up[x] >> 1) << 6) | ((mid[x - 1] >> 1) << 5) |
                         ((mid[x] >> 1) << 4) | ((mid[x + 1] >> 1) << 3) |
                         ((down[x - 1] >> 1) << 2) | ((down[x] >> 1) << 1) | (down[x + 1] >> 1);
      visit(t, mid[x] & 1U);
    }
  }
}

// A reference for a glyph: −1 for direct coding.
struct Option {
  int32_t parent = -1;
  Fit fit;
};

// The record of `shape` refined from `reference` as `option` says: counted, and costed.
void count_refinement(const Shape& shape, const Option& option, const Shape& reference,
                      TemplateCosts& costs) {
  const Padding pad = padding_for(*shape.runs, option.fit);
  costs.count_size(shape.dense.columns + pad.left + pad.right - reference.dense.columns);
  costs.count_size(shape.dense.rows + pad.bottom + pad.top - reference.dense.rows);
  walk_refinement(shape.dense, pad, reference.dense,
                  [&](uint32_t t, uint32_t pixel) { costs.refine_counts[2 * t + pixel]++; });
}

float refinement_bits(const Shape& shape, const Option& option, const Shape& reference,
                      const TemplateCosts& costs) {
  const Padding pad = padding_for(*shape.runs, option.fit);
  float bits =
      costs.size_bits(shape.dense.columns + pad.left + pad.right - reference.dense.columns) +
      costs.size_bits(shape.dense.rows + pad.bottom + pad.top - reference.dense.rows);
  walk_refinement(shape.dense, pad, reference.dense,
                  [&](uint32_t t, uint32_t pixel) { bits += costs.refine[2 * t + pixel]; });
  return bits;
}

}  // namespace

void choose_refinements(JB2Image& image, int32_t shared,
                        const std::vector<int32_t>& prototype_of_glyph,
                        const std::vector<int32_t>& sub_prototype_of_glyph,
                        const std::vector<int32_t>& own_index) {
  const int32_t glyphs = image.glyph_count();
  // The tight shapes as the parent choice saw them, made when first needed.
  std::vector<ShapeRuns> runs(static_cast<size_t>(glyphs));
  std::vector<Shape> shapes(static_cast<size_t>(glyphs));
  const auto shape = [&](int32_t g) -> const Shape& {
    Shape& s = shapes[static_cast<size_t>(g)];
    if (s.runs == nullptr) {
      runs[static_cast<size_t>(g)] = shape_runs_of(*image.glyph(g).bitmap);
      s = shape_of(runs[static_cast<size_t>(g)]);
    }
    return s;
  };
  std::vector<int32_t> prototype(static_cast<size_t>(glyphs), -1);
  std::vector<int32_t> sub_prototype(static_cast<size_t>(glyphs), -1);
  for (size_t g = 0; g < own_index.size() && g < prototype_of_glyph.size(); g++)
    prototype[static_cast<size_t>(own_index[g])] = prototype_of_glyph[g];
  for (size_t g = 0; g < own_index.size() && g < sub_prototype_of_glyph.size(); g++)
    sub_prototype[static_cast<size_t>(own_index[g])] = sub_prototype_of_glyph[g];
  // Per class prototype, the prototypes of its parts that the page's glyphs name.
  std::map<int32_t, std::vector<int32_t>> parts_of;
  for (int32_t g = 0; g < glyphs; g++) {
    const int32_t d = prototype[static_cast<size_t>(g)],
                  part = sub_prototype[static_cast<size_t>(g)];
    if (d < 0 || part < 0) continue;
    std::vector<int32_t>& parts = parts_of[d];
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
  }
  std::vector<std::vector<int32_t>> placements_of(static_cast<size_t>(glyphs));
  for (int32_t k = 0; k < image.placement_count(); k++)
    placements_of[image.placement(k).glyph].push_back(k);
  const auto stays_on_page = [&](int32_t g, const Padding& pad) {
    const ShapeRuns& r = *shape(g).runs;
    for (const int32_t k : placements_of[static_cast<size_t>(g)]) {
      const JB2Placement& p = image.placement(k);
      if (p.left < pad.left || p.bottom < pad.bottom ||
          p.left + r.columns + pad.right > image.width() ||
          p.bottom + r.rows + pad.top > image.height())
        return false;
    }
    return true;
  };

  // Every reference at every offset, and the first choice: the fewest differing pixels. Its
  // records teach the costs of the second.
  std::vector<std::vector<Option>> options(static_cast<size_t>(glyphs));
  std::vector<Option> first(static_cast<size_t>(glyphs));
  std::map<int32_t, std::vector<int32_t>> classmates;  // per prototype, in glyph order
  TemplateCosts costs;
  // The statistics of coding glyph g as the option says, into `costs`.
  const auto count_option = [&](int32_t g, const Option& o) {
    if (o.parent < 0)
      walk_direct(shape(g).dense,
                  [&](uint32_t t, uint32_t pixel) { costs.direct_counts[2 * t + pixel]++; });
    else
      count_refinement(shape(g), o, shape(o.parent), costs);
  };
  for (int32_t g = shared; g < glyphs; g++) {
    const JB2Glyph& glyph = image.glyph(g);
    if (glyph.bitmap == nullptr || (glyph.user_data & kGlyphGroupFlag) != 0) continue;
    const int32_t d = prototype[static_cast<size_t>(g)];
    std::vector<int32_t> references = {glyph.parent, d, sub_prototype[static_cast<size_t>(g)]};
    if (d >= 0) {
      const std::vector<int32_t>& parts = parts_of[d];
      references.insert(references.end(), parts.begin(), parts.end());
      std::vector<int32_t>& earlier = classmates[d];
      const size_t from =
          earlier.size() > kClassmatesConsidered ? earlier.size() - kClassmatesConsidered : 0;
      references.insert(references.end(), earlier.begin() + static_cast<ptrdiff_t>(from),
                        earlier.end());
      earlier.push_back(g);
    }
    std::vector<Option>& list = options[static_cast<size_t>(g)];
    int32_t fewest = INT32_MAX;
    for (size_t r = 0; r < references.size(); r++) {
      const int32_t reference = references[r];
      if (reference < 0 || image.glyph(reference).bitmap == nullptr ||
          std::find(references.begin(), references.begin() + static_cast<ptrdiff_t>(r),
                    reference) != references.begin() + static_cast<ptrdiff_t>(r))
        continue;
      // At every offset the pixels differ at least by the difference in black; beyond the
      // spread of the fewest so far, none of them would be costed.
      if (fewest < INT32_MAX &&
          std::abs(shape(g).black - shape(reference).black) > kCostedSpread * fewest + 2)
        continue;
      for (int32_t sy = -1; sy <= 1; sy++)
        for (int32_t sx = -1; sx <= 1; sx++) {
          const Fit fit{differing_pixels(shape(g), shape(reference), sx, sy), sx, sy};
          if (!stays_on_page(g, padding_for(*shape(g).runs, fit))) continue;
          list.push_back(Option{reference, fit});
          fewest = std::min(fewest, fit.count);
        }
    }
    Option& best = first[static_cast<size_t>(g)];
    for (const Option& o : list)
      if (o.fit.count < best.fit.count) best = o;
    count_option(g, best);
  }
  costs.learn();

  // Match numbers: a reference that many records name is cheap to name once more.
  std::vector<uint32_t> uses(static_cast<size_t>(glyphs), 0);
  uint32_t all_uses = 0;
  const auto count_uses = [&](const std::vector<Option>& chosen) {
    std::fill(uses.begin(), uses.end(), 0);
    all_uses = 0;
    for (int32_t g = 0; g < glyphs; g++) {
      const size_t copies = placements_of[static_cast<size_t>(g)].size();
      if (copies > 1) {
        uses[static_cast<size_t>(g)] += static_cast<uint32_t>(copies - 1);
        all_uses += static_cast<uint32_t>(copies - 1);
      }
      if (g >= shared && chosen[static_cast<size_t>(g)].parent >= 0) {
        uses[static_cast<size_t>(chosen[static_cast<size_t>(g)].parent)]++;
        all_uses++;
      }
    }
  };
  const auto match_bits = [&](int32_t reference) {
    return static_cast<float>(
        -std::log2((uses[static_cast<size_t>(reference)] + kNewMatchWeight) /
                   (all_uses + kNewMatchWeight * static_cast<double>(glyphs))));
  };
  count_uses(first);

  // The cheapest option of glyph g by `estimate`.
  const auto cheapest = [&](int32_t g, const TemplateCosts& estimate) {
    const std::vector<Option>& list = options[static_cast<size_t>(g)];
    const Shape& own = shape(g);
    Option best;
    float best_bits = 0;
    walk_direct(own.dense,
                [&](uint32_t t, uint32_t pixel) { best_bits += estimate.direct[2 * t + pixel]; });
    const int32_t fewest = first[static_cast<size_t>(g)].fit.count;
    std::vector<Option> costed;
    for (const Option& o : list)
      if (o.fit.count <= kCostedSpread * fewest + 2) costed.push_back(o);
    std::stable_sort(costed.begin(), costed.end(),
                     [](const Option& a, const Option& b) { return a.fit.count < b.fit.count; });
    if (costed.size() > kCostedAtMost) costed.resize(kCostedAtMost);
    for (const Option& o : costed) {
      const float bits = refinement_bits(own, o, shape(o.parent), estimate) + match_bits(o.parent) -
                         kDirectSizeBits;
      if (bits < best_bits) {
        best_bits = bits;
        best = o;
      }
    }
    return best;
  };
  std::vector<Option> chosen(static_cast<size_t>(glyphs));
  for (int32_t pass = 0; pass < kChoicePasses; pass++) {
    for (int32_t g = shared; g < glyphs; g++)
      if (!options[static_cast<size_t>(g)].empty())
        chosen[static_cast<size_t>(g)] = cheapest(g, costs);
    if (pass + 1 == kChoicePasses) break;
    count_uses(chosen);
    costs = TemplateCosts();
    for (int32_t g = shared; g < glyphs; g++)
      if (!options[static_cast<size_t>(g)].empty()) count_option(g, chosen[static_cast<size_t>(g)]);
    costs.learn();
  }

  for (int32_t g = shared; g < glyphs; g++) {
    if (options[static_cast<size_t>(g)].empty()) continue;
    const Shape& own = shape(g);
    const Option& best = chosen[static_cast<size_t>(g)];
    JB2Glyph& glyph = image.glyph(g);
    glyph.parent = best.parent;
    const Padding pad = best.parent < 0 ? Padding() : padding_for(*own.runs, best.fit);
    if (pad.is_none()) continue;
    const ShapeRuns& r = *own.runs;
    GBitmapPacker packer(r.rows + pad.bottom + pad.top, r.columns + pad.left + pad.right, 0);
    for (size_t k = 0; k < r.runs.size(); k += 3)
      packer.add_run(r.runs[k] + pad.bottom, r.runs[k + 1] + pad.left, r.runs[k + 2] + pad.left);
    glyph.bitmap = packer.finish();
    for (const int32_t k : placements_of[static_cast<size_t>(g)]) {
      JB2Placement& p = image.placement(k);
      p.left = static_cast<uint16_t>(p.left - pad.left);
      p.bottom = static_cast<uint16_t>(p.bottom - pad.bottom);
    }
  }
}

void draw_direct_glyphs_in_group(JB2Image& image, int32_t shared) {
  const int32_t glyphs = image.glyph_count();
  std::vector<int32_t> placed(static_cast<size_t>(glyphs), 0),
      placement_of(static_cast<size_t>(glyphs), -1);
  std::vector<bool> is_parent(static_cast<size_t>(glyphs), false);
  for (int32_t k = 0; k < image.placement_count(); k++) {
    const auto g = static_cast<size_t>(image.placement(k).glyph);
    placed[g]++;
    placement_of[g] = k;
  }
  int32_t group = -1;
  for (int32_t g = 0; g < glyphs; g++) {
    const JB2Glyph& glyph = image.glyph(g);
    if (glyph.parent >= 0) is_parent[static_cast<size_t>(glyph.parent)] = true;
    if (g < shared || glyph.bitmap == nullptr || (glyph.user_data & kGlyphGroupFlag) == 0) continue;
    if (group >= 0 || placed[static_cast<size_t>(g)] != 1) return;
    group = g;
  }
  if (group < 0) return;
  const JB2Placement& at = image.placement(placement_of[static_cast<size_t>(group)]);
  JB2Glyph& drawer = image.glyph(group);
  const Box around{at.left, at.bottom, at.left + drawer.bitmap->column_count(),
                   at.bottom + drawer.bitmap->row_count()};
  const ShapeRuns own = shape_runs_of(*drawer.bitmap);
  std::vector<std::array<int32_t, 3>> runs;
  for (size_t r = 0; r < own.runs.size(); r += 3)
    runs.push_back({own.runs[r], own.runs[r + 1], own.runs[r + 2]});
  bool moved = false;
  for (int32_t g = shared; g < glyphs; g++) {
    JB2Glyph& glyph = image.glyph(g);
    if (g == group || glyph.bitmap == nullptr || glyph.parent >= 0 ||
        is_parent[static_cast<size_t>(g)] || placed[static_cast<size_t>(g)] != 1)
      continue;
    const JB2Placement& p = image.placement(placement_of[static_cast<size_t>(g)]);
    const Box box{p.left, p.bottom, p.left + glyph.bitmap->column_count(),
                  p.bottom + glyph.bitmap->row_count()};
    if (!around.contains(box)) continue;
    const ShapeRuns shape = shape_runs_of(*glyph.bitmap);
    const int32_t dx = p.left - around.left, dy = p.bottom - around.bottom;
    for (size_t r = 0; r < shape.runs.size(); r += 3)
      runs.push_back({shape.runs[r] + dy, shape.runs[r + 1] + dx, shape.runs[r + 2] + dx});
    glyph.bitmap = nullptr;
    moved = true;
  }
  if (!moved) return;
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a[0] != b[0] ? a[0] > b[0] : a[1] < b[1]; });
  GBitmapPacker packer(around.top - around.bottom, around.right - around.left, 0);
  for (const auto& run : runs) packer.add_run(run[0], run[1], run[2]);
  drawer.bitmap = packer.finish();
}
