// GLockMonitor: depth counting over a plain mutex.
#include "GThreads.h"

#include "GException.h"

// Ordering: the owner stores `owner_thread_` before it stores a `depth_` of 0 or less
// (release), and others load `depth_` (acquire) before `owner_thread_`. A thread that sees
// the monitor held therefore also sees the true owner, never a stale copy of itself.

GLockMonitor::GLockMonitor() {
  ready_.store(0);
  depth_.store(1);
  owner_thread_.store(std::this_thread::get_id());
  ready_.store(1);
}

GLockMonitor::~GLockMonitor() {
  ready_.store(0);
  // Let a thread that still holds the monitor finish first.
  lock_.lock();
  lock_.unlock();
}

void GLockMonitor::acquire() {
  const std::thread::id self = std::this_thread::get_id();
  if (depth_.load(std::memory_order_acquire) > 0 ||
      owner_thread_.load(std::memory_order_relaxed) != self) {
    if (ready_.load(std::memory_order_relaxed) == 1) {
      lock_.lock();
      lock_taken_ = true;
    }
    owner_thread_.store(self, std::memory_order_relaxed);
    depth_.store(1, std::memory_order_release);
  }
  depth_.store(depth_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

void GLockMonitor::release() {
  const bool ready = ready_.load(std::memory_order_relaxed) == 1;
  if (ready && (depth_.load(std::memory_order_acquire) > 0 ||
                owner_thread_.load(std::memory_order_relaxed) != std::this_thread::get_id()))
    G_THROW(ERR_MSG("GThreads.not_acq_broad"));
  const int32_t depth = depth_.load(std::memory_order_relaxed) + 1;
  if (depth > 0) {
    depth_.store(1, std::memory_order_release);
    if (lock_taken_) {
      lock_taken_ = false;
      lock_.unlock();
    }
  } else {
    depth_.store(depth, std::memory_order_release);
  }
}
