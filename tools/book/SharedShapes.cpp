// SharedShapes: keys of exact copies, the group dictionary and the page rebuilt against it.
#include "SharedShapes.h"

#include <utility>
#include <vector>

#include "GBitmap.h"
#include "GThreads.h"
#include "ShapePrototypes.h"
#include "ShapeTuning.h"

namespace {

struct RunCollector : GBitmapRunVisitor {
  explicit RunCollector(std::vector<int32_t>& out) : runs(out) {}
  void black_run(int r, int first, int last) override {
    runs.push_back(r);
    runs.push_back(first);
    runs.push_back(last);
  }
  std::vector<int32_t>& runs;
};

}  // namespace

uint64_t hash_of(const ShapeRuns& shape) {
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  const auto mix = [&hash](uint32_t value) { hash = (hash ^ value) * 1099511628211ULL; };
  mix(static_cast<uint32_t>(shape.rows));
  mix(static_cast<uint32_t>(shape.columns));
  for (const int32_t v : shape.runs) mix(static_cast<uint32_t>(v));
  return hash;
}

ShapeRuns shape_runs_of(GBitmap& bitmap) {
  // The runs gather in a buffer each thread keeps and leave at their exact size: one
  // allocation per shape rather than one per doubling, and no spare room held by the keys of
  // a whole group. A buffer grown by a huge shape is not kept.
  constexpr size_t kKeptBuffer = size_t{1} << 20;
  thread_local std::vector<int32_t> gathered;
  gathered.clear();
  RunCollector collector(gathered);
  bitmap.visit_runs(collector);
  ShapeRuns shape;
  shape.rows = bitmap.row_count();
  shape.columns = bitmap.column_count();
  shape.runs.assign(gathered.begin(), gathered.end());
  if (gathered.capacity() > kKeptBuffer) std::vector<int32_t>().swap(gathered);
  shape.hash = hash_of(shape);
  return shape;
}

bool is_tight(const ShapeRuns& shape) {
  if (shape.runs.empty()) return false;
  // Runs come top row first, so the first run lies in the top row and the last one in the
  // bottom row.
  if (shape.runs.front() != shape.rows - 1 || shape.runs[shape.runs.size() - 3] != 0) return false;
  bool touches_left = false, touches_right = false;
  for (size_t k = 0; k < shape.runs.size(); k += 3) {
    touches_left = touches_left || shape.runs[k + 1] == 0;
    touches_right = touches_right || shape.runs[k + 2] == shape.columns - 1;
  }
  return touches_left && touches_right;
}

int32_t black_pixels_of(const ShapeRuns& shape) {
  int32_t black = 0;
  for (size_t k = 0; k < shape.runs.size(); k += 3)
    black += shape.runs[k + 2] - shape.runs[k + 1] + 1;
  return black;
}

GSmartPointer<GBitmap> bitmap_of(const ShapeRuns& shape) {
  GBitmapPacker packer(shape.rows, shape.columns, 0);
  for (size_t k = 0; k < shape.runs.size(); k += 3)
    packer.add_run(shape.runs[k], shape.runs[k + 1], shape.runs[k + 2]);
  return packer.finish();
}

GroupPage make_group_page(const GSmartPointer<JB2Image>& image) {
  GroupPage page;
  page.image = image;
  const int32_t glyphs = image->glyph_count();
  page.keys.resize(static_cast<size_t>(glyphs));
  page.is_candidate.assign(static_cast<size_t>(glyphs), false);
  for (int32_t g = 0; g < glyphs; g++) {
    JB2Glyph& glyph = image->glyph(g);
    // Grid groups are never shared.
    if (glyph.bitmap == nullptr || (glyph.user_data & kGlyphGroupFlag) != 0) continue;
    ShapeRuns key = shape_runs_of(*glyph.bitmap);
    if (!is_tight(key)) continue;
    page.keys[static_cast<size_t>(g)] = std::move(key);
    page.is_candidate[static_cast<size_t>(g)] = true;
  }
  return page;
}

