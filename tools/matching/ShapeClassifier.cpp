// ShapeClassifier: classes newest first, members newest first, merged by splicing; live
// classes found by the size of their newest member and sifted by its mass and black cuts; a
// repeated bitmap visits only the classes that changed since its last copy.
#include "ShapeClassifier.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "GThreads.h"
#include "HashSlots.h"

namespace {

// The runs of a bitmap, which tell identical bitmaps apart without unpacking them.
struct RunList : GBitmapRunVisitor {
  void black_run(int row, int first, int last) override {
    runs.push_back(row);
    runs.push_back(first);
    runs.push_back(last);
  }
  [[nodiscard]] uint64_t hash(int32_t w, int32_t h) const {
    uint64_t value = (uint64_t{static_cast<uint32_t>(w)} << 32) ^ static_cast<uint32_t>(h);
    for (const int32_t v : runs) value = (value ^ static_cast<uint32_t>(v)) * 1099511628211ULL;
    return value;
  }
  std::vector<int32_t> runs;
};

// Members are chained newest to oldest through next_older; a merge splices whole chains.
// Members are also chained by runs: members of one signature that joined one after another
// form a run, and the newest member of a run leads to the newest of the next through
// after_run.
struct ShapeClass {
  int32_t newest = -1;
  int32_t oldest = -1;
  int32_t last_run = -1;  // newest member of the oldest run
  bool alive = true;
  uint64_t size_key = 0;  // width and height of the newest member
  int32_t mass_band = 0;  // and the band of its mass
  size_t slot = 0;        // place in the list of classes of that size
};

// Bands of masses that grow with the mass: each mass below 16 a band of its own, then eight
// bands per power of two. Bands never decrease as the mass grows, so the masses between two
// bounds lie in the bands between theirs.
int32_t mass_band(int32_t mass) {
  if (mass < 16) return mass < 0 ? 0 : mass;
  const int top = 31 - __builtin_clz(static_cast<uint32_t>(mass));  // at least 4
  return 16 + (top - 4) * 8 + ((mass >> (top - 3)) & 7);
}

// Masses m' with kMassTolerancePercent × m' ≥ 100 × m and kMassTolerancePercent × m ≥ 100 × m',
// the ones the size test lets through.
int32_t least_similar_mass(int32_t m) {
  const auto percent = static_cast<int64_t>(kMassTolerancePercent);
  return static_cast<int32_t>((100 * int64_t{m} + percent - 1) / percent);
}
int32_t largest_similar_mass(int32_t m) {
  const int64_t largest = static_cast<int64_t>(kMassTolerancePercent) * m / 100;
  return largest < INT32_MAX ? static_cast<int32_t>(largest) : INT32_MAX;
}

uint64_t size_key(int32_t width, int32_t height) {
  return (uint64_t{static_cast<uint32_t>(width)} << 32) | static_cast<uint32_t>(height);
}

// Sizes s' with kSizeTolerancePercent × s' ≥ 100 × s and kSizeTolerancePercent × s ≥ 100 × s',
// the ones the size test lets through.
int32_t least_similar(int32_t s) {
  const auto percent = static_cast<int64_t>(kSizeTolerancePercent);
  return static_cast<int32_t>((100 * int64_t{s} + percent - 1) / percent);
}
int32_t largest_similar(int32_t s) {
  return static_cast<int32_t>(static_cast<int64_t>(kSizeTolerancePercent) * s / 100);
}

// The black cuts of a signature with entry 0 (unused) set to 0, so that the black-cut sum of
// two of them runs over all 32 entries, which the compiler turns into vector code.
struct CutTree {
  uint8_t entries[32];
};

CutTree cut_tree_of(const ShapeSignature& sig) {
  CutTree tree;
  std::copy(sig.black_cuts, sig.black_cuts + 32, tree.entries);
  tree.entries[0] = 0;
  return tree;
}

// black_cut_sum of the two trees.
int32_t square_sum(const CutTree& a, const CutTree& b) {
  int32_t sum = 0;
  for (int k = 0; k < 32; k++) {
    const int32_t diff = int32_t{a.entries[k]} - int32_t{b.entries[k]};
    sum += diff * diff;
  }
  return sum;
}

// The mass and black-cut tests that find a class different by its newest member alone,
// before any comparison.
struct Sieve {
  int32_t mass;
  CutTree cuts;

  [[nodiscard]] bool passes(int32_t other_mass, const CutTree& other_cuts) const {
    const auto tolerance = static_cast<int64_t>(kMassTolerancePercent);
    return tolerance * other_mass >= 100 * int64_t{mass} &&
           tolerance * mass >= 100 * int64_t{other_mass} &&
           square_sum(cuts, other_cuts) < kBlackCutSumDifferent;
  }
};

Sieve sieve_of(const ShapeSignature& sig) { return Sieve{sig.mass, cut_tree_of(sig)}; }

// What the size tests read of a glyph of a round, and its position there: a round's glyphs lie
// side by side by width, so that each glyph reads only those near its own.
struct GlyphSize {
  int32_t width;
  int32_t height;
  int32_t mass;
  CutTree cuts;
  int32_t position;
};

// The size, mass and black-cut tests by which a glyph finds the classes to visit (the newest
// member of each must pass them), worked out once for the glyph.
struct NearWindow {
  explicit NearWindow(const ShapeSignature& sig)
      : least_width(least_similar(sig.width)),
        largest_width(largest_similar(sig.width)),
        least_height(least_similar(sig.height)),
        largest_height(largest_similar(sig.height)),
        sieve(sieve_of(sig)) {}

