// GLockMonitor: depth counting over a plain mutex.
#include "GThreads.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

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

namespace {

// Set on the threads of run_each_in_parallel: work started there stays on that thread.
thread_local bool inside_worker = false;

struct SharedWork {
  SharedWork(int32_t item_count, const std::function<void(int32_t)>& item_body,
             int32_t items_per_take, bool as_workers)
      : count(item_count), body(item_body), per_take(items_per_take), workers(as_workers) {}

  // Takes items until none is left; a thread is one of run_each_in_parallel's workers while it
  // takes that call's items. The bodies' failures are kept, so the loop always ends here.
  void work() {
    const bool was_worker = std::exchange(inside_worker, workers);
    for (int32_t first = next.fetch_add(per_take, std::memory_order_relaxed); first < count;
         first = next.fetch_add(per_take, std::memory_order_relaxed)) {
      const int32_t end = std::min(count, first + per_take);
      for (int32_t i = first; i < end; i++) {
        try {
          body(i);
        } catch (...) {
          record_failure(i, std::current_exception());
        }
      }
    }
    inside_worker = was_worker;
  }

  void pass_on_failure() const {
    if (first_failure) std::rethrow_exception(first_failure);
  }

  void record_failure(int32_t index, std::exception_ptr failure) {
    const std::lock_guard<std::mutex> guard(failure_lock);
    if (!first_failure || index < failed_index) {
      first_failure = std::move(failure);
      failed_index = index;
    }
  }

  const int32_t count;
  const std::function<void(int32_t)>& body;
  const int32_t per_take;
  const bool workers;
  std::atomic<int32_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr first_failure;
  int32_t failed_index = 0;
};

}  // namespace

namespace {

// More threads than this gain little on one page and cost their start-up.
constexpr int32_t kMostChosenThreads = 8;
constexpr long kMostForcedThreads = 64;

}  // namespace

int32_t usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int32_t>(hardware) : 1;
}

namespace {

// The value of QUILLO_THREADS, or 0 when it is unset or not a whole number from 1 up.
int32_t forced_threads() {
  const char* text = std::getenv("QUILLO_THREADS");
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1) return 0;
  return static_cast<int32_t>(std::min(value, kMostForcedThreads));
}

}  // namespace

int32_t max_parallel_threads() {
  static const int32_t threads = [] {
    const int32_t forced = forced_threads();
    return forced > 0 ? forced : std::clamp(usable_processors(), 1, kMostChosenThreads);
  }();
  return threads;
}

namespace {

// Threads kept from one call to the next: a short call (a round of the lossy classifier takes
// well under a millisecond) would otherwise spend much of its time starting threads, and a
// run_each_in_parallel call starting and ending them (ending one and joining it takes a tenth
// of a millisecond and more). A call takes the idle ones and starts more only when too few are
// idle; the threads stay for the life of the process, waiting. A thread that has left a job
// looks out for the next one a little while before it sleeps: the classifier posts a job every
// fraction of a millisecond, and a sleeping thread takes longer than that to wake. It does so
// only while the pool has fewer threads than there are processors, as it keeps one busy.
class HelperPool {
 public:
  // Runs `shared` on up to `helpers` threads of the pool and on this thread, which first runs
  // `serial` when there is one; returns once every thread that took part has left it. A
  // failure of `serial` is passed on before those of the items.
  void share(SharedWork& shared, int32_t helpers, const std::function<void()>* serial) {
    Job job{&shared, helpers};
    {
      const std::lock_guard<std::mutex> guard(lock_);
      jobs_.push_back(&job);
      unclaimed_ += helpers;
      start_missing_threads();
    }
    posted_.notify_all();
    std::exception_ptr serial_failure;
    if (serial != nullptr) {
      try {
        (*serial)();
      } catch (...) {
        serial_failure = std::current_exception();
      }
    }
    shared.work();
    {
      std::unique_lock<std::mutex> lock(lock_);
      jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
      unclaimed_ -= job.wanted;
      left_.wait(lock, [&job] { return job.working == 0; });
    }
    if (serial_failure) std::rethrow_exception(serial_failure);
    shared.pass_on_failure();
  }