std::vector<ParentChoice> code_dictionary_shapes(ShapeDictionary& dictionary, int32_t threads) {
  std::vector<JB2Glyph> glyphs(dictionary.shapes.size());
  run_in_parallel(static_cast<int32_t>(glyphs.size()), threads, [&](int32_t d) {
    glyphs[static_cast<size_t>(d)].bitmap = bitmap_of(dictionary.shapes[static_cast<size_t>(d)]);
  });
  dictionary.image = JB2Image::make();
  for (const JB2Glyph& glyph : glyphs) dictionary.image->add_glyph(glyph);
  // Distinct shapes never differ by 0 pixels, so no shape is replaced, only refined.
  return tune_lossless(*dictionary.image, std::vector<ParentChoice>(), threads);
}

void SharedShapeFinder::add_page(GroupPage& page) {
  const size_t p = pages_.size();
  pages_.push_back(&page);
  std::vector<int32_t>& occurrence_of = occurrence_of_.emplace_back(page.keys.size(), -1);
  for (size_t g = 0; g < page.keys.size(); g++) {
    if (!page.is_candidate[g]) continue;
    const auto found = seen_.emplace(&page.keys[g], static_cast<int32_t>(occurrences_.size()));
    if (found.second) {
      occurrences_.push_back(Occurrence{p, static_cast<int32_t>(g), 1, p});
    } else {
      Occurrence& occurrence = occurrences_[static_cast<size_t>(found.first->second)];
      if (occurrence.last_page != p) {
        occurrence.page_count++;
        occurrence.last_page = p;
      }
    }
    occurrence_of[g] = found.first->second;
  }
}

ShapeDictionary SharedShapeFinder::dictionary() {
  // Occurrences were numbered in order of first occurrence, which is the dictionary order.
  ShapeDictionary dictionary;
  std::vector<int32_t> dictionary_of(occurrences_.size(), -1);
  for (size_t k = 0; k < occurrences_.size(); k++) {
    const Occurrence& occurrence = occurrences_[k];
    if (occurrence.page_count < 2) continue;
    dictionary_of[k] = static_cast<int32_t>(dictionary.shapes.size());
    dictionary.shapes.push_back(
        pages_[occurrence.first_page]->keys[static_cast<size_t>(occurrence.first_glyph)]);
  }
  seen_.clear();
  for (size_t p = 0; p < pages_.size(); p++) {
    GroupPage& page = *pages_[p];
    page.dictionary_index.assign(page.keys.size(), -1);
    for (size_t g = 0; g < page.keys.size(); g++)
      if (occurrence_of_[p][g] >= 0)
        page.dictionary_index[g] = dictionary_of[static_cast<size_t>(occurrence_of_[p][g])];
  }
  return dictionary;
}

ShapeDictionary build_shape_dictionary(std::vector<GroupPage*>& pages) {
  SharedShapeFinder finder;
  for (GroupPage* page : pages) finder.add_page(*page);
  ShapeDictionary dictionary = finder.dictionary();
  dictionary.parents = code_dictionary_shapes(dictionary);
  return dictionary;
}

