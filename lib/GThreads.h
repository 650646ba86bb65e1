// GLockMonitor: a recursive lock that also works before its constructor and after its
// destructor; run_in_parallel: independent items spread over the processors this process may
// use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

// Items are taken a few at a time, so that threads that finish early help with the rest
// without fighting over every single item.
inline constexpr int32_t kItemsPerTake = 8;

// Calls body(i) once for every i in [0, count), shared out among `threads` threads (the
// calling one included, at most max_parallel_threads()); with fewer than 2, or when no
// thread can be started, the calling thread does them all in order. Each thread takes
// `items_per_take` items at a time, in index order: 1 for items of very different sizes given
// largest first, so that no large one is left for last. The items must not depend on each
// other, so the results are the same whatever the number of threads. When bodies raise,
// every thread still finishes, and the exception of the lowest index is passed on.
void run_in_parallel(int32_t count, int32_t threads, const std::function<void(int32_t)>& body,
                     int32_t items_per_take = kItemsPerTake);

// As run_in_parallel, while the calling thread first runs `serial`, which must not depend on
// the items nor they on it, and then takes items too: the other threads need not wait while
// it does a step of its own. A failure of `serial` is passed on before those of the items.
void run_in_parallel_beside(const std::function<void()>& serial, int32_t count, int32_t threads,
                            const std::function<void(int32_t)>& body,
                            int32_t items_per_take = kItemsPerTake);

// For a few large items (pages): calls body(i) once for every i in [0, count) on up to
// min(threads, count) threads (the calling one and threads of the pool run_in_parallel
// keeps), each taking one item at a time.
// Inside the bodies run_in_parallel runs its items on the calling thread, so `threads` is
// the whole number of threads at work, 1 included. Failures as for run_in_parallel.
void run_each_in_parallel(int32_t count, int32_t threads, const std::function<void(int32_t)>& body);

// For a part of a run_each_in_parallel body that the other items wait for: while the object
// lives, run_in_parallel on this thread shares its items out, as outside any body.
class ParallelInsideItem {
 public:
  ParallelInsideItem();
  ~ParallelInsideItem();
  ParallelInsideItem(const ParallelInsideItem&) = delete;
  ParallelInsideItem& operator=(const ParallelInsideItem&) = delete;

 private:
  bool was_inside_item_;
};

// The most threads run_in_parallel uses: the environment variable QUILLO_THREADS when it holds
// a whole number from 1 up (at most 64; 1 starts no threads), otherwise the processors this
// process may run on, at most 8. Decided at the first call and fixed from then on.
[[nodiscard]] int32_t max_parallel_threads();

// The processors this process may run on (a container or taskset may allow fewer than the
// machine has), at least 1.
[[nodiscard]] int32_t usable_processors();