 private:
  struct Job {
    SharedWork* shared;
    int32_t wanted;  // helpers still to come
    int32_t working = 0;
  };

  // Under lock_. Should no thread start, the callers and the threads there are do the work.
  void start_missing_threads() {
    while (idle_ < unclaimed_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (...) {
        return;
      }
      idle_++;
      started_++;
    }
  }

  void serve() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      if (unclaimed_ == 0 && started_ < processors_) {
        lock.unlock();
        look_out_for_a_job();
        lock.lock();
      }
      posted_.wait(lock, [this] { return unclaimed_ > 0; });
      Job* job = *std::find_if(jobs_.begin(), jobs_.end(), [](Job* j) { return j->wanted > 0; });
      job->wanted--;
      job->working++;
      unclaimed_--;
      idle_--;
      lock.unlock();
      job->shared->work();
      lock.lock();
      idle_++;
      if (--job->working == 0) left_.notify_all();
    }
  }

  // Returns once a job wants helpers or kLookOut has passed, without taking lock_.
  void look_out_for_a_job() const {
    const auto until = std::chrono::steady_clock::now() + kLookOut;
    while (unclaimed_.load(std::memory_order_relaxed) == 0) {
      for (int32_t k = 0; k < 32; k++) pause_briefly();
      if (std::chrono::steady_clock::now() >= until) return;
    }
  }

  static void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // spares the processor's resources while it waits
#endif
  }

  static constexpr std::chrono::microseconds kLookOut{100};

  std::mutex lock_;
  std::condition_variable posted_;  // a job wants helpers
  std::condition_variable left_;    // a helper left its job
  std::vector<Job*> jobs_;          // calls in progress
  std::atomic<int32_t> unclaimed_{0};  // helpers the jobs still want; read outside lock_ too
  int32_t idle_ = 0;                // threads waiting for a job, or started to
  int32_t started_ = 0;             // threads of the pool
  // The processors the process may run on, less one for a thread outside the pool.
  const int32_t processors_ = usable_processors() - 1;
};

// Never destroyed: its threads wait on it until the process ends.
HelperPool& helper_pool() {
  static HelperPool* const pool = new HelperPool();
  return *pool;
}

}  // namespace

namespace {

// The items of run_in_parallel, with `serial` (when not null) run first on the calling thread.
void share_out(const std::function<void()>* serial, int32_t count, int32_t threads,
               const std::function<void(int32_t)>& body, int32_t items_per_take) {
  items_per_take = std::max(1, items_per_take);
  // No more threads than there are takes, the calling one counting as one once it is free.
  const int32_t takes = (count + items_per_take - 1) / items_per_take;
  threads = std::min({threads, max_parallel_threads(), serial != nullptr ? takes + 1 : takes});
  if (threads < 2 || inside_worker) {
    if (serial != nullptr) (*serial)();
    for (int32_t i = 0; i < count; i++) body(i);
    return;
  }
  SharedWork shared(count, body, items_per_take, false);
  helper_pool().share(shared, threads - 1, serial);
}

}  // namespace

void run_in_parallel(int32_t count, int32_t threads, const std::function<void(int32_t)>& body,
                     int32_t items_per_take) {
  share_out(nullptr, count, threads, body, items_per_take);
}

void run_in_parallel_beside(const std::function<void()>& serial, int32_t count, int32_t threads,
                            const std::function<void(int32_t)>& body, int32_t items_per_take) {
  share_out(&serial, count, threads, body, items_per_take);
}

void run_each_in_parallel(int32_t count, int32_t threads,
                          const std::function<void(int32_t)>& body) {
  threads = std::max(1, std::min(threads, count));
  SharedWork shared(count, body, 1, true);
  if (threads == 1) {
    shared.work();
    shared.pass_on_failure();
    return;
  }
  helper_pool().share(shared, threads - 1, nullptr);
}

ParallelInsideItem::ParallelInsideItem() : was_inside_item_(std::exchange(inside_worker, false)) {}

ParallelInsideItem::~ParallelInsideItem() { inside_worker = was_inside_item_; }
