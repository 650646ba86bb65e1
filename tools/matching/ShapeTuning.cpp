// ShapeTuning: setup of the work records, then classification, parents and redirection.
#include "ShapeTuning.h"

#include <cstddef>

#include "JB2Image.h"
#include "ParentSearch.h"
#include "PlacementRedirect.h"
#include "ShapeClassifier.h"
#include "ShapeSignature.h"

namespace {

bool is_group(const JB2Glyph& glyph) { return (glyph.user_data & kGlyphGroupFlag) != 0; }

}  // namespace

// The result is indexed like the image's glyphs. A glyph without a bitmap keeps the default state
// of its record, while a group is marked excluded and gets no bitmap.
std::vector<GlyphWork> make_glyph_work(JB2Image& image) {
  std::vector<GlyphWork> work(image.glyph_count());
  for (int i = 0; i < image.glyph_count(); i++) {
    const JB2Glyph& glyph = image.glyph(i);
    if (!glyph.bitmap) continue;
    if (is_group(glyph)) {
      work[i].state = GlyphState::excluded;
      continue;
    }
    work[i].state = GlyphState::candidate;
    work[i].bitmap = glyph.bitmap;
  }
  return work;
}

std::vector<ParentChoice> choose_parents(JB2Image& image, std::vector<GlyphWork>& work, bool lossy,
                                         const std::vector<ParentChoice>& known, int32_t threads) {
  const int32_t n = image.glyph_count();
  work.resize(n);  // records missing from a short list are no candidates
  std::vector<bool> searched(work.size(), false);
  // In lossy mode a linked glyph skips the search, because its link already settles its parent.
  // With lossy false, links are ignored and every candidate is searched.
  for (int32_t i = 0; i < n; i++)
    searched[i] = work[i].is_candidate() && !(lossy && work[i].link >= 0);
  std::vector<ParentChoice> choices = search_parents(work, searched, known, threads);

  for (int32_t i = 0; i < n; i++) {
    JB2Glyph& glyph = image.glyph(i);
    GlyphWork& record = work[i];
    if (lossy && record.link >= 0) {
      glyph.parent = record.link;
      record.replace_by(record.link);
      continue;
    }
    // A negative glyph index means that the search found no parent, so the glyph's parent stays as
    // it was.
    if (!searched[i] || choices[i].glyph < 0) continue;
    glyph.parent = choices[i].glyph;
    // A count of 0 marks an exact copy. If glyph 9 has choice 4 with count 0, it gets parent 4 and
    // is replaced by 4; with count 12 it only gets the parent.
    if (choices[i].count == 0) record.replace_by(choices[i].glyph);
  }
  // Runs after the loop, once every replacement has been recorded in the work records.
  redirect_placements(image, work, lossy);
  return choices;
}

std::vector<ParentChoice> tune_lossless(JB2Image& image, const std::vector<ParentChoice>& known,
                                        int32_t threads) {
  std::vector<GlyphWork> work = make_glyph_work(image);
  return choose_parents(image, work, false, known, threads);
}

void tune_lossy(JB2Image& image, int resolution, int level) {
  std::vector<GlyphWork> work = make_glyph_work(image);
  MatchOptions options;
  set_aggression(options, level);
  {
    const GlyphSignatures signatures = make_glyph_signatures(work);
    // Writes the links that choose_parents reads in lossy mode, so it must come first.
    link_class_members(classify_shapes(signatures, resolution, options), work);
  }  // signatures are no longer needed
  choose_parents(image, work, true);
}