  [[nodiscard]] bool holds(const GlyphSize& other) const {
    return other.width >= least_width && other.width <= largest_width &&
           other.height >= least_height && other.height <= largest_height &&
           sieve.passes(other.mass, other.cuts);
  }

  int32_t least_width, largest_width, least_height, largest_height;
  Sieve sieve;
};

// Verdicts on one glyph worked out ahead, side by side with other glyphs', by the signature of
// the other shape. A verdict depends on the two signatures alone, so whatever was foreseen
// only saves work; a pair not foreseen is compared when it comes.
class ForeseenVerdicts {
 public:
  void clear() { verdicts_.clear(); }
  void add(int32_t signature, ShapeVerdict verdict) { verdicts_.emplace_back(signature, verdict); }
  void seal() { std::sort(verdicts_.begin(), verdicts_.end()); }
  bool find(int32_t signature, ShapeVerdict& verdict) const {
    const auto at = std::lower_bound(verdicts_.begin(), verdicts_.end(),
                                     std::make_pair(signature, ShapeVerdict::different));
    if (at == verdicts_.end() || at->first != signature) return false;
    verdict = at->second;
    return true;
  }

 private:
  std::vector<std::pair<int32_t, ShapeVerdict>> verdicts_;
};

// The verdicts of one foresight by the other signature, in tables each thread keeps: a stamp
// per signature tells which foresight judged it, so a new foresight starts empty at no cost.
class JudgedSignatures {
 public:
  // Starts the next foresight, over signatures 0 … count − 1.
  void start(size_t count) {
    if (stamps_.size() < count) {
      stamps_.resize(count, 0);
      verdicts_.resize(count);
    }
    if (++current_ == 0) {  // the stamps wrapped: forget them all
      std::fill(stamps_.begin(), stamps_.end(), 0);
      current_ = 1;
    }
  }
  bool find(int32_t signature, ShapeVerdict& verdict) const {
    if (stamps_[static_cast<size_t>(signature)] != current_) return false;
    verdict = verdicts_[static_cast<size_t>(signature)];
    return true;
  }
  void keep(int32_t signature, ShapeVerdict verdict) {
    stamps_[static_cast<size_t>(signature)] = current_;
    verdicts_[static_cast<size_t>(signature)] = verdict;
  }

 private:
  std::vector<uint32_t> stamps_;
  std::vector<ShapeVerdict> verdicts_;
  uint32_t current_ = 0;
};

// This thread's table, started for a foresight over `count` signatures.
JudgedSignatures& judged_signatures(size_t count) {
  thread_local JudgedSignatures judged;
  judged.start(count);
  return judged;
}

// What a glyph's foresight found: for every class near it in size then, newest first, whether
// the class calls it alike, and the verdicts on single shapes for the classes changed since.
struct Foresight {
  struct NearClass {
    int32_t shape_class;
    int32_t newest;  // the member that was the newest then
    bool alike;
  };
  std::vector<NearClass> classes;
  // Positions in the round of the earlier glyphs near in size, in order of width (add_foreseen
  // orders the classes they lead itself).
  std::vector<int32_t> near_before;
  ForeseenVerdicts verdicts;

  // Empties it for the next round, keeping the memory: the threads would otherwise spend much
  // of a round allocating, and freeing what other threads allocated.
  void clear() {
    classes.clear();
    near_before.clear();
    verdicts.clear();
  }
};

// Glyphs classified after one round of foreseeing. Any number gives the same classes; more
// give the threads longer work between rounds but more pairs of the round compared in vain.
constexpr size_t kGlyphsPerRound = 512;
// Glyphs per distinct signature beyond which classes are formed one by one even with threads.
constexpr size_t kMostGlyphsPerSignatureForesee = 4;
// Glyphs add_new_glyphs_until adds between two questions whether to stop: a stop waits for
// them, a fraction of a millisecond.
constexpr size_t kGlyphsPerStep = 64;

// True when `glyphs` with `signatures` distinct ones are mostly copies (rendered pages): their
// verdicts are kept from the first copy, and adding them one by one is quicker than foreseeing
// them on threads.
bool adds_one_by_one(size_t glyphs, size_t signatures) {
  return kMostGlyphsPerSignatureForesee * signatures < glyphs;
}

// Verdicts of earlier comparisons by the pair of signatures, in a table of a few words per
// glyph whose signature has copies, grown as such glyphs come: once it is half full, later
// answers are simply not kept.
class AnswerTable {
 public:
  // Room for about four answers per glyph that will use them, keeping the answers there are.
  void make_room(size_t glyphs) {
    size_t size = std::max<size_t>(64, slots_.size());
    while (size < 8 * glyphs) size *= 2;
    if (size == slots_.size()) return;
    std::vector<uint64_t> old(size, 0);
    old.swap(slots_);
    for (const uint64_t slot : old) {
      if (slot == 0) continue;
      size_t k = slot_of(slot >> 2);
      while (slots_[k] != 0) k = next_slot(k, slots_.size());
      slots_[k] = slot;
    }
  }

