// The worker pool: bounded, never waiting, queueing only as far as allowed,
// shrinking when idle, and joined on stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/worker_pool.h"

namespace halvirvpn::platform {
namespace {

using namespace std::chrono_literals;

// Holds tasks until released.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void waitForWaiting(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ == n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerPool, RefusesBeyondItsCapWithoutWaiting) {
  WorkerPool pool({.maxWorkers = 3, .stackBytes = 64 * 1024, .idleTimeout = 1h});
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.trySubmit([&] { gate.wait(); }));
  gate.waitForWaiting(3);
  // Refused: the task never runs and what it holds goes at once.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.trySubmit([&ran, held = std::move(held)] { ran = true; }));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(pool.threadCount(), 3u);

  gate.open();
  pool.stop();
  EXPECT_EQ(pool.threadCount(), 0u);
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(pool.trySubmit([] {}));
}

TEST(WorkerPool, ReusesIdleWorkersAndLetsThemGo) {
  WorkerPool pool({.maxWorkers = 4, .stackBytes = 64 * 1024, .idleTimeout = 50ms});
  for (int i = 0; i < 20; ++i) {
    // A task's captures go only once its worker counts as free again.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto token = std::shared_ptr<void>(nullptr, [released](void*) { *released = true; });
    ASSERT_TRUE(pool.trySubmit([token = std::move(token)] {}));
    while (!released->load()) std::this_thread::yield();
  }
  EXPECT_EQ(pool.threadCount(), 1u);  // one at a time: the same worker each time
  while (pool.liveWorkers() > 0) std::this_thread::sleep_for(10ms);  // idle ones leave
  ASSERT_TRUE(pool.trySubmit([] {}));  // and are joined by the next submission
  EXPECT_EQ(pool.threadCount(), 1u);
  pool.stop();
  EXPECT_EQ(pool.threadCount(), 0u);
}

TEST(WorkerPool, QueuesBehindBusyWorkersUpToItsLimit) {
  WorkerPool pool({.maxWorkers = 2, .stackBytes = 64 * 1024, .idleTimeout = 1h, .maxQueued = 3});
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.trySubmit([&] { gate.wait(); }));
  gate.waitForWaiting(2);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.trySubmit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  EXPECT_FALSE(pool.trySubmit([] {}));  // the queue is full
  EXPECT_EQ(pool.threadCount(), 2u);
  gate.open();
  pool.stop();  // queued tasks still run
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace halvirvpn::platform
