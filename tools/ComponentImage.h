// ComponentImage: the black pixels of a page as runs, grouped into connected components and glyphs.
#pragma once

#include <cstdint>

#include "GContainer.h"
#include "GSmartPointer.h"

class GBitmap;
class JB2Image;

// One maximal horizontal run of black pixels; row 0 is the bottom row of the page.
struct RunSegment {
  int32_t y;
  int16_t x_first;  // first black column
  int16_t x_last;   // last black column, inclusive
  // Union-find label while labelling, then the component index; −1 drops the run.
  int32_t label;
};
// A 600-dpi page holds about a million runs: they must stay this compact.
static_assert(sizeof(RunSegment) == 12, "RunSegment is 12 bytes");

// One connected component, or one grid group of small components and pieces of large ones.
// Its runs are runs[first_run] … runs[first_run + run_count − 1].
struct Component {
  int32_t x_min;
  int32_t y_min;
  int32_t x_end;  // rightmost column + 1
  int32_t y_end;  // highest row + 1
  int32_t pixel_count;
  int32_t run_count;
  int32_t first_run;
};

// Widest and tallest pages: run columns are 16-bit signed, page sizes 16-bit unsigned.
constexpr int32_t max_page_width = 32767;
constexpr int32_t max_page_height = 65535;

// The steps are called in this order: reset, the runs (add_run / add_runs_from_bitmap),
// label_runs, build_components, [erase_specks], regroup_components, order_for_reading,
// make_jb2_image; clear_arrays then frees the arrays. Bottom-up coordinates throughout.
class ComponentImage {
 public:
  ComponentImage() = default;
  ComponentImage(const ComponentImage&) = delete;
  ComponentImage& operator=(const ComponentImage&) = delete;

  // Empties runs and components, stores the page size, sets regular_count to 0 and derives
  // split, merge and speck sizes from dpi (limited to 200 … 900). Raises "Page is wider than
  // 32767 pixels" / "Page is taller than 65535 pixels" for sizes the run records cannot hold
  // (negative sizes count as too large).
  void reset(int32_t width, int32_t height, int32_t dpi);

  // Appends one run. Columns must lie in 0 … 32767 (reset guarantees this for the page).
  void add_run(int32_t y, int32_t x_first, int32_t x_last, int32_t label);
  // Appends every maximal stretch of non-zero pixels of each bitmap row i as a run on page
  // row dy + i, shifted right by dx. Unpacks a packed bitmap.
  void add_runs_from_bitmap(GBitmap& bitmap, int32_t dx, int32_t dy, int32_t label);
  // Appends the runs of one row of `columns` pixel bytes (non-zero is black) on page row y.
  void add_runs_from_row(const unsigned char* pixels, int32_t columns, int32_t y, int32_t label);
  // The same for a row of packed bits, most significant bit first, 1 = black; bits beyond
  // `columns` are ignored.
  void add_runs_from_bits(const unsigned char* bits, int32_t columns, int32_t y, int32_t label);

  // Sorts the runs by row and column and gives 8-connected runs one common label: the
  // smallest label among them, i.e. that of their first run.
  void label_runs();
  // Renumbers the labels 0 … n − 1 (dropping runs labelled −1), gathers each component's
  // runs contiguously and sorted, and computes the component records. Run labels must lie
  // below run_count() + the grid cells of the page (as label_runs and regroup_components
  // leave them).
  void build_components();
  // Marks the runs of every component of at most speck_size pixels for removal; the next
  // build_components drops them.
  void erase_specks();
  // Merges components no larger than merge_size into the group of their grid cell, cuts
  // components of split_size or more along the grid into the cells' groups, and rebuilds.
  // Afterwards components 0 … regular_count − 1 are regular, the rest are groups.
  void regroup_components();
  // Sorts the regular components into reading order: text lines from the top, each line
  // from left to right. Groups keep their places.
  void order_for_reading();

  // The pixels of component `index` in a bitmap of its bounding box (margin 0).
  // Raises "Internal error (y bounds)" / "Internal error (x bounds)" when a run lies outside
  // the box, "GContainer.illegal_subscript" for a bad index.
  [[nodiscard]] GSmartPointer<GBitmap> component_bitmap(int32_t index);
  // A JB2 image of the page size with one packed glyph (user_data 0 regular, kGlyphGroupFlag group)
  // and one placement per component; the glyphs are packed straight from the runs. Raises "Must
  // first perform a cc analysis" when runs exist but no components were built.
  [[nodiscard]] GSmartPointer<JB2Image> make_jb2_image();

  // Releases runs and components; the page size and the sizes stay.
  void clear_arrays();

  [[nodiscard]] int32_t width() const { return width_; }
  [[nodiscard]] int32_t height() const { return height_; }
  [[nodiscard]] int32_t run_count() const { return runs_.size(); }
  [[nodiscard]] int32_t component_count() const { return components_.size(); }
  [[nodiscard]] int32_t regular_count() const { return regular_count_; }
  [[nodiscard]] int32_t split_size() const { return split_size_; }
  [[nodiscard]] int32_t merge_size() const { return merge_size_; }
  [[nodiscard]] int32_t speck_size() const { return speck_size_; }
  // Checked access ("GContainer.illegal_subscript").
  [[nodiscard]] const RunSegment& run(int32_t index) const { return runs_[index]; }
  [[nodiscard]] const Component& component(int32_t index) const { return components_[index]; }

 private:
  void sort_component_runs(const Component& component);
  // component_bitmap in packed form, written straight from the runs.
  [[nodiscard]] GSmartPointer<GBitmap> packed_component_bitmap(int32_t index);

  int32_t height_ = 0;
  int32_t width_ = 0;
  GVector<RunSegment> runs_;
  GVector<Component> components_;
  int32_t regular_count_ = 0;
  int32_t split_size_ = 0;
  int32_t merge_size_ = 0;
  int32_t speck_size_ = 0;
  // Runs the storage of runs_ holds without regrowing (see add_run).
  int32_t run_capacity_ = 0;
};
