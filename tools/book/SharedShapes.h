// SharedShapes: the cross-page lossless policy. Shapes that occur as exact copies on two or
// more pages of a group go into the group's shared dictionary; every page is then coded
// against that dictionary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "GSmartPointer.h"
#include "HashSlots.h"
#include "JB2Image.h"
#include "ParentSearch.h"

// A glyph bitmap as its black runs, top row first: two bitmaps of one size are exact copies
// exactly when their runs are equal.
struct ShapeRuns {
  int32_t rows = 0;
  int32_t columns = 0;
  std::vector<int32_t> runs;  // row, first column, last column of every run
  uint64_t hash = 0;          // of the size and the runs

  bool operator==(const ShapeRuns& other) const {
    return rows == other.rows && columns == other.columns && runs == other.runs;
  }
};

// The hash of a shape's size and runs, as `ShapeRuns::hash` holds it.
[[nodiscard]] uint64_t hash_of(const ShapeRuns& shape);

// Shapes as keys of a hash table, by their hash, equal when they are exact copies; the shapes
// must stay. Open addressing in one array: a group numbers tens of thousands of shapes, and a
// node each would cost an allocation to make and a free to let go.
template <class Value>
class ShapeMap {
 public:
  using Entry = std::pair<const ShapeRuns*, Value>;

  // The entry of `shape`, made with `value` when there is none of an equal shape, and true
  // when made. The entry moves when the map grows.
  std::pair<Entry*, bool> emplace(const ShapeRuns* shape, Value value) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    size_t k = first_slot(shape->hash, slots_.size());
    for (; slots_[k].first != nullptr; k = next_slot(k, slots_.size()))
      if (slots_[k].first->hash == shape->hash && *slots_[k].first == *shape)
        return {&slots_[k], false};
    slots_[k] = Entry(shape, std::move(value));
    used_++;
    return {&slots_[k], true};
  }
  [[nodiscard]] size_t size() const { return used_; }
  void clear() {
    std::vector<Entry>().swap(slots_);
    used_ = 0;
  }

 private:
  void grow() {
    std::vector<Entry> old(std::max<size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    for (Entry& entry : old) {
      if (entry.first == nullptr) continue;
      size_t k = first_slot(entry.first->hash, slots_.size());
      while (slots_[k].first != nullptr) k = next_slot(k, slots_.size());
      slots_[k] = std::move(entry);
    }
  }

  std::vector<Entry> slots_;  // a power of two of them, at most half used
  size_t used_ = 0;
};

// The runs of a bitmap (a packed bitmap stays packed). Raises the bitmap's run errors.
[[nodiscard]] ShapeRuns shape_runs_of(GBitmap& bitmap);
// True when the shape has a black pixel in its top and bottom row and in its leftmost and
// rightmost column, so that its library rectangle is the whole bitmap.
[[nodiscard]] bool is_tight(const ShapeRuns& shape);
// The black pixels of a shape.
[[nodiscard]] int32_t black_pixels_of(const ShapeRuns& shape);
// A fresh packed bitmap with these runs.
[[nodiscard]] GSmartPointer<GBitmap> bitmap_of(const ShapeRuns& shape);

// One analysed page of a group: its JB2 image as the component steps leave it (one glyph and
// one placement per component, no parents) and, per glyph, the shape it shares.
struct GroupPage {
  GSmartPointer<JB2Image> image;
  // Per glyph: the runs of a candidate for sharing (a real component with a tight bitmap),
  // empty otherwise. They and is_candidate serve the dictionary's choice only; the book
  // encoder lets go of both once it is made.
  std::vector<ShapeRuns> keys;
  std::vector<bool> is_candidate;
  // Per glyph: the dictionary index of its shape, or −1. Set by build_shape_dictionary.
  std::vector<int32_t> dictionary_index;
  // Lossy mode only: per glyph, another glyph of this page that draws it, or −1; a glyph
  // drawn by another (here or through dictionary_index with another shape) is placed at
  // the centre of its own box, on its baseline.
  std::vector<int32_t> local_link;
  // Refining lossless mode only: per glyph, the dictionary index of its class's prototype, or
  // −1.
  std::vector<int32_t> prototype;
  // Refining lossless mode only: per glyph, the dictionary index of the prototype of its part
  // of its class, or −1.
  std::vector<int32_t> sub_prototype;
  bool lossy = false;
};

