// ComponentImage: run labelling by union-find, component records, grid regrouping, reading order.
#include "ComponentImage.h"

#include <algorithm>
#include <cstring>

#include "GBitmap.h"
#include "GException.h"
#include "JB2Image.h"

namespace {

// Row first, then column; the last two keys only make the order total for duplicate runs,
// which the readers never produce.
bool run_before(const RunSegment& a, const RunSegment& b) {
  if (a.y != b.y) return a.y < b.y;
  if (a.x_first != b.x_first) return a.x_first < b.x_first;
  if (a.x_last != b.x_last) return a.x_last < b.x_last;
  return a.label < b.label;
}

// Rows in descending order, each row left to right: how a TIFF page arrives (top line first).
bool rows_descending(const RunSegment* begin, const RunSegment* end) {
  for (const RunSegment* p = begin + 1; p < end; p++)
    if (!(p[-1].y > p->y || (p[-1].y == p->y && run_before(p[-1], *p)))) return false;
  return true;
}

// Bitmap input is already in order and TIFF input is in reversed row order; both are put
// in order in linear time. Anything else gets a full sort.
void sort_runs(RunSegment* begin, RunSegment* end) {
  if (std::is_sorted(begin, end, run_before)) return;
  if (!rows_descending(begin, end)) {
    std::sort(begin, end, run_before);
    return;
  }
  std::reverse(begin, end);
  for (RunSegment* row = begin; row < end;) {
    RunSegment* row_end = row + 1;
    while (row_end < end && row_end->y == row->y) row_end++;
    std::reverse(row, row_end);
    row = row_end;
  }
}

int32_t find_root(const int32_t* parent_of, int32_t label) {
  while (parent_of[label] < label) label = parent_of[label];
  return label;
}

constexpr uint64_t low_bytes = 0x0101010101010101ULL;
constexpr uint64_t high_bits = 0x8080808080808080ULL;

bool has_zero_byte(uint64_t word) { return ((word - low_bytes) & ~word & high_bits) != 0; }

uint64_t load_word(const unsigned char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Page rows are long and mostly white: skip eight pixels at a time where possible.
int32_t skip_white(const unsigned char* row, int32_t x, int32_t end) {
  while (x + 32 <= end && (load_word(row + x) | load_word(row + x + 8) | load_word(row + x + 16) |
                           load_word(row + x + 24)) == 0)
    x += 32;
  while (x + 8 <= end && load_word(row + x) == 0) x += 8;
  while (x < end && row[x] == 0) x++;
  return x;
}

int32_t skip_black(const unsigned char* row, int32_t x, int32_t end) {
  while (x + 8 <= end && !has_zero_byte(load_word(row + x))) x += 8;
  while (x < end && row[x] != 0) x++;
  return x;
}

// Up to eight bytes as one word, the first byte in the top bits (the order of the pixels).
uint64_t load_bits(const unsigned char* bytes, size_t count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (count >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    return __builtin_bswap64(word);
  }
#endif
  uint64_t word = 0;
  for (size_t i = 0; i < 8; i++) word = word << 8 | (i < count ? bytes[i] : 0u);
  return word;
}

// Calls visit(first, last) for every maximal stretch of set bits among the first `columns`
// bits of a packed row, most significant bit first, in (columns + 7) / 8 bytes. The row is
// taken 64 pixels at a time: a word without a colour change costs one comparison, and each
// change is found with a leading-zero count.
template <class Visit>
void for_each_bit_run(const unsigned char* bits, int32_t columns, Visit&& visit) {
  const size_t row_bytes = (static_cast<size_t>(columns) + 7) / 8;
  uint64_t colour = 0;  // all ones inside a black run
  int32_t start = 0;
  for (int32_t base = 0; base < columns; base += 64) {
    const size_t offset = static_cast<size_t>(base) / 8;
    uint64_t word = load_bits(bits + offset, row_bytes - offset);
    // Bits beyond the width read white, so a run reaching the last column ends there.
    if (columns - base < 64) word &= ~uint64_t{0} << (64 - (columns - base));
    uint64_t changes = word ^ colour;
    while (changes != 0) {
      const int32_t position = __builtin_clzll(changes);
      if (colour != 0)
        visit(start, base + position - 1);
      else
        start = base + position;
      colour = ~colour;
      changes = position == 63 ? 0 : (word ^ colour) & (~uint64_t{0} >> (position + 1));
    }
  }
  if (colour != 0) visit(start, columns - 1);
}

// Calls visit(first, last) for every maximal stretch of non-zero bytes in row[0 … columns − 1].
template <class Visit>
void for_each_row_run(const unsigned char* row, int32_t columns, Visit&& visit) {
  int32_t x = skip_white(row, 0, columns);
  while (x < columns) {
    const int32_t end = skip_black(row, x, columns);
    visit(x, end - 1);
    x = skip_white(row, end, columns);
  }
}

bool reading_order_a(const Component& a, const Component& b) {
  if (a.y_end != b.y_end) return a.y_end > b.y_end;
  if (a.x_min != b.x_min) return a.x_min < b.x_min;
  return a.first_run < b.first_run;
}

bool reading_order_b(const Component& a, const Component& b) {
  if (a.x_min != b.x_min) return a.x_min < b.x_min;
  if (a.y_end != b.y_end) return a.y_end > b.y_end;
  return a.first_run < b.first_run;
}

// Group labels of the split_size grid; labels below `first` belong to regular components.
struct GridCells {
  int32_t first;
  int32_t side;
  int32_t columns;
  [[nodiscard]] int32_t label(int32_t r, int32_t c) const { return first + columns * r + c; }
};

enum class SizeClass { small, medium, large };

int32_t checked_run_total(int64_t total) {
  if (total > INT32_MAX) raise_out_of_memory();
  return static_cast<int32_t>(total);
}

// The first reserve of the run array: as many runs as the page can hold, but no more than
// three million (36 MiB), more than dense 600-dpi pages have. Fresh storage is not touched
// until runs fill it, so a reserve larger than the page needs costs address space, not
// memory, and it spares the copies (and the page faults of copying) of growing step by step.
constexpr int64_t kFirstRunReserve = int64_t{3} << 20;
int32_t first_run_reserve(int32_t width, int32_t height) {
  const int64_t most = int64_t{height} * ((int64_t{width} + 1) / 2);
  return static_cast<int32_t>(std::max<int64_t>(std::min(most, kFirstRunReserve), 4096));
}

}  // namespace

void ComponentImage::reset(int32_t width, int32_t height, int32_t dpi) {
  if (static_cast<uint32_t>(width) > static_cast<uint32_t>(max_page_width))
    G_THROW("Page is wider than 32767 pixels");
  if (static_cast<uint32_t>(height) > static_cast<uint32_t>(max_page_height))
    G_THROW("Page is taller than 65535 pixels");
  clear_arrays();
  width_ = width;
  height_ = height;
  regular_count_ = 0;
  const int32_t d = std::clamp(dpi, 200, 900);
  split_size_ = std::max(std::min(d, 500), 64);
  merge_size_ = std::max(d / 150, 2);
  speck_size_ = std::max(d * d / 20000 - 1, 0);
}

void ComponentImage::clear_arrays() {
  runs_.clear();
  components_.clear();
  run_capacity_ = 0;
}

void ComponentImage::add_run(int32_t y, int32_t x_first, int32_t x_last, int32_t label) {
  // GVector grows by at most 32768 elements and copies everything each time, which is
  // quadratic for pages of millions of runs; one large first reserve, then doubling, keeps
  // appends linear, and its pages are only touched as runs fill them. Shrinking the bounds
  // back keeps the storage, so later appends fill it in place.
  const int32_t size = runs_.size();
  if (size > 0 && size >= run_capacity_) {
    const int32_t capacity =
        checked_run_total(int64_t{size} + std::max(size, first_run_reserve(width_, height_)));
    runs_.set_bounds(0, capacity - 1);
    runs_.set_bounds(0, size - 1);
    run_capacity_ = capacity;
  }
  runs_.append(RunSegment{y, static_cast<int16_t>(x_first), static_cast<int16_t>(x_last), label});
}

void ComponentImage::add_runs_from_bitmap(GBitmap& bitmap, int32_t dx, int32_t dy, int32_t label) {
  // Counting first lets the array grow once to its final size while the page bitmap is
  // still in memory, with no transient second copy of the runs.
  const int32_t rows = bitmap.row_count();
  const int32_t columns = bitmap.column_count();
  int64_t added = 0;
  for (int32_t i = 0; i < rows; i++)
    for_each_row_run(bitmap.row(i), columns, [&](int32_t, int32_t) { added++; });
  if (added == 0) return;

  const int32_t old_size = runs_.size();
  const int32_t new_size = checked_run_total(old_size + added);
  runs_.set_bounds(0, new_size - 1);
  run_capacity_ = std::max(run_capacity_, new_size);
  RunSegment* out = runs_.data() + old_size;
  for (int32_t i = 0; i < rows; i++) {
    for_each_row_run(bitmap.row(i), columns, [&](int32_t first, int32_t last) {
      *out++ = RunSegment{dy + i, static_cast<int16_t>(dx + first), static_cast<int16_t>(dx + last),
                          label};
    });
  }
}

void ComponentImage::add_runs_from_row(const unsigned char* pixels, int32_t columns, int32_t y,
                                       int32_t label) {
  for_each_row_run(pixels, columns,
                   [&](int32_t first, int32_t last) { add_run(y, first, last, label); });
}

void ComponentImage::add_runs_from_bits(const unsigned char* bits, int32_t columns, int32_t y,
                                        int32_t label) {
  for_each_bit_run(bits, columns,
                   [&](int32_t first, int32_t last) { add_run(y, first, last, label); });
}

void ComponentImage::label_runs() {
  const int32_t count = runs_.size();
  if (count == 0) return;
  RunSegment* runs = runs_.data();
  sort_runs(runs, runs + count);

  // Every run creates at most one label, so the table never grows past the run count.
  int32_t* parent_of = nullptr;
  GRawBuffer<int32_t> parent_store(parent_of, static_cast<size_t>(count));
  int32_t label_count = 0;
  int32_t p = 0;  // cursor into the previous row; run n itself stops both scans
  for (int32_t n = 0; n < count; n++) {
    RunSegment& run = runs[n];
    const int64_t previous_row = int64_t{run.y} - 1;
    const int32_t lo = run.x_first - 1;
    const int32_t hi = run.x_last + 1;
    const int32_t new_label = label_count;
    int32_t id = new_label;
    while (runs[p].y < previous_row) p++;
    while (runs[p].y < run.y) {
      RunSegment& below = runs[p];
      if (below.x_first > hi) break;
      if (below.x_last >= lo) {
        const int32_t root = find_root(parent_of, below.label);
        if (id == new_label) {
          id = root;
        } else if (id < root) {
          parent_of[root] = id;
        } else {
          parent_of[id] = root;
          id = root;
        }
        below.label = id;
        // A run reaching past this one may also touch the next run of this row.
        if (below.x_last >= hi) break;
      }
      p++;
    }
    run.label = id;
    if (id == new_label) {
      parent_of[label_count] = id;
      label_count++;
    }
  }

  for (int32_t n = 0; n < count; n++) {
    const int32_t old_label = runs[n].label;
    const int32_t root = find_root(parent_of, old_label);
    parent_of[old_label] = root;
    runs[n].label = root;
  }
}

void ComponentImage::build_components() {
  const int32_t count = runs_.size();
  const RunSegment* const old_runs = runs_.data();
  int32_t max_label = regular_count_ - 1;
  for (int32_t n = 0; n < count; n++) max_label = std::max(max_label, old_runs[n].label);
  if (max_label < 0) {
    clear_arrays();
    regular_count_ = 0;
    return;
  }

  int32_t* map = nullptr;
  GRawBuffer<int32_t> map_store(map, static_cast<size_t>(max_label) + 1);
  map_store.fill(0xFF);  // all −1
  for (int32_t n = 0; n < count; n++)
    if (old_runs[n].label >= 0) map[old_runs[n].label] = 1;
  int32_t component_total = 0;
  for (int32_t l = 0; l <= max_label; l++)
    if (map[l] > 0) map[l] = component_total++;

  while (regular_count_ > 0 && map[regular_count_ - 1] < 0) regular_count_--;
  if (regular_count_ > 0) regular_count_ = map[regular_count_ - 1] + 1;

  GVector<Component> components;
  if (component_total > 0) components.set_bounds(0, component_total - 1);
  Component* records = components.data();
  RunSegment* runs = runs_.data();
  int32_t kept = 0;
  for (int32_t n = 0; n < count; n++) {
    if (runs[n].label < 0) continue;
    runs[n].label = map[runs[n].label];
    records[runs[n].label].run_count++;
    kept++;
  }

  // The label map is spent; its first entries now hold each component's next free slot.
  int32_t* next_slot = map;
  int32_t first = 0;
  for (int32_t k = 0; k < component_total; k++) {
    records[k].first_run = first;
    next_slot[k] = first;
    first += records[k].run_count;
  }
  GVector<RunSegment> gathered;
  if (kept > 0) gathered.set_bounds(0, kept - 1);
  RunSegment* slots = gathered.data();
  for (int32_t n = 0; n < count; n++)
    if (runs[n].label >= 0) slots[next_slot[runs[n].label]++] = runs[n];
  runs_.take_from(gathered);
  run_capacity_ = runs_.size();
  components_.take_from(components);

  for (int32_t k = 0; k < component_total; k++) {
    Component& component = components_.data()[k];
    sort_component_runs(component);
    const RunSegment* run = runs_.data() + component.first_run;
    const RunSegment* const end = run + component.run_count;
    // Sorted by row: the first run has the lowest row, the last the highest.
    component.y_min = run->y;
    component.y_end = end[-1].y + 1;
    component.x_min = run->x_first;
    component.x_end = run->x_last + 1;
    component.pixel_count = 0;
    for (; run < end; run++) {
      component.x_min = std::min<int32_t>(component.x_min, run->x_first);
      component.x_end = std::max<int32_t>(component.x_end, run->x_last + 1);
      component.pixel_count += run->x_last - run->x_first + 1;
    }
  }
}

void ComponentImage::sort_component_runs(const Component& component) {
  RunSegment* begin = runs_.data() + component.first_run;
  RunSegment* end = begin + component.run_count;
  if (!std::is_sorted(begin, end, run_before)) std::sort(begin, end, run_before);
}

void ComponentImage::erase_specks() {
  const int32_t total = components_.size();
  Component* components = components_.data();
  RunSegment* runs = runs_.data();
  for (int32_t k = 0; k < total; k++) {
    Component& component = components[k];
    if (component.pixel_count > speck_size_) continue;
    for (int32_t i = 0; i < component.run_count; i++) runs[component.first_run + i].label = -1;
    component.run_count = 0;
    component.pixel_count = 0;
  }
}

void ComponentImage::regroup_components() {
  const int32_t total = components_.size();
  if (total == 0) return;
  regular_count_ = total;
  const int32_t s = split_size_;
  const GridCells grid{total, s, (width_ + s - 1) / s};
  const Component* const components = components_.data();

  auto size_class = [&](const Component& component) {
    const int32_t h = component.y_end - component.y_min;
    const int32_t w = component.x_end - component.x_min;
    if (h <= merge_size_ && w <= merge_size_) return SizeClass::small;
    if (h >= split_size_ || w >= split_size_) return SizeClass::large;
    return SizeClass::medium;
  };

  // The pieces of all cut runs are counted first so the run array grows only once.
  int64_t pieces = 0;
  for (int32_t k = 0; k < total; k++) {
    const Component& component = components[k];
    if (component.run_count <= 0 || size_class(component) != SizeClass::large) continue;
    const RunSegment* run = runs_.data() + component.first_run;
    for (int32_t i = 0; i < component.run_count; i++)
      pieces += run[i].x_last / s - run[i].x_first / s;
  }
  const int32_t old_size = runs_.size();
  const int32_t new_size = checked_run_total(old_size + pieces);
  if (new_size > old_size) runs_.set_bounds(0, new_size - 1);
  run_capacity_ = std::max(run_capacity_, new_size);
  RunSegment* const runs = runs_.data();
  RunSegment* appended = runs + old_size;

  // Whether any run changes its label (merged, cut, or erased as a speck); when none does,
  // rebuilding would give back the same arrays.
  bool relabelled = pieces > 0;
  for (int32_t k = 0; k < total; k++) {
    const Component& component = components[k];
    if (component.run_count <= 0) {
      relabelled = true;  // erased as a speck: its runs must go
      continue;
    }
    RunSegment* const first = runs + component.first_run;
    RunSegment* const end = first + component.run_count;
    const SizeClass kind = size_class(component);
    relabelled = relabelled || kind != SizeClass::medium;
    switch (kind) {
      case SizeClass::small: {
        const int32_t label = grid.label(((component.y_min + component.y_end) / s) / 2,
                                         ((component.x_min + component.x_end) / s) / 2);
        for (RunSegment* run = first; run < end; run++) run->label = label;
        break;
      }
      case SizeClass::large:
        for (RunSegment* run = first; run < end; run++) {
          const int32_t r = run->y / s;
          const int32_t c0 = run->x_first / s;
          const int32_t c1 = run->x_last / s;
          const int32_t x_last = run->x_last;
          run->label = grid.label(r, c0);
          if (c1 == c0) continue;
          run->x_last = static_cast<int16_t>((c0 + 1) * s - 1);
          for (int32_t c = c0 + 1; c < c1; c++)
            *appended++ = RunSegment{run->y, static_cast<int16_t>(c * s),
                                     static_cast<int16_t>((c + 1) * s - 1), grid.label(r, c)};
          *appended++ = RunSegment{run->y, static_cast<int16_t>(c1 * s),
                                   static_cast<int16_t>(x_last), grid.label(r, c1)};
        }
        break;
      case SizeClass::medium:
        for (const RunSegment* run = first; run < end && !relabelled; run++)
          relabelled = run->label != k;
        break;
    }
  }
  if (relabelled) build_components();
}

void ComponentImage::order_for_reading() {
  const int32_t n = regular_count_;
  if (n < 2) return;
  Component* work = nullptr;
  GRawBuffer<Component> work_store(work, static_cast<size_t>(n));
  std::memcpy(work, components_.data(), sizeof(Component) * static_cast<size_t>(n));
  std::sort(work, work + n, reading_order_a);

  const int32_t gap = std::max(width_ / 40, 32);
  int32_t* bottoms = nullptr;
  GRawBuffer<int32_t> bottom_store(bottoms, static_cast<size_t>(n));
  int32_t b = 0;
  while (b < n) {
    // A line: components whose tops lie within the gap below the highest remaining top and
    // not below the lowest bottom seen so far, then cut at the median of their bottoms.
    int32_t bottom = work[b].y_min;
    const int32_t top = work[b].y_end - 1;
    int32_t i = b;
    int32_t candidates = 0;
    while (i < n) {
      const int32_t t = work[i].y_end - 1;
      if (t < bottom || t < top - gap) break;
      bottoms[candidates++] = work[i].y_min;
      bottom = std::min(bottom, work[i].y_min);
      i++;
    }
    if (candidates < 2) {
      b = i;
      continue;
    }
    std::sort(bottoms, bottoms + candidates, [](int32_t x, int32_t y) { return x > y; });
    const int32_t median = bottoms[(candidates - 1) / 2];
    int32_t j = b;
    while (j < n && work[j].y_end - 1 >= median) j++;
    std::sort(work + b, work + j, reading_order_b);
    b = j;
  }

  std::memcpy(components_.data(), work, sizeof(Component) * static_cast<size_t>(n));
  RunSegment* runs = runs_.data();
  for (int32_t k = 0; k < n; k++)
    for (int32_t i = 0; i < work[k].run_count; i++) runs[work[k].first_run + i].label = k;
}

GSmartPointer<GBitmap> ComponentImage::component_bitmap(int32_t index) {
  const Component component = components_[index];
  // One checked look at both ends of the range vouches for every run in between.
  if (component.run_count > 0) {
    (void)runs_[component.first_run];
    (void)runs_[component.first_run + component.run_count - 1];
  }
  GSmartPointer<GBitmap> bitmap =
      GBitmap::make(component.y_end - component.y_min, component.x_end - component.x_min, 0);
  const RunSegment* run = runs_.data() + component.first_run;
  const RunSegment* const end = run + component.run_count;
  for (; run < end; run++) {
    if (run->y < component.y_min || run->y >= component.y_end) G_THROW("Internal error (y bounds)");
    if (run->x_first < component.x_min || run->x_last >= component.x_end)
      G_THROW("Internal error (x bounds)");
    unsigned char* row = bitmap->row(run->y - component.y_min);
    std::memset(row + (run->x_first - component.x_min), 1,
                static_cast<size_t>(run->x_last - run->x_first + 1));
  }
  return bitmap;
}

GSmartPointer<GBitmap> ComponentImage::packed_component_bitmap(int32_t index) {
  const Component component = components_[index];
  if (component.run_count > 0) {
    (void)runs_[component.first_run];
    (void)runs_[component.first_run + component.run_count - 1];
  }
  sort_component_runs(component);
  GBitmapPacker packer(component.y_end - component.y_min, component.x_end - component.x_min, 0);
  const RunSegment* const begin = runs_.data() + component.first_run;
  const RunSegment* row_end = begin + component.run_count;
  // The runs are sorted bottom row first; the packed form starts with the top row.
  while (row_end > begin) {
    const RunSegment* row_start = row_end - 1;
    while (row_start > begin && row_start[-1].y == row_end[-1].y) row_start--;
    for (const RunSegment* run = row_start; run < row_end; run++) {
      if (run->y < component.y_min || run->y >= component.y_end)
        G_THROW("Internal error (y bounds)");
      if (run->x_first < component.x_min || run->x_last >= component.x_end)
        G_THROW("Internal error (x bounds)");
      packer.add_run(run->y - component.y_min, run->x_first - component.x_min,
                     run->x_last - component.x_min);
    }
    row_end = row_start;
  }
  return packer.finish();
}

GSmartPointer<JB2Image> ComponentImage::make_jb2_image() {
  GSmartPointer<JB2Image> image = JB2Image::make();
  image->set_dimensions(width_, height_);
  if (runs_.is_empty()) return image;
  if (components_.is_empty()) G_THROW("Must first perform a cc analysis");
  const int32_t total = components_.size();
  for (int32_t k = 0; k < total; k++) {
    JB2Glyph glyph;
    glyph.parent = -1;
    glyph.bitmap = packed_component_bitmap(k);
    glyph.user_data = k < regular_count_ ? 0 : kGlyphGroupFlag;
    const int g = image->add_glyph(glyph);
    const Component& component = components_.data()[k];
    JB2Placement placement;
    placement.left = static_cast<uint16_t>(component.x_min);
    placement.bottom = static_cast<uint16_t>(component.y_min);
    placement.glyph = static_cast<uint32_t>(g);
    image->add_placement(placement);
  }
  return image;
}
