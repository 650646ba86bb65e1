// Reference counting under the process-wide count monitor.
#include "GSmartPointer.h"

#include "GException.h"
#include "GThreads.h"

GLockMonitor& count_monitor() {
  // Never destroyed, so counted objects released by static destructors still find it.
  static GLockMonitor* monitor = new GLockMonitor();
  return *monitor;
}

GRefCounted::~GRefCounted() noexcept(false) {
  if (ref_count_ > 0) G_THROW(ERR_MSG("GSmartPointer.suspicious"));
}

void GRefCounted::add_ref() {
  GMonitorLock guard(count_monitor());
  ref_count_ += 1;
}

int GRefCounted::drop_ref() {
  int count;
  {
    GMonitorLock guard(count_monitor());
    ref_count_ -= 1;
    if (ref_count_ == 0) ref_count_ = -1;
    count = ref_count_;
  }
  if (count < 0) self_destroy();
  return count;
}

void GRefCounted::self_destroy() {
  if (ref_count_ >= 0) G_THROW(ERR_MSG("GSmartPointer.suspicious"));
  delete this;
}

GRefCounted* GSmartPointerBase::exchange(GRefCounted*& held, GRefCounted* target, bool from_plain) {
  GRefCounted* previous;
  bool destroy_previous = false;
  {
    GMonitorLock guard(count_monitor());
    if (target != nullptr) {
      if (from_plain && target->ref_count_ < 0)
        target = nullptr;
      else
        target->ref_count_ += 1;
    }
    previous = held;
    held = target;
    if (previous != nullptr) {
      previous->ref_count_ -= 1;
      if (previous->ref_count_ == 0) previous->ref_count_ = -1;
      destroy_previous = previous->ref_count_ < 0;
    }
  }
  if (destroy_previous) previous->self_destroy();
  return held;
}

void GSmartPointerBase::release(GRefCounted*& held) {
  GRefCounted* previous = held;
  held = nullptr;
  if (previous != nullptr) previous->drop_ref();
}

void raise_out_of_memory() { G_THROW(out_of_memory_text); }

size_t checked_byte_count(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) raise_out_of_memory();
  return count * size;
}
