// GThreads: the recursive monitor, its exclusion across threads and "GThreads.not_acq_broad".
#include "GThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GException.h"
#include "TestSupport.h"

namespace {

const char* const not_acquired = ERR_MSG("GThreads.not_acq_broad");

// Starts a thread that acquires `monitor`, records that it got it, and releases it.
class Contender {
 public:
  explicit Contender(GLockMonitor& monitor)
      : thread_([this, &monitor] {
          monitor.acquire();
          acquired_ = true;
          monitor.release();
        }) {}
  ~Contender() {
    if (thread_.joinable()) thread_.join();
  }
  // Gives a contender that could wrongly get in the time to do so, then reports.
  bool acquired_after_a_pause() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return acquired_;
  }
  void join() { thread_.join(); }
  bool acquired() const { return acquired_; }

 private:
  std::atomic<bool> acquired_{false};
  std::thread thread_;
};

TEST(LockMonitor, ThreeAcquiresNeedThreeReleasesBeforeAnotherThreadGetsIn) {
  GLockMonitor monitor;
  monitor.acquire();
  monitor.acquire();
  monitor.acquire();
  {
    Contender other(monitor);
    monitor.release();
    monitor.release();
    EXPECT_FALSE(other.acquired_after_a_pause());
    monitor.release();
  }  // joins: the contender got the monitor after the third release
  EXPECT_EQ(message_of([&] { monitor.release(); }), not_acquired);
}

TEST(LockMonitor, ReleasingAFreeMonitorRaises) {
  GLockMonitor monitor;
  EXPECT_EQ(message_of([&] { monitor.release(); }), not_acquired);
  monitor.acquire();  // the failed release left it usable
  monitor.release();
}

TEST(LockMonitor, ReleaseByAThreadThatDoesNotHoldItRaises) {
  GLockMonitor monitor;
  monitor.acquire();
  std::string raised;
  std::thread([&] { raised = message_of([&] { monitor.release(); }); }).join();
  EXPECT_EQ(raised, not_acquired);
  monitor.release();  // the owner still holds it exactly once
  EXPECT_EQ(message_of([&] { monitor.release(); }), not_acquired);
}

TEST(LockMonitor, ScopeGuardsNestAndReleaseWhenAnExceptionPasses) {
  GLockMonitor monitor;
  EXPECT_EQ(message_of([&] {
              GMonitorLock outer(monitor);
              GMonitorLock inner(monitor);
              G_THROW("inside");
            }),
            "inside");
  Contender other(monitor);
  other.join();
  EXPECT_TRUE(other.acquired());
}

TEST(LockMonitor, ExcludesOtherThreadsFromTheGuardedWork) {
  GLockMonitor monitor;
  int64_t total = 0;  // plain on purpose: only the monitor protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        GMonitorLock guard(monitor);
        GMonitorLock nested(monitor);
        total += 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(total, 80000);
}

// ---- Parallel items ---------------------------------------------------------------------

TEST(RunInParallel, CallsEveryItemOnceWhateverTheThreadCount) {
  for (const int32_t threads : {0, 1, 2, 3, 8, 100}) {
    for (const int32_t count : {0, 1, 7, 8, 9, 1000}) {
      std::vector<std::atomic<int32_t>> calls(static_cast<size_t>(count));
      run_in_parallel(count, threads, [&](int32_t i) { calls[static_cast<size_t>(i)]++; });
      for (int32_t i = 0; i < count; i++)
        ASSERT_EQ(calls[static_cast<size_t>(i)].load(), 1) << threads << " threads, item " << i;
    }
  }
}

// Calls from several threads at once, and calls inside the items of another, share the
// helper threads; each call still returns only once all its items are done.
TEST(RunInParallel, ConcurrentAndNestedCallsEachCompleteTheirItems) {
  constexpr int32_t kCallers = 4, kOuter = 16, kInner = 64;
  std::vector<std::atomic<int32_t>> calls(static_cast<size_t>(kCallers * kOuter * kInner));
  std::vector<std::thread> callers;
  for (int32_t c = 0; c < kCallers; c++)
    callers.emplace_back([&, c] {
      for (int32_t round = 0; round < 20; round++)
        run_in_parallel(kOuter, 4, [&](int32_t outer) {
          std::vector<int32_t> done(kInner, 0);  // lives only as long as this item
          run_in_parallel(kInner, 3, [&](int32_t inner) {
            done[static_cast<size_t>(inner)] = 1;
            calls[static_cast<size_t>((c * kOuter + outer) * kInner + inner)]++;
          });
          for (int32_t inner = 0; inner < kInner; inner++)
            ASSERT_EQ(done[static_cast<size_t>(inner)], 1) << inner;
        });
    });
  for (std::thread& caller : callers) caller.join();
  for (size_t i = 0; i < calls.size(); i++) ASSERT_EQ(calls[i].load(), 20) << i;
}

