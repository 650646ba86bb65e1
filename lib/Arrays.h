// BoundedArray<T>: an array with arbitrary bounds whose copies share storage until one changes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "GContainer.h"

namespace arrays_detail {
[[noreturn]] void raise_resize();
[[noreturn]] void raise_ill_sub();
}  // namespace arrays_detail

// Copying a handle shares its representation; every change (set_bounds, non-const element
// access) first gives the changing handle a private copy when the representation is shared.
// A reference from the non-const operator[] points into the representation: writing through
// it after the handle has been copied changes both handles. Storage grows by the same rule
// as GVector. Handles are not synchronised: the share count is a plain integer.
template <class T>
class BoundedArray {
 public:
  BoundedArray() : rep_(new Rep()) {}
  BoundedArray(const BoundedArray& other) : rep_(other.rep_) { rep_->share_count += 1; }
  BoundedArray& operator=(const BoundedArray& other) {
    if (other.rep_ == rep_) return *this;
    Rep* const shared = other.rep_;
    shared->share_count += 1;
    let_go();
    rep_ = shared;
    return *this;
  }
  // Never raises: an exception from an element's destructor is discarded.
  ~BoundedArray() { let_go(); }

  [[nodiscard]] int32_t low_bound() const { return rep_->low_bound; }
  [[nodiscard]] int32_t high_bound() const { return rep_->high_bound; }
  [[nodiscard]] int32_t size() const { return rep_->high_bound - rep_->low_bound + 1; }
  // Number of handles that share this handle's representation.
  [[nodiscard]] int32_t share_count() const { return rep_->share_count; }

  // Makes [low, high] the valid range, keeping the elements inside both ranges. A range of
  // size 0 (high = low − 1) destroys every element and frees the storage but keeps [low, high]
  // as the bounds. Raises "arrays.resize" when high < low − 1 (changing nothing).
  void set_bounds(int32_t low, int32_t high);
  // Gives this handle a private copy of a shared representation.
  void detach();

  // Checked access: "arrays.ill_sub" outside [low_bound, high_bound]. The non-const form
  // detaches first.
  T& operator[](int32_t index) {
    check_index(index);
    detach();
    return *rep_->slot(index);
  }
  const T& operator[](int32_t index) const {
    check_index(index);
    return *rep_->slot(index);
  }

 private:
  struct Rep {
    Rep() = default;
    Rep(const Rep&) = delete;
    Rep& operator=(const Rep&) = delete;
    ~Rep() {
      try {
        destroy_all();
      } catch (...) {
      }
      std::free(elements);
    }
    T* slot(int64_t index) const { return elements + (index - alloc_low); }
    [[nodiscard]] bool has_storage() const { return elements != nullptr; }
    void destroy_all() {
      gcontainer_detail::destroy_elements(slot(low_bound),
                                          static_cast<size_t>(int64_t{high_bound} - low_bound + 1));
    }

    int32_t share_count = 1;
    T* elements = nullptr;
    int32_t alloc_low = 0;
    int32_t alloc_high = -1;
    int32_t low_bound = 0;
    int32_t high_bound = -1;
  };

  void check_index(int32_t index) const {
    if (index < rep_->low_bound || index > rep_->high_bound) arrays_detail::raise_ill_sub();
  }
  void let_go() {
    rep_->share_count -= 1;
    if (rep_->share_count == 0) delete rep_;
    rep_ = nullptr;
  }
  // Storage for [range.low, range.high] holding copies of `source`'s elements inside
  // [low, high] and value-initialised elements elsewhere in [low, high].
  static T* make_storage(const Rep& source, gcontainer_detail::StorageRange range, int32_t low,
                         int32_t high);
  void truncate_to_empty(int32_t low, int32_t high);

  Rep* rep_;
};

