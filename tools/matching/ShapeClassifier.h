// ShapeClassifier: groups glyphs of similar shape into classes for lossy coding.
//
// Pure computation on signatures; nothing here raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "GlyphWork.h"
#include "ShapeSignature.h"

// Class numbers of a classification: class_of[i] is 1 … count for a glyph with a
// signature (1 = the newest class), 0 for one without.
struct ShapeClasses {
  std::vector<int32_t> class_of;
  int32_t count = 0;
};

// The signatures of a page's glyphs; glyphs with identical bitmaps share one.
struct GlyphSignatures {
  std::vector<ShapeSignature> distinct;
  std::vector<int32_t> of_glyph;  // per glyph an index into `distinct`, −1 for none
};

// A signature for every candidate of the work records, made once per distinct bitmap, on
// `threads` threads (run_in_parallel) with the same result. Packed bitmaps stay packed.
[[nodiscard]] GlyphSignatures make_glyph_signatures(const std::vector<GlyphWork>& work,
                                                    int32_t threads = 1);

// Groups the glyphs that have a signature into classes of similar shapes: each glyph, in
// index order, joins the newest class whose newest decided member calls it alike, and every
// further class that does so is merged into that one. With `threads` above 1 the comparisons
// are worked out ahead on that many threads (run_in_parallel); the classes are the same.
[[nodiscard]] ShapeClasses classify_shapes(const GlyphSignatures& signatures, int resolution,
                                           const MatchOptions& options, int32_t threads = 1);

// The classes of classify_shapes, formed from glyphs that come a batch at a time (the pages of
// a group as they are read): glyphs and distinct signatures may be appended to `signatures`
// between calls, and nothing already there may change. Each batch is added as classify_shapes
// adds its glyphs, so the classes are the same however the glyphs were batched. `signatures`
// and `options` must outlive it.
class ShapeClassification {
 public:
  // Makes the distinct signature `shape` in its place in the signatures.
  using Signer = std::function<void(size_t shape)>;

  // With `sign`, the distinct signatures appended are places to fill: the classification has
  // each made once, on any of its threads, before it compares a glyph of that shape, those of
  // a round of glyphs while the round before is added.
  ShapeClassification(const GlyphSignatures& signatures, int resolution,
                      const MatchOptions& options, Signer sign = nullptr);
  ~ShapeClassification();
  ShapeClassification(const ShapeClassification&) = delete;
  ShapeClassification& operator=(const ShapeClassification&) = delete;

  // Adds the glyphs appended since the last call (all of them the first time), in index order;
  // with `threads` above 1 their comparisons are foreseen on threads, unless most of the
  // glyphs so far are copies.
  void add_new_glyphs(int32_t threads = 1);
  // Adds those glyphs one by one on this thread, a few at a time, until `stop` returns true
  // before a few (it is asked first); the rest wait for the next call.
  void add_new_glyphs_until(const std::function<bool()>& stop);
  [[nodiscard]] ShapeClasses classes() const;

 private:
  struct State;
  // Has the distinct signatures before `end` made that are not yet, on `threads` threads.
  void sign_shapes_before(size_t end, int32_t threads);

  const GlyphSignatures& signatures_;
  const Signer sign_;
  std::unique_ptr<State> state_;
  size_t glyphs_added_ = 0;   // entries of of_glyph taken
  size_t signed_glyphs_ = 0;  // of those, glyphs with a signature
  size_t signed_shapes_ = 0;  // distinct signatures made, with sign_
};

// Links every class member except the lowest-indexed one to that representative.
void link_class_members(const ShapeClasses& classes, std::vector<GlyphWork>& work);