  bool find(int32_t a, int32_t b, ShapeVerdict& verdict) const {
    const uint64_t pair = pair_of(a, b);
    for (size_t k = slot_of(pair);; k = next_slot(k, slots_.size())) {
      if (slots_[k] == 0) return false;
      if ((slots_[k] >> 2) == pair) {
        verdict = static_cast<ShapeVerdict>(static_cast<int>(slots_[k] & 3) - 1);
        return true;
      }
    }
  }
  void keep(int32_t a, int32_t b, ShapeVerdict verdict) {
    if (2 * used_ >= slots_.size()) return;
    const uint64_t pair = pair_of(a, b);
    size_t k = slot_of(pair);
    while (slots_[k] != 0) k = next_slot(k, slots_.size());
    slots_[k] = (pair << 2) | static_cast<uint64_t>(static_cast<int>(verdict) + 1);
    used_++;
  }

 private:
  // Signature indices stay below 2^30 (each stands for a glyph in memory), so a pair, plus 1
  // to keep 0 for an empty slot, fits in 61 bits and the verdict (+1) in the lowest two.
  static uint64_t pair_of(int32_t a, int32_t b) {
    return (uint64_t{static_cast<uint32_t>(a)} << 30 | static_cast<uint32_t>(b)) + 1;
  }
  size_t slot_of(uint64_t pair) const { return first_slot(pair, slots_.size()); }

  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

class Classifier {
 public:
  Classifier(const GlyphSignatures& signatures, int resolution, const MatchOptions& options)
      : signatures_(signatures), resolution_(resolution), options_(options) {
    take_new_glyphs();
  }

  // Makes room for the glyphs and signatures appended to the signatures since the last call.
  void take_new_glyphs() {
    const size_t glyphs = signatures_.of_glyph.size();
    next_older_.resize(glyphs, -1);
    after_run_.resize(glyphs, -1);
    joined_.resize(glyphs, -1);
    last_glyph_of_.resize(signatures_.distinct.size(), -1);
    copies_.resize(signatures_.distinct.size(), 0);
    kept_lists_of_.resize(signatures_.distinct.size(), -1);
    for (size_t i = glyphs_counted_; i < glyphs; i++) {
      const int32_t id = signatures_.of_glyph[i];
      if (id < 0) continue;
      const int32_t copies = ++copies_[id];
      // A signature's second glyph brings its first one in too.
      if (copies >= 2) glyphs_with_copies_ += copies == 2 ? 2 : 1;
    }
    glyphs_counted_ = glyphs;
    answers_.make_room(glyphs_with_copies_);
  }

  void add(int32_t glyph) {
    const int32_t id = signatures_.of_glyph[glyph];
    if (copies_[id] < 2) {
      gather_lists(signatures_.distinct[id], lists_);
      collect_near(id, lists_, near_);
    } else {
      collect_near(id, kept_lists(id), near_);
    }
    int32_t target = -1;
    for (const Newest& entry : near_)
      if (matches(entry, id)) take_match(target, entry.shape_class);
    place(glyph, target);
  }

  // The sizes of the `count` glyphs of a round by width (in round order among equals), for
  // foresee.
  [[nodiscard]] std::vector<GlyphSize> sizes_by_width(const int32_t* glyphs, size_t count) const {
    std::vector<GlyphSize> sizes(count);
    for (size_t k = 0; k < count; k++) {
      const ShapeSignature& sig = signatures_.distinct[signatures_.of_glyph[glyphs[k]]];
      sizes[k] =
          GlyphSize{sig.width, sig.height, sig.mass, cut_tree_of(sig), static_cast<int32_t>(k)};
    }
    std::sort(sizes.begin(), sizes.end(), [](const GlyphSize& a, const GlyphSize& b) {
      return a.width != b.width ? a.width < b.width : a.position < b.position;
    });
    return sizes;
  }

