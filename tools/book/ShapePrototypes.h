// ShapePrototypes: the book's refining lossless mode. Similar shapes of the group's pages are
// classified together, and each class shared by several pages is drawn once, as its
// prototype: the pixel majority of its members, each laid over it where it fits best. No page
// holds a prototype, but every member is close to it. Each page glyph then picks the reference
// that costs it fewest bits (its prototype, its lossless parent or an earlier member of its
// class on the page) and may sit a pixel off the refinement's centre alignment: blank columns
// or rows around its bitmap move its centre, and the page stays exactly as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "JB2Image.h"
#include "ShapeClassifier.h"
#include "SharedShapes.h"

// A candidate glyph of a group: the page's place in the group and the glyph's number on it.
struct GroupEntry {
  size_t page;
  int32_t glyph;
};

// The candidates of every page of a group, pages in order and glyphs in order, and their
// classes under one lossy comparison.
struct GroupClasses {
  std::vector<GroupEntry> entries;
  std::vector<int32_t> shape_of;  // per entry, its shape's number: exact copies share one
  ShapeClasses classes;           // class_of per entry
};

// `image` (one glyph and one placement per component, as the component steps leave it) with
// every small component (a fragment) drawn by a larger glyph: by the smallest one whose box
// holds it, which keeps its box, or else by the smallest letter whose box it overlaps or
// nearly touches, or else by the nearest letter a few rows below it in its columns (a dot or
// an accent), or else by the nearest grid group a few pixels away; the boxes of these grow to
// hold it. A larger component inside a larger letter's box joins the smallest such letter
// too, with its own fragments. A broken or dotted letter becomes one shape, which
// classifies and refines as a whole, and specks are coded within a group's pixels instead of
// costing records of their own. Grid groups are no fragments, and they all become one glyph,
// drawn where the first one was: one record for the specks of the whole page. The page keeps
// its pixels; placements stay in their order.
[[nodiscard]] GSmartPointer<JB2Image> with_fragments_absorbed(JB2Image& image);

// The classes of a group's candidates under the lossy comparison of `level` at `resolution`,
// worked out in part as the pages are read (add_page, classify_until) and the rest at once
// (classes); the classes are the same however the pages and the parts came. Exact copies (by
// the pages' keys) share a number and a signature.
class GroupClassification {
 public:
  GroupClassification(int resolution, int level);
  GroupClassification(const GroupClassification&) = delete;
  GroupClassification& operator=(const GroupClassification&) = delete;

  // Adds the group's next page: numbers the shapes of its candidates. The page keeps its keys
  // and image until classes().
  void add_page(const GroupPage& page);
  // Signs and classifies the candidates of the pages added, one by one, until `stop` returns
  // true (it is asked every few candidates); classes() does the rest.
  void classify_until(const std::function<bool()>& stop);
  // Adds the pages of `pages` not added yet, and returns the classes of every page; what is
  // left to sign and classify is worked out on `threads` threads. Call it once.
  [[nodiscard]] GroupClasses classes(const std::vector<GroupPage*>& pages, int32_t threads);

 private:
  void number_shapes(const GroupPage& page);

  MatchOptions options_;
  GroupClasses grouped_;
  GlyphSignatures signatures_;                         // of_glyph: per entry, its shape
  std::vector<GSmartPointer<GBitmap>> shape_bitmaps_;  // per shape, until it is signed
  ShapeMap<int32_t> number_of_shape_;
  ShapeClassification classification_;
  size_t pages_added_ = 0;
};

// The classes of the group's `pages` at `resolution` under the comparison of `level`, worked
// out on `threads` threads: those of `started` (the classification of the group's first pages
// at `level`) gone on with, or of a classification of their own when it is null.
[[nodiscard]] GroupClasses classify_group(const std::vector<GroupPage*>& pages, int resolution,
                                          int level, int32_t threads, GroupClassification* started);

// The comparison level of the refining mode's classes, twice as loose as the loosest lossy
// level: they only propose references, which the pages check pixel by pixel, so a loose level
// costs nothing in fidelity, and the parts of a loose class get prototypes of their own. On
// scanned books it gave the smallest files of the levels tried (60 … 500); looser, rendered
// books grew.
inline constexpr int kPrototypeClassLevel = 400;

// The majority shape of `members`, all tight and at least one: each member is laid over the
// prototype by the refinement alignment (centres over each other, rounded toward the right
// and top edges) or up to a pixel off it each way, wherever it differs in fewest pixels; a
// pixel is black where more than half of the members that differ in fewer pixels than 21 % of
// their area are black (on a tie, where the prototype before was). Starts from the first
// member and repeats with the new prototype a few times, as its size moves the alignment.
// The result is tight; a blank majority leaves the prototype before.
[[nodiscard]] ShapeRuns prototype_of(const std::vector<const ShapeRuns*>& members);

// Classifies the candidates of every page of the group together at `resolution` with the
// comparison of kPrototypeClassLevel and builds the group's dictionary: for every class whose
// members lie on two or more pages, the prototype of its members that no part took, followed by
// the prototypes of its parts that fit one of their own better (in turn, the members closer to
// the farthest member left than to the class's prototype; a few parts at most, each on two or
// more pages), in order of the classes' first members (pages in order, glyphs in order), equal
// prototypes once. Sets each page's `prototype` and `sub_prototype` (per glyph, the dictionary
// index of its class's prototype and of its part's, or −1); pages keep all their glyphs
// (dictionary_index −1), so they stay lossless. The pages keep their keys. Signatures and
// classes are worked out on `threads` threads, with the same result. `started`, when given, is
// the classification of the group's first pages at kPrototypeClassLevel, which goes on from
// there.
[[nodiscard]] ShapeDictionary build_prototype_dictionary(std::vector<GroupPage*>& pages,
                                                         int resolution, int32_t threads = 1,
                                                         GroupClassification* started = nullptr);

// For `image`, a page rebuilt against the dictionary (its first `shared` glyphs) after the
// lossless parent choice: every own glyph with a parent or a prototype chooses again between
// direct coding and refinement from its parent, its prototype, the prototypes of the parts of
// its class that the page's glyphs name, or one of the last earlier glyphs of its class, each up to
// a pixel off the alignment each way, by the bits that the statistics of the page's choices before
// (template values, size differences, how often each reference is named) give, in two rounds. The
// first choice is the fewest differing pixels. A glyph set off the alignment gets a padded bitmap
// and its placements move so that the page keeps its pixels; padded glyphs stay within the
// page. `prototype_of_glyph`, `sub_prototype_of_glyph` and `own_index` are, per glyph of the
// analysed page, its prototype, its part's prototype and its index in `image`. Exact copies (glyphs
// without a bitmap) stay copies.
void choose_refinements(JB2Image& image, int32_t shared,
                        const std::vector<int32_t>& prototype_of_glyph,
                        const std::vector<int32_t>& sub_prototype_of_glyph,
                        const std::vector<int32_t>& own_index);

// Moves the pixels of every own glyph of `image` (after its first `shared`) that is coded
// directly, placed once, within the box of the page's one grid group and no glyph's parent,
// into that group, and leaves the glyph without a bitmap, so that it costs no record of its
// own. A page with no group or several stays as it is; the page keeps its pixels.
void draw_direct_glyphs_in_group(JB2Image& image, int32_t shared);