namespace {

// The page without the dictionary glyphs, for a page that uses none of them.
GSmartPointer<JB2Image> without_first_glyphs(JB2Image& image, int32_t dropped) {
  GSmartPointer<JB2Image> page = JB2Image::make();
  page->set_dimensions(image.width(), image.height());
  for (int32_t g = dropped; g < image.glyph_count(); g++) {
    JB2Glyph glyph = image.glyph(g);
    // A parent among the dropped glyphs can only belong to a glyph that is never coded.
    glyph.parent = glyph.parent >= dropped ? glyph.parent - dropped : -1;
    page->add_glyph(glyph);
  }
  for (int32_t k = 0; k < image.placement_count(); k++) {
    JB2Placement placement = image.placement(k);
    placement.glyph -= static_cast<uint32_t>(dropped);
    page->add_placement(placement);
  }
  return page;
}

// 1 + the highest dictionary glyph that a coded record names: a copy, or a parent reached from
// a placed glyph through its chain of ancestors.
int32_t inherited_count(JB2Image& image, int32_t dictionary_size) {
  int32_t highest = -1;
  std::vector<bool> walked(static_cast<size_t>(image.glyph_count()), false);
  for (int32_t k = 0; k < image.placement_count(); k++) {
    int32_t g = static_cast<int32_t>(image.placement(k).glyph);
    if (g < dictionary_size) {
      if (g > highest) highest = g;
      continue;
    }
    if (image.glyph(g).bitmap == nullptr) continue;
    for (; g >= 0 && !walked[static_cast<size_t>(g)]; g = image.glyph(g).parent) {
      walked[static_cast<size_t>(g)] = true;
      if (g < dictionary_size) {
        if (g > highest) highest = g;
        break;
      }
    }
  }
  return highest + 1;
}

}  // namespace

PageAgainstDictionary tune_page_against(GroupPage& page, const ShapeDictionary& dictionary) {
  JB2Image& original = *page.image;
  const auto shared = static_cast<int32_t>(dictionary.shapes.size());
  GSmartPointer<JB2Image> image = JB2Image::make();
  image->set_dimensions(original.width(), original.height());
  // Bitmaps of its own: tuning and coding change margins and unpack.
  for (const ShapeRuns& shape : dictionary.shapes) {
    JB2Glyph glyph;
    glyph.bitmap = bitmap_of(shape);
    image->add_glyph(glyph);
  }
  // Lossless: a shape in the dictionary is placed as the dictionary's. Lossy: every glyph
  // stays, those drawn by another are replaced by it below, so their placements move onto
  // its centre and baseline.
  std::vector<int32_t> new_index(static_cast<size_t>(original.glyph_count()), -1);
  for (int32_t g = 0; g < original.glyph_count(); g++) {
    const int32_t d = page.dictionary_index.empty() ? -1 : page.dictionary_index[g];
    new_index[static_cast<size_t>(g)] =
        d >= 0 && !page.lossy ? d : image->add_glyph(original.glyph(g));
  }
  for (int32_t k = 0; k < original.placement_count(); k++) {
    JB2Placement placement = original.placement(k);
    placement.glyph = static_cast<uint32_t>(new_index[placement.glyph]);
    image->add_placement(placement);
  }

  // The dictionary shapes take part as candidates, with the choices the dictionary made among
  // its shapes once for all its pages; the parents they pick among themselves are dropped,
  // as they are already in the library. Being distinct, none is replaced.
  if (page.lossy) {
    std::vector<GlyphWork> work = make_glyph_work(*image);
    for (int32_t g = 0; g < original.glyph_count(); g++) {
      const size_t own = static_cast<size_t>(new_index[static_cast<size_t>(g)]);
      const int32_t d = page.dictionary_index.empty() ? -1 : page.dictionary_index[g];
      const int32_t local = page.local_link.empty() ? -1 : page.local_link[g];
      if (d >= 0)
        work[own].link = d;
      else if (local >= 0)
        work[own].link = new_index[static_cast<size_t>(local)];
    }
    choose_parents(*image, work, true, dictionary.parents);
  } else {
    tune_lossless(*image, dictionary.parents);
    if (!page.prototype.empty()) {
      choose_refinements(*image, shared, page.prototype, page.sub_prototype, new_index);
      draw_direct_glyphs_in_group(*image, shared);
    }
  }
  for (int32_t d = 0; d < shared; d++) image->glyph(d).parent = -1;
  page.image = nullptr;

  PageAgainstDictionary result;
  result.inherited = inherited_count(*image, shared);
  result.image = result.inherited > 0 ? image : without_first_glyphs(*image, shared);
  return result;
}