  // Works out, reading the classes only, what adding glyph round[position] would need if the
  // glyphs of the round before it (added first, in order) left the classes as they are, and the
  // verdicts on those of them that may then be the newest of a class. `round_sizes` are the
  // round's sizes_by_width.
  void foresee(const int32_t* round, size_t position, const std::vector<GlyphSize>& round_sizes,
               Foresight& out) const {
    const int32_t glyph = round[position];
    out.clear();
    const ShapeSignature& sig = signatures_.distinct[signatures_.of_glyph[glyph]];
    thread_local std::vector<Newest> near;
    thread_local std::vector<const SizeList*> lists;
    gather_lists(sig, lists);
    collect_near(signatures_.of_glyph[glyph], lists, near);
    // Copies are common (on a rendered page most glyphs are), so the same signature is often
    // met many times among the classes and the earlier glyphs of the round: it is judged once.
    JudgedSignatures& judged = judged_signatures(signatures_.distinct.size());
    const auto judge = [&](int32_t member) {
      const int32_t member_id = signatures_.of_glyph[member];
      ShapeVerdict verdict;
      if (judged.find(member_id, verdict)) return verdict;
      verdict = compare_shapes(sig, signatures_.distinct[member_id], resolution_, options_);
      judged.keep(member_id, verdict);
      out.verdicts.add(member_id, verdict);
      return verdict;
    };
    out.classes.reserve(near.size());
    for (const Newest& entry : near) {
      ShapeVerdict verdict = judge(entry.glyph);
      for (int32_t m = after_run_[entry.glyph]; verdict == ShapeVerdict::undecided && m >= 0;
           m = after_run_[m])
        verdict = judge(m);
      out.classes.push_back(
          Foresight::NearClass{entry.shape_class, entry.glyph, verdict == ShapeVerdict::alike});
    }
    const NearWindow window(sig);
    const auto narrower = [](const GlyphSize& size, int32_t width) { return size.width < width; };
    const auto wider = [](int32_t width, const GlyphSize& size) { return width < size.width; };
    auto other =
        std::lower_bound(round_sizes.begin(), round_sizes.end(), window.least_width, narrower);
    while (other != round_sizes.end() && other->width <= window.largest_width) {
      // The rest of this width comes later in the round.
      if (other->position >= static_cast<int32_t>(position)) {
        other = std::upper_bound(other, round_sizes.end(), other->width, wider);
        continue;
      }
      if (window.holds(*other)) out.near_before.push_back(other->position);
      ++other;
    }
    for (const int32_t k : out.near_before) judge(round[k]);
    out.verdicts.seal();
  }

  // Adds glyph round[position] as add does, given its foresight, made before round[0] was
  // added: a class whose newest member is still the one foreseen has not changed since.
  void add_foreseen(const int32_t* round, size_t position, const Foresight& foresight) {
    const int32_t glyph = round[position];
    const int32_t id = signatures_.of_glyph[glyph];
    // Every class that changed in this round has a glyph of the round as its newest member.
    near_.clear();
    for (const int32_t k : foresight.near_before) {
      const int32_t earlier = round[k];
      const int32_t c = joined_[earlier];
      if (!classes_[c].alive || classes_[c].newest != earlier) continue;
      const int32_t earlier_id = signatures_.of_glyph[earlier];
      const ShapeSignature& newest = signatures_.distinct[earlier_id];
      near_.push_back(Newest{c, earlier, earlier_id, newest.mass, cut_tree_of(newest)});
    }
    std::sort(near_.begin(), near_.end(),
              [](const Newest& a, const Newest& b) { return a.shape_class > b.shape_class; });
    // The changed and the unchanged classes together, newest first, as add visits them.
    foreseen_ = &foresight.verdicts;
    int32_t target = -1;
    auto changed = near_.begin();
    for (const Foresight::NearClass& seen : foresight.classes) {
      for (; changed != near_.end() && changed->shape_class > seen.shape_class; ++changed)
        if (matches(*changed, id)) take_match(target, changed->shape_class);
      const ShapeClass& now = classes_[seen.shape_class];
      if (seen.alike && now.alive && now.newest == seen.newest)
        take_match(target, seen.shape_class);
    }
    for (; changed != near_.end(); ++changed)
      if (matches(*changed, id)) take_match(target, changed->shape_class);
    foreseen_ = nullptr;
    place(glyph, target);
  }

  [[nodiscard]] ShapeClasses numbered() const {
    ShapeClasses result;
    result.class_of.assign(signatures_.of_glyph.size(), 0);
    for (size_t c = classes_.size(); c-- > 0;) {
      if (!classes_[c].alive) continue;
      result.count++;
      for (int32_t m = classes_[c].newest; m >= 0; m = next_older_[m])
        result.class_of[m] = result.count;
    }
    return result;
  }

 private:
  // A live class as its size list holds it: what the first tests need, side by side.
  struct Newest {
    int32_t shape_class;
    int32_t glyph;
    int32_t signature;
    int32_t mass;
    CutTree cuts;
  };

  // The classes of one size of newest member. A class is filed anew whenever its member list
  // changes (it gains a newest member, which is also when it takes in merged classes), so a
  // class that is alive and not filed since some glyph has had the same members since then.
  struct Filing {
    int32_t newest;  // glyph index, so filings come in increasing order
    int32_t shape_class;
  };
  struct SizeList {
    std::vector<Newest> live;
    std::vector<Filing> filings;  // every filing under this size, oldest first
  };
  // The lists of one width and height by mass band, from the lowest band filed under it.
  struct SizeBands {
    int32_t first_band = 0;
    std::vector<SizeList> bands;

