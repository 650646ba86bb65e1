// GThreads: the recursive monitor, its exclusion across threads and "GThreads.not_acq_broad".
#include "TestSupport.h"
#include "GThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GException.h"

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

}  // namespace
