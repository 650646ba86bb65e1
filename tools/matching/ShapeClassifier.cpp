// ShapeClassifier: classes newest first, members newest first, merged by splicing.
#include "ShapeClassifier.h"

#include <cstddef>

namespace {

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
    // whose newest member fails the size test is different at once; the sizes of the newest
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
      const ShapeVerdict verdict = compare_shapes(sig, *signatures_[m], resolution_, options_);
      if (verdict != ShapeVerdict::undecided) return verdict == ShapeVerdict::alike;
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

}  // namespace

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
