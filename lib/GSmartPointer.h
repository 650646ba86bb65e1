// Counted objects (GRefCounted), the counted pointer GSmartPointer<T>, and GRawBuffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// The count of an object changes atomically, so that threads may copy and release pointers to
// one object at the same time; a change never takes a lock.
class GRefCounted {
 public:
  GRefCounted() = default;
  GRefCounted(const GRefCounted&) {}
  GRefCounted& operator=(const GRefCounted&) { return *this; }
  // Raises "GSmartPointer.suspicious" when counted references still exist.
  virtual ~GRefCounted() noexcept(false);

  void add_ref();
  // Returns the new count; deletes the object when the last reference goes.
  int drop_ref();
  // Raises "GSmartPointer.suspicious" unless destruction has begun (count −1).
  void self_destroy();
  [[nodiscard]] int ref_count() const { return ref_count_.load(std::memory_order_relaxed); }

 private:
  friend class GSmartPointerBase;
  // One more reference, unless destruction has begun; whether it was taken.
  bool add_ref_unless_dying();
  // 0 after construction, −1 once the last reference has gone.
  std::atomic<int32_t> ref_count_{0};
};

class GSmartPointerBase {
 protected:
  // Exchanges the held object for `target`. With `from_plain`, a target whose destruction
  // has begun is taken as null rather than revived.
  static GRefCounted* exchange(GRefCounted*& held, GRefCounted* target, bool from_plain);
  static void release(GRefCounted*& held);
};

template <class T>
class GSmartPointer : private GSmartPointerBase {
 public:
  GSmartPointer() = default;
  GSmartPointer(T* object) { assign_plain(object); }  // NOLINT: handing over a new object
  GSmartPointer(const GSmartPointer& other) : held_(other.held_) {
    if (held_ != nullptr) held_->add_ref();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  GSmartPointer(const GSmartPointer<U>& other)  // NOLINT: upcast like a plain pointer
      : held_(static_cast<T*>(other.get())) {
    if (held_ != nullptr) held_->add_ref();
  }
  ~GSmartPointer() { release(held_); }

  GSmartPointer& operator=(T* object) {
    assign_plain(object);
    return *this;
  }
  GSmartPointer& operator=(const GSmartPointer& other) {
    exchange(held_, other.held_, false);
    return *this;
  }

  [[nodiscard]] T* get() const { return static_cast<T*>(held_); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  operator T*() const { return get(); }  // NOLINT: conversion to the plain pointer
  void reset() { release(held_); }

 private:
  void assign_plain(T* object) { exchange(held_, object, true); }
  GRefCounted* held_ = nullptr;
};

// Owns the heap block that a user's pointer variable points at. Bytes are never cleared
// unless `fill` is called; allocation failure raises out_of_memory_text.
template <class T>
class GRawBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "GRawBuffer holds plain elements");

 public:
  GRawBuffer(T*& variable, size_t count) : variable_(variable) {
    variable_ = allocate(count);
    element_count_ = count;
  }
  ~GRawBuffer() { std::free(variable_); }
  GRawBuffer(const GRawBuffer&) = delete;
  GRawBuffer& operator=(const GRawBuffer&) = delete;

  [[nodiscard]] size_t size() const { return element_count_; }

  // Keeps the first min(old, new) elements; bytes beyond them are not cleared.
  void resize(size_t count) {
    if (count == 0 && variable_ == nullptr) {
      element_count_ = 0;
      return;
    }
    T* block = allocate(count);
    const size_t kept = count < element_count_ ? count : element_count_;
    if (kept > 0) std::memcpy(block, variable_, kept * sizeof(T));
    std::free(variable_);
    variable_ = block;
    element_count_ = count;
  }
  void fill(unsigned char byte) {
    if (element_count_ > 0) std::memset(variable_, byte, element_count_ * sizeof(T));
  }
  void swap(GRawBuffer& other) {
    T* block = variable_;
    variable_ = other.variable_;
    other.variable_ = block;
    const size_t count = element_count_;
    element_count_ = other.element_count_;
    other.element_count_ = count;
  }

 private:
  static T* allocate(size_t count);
  T*& variable_;
  size_t element_count_ = 0;
};

[[noreturn]] void raise_out_of_memory();
// Multiplies count × size, raising out_of_memory_text on overflow.
size_t checked_byte_count(size_t count, size_t size);

template <class T>
T* GRawBuffer<T>::allocate(size_t count) {
  if (count == 0) return nullptr;
  void* block = std::malloc(checked_byte_count(count, sizeof(T)));
  if (block == nullptr) raise_out_of_memory();
  return static_cast<T*>(block);
}