    SizeList& at(int32_t band) {
      if (bands.empty()) first_band = band;
      if (band < first_band) {
        bands.insert(bands.begin(), static_cast<size_t>(first_band - band), SizeList());
        first_band = band;
      }
      if (static_cast<size_t>(band - first_band) >= bands.size())
        bands.resize(static_cast<size_t>(band - first_band) + 1);
      return bands[static_cast<size_t>(band - first_band)];
    }
  };

  // The size lists by width and height in an open-addressing table: collect_near looks up
  // every size near a glyph's (tens of them per glyph, most of them absent).
  class SizeTable {
   public:
    [[nodiscard]] const SizeBands* find(uint64_t key) const {
      if (slots_.empty()) return nullptr;
      for (size_t k = slot_of(key);; k = next_slot(k, slots_.size())) {
        if (slots_[k].bands < 0) return nullptr;
        if (slots_[k].key == key) return &bands_[static_cast<size_t>(slots_[k].bands)];
      }
    }
    // The lists of `key`, empty ones for a size not seen before.
    SizeBands& operator[](uint64_t key) {
      if (2 * (bands_.size() + 1) > slots_.size()) grow();
      size_t k = slot_of(key);
      for (; slots_[k].bands >= 0; k = next_slot(k, slots_.size()))
        if (slots_[k].key == key) return bands_[static_cast<size_t>(slots_[k].bands)];
      slots_[k] = Slot{key, static_cast<int32_t>(bands_.size())};
      bands_.emplace_back();
      return bands_.back();
    }

   private:
    struct Slot {
      uint64_t key = 0;
      int32_t bands = -1;  // index in bands_, −1 for an empty slot
    };
    [[nodiscard]] size_t slot_of(uint64_t key) const { return first_slot(key, slots_.size()); }
    void grow() {
      std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
      old.swap(slots_);
      for (const Slot& slot : old) {
        if (slot.bands < 0) continue;
        size_t k = slot_of(slot.key);
        while (slots_[k].bands >= 0) k = next_slot(k, slots_.size());
        slots_[k] = slot;
      }
    }
    std::vector<Slot> slots_;
    std::deque<SizeBands> bands_;  // stays in place as it grows
  };

  static std::vector<Filing>::const_iterator first_filing(const SizeList& list, int32_t since) {
    return std::lower_bound(list.filings.begin(), list.filings.end(), since,
                            [](const Filing& f, int32_t glyph) { return f.newest < glyph; });
  }

  // The size lists near `sig` in size and mass that hold filings, by width, height and band.
  void gather_lists(const ShapeSignature& sig, std::vector<const SizeList*>& lists) const {
    const NearWindow window(sig);
    lists.clear();
    const int32_t low_band = mass_band(least_similar_mass(sig.mass));
    const int32_t high_band = mass_band(largest_similar_mass(sig.mass));
    for (int32_t w = window.least_width; w <= window.largest_width; w++)
      for (int32_t h = window.least_height; h <= window.largest_height; h++) {
        const SizeBands* found = by_size_.find(size_key(w, h));
        if (found == nullptr) continue;
        const SizeBands& size = *found;
        const int32_t last_band = size.first_band + static_cast<int32_t>(size.bands.size()) - 1;
        for (int32_t band = std::max(low_band, size.first_band);
             band <= std::min(high_band, last_band); band++) {
          const SizeList& list = size.bands[static_cast<size_t>(band - size.first_band)];
          if (!list.filings.empty()) lists.push_back(&list);
        }
      }
  }

  // gather_lists for signature `id`, which has copies, kept from the last time while no size
  // list came into use or moved: the copies of a signature (most glyphs of a rendered page) look
  // up the tens of sizes near theirs once.
  const std::vector<const SizeList*>& kept_lists(int32_t id) {
    int32_t& index = kept_lists_of_[id];
    if (index < 0) {
      index = static_cast<int32_t>(kept_lists_.size());
      kept_lists_.emplace_back();
    }
    KeptLists& kept = kept_lists_[static_cast<size_t>(index)];
    if (kept.generation != lists_generation_) {
      gather_lists(signatures_.distinct[id], kept.lists);
      kept.generation = lists_generation_;
    }
    return kept.lists;
  }

  // The live classes of `lists` (gather_lists of signature `id`) whose newest member passes the
  // size, mass and black-cut tests, newest (last made) first: any other class is different at
  // once.
  void collect_near(int32_t id, const std::vector<const SizeList*>& lists,
                    std::vector<Newest>& near) const {
    const ShapeSignature& sig = signatures_.distinct[id];
    const NearWindow window(sig);
    near.clear();
    size_t live = 0, refiled = 0;
    const int32_t since = last_glyph_of_[id];
    for (const SizeList* list : lists) {
      live += list->live.size();
      if (since >= 0) refiled += list->filings.end() - first_filing(*list, since);
    }
    const auto sift = [&](const Newest& entry) {
      if (window.sieve.passes(entry.mass, entry.cuts)) near.push_back(entry);
    };
    if (since >= 0 && refiled < live)
      for_each_filed_since(since, lists, sift);
    else
      for (const SizeList* list : lists)
        for (const Newest& entry : list->live) sift(entry);
    std::sort(near.begin(), near.end(),
              [](const Newest& a, const Newest& b) { return a.shape_class > b.shape_class; });
  }