// A group page for an analysed image; computes the keys of its candidates.
[[nodiscard]] GroupPage make_group_page(const GSmartPointer<JB2Image>& image);

// The dictionary of one group: the shapes in dictionary order, and the same shapes as the
// glyphs of a 0 × 0 image whose parents the lossless parent rule chose among earlier
// dictionary shapes, ready for JB2Image::encode_dictionary_to.
struct ShapeDictionary {
  std::vector<ShapeRuns> shapes;
  GSmartPointer<JB2Image> image;
  // The parent search's choice for each shape among the earlier ones, which every page that
  // starts with the dictionary's shapes makes alike; empty where the image is made while the
  // pages are coded, which then search the dictionary's shapes themselves.
  std::vector<ParentChoice> parents;
  [[nodiscard]] bool is_empty() const { return shapes.empty(); }
};

// Sets `dictionary.image` from its shapes: one glyph each, in order, with parents chosen by
// the lossless parent rule among the earlier shapes. Returns the parent search's choices (for
// `dictionary.parents`) and writes no other member, so pages may read the shapes meanwhile.
// The parents are searched on `threads` threads, with the same result.
std::vector<ParentChoice> code_dictionary_shapes(ShapeDictionary& dictionary, int32_t threads = 1);

// Finds the candidate shapes that a group's pages share, a page at a time in group order, so
// that each page can join as soon as it is analysed.
class SharedShapeFinder {
 public:
  // Adds the group's next page; it is read again by dictionary(), and its keys must stay.
  void add_page(GroupPage& page);
  // The dictionary of the pages added: every candidate shape found on two or more different
  // pages, in order of first occurrence (pages in order, glyphs in order), without its image
  // (code_dictionary_shapes). Sets each page's dictionary_index. Call it once.
  [[nodiscard]] ShapeDictionary dictionary();

 private:
  // A shape seen in the group: where it was first seen and on how many pages.
  struct Occurrence {
    size_t first_page;
    int32_t first_glyph;
    int32_t page_count;
    size_t last_page;
  };
  std::vector<GroupPage*> pages_;
  ShapeMap<int32_t> seen_;
  std::vector<Occurrence> occurrences_;
  std::vector<std::vector<int32_t>> occurrence_of_;  // per page and glyph, or -1
};

// The dictionary of SharedShapeFinder for all the pages at once, with its image. The pages keep
// their keys.
[[nodiscard]] ShapeDictionary build_shape_dictionary(std::vector<GroupPage*>& pages);

// A page rebuilt for coding: with inherited > 0, glyphs 0 … inherited − 1 are the first
// dictionary shapes; with 0 it is the page as the single-page lossless tuning leaves it.
struct PageAgainstDictionary {
  GSmartPointer<JB2Image> image;
  int32_t inherited = 0;
};

// Rebuilds the page with the dictionary shapes first and its own glyphs after them, every
// placement pointing at the dictionary shape of its key or at its own glyph, then runs the
// lossless parent choice and placement redirection on the own glyphs, the dictionary shapes
// being candidates; a page with prototypes then chooses its references again
// (choose_refinements). Reads `dictionary.shapes` only, so pages may be tuned side by side while
// the dictionary's image is made. The page's keys are released, and its image is left with
// nothing that another page shares.
[[nodiscard]] PageAgainstDictionary tune_page_against(GroupPage& page,
                                                      const ShapeDictionary& dictionary);