TEST(RunInParallel, OneThreadGoesInOrderOnTheCallingThread) {
  std::vector<int32_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  run_in_parallel(50, 1, [&](int32_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  ASSERT_EQ(order.size(), 50u);
  for (int32_t i = 0; i < 50; i++) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(RunInParallel, PassesOnTheFailureOfTheLowestIndexAfterAllItems) {
  for (const int32_t threads : {1, 4}) {
    std::atomic<int32_t> done{0};
    const std::string raised = message_of([&] {
      run_in_parallel(400, threads, [&](int32_t i) {
        if (i == 397 || i == 213 || i == 250) G_THROW(i == 213 ? "first" : "later");
        done++;
      });
    });
    EXPECT_EQ(raised, "first") << threads;
    // In order, the loop stops at the first failure; shared out, every other item still runs.
    const bool shared_out = std::min(threads, max_parallel_threads()) >= 2;
    EXPECT_EQ(done.load(), shared_out ? 397 : 213) << threads;
  }
}

// The other threads take the items while the calling thread is in its serial step: here the
// step waits for every item to be done, which only they can do then.
TEST(RunInParallelBeside, TheItemsRunWhileTheSerialStepDoes) {
  const bool shared_out = max_parallel_threads() >= 2;
  std::mutex lock;
  std::condition_variable item_done;
  int32_t done = 0;
  bool waited_for_all = false;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int32_t> items_on_caller{0};
  run_in_parallel_beside(
      [&] {
        if (!shared_out) return;
        std::unique_lock<std::mutex> guard(lock);
        waited_for_all =
            item_done.wait_for(guard, std::chrono::seconds(10), [&] { return done == 100; });
      },
      100, 4,
      [&](int32_t) {
        if (std::this_thread::get_id() == caller) items_on_caller++;
        const std::lock_guard<std::mutex> guard(lock);
        done++;
        item_done.notify_all();
      });
  EXPECT_EQ(waited_for_all, shared_out);
  EXPECT_EQ(items_on_caller.load(), shared_out ? 0 : 100);
}

TEST(RunInParallelBeside, OneThreadRunsTheStepThenTheItemsInOrder) {
  std::vector<int32_t> order;  // -1 for the step
  run_in_parallel_beside([&] { order.push_back(-1); }, 5, 1,
                         [&](int32_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<int32_t>{-1, 0, 1, 2, 3, 4}));
  order.clear();
  run_in_parallel_beside([&] { order.push_back(-1); }, 0, 4,
                         [&](int32_t i) { order.push_back(i); });
  EXPECT_EQ(order, std::vector<int32_t>{-1});
}

TEST(RunInParallelBeside, PassesOnTheStepsFailureFirstAfterAllItems) {
  for (const int32_t threads : {1, 4}) {
    std::atomic<int32_t> done{0};
    const std::string raised = message_of([&] {
      run_in_parallel_beside([] { G_THROW("step"); }, 200, threads,
                             [&](int32_t i) {
                               done++;
                               if (i == 3) G_THROW("item");
                             });
    });
    EXPECT_EQ(raised, "step") << threads;
    // In order, nothing runs after the step's failure; shared out, every item still runs.
    const bool shared_out = std::min(threads, max_parallel_threads()) >= 2;
    EXPECT_EQ(done.load(), shared_out ? 200 : 0) << threads;
  }
}

// ---- Parallel pages ----------------------------------------------------------------------

TEST(RunEachInParallel, CallsEveryItemOnceAndPassesOnTheLowestFailure) {
  for (const int32_t threads : {1, 2, 5, 40}) {
    std::vector<std::atomic<int32_t>> calls(12);
    const std::string raised = message_of([&] {
      run_each_in_parallel(12, threads, [&](int32_t i) {
        calls[static_cast<size_t>(i)]++;
        if (i == 9 || i == 4) G_THROW(i == 4 ? "first" : "later");
      });
    });
    EXPECT_EQ(raised, "first") << threads;
    for (int32_t i = 0; i < 12; i++) EXPECT_EQ(calls[static_cast<size_t>(i)].load(), 1) << i;
  }
}

TEST(RunEachInParallel, ItemsRunSideBySideCallAfterCall) {
  // Each item waits for all of them to have started, which only threads of their own allow;
  // the second call finds the threads of the first idle.
  for (int call = 0; call < 2; call++) {
    std::mutex lock;
    std::condition_variable started;
    int32_t count = 0;
    std::atomic<int32_t> timed_out{0};
    run_each_in_parallel(4, 4, [&](int32_t) {
      std::unique_lock<std::mutex> guard(lock);
      count++;
      started.notify_all();
      if (!started.wait_for(guard, std::chrono::seconds(10), [&] { return count == 4; }))
        timed_out++;
    });
    EXPECT_EQ(timed_out.load(), 0) << call;
  }
}

TEST(RunEachInParallel, WorkInsideAnItemStaysOnItsThread) {
  for (const int32_t threads : {1, 3}) {
    std::atomic<int32_t> strays{0};
    run_each_in_parallel(6, threads, [&](int32_t) {
      const std::thread::id self = std::this_thread::get_id();
      run_in_parallel(1000, 8, [&](int32_t) {
        if (std::this_thread::get_id() != self) strays++;
      });
    });
    EXPECT_EQ(strays.load(), 0) << threads;
  }
  // Outside, the items are shared out again.
  std::atomic<int32_t> others{0};
  const std::thread::id caller = std::this_thread::get_id();
  run_in_parallel(1000, 8, [&](int32_t) {
    if (std::this_thread::get_id() != caller) others++;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  if (max_parallel_threads() >= 2) {
    EXPECT_GT(others.load(), 0);
  }
}

TEST(RunEachInParallel, WorkInsideAnItemIsSharedOutWhileTheItemAllowsIt) {
  std::atomic<int32_t> others{0};
  std::atomic<int32_t> strays_after{0};
  run_each_in_parallel(2, 2, [&](int32_t i) {
    if (i != 0) return;
    const std::thread::id self = std::this_thread::get_id();
    {
      const ParallelInsideItem allowed;
      run_in_parallel(1000, 8, [&](int32_t) {
        if (std::this_thread::get_id() != self) others++;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      });
    }
    // Once the object is gone, the item's work stays on its thread again.
    run_in_parallel(1000, 8, [&](int32_t) {
      if (std::this_thread::get_id() != self) strays_after++;
    });
  });
  if (max_parallel_threads() >= 2) {
    EXPECT_GT(others.load(), 0);
  }
  EXPECT_EQ(strays_after.load(), 0);
}

}  // namespace