  // The earlier glyph `since` of the same signature saw every class then alive: those that did
  // not match it were left as they were, and those that did were merged into the one it
  // joined, which was filed anew. A class not filed since has the members it had then and
  // answers as it did, so only the classes filed since `since` can match.
  template <class Visit>
  void for_each_filed_since(int32_t since, const std::vector<const SizeList*>& lists,
                            Visit visit) const {
    for (const SizeList* list : lists)
      for (auto f = first_filing(*list, since); f != list->filings.end(); ++f) {
        const ShapeClass& shape_class = classes_[f->shape_class];
        if (!shape_class.alive || shape_class.newest != f->newest) continue;  // filed again
        visit(list->live[shape_class.slot]);
      }
  }

  // The first class that calls the glyph alike takes it; every further one is merged into it.
  void take_match(int32_t& target, int32_t shape_class) {
    if (target < 0)
      target = shape_class;
    else
      merge_into(target, shape_class);
  }

  // The glyph joins class `target`, or a class of its own when `target` is −1.
  void place(int32_t glyph, int32_t target) {
    const int32_t id = signatures_.of_glyph[glyph];
    last_glyph_of_[id] = glyph;
    if (target < 0) {
      classes_.push_back(ShapeClass{glyph, glyph, glyph, true});
      joined_[glyph] = static_cast<int32_t>(classes_.size()) - 1;
      file_under_size(joined_[glyph], glyph);
      return;
    }
    joined_[glyph] = target;
    ShapeClass& into = classes_[target];
    next_older_[glyph] = into.newest;
    if (signatures_.of_glyph[into.newest] == id) {  // the glyph leads the newest run now
      after_run_[glyph] = after_run_[into.newest];
      if (into.last_run == into.newest) into.last_run = glyph;
    } else {
      after_run_[glyph] = into.newest;
    }
    into.newest = glyph;
    take_off_size_list(target);
    file_under_size(target, glyph);
  }

  // The newest member with a definite answer speaks for the class. The members of a run
  // answer alike, so one undecided member stands for its whole run.
  bool matches(const Newest& entry, int32_t id) {
    ShapeVerdict verdict = compare(id, entry.signature);
    for (int32_t m = after_run_[entry.glyph]; verdict == ShapeVerdict::undecided && m >= 0;
         m = after_run_[m])
      verdict = compare(id, signatures_.of_glyph[m]);
    return verdict == ShapeVerdict::alike;
  }

  // The verdict depends on the two signatures alone, so a signature that several glyphs
  // share keeps its answers for the copies that come later.
  ShapeVerdict compare(int32_t id, int32_t member_id) {
    const ShapeSignature& sig = signatures_.distinct[id];
    const ShapeSignature& member = signatures_.distinct[member_id];
    ShapeVerdict foreseen;
    if (foreseen_ != nullptr && foreseen_->find(member_id, foreseen)) return foreseen;
    if (copies_[id] < 2) return compare_shapes(sig, member, resolution_, options_);
    ShapeVerdict verdict;
    if (answers_.find(id, member_id, verdict)) return verdict;
    verdict = compare_shapes(sig, member, resolution_, options_);
    answers_.keep(id, member_id, verdict);
    return verdict;
  }

  void file_under_size(int32_t c, int32_t newest) {
    const int32_t id = signatures_.of_glyph[newest];
    const ShapeSignature& sig = signatures_.distinct[id];
    ShapeClass& shape_class = classes_[c];
    shape_class.size_key = size_key(sig.width, sig.height);
    shape_class.mass_band = mass_band(sig.mass);
    SizeBands& bands = by_size_[shape_class.size_key];
    const size_t band_count = bands.bands.size();
    SizeList& list = bands.at(shape_class.mass_band);
    // A list that comes into use, or lists that move, change what gather_lists finds.
    if (bands.bands.size() != band_count || list.filings.empty()) lists_generation_++;
    shape_class.slot = list.live.size();
    list.live.push_back(Newest{c, newest, id, sig.mass, cut_tree_of(sig)});
    list.filings.push_back(Filing{newest, c});
  }

  void take_off_size_list(int32_t c) {
    std::vector<Newest>& list = by_size_[classes_[c].size_key].at(classes_[c].mass_band).live;
    const size_t slot = classes_[c].slot;
    list[slot] = list.back();
    classes_[list[slot].shape_class].slot = slot;
    list.pop_back();
  }

