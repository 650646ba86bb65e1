// GLockMonitor: a recursive lock that also works before its constructor and after its destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class GLockMonitor {
 public:
  GLockMonitor();
  ~GLockMonitor();
  GLockMonitor(const GLockMonitor&) = delete;
  GLockMonitor& operator=(const GLockMonitor&) = delete;

  // Takes the monitor; the owner may take it again (each acquire needs its own release).
  void acquire();
  // Gives one level back. Raises "GThreads.not_acq_broad" when the caller does not hold it.
  void release();

 private:
  // While `ready_` is 0 (static storage before construction, or during destruction) the
  // bookkeeping runs but the system lock is neither taken nor checked. Other threads read
  // `depth_` and `owner_thread_` without holding the lock, hence the atomics.
  std::atomic<int32_t> ready_{0};
  // 1 when free; each nested acquire by the owner lowers it by one.
  std::atomic<int32_t> depth_{1};
  std::atomic<std::thread::id> owner_thread_{};
  std::mutex lock_;
  // Whether the holder really took `lock_`, so that it gives it back even when destruction
  // has begun meanwhile (the destructor waits for that). Guarded by `lock_` itself.
  bool lock_taken_ = false;
};

// Scope guard: acquires in the constructor and releases when the scope is left.
class GMonitorLock {
 public:
  explicit GMonitorLock(GLockMonitor& monitor) : monitor_(monitor) { monitor_.acquire(); }
  ~GMonitorLock() { monitor_.release(); }
  GMonitorLock(const GMonitorLock&) = delete;
  GMonitorLock& operator=(const GMonitorLock&) = delete;

 private:
  GLockMonitor& monitor_;
};