template <class T>
T* BoundedArray<T>::make_storage(const Rep& source, gcontainer_detail::StorageRange range,
                                 int32_t low, int32_t high) {
  const size_t count = static_cast<size_t>(int64_t{range.high} - range.low + 1);
  T* const storage = static_cast<T*>(gcontainer_detail::allocate_zeroed(count, sizeof(T)));
  const int32_t keep_low = low > source.low_bound ? low : source.low_bound;
  const int32_t keep_high = high < source.high_bound ? high : source.high_bound;
  size_t copied = 0;
  try {
    gcontainer_detail::construct_outside(storage, range.low, low, high, source.low_bound,
                                         source.high_bound);
    try {
      for (int32_t i = keep_low; i <= keep_high; i++, copied++)
        new (storage + (int64_t{i} - range.low)) T(*source.slot(i));
    } catch (...) {
      gcontainer_detail::destroy_elements(storage + (int64_t{keep_low} - range.low), copied);
      gcontainer_detail::destroy_outside(storage, range.low, low, high, source.low_bound,
                                         source.high_bound);
      throw;
    }
  } catch (...) {
    std::free(storage);
    throw;
  }
  return storage;
}

template <class T>
void BoundedArray<T>::detach() {
  if (rep_->share_count <= 1) return;
  Rep* const copy = new Rep();
  try {
    if (rep_->has_storage())
      copy->elements = make_storage(*rep_, {rep_->alloc_low, rep_->alloc_high}, rep_->low_bound,
                                    rep_->high_bound);
  } catch (...) {
    delete copy;
    throw;
  }
  copy->alloc_low = rep_->alloc_low;
  copy->alloc_high = rep_->alloc_high;
  copy->low_bound = rep_->low_bound;
  copy->high_bound = rep_->high_bound;
  rep_->share_count -= 1;
  rep_ = copy;
}

template <class T>
void BoundedArray<T>::truncate_to_empty(int32_t low, int32_t high) {
  Rep& rep = *rep_;
  T* const storage = std::exchange(rep.elements, nullptr);
  const int64_t first = int64_t{rep.low_bound} - rep.alloc_low;
  const size_t count = static_cast<size_t>(int64_t{rep.high_bound} - rep.low_bound + 1);
  rep.alloc_low = rep.low_bound = low;
  rep.alloc_high = rep.high_bound = high;
  gcontainer_detail::destroy_and_free(storage, first, count);
}

template <class T>
void BoundedArray<T>::set_bounds(int32_t low, int32_t high) {
  const int64_t count = int64_t{high} - low + 1;
  if (count < 0) arrays_detail::raise_resize();
  detach();
  Rep& rep = *rep_;
  if (count == 0) {
    truncate_to_empty(low, high);
    return;
  }
  if (low >= rep.alloc_low && high <= rep.alloc_high) {
    gcontainer_detail::construct_outside(rep.elements, rep.alloc_low, low, high, rep.low_bound,
                                         rep.high_bound);
    const int32_t old_low = std::exchange(rep.low_bound, low);
    const int32_t old_high = std::exchange(rep.high_bound, high);
    gcontainer_detail::destroy_outside(rep.elements, rep.alloc_low, old_low, old_high, low, high);
    return;
  }
  const gcontainer_detail::StorageRange range =
      gcontainer_detail::grown_storage(rep.has_storage(), rep.alloc_low, rep.alloc_high, low, high);
  T* const storage = make_storage(rep, range, low, high);
  T* const old_storage = std::exchange(rep.elements, storage);
  const int32_t old_alloc_low = std::exchange(rep.alloc_low, range.low);
  rep.alloc_high = range.high;
  const int32_t old_low = std::exchange(rep.low_bound, low);
  const int32_t old_high = std::exchange(rep.high_bound, high);
  // Every old element dies with the old storage; the copies live on in the new one.
  try {
    gcontainer_detail::destroy_elements(old_storage + (int64_t{old_low} - old_alloc_low),
                                        static_cast<size_t>(int64_t{old_high} - old_low + 1));
  } catch (...) {
    std::free(old_storage);
    throw;
  }
  std::free(old_storage);
}