  void merge_into(int32_t into, int32_t from) {
    ShapeClass& target = classes_[into];
    ShapeClass& merged = classes_[from];
    next_older_[target.oldest] = merged.newest;
    target.oldest = merged.oldest;
    // Runs stay as they were, even two of one signature that now meet.
    after_run_[target.last_run] = merged.newest;
    target.last_run = merged.last_run;
    merged.alive = false;
    take_off_size_list(from);
  }

  const GlyphSignatures& signatures_;
  const int resolution_;
  const MatchOptions& options_;
  std::vector<int32_t> next_older_;
  std::vector<int32_t> after_run_;  // for the newest member of each run
  std::vector<int32_t> joined_;     // per glyph, the class it joined (which may have died since)
  std::vector<int32_t> copies_;     // glyphs per distinct signature, of those taken
  size_t glyphs_counted_ = 0;       // glyphs taken
  size_t glyphs_with_copies_ = 0;   // of those, glyphs whose signature has several
  std::vector<ShapeClass> classes_;
  SizeTable by_size_;                   // classes by the size of their newest
  std::vector<int32_t> last_glyph_of_;  // per signature the last glyph added with it, or −1
  AnswerTable answers_;
  std::vector<Newest> near_;                    // work space of add and add_foreseen
  std::vector<const SizeList*> lists_;          // work space of add
  struct KeptLists {
    uint64_t generation = 0;
    std::vector<const SizeList*> lists;
  };
  std::vector<int32_t> kept_lists_of_;  // per signature its entry in kept_lists_, or −1
  std::vector<KeptLists> kept_lists_;
  uint64_t lists_generation_ = 1;  // raised whenever what gather_lists finds may change
  const ForeseenVerdicts* foreseen_ = nullptr;  // of the glyph add_foreseen adds
};

}  // namespace

GlyphSignatures make_glyph_signatures(const std::vector<GlyphWork>& work, int32_t threads) {
  GlyphSignatures signatures;
  signatures.of_glyph.assign(work.size(), -1);
  const auto runs_of = [&work](size_t i) {
    RunList runs;
    work[i].bitmap->visit_runs(runs);
    return runs;
  };
  std::vector<uint64_t> hashes(work.size(), 0);
  run_in_parallel(static_cast<int32_t>(work.size()), threads, [&](int32_t i) {
    if (!work[i].is_candidate()) return;
    const GBitmap& bitmap = *work[i].bitmap;
    hashes[i] = runs_of(static_cast<size_t>(i)).hash(bitmap.column_count(), bitmap.row_count());
  });
  // First glyph of each distinct bitmap by a hash of its size and runs; a hash that matches
  // is confirmed run by run. The hashes alone number the bitmaps first; the confirmations then
  // run side by side, and should one fail (two bitmaps of one size and hash), the numbering is
  // done again confirming each match as it is found.
  std::vector<int32_t> first_glyph;  // of each distinct bitmap
  const auto number_bitmaps = [&](bool confirm_at_once) {
    std::unordered_multimap<uint64_t, int32_t> first_by_hash;
    first_glyph.clear();
    for (size_t i = 0; i < work.size(); i++) {
      if (!work[i].is_candidate()) continue;
      const GBitmap& bitmap = *work[i].bitmap;
      const int32_t w = bitmap.column_count(), h = bitmap.row_count();
      int32_t id = -1;
      const auto same = first_by_hash.equal_range(hashes[i]);
      if (same.first != same.second) {
        RunList runs;
        if (confirm_at_once) runs = runs_of(i);
        for (auto k = same.first; k != same.second && id < 0; ++k) {
          const GBitmap& earlier = *work[k->second].bitmap;
          if (earlier.column_count() != w || earlier.row_count() != h) continue;
          if (!confirm_at_once || runs_of(static_cast<size_t>(k->second)).runs == runs.runs)
            id = signatures.of_glyph[k->second];
        }
      }
      if (id < 0) {
        id = static_cast<int32_t>(first_glyph.size());
        first_glyph.push_back(static_cast<int32_t>(i));
        first_by_hash.emplace(hashes[i], static_cast<int32_t>(i));
      }
      signatures.of_glyph[i] = id;
    }
  };
  number_bitmaps(false);
  std::atomic<bool> all_confirmed{true};
  run_in_parallel(static_cast<int32_t>(work.size()), threads, [&](int32_t i) {
    const int32_t id = signatures.of_glyph[i];
    if (id < 0 || first_glyph[static_cast<size_t>(id)] == i) return;
    if (runs_of(static_cast<size_t>(i)).runs !=
        runs_of(static_cast<size_t>(first_glyph[static_cast<size_t>(id)])).runs)
      all_confirmed.store(false, std::memory_order_relaxed);
  });
  if (!all_confirmed.load()) number_bitmaps(true);
  signatures.distinct.resize(first_glyph.size());
  run_in_parallel(static_cast<int32_t>(first_glyph.size()), threads, [&](int32_t id) {
    signatures.distinct[id] = make_signature(*work[first_glyph[id]].bitmap);
  });
  return signatures;
}

struct ShapeClassification::State {
  State(const GlyphSignatures& signatures, int resolution, const MatchOptions& options)
      : classifier(signatures, resolution, options) {}
  Classifier classifier;
  std::vector<Foresight> foreseen;  // kept from round to round
};

ShapeClassification::ShapeClassification(const GlyphSignatures& signatures, int resolution,
                                         const MatchOptions& options, Signer sign)
    : signatures_(signatures),
      sign_(std::move(sign)),
      state_(std::make_unique<State>(signatures, resolution, options)) {}

ShapeClassification::~ShapeClassification() = default;

void ShapeClassification::add_new_glyphs(int32_t threads) {
  Classifier& classifier = state_->classifier;
  classifier.take_new_glyphs();
  std::vector<int32_t> glyphs;
  for (size_t i = glyphs_added_; i < signatures_.of_glyph.size(); i++)
    if (signatures_.of_glyph[i] >= 0) glyphs.push_back(static_cast<int32_t>(i));
  if (!sign_) signed_shapes_ = signatures_.distinct.size();  // given made
  if (threads < 2 || adds_one_by_one(signed_glyphs_ + glyphs.size(), signatures_.distinct.size())) {
    sign_shapes_before(signatures_.distinct.size(), threads);
    add_new_glyphs_until([] { return false; });
    return;
  }
  glyphs_added_ = signatures_.of_glyph.size();
  signed_glyphs_ += glyphs.size();
  // The end of the signatures that the round from glyph `first` and the rounds before need.
  const auto shapes_through_round = [&](size_t first) {
    size_t end = signed_shapes_;
    const size_t round_end = std::min(first + kGlyphsPerRound, glyphs.size());
    for (size_t k = first; k < round_end; k++)
      end = std::max(end, static_cast<size_t>(signatures_.of_glyph[glyphs[k]]) + 1);
    return end;
  };
  sign_shapes_before(shapes_through_round(0), threads);
  // Each round: the comparisons its glyphs will likely need, side by side, then the glyphs
  // added in order, which decides the classes exactly as one by one, while the other threads
  // make the signatures of the next round.
  std::vector<Foresight>& foreseen = state_->foreseen;
  foreseen.resize(std::max(foreseen.size(), std::min(kGlyphsPerRound, glyphs.size())));
  for (size_t first = 0; first < glyphs.size(); first += kGlyphsPerRound) {
    const size_t count = std::min(kGlyphsPerRound, glyphs.size() - first);
    const std::vector<GlyphSize> sizes = classifier.sizes_by_width(&glyphs[first], count);
    run_in_parallel(static_cast<int32_t>(count), threads, [&](int32_t k) {
      classifier.foresee(&glyphs[first], static_cast<size_t>(k), sizes,
                         foreseen[static_cast<size_t>(k)]);
    });
    const size_t next_end = shapes_through_round(first + count);
    const size_t next_first = signed_shapes_;
    run_in_parallel_beside(
        [&] {
          for (size_t k = 0; k < count; k++)
            classifier.add_foreseen(&glyphs[first], k, foreseen[k]);
        },
        static_cast<int32_t>(next_end - next_first), threads,
        [&](int32_t k) { sign_(next_first + static_cast<size_t>(k)); });
    signed_shapes_ = next_end;
  }
}

void ShapeClassification::add_new_glyphs_until(const std::function<bool()>& stop) {
  Classifier& classifier = state_->classifier;
  classifier.take_new_glyphs();
  if (!sign_) signed_shapes_ = signatures_.distinct.size();  // given made
  const size_t end = signatures_.of_glyph.size();
  while (glyphs_added_ < end && !stop()) {
    const size_t step_end = std::min(end, glyphs_added_ + kGlyphsPerStep);
    // Shapes are numbered as they first come, so these glyphs need those before the highest.
    size_t shapes_end = signed_shapes_;
    for (size_t i = glyphs_added_; i < step_end; i++)
      shapes_end = std::max(shapes_end, static_cast<size_t>(signatures_.of_glyph[i] + 1));
    sign_shapes_before(shapes_end, 1);
    for (size_t i = glyphs_added_; i < step_end; i++) {
      if (signatures_.of_glyph[i] < 0) continue;
      classifier.add(static_cast<int32_t>(i));
      signed_glyphs_++;
    }
    glyphs_added_ = step_end;
  }
}

void ShapeClassification::sign_shapes_before(size_t end, int32_t threads) {
  if (!sign_ || end <= signed_shapes_) return;
  const size_t first = signed_shapes_;
  run_in_parallel(static_cast<int32_t>(end - first), threads,
                  [&](int32_t k) { sign_(first + static_cast<size_t>(k)); });
  signed_shapes_ = end;
}

ShapeClasses ShapeClassification::classes() const { return state_->classifier.numbered(); }

ShapeClasses classify_shapes(const GlyphSignatures& signatures, int resolution,
                             const MatchOptions& options, int32_t threads) {
  ShapeClassification classification(signatures, resolution, options);
  classification.add_new_glyphs(threads);
  return classification.classes();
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
