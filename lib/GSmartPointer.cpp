// Reference counting with atomic counts.
#include "GSmartPointer.h"

#include "GException.h"

// Keeps the lifetime of counted objects in one atomic number: 0 for a new object, positive while
// counted pointers hold it, −1 once destruction has begun. GSmartPointer routes its assignments
// through exchange(), which takes the new reference before it drops the old one. The drop that
// ends the count deletes the object through self_destroy().
GRefCounted::~GRefCounted() noexcept(false) {
  if (ref_count() > 0) G_THROW(ERR_MSG("GSmartPointer.suspicious"));
}

void GRefCounted::add_ref() { ref_count_.fetch_add(1, std::memory_order_relaxed); }

bool GRefCounted::add_ref_unless_dying() {
  int32_t count = ref_count_.load(std::memory_order_relaxed);
  do {
    if (count < 0) return false;
  } while (!ref_count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
  return true;
}

int GRefCounted::drop_ref() {
  // The last reference turns the count to −1 in the same step, so that no plain pointer
  // can revive the object between the drop and the destruction.
  int32_t count = ref_count_.load(std::memory_order_relaxed);
  int32_t next;
  do {
    next = count == 1 ? -1 : count - 1;
  } while (!ref_count_.compare_exchange_weak(count, next, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
  // Runs after the count is already −1, as self_destroy() demands; from here on the object is gone
  // and only the local value may be used.
  if (next < 0) self_destroy();
  return next;
}

void GRefCounted::self_destroy() {
  if (ref_count() >= 0) G_THROW(ERR_MSG("GSmartPointer.suspicious"));
  delete this;
}

GRefCounted* GSmartPointerBase::exchange(GRefCounted*& held, GRefCounted* target, bool from_plain) {
  if (target != nullptr) {
    if (!from_plain)
      target->add_ref();
    else if (!target->add_ref_unless_dying())
      target = nullptr;
  }
  // The new pointer is stored before the old object is dropped, so a destructor that reaches this
  // pointer sees the new target. Self-assignment never lets the count fall to zero.
  GRefCounted* previous = held;
  held = target;
  if (previous != nullptr) previous->drop_ref();
  return held;
}

void GSmartPointerBase::release(GRefCounted*& held) {
  GRefCounted* previous = held;
  held = nullptr;
  if (previous != nullptr) previous->drop_ref();
}

void raise_out_of_memory() { G_THROW(out_of_memory_text); }

size_t checked_byte_count(size_t count, size_t size) {
  // Dividing detects the overflow before multiplying could wrap; a zero size is kept away from the
  // division.
  if (size != 0 && count > SIZE_MAX / size) raise_out_of_memory();
  return count * size;
}
