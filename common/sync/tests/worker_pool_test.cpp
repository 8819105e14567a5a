#include "common/sync/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Counts arrivals; waits are bounded by a real limit that only keeps a broken
// build from hanging.
class Count {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(WorkerPoolTest, AFloodIsBoundedAndLaterJobsAreServed) {
  constexpr int kWorkers = 3;
  constexpr int kQueue = 5;
  WorkerPool pool(kWorkers, kQueue);
  std::mutex gate;
  std::unique_lock hold(gate);
  Count started;
  Count finished;
  auto blocking = [&] {
    started.add();
    { std::lock_guard wait(gate); }
    finished.add();
  };

  // Every worker busy, then the queue filled: the rest of the flood is
  // refused at once, without blocking the submitter.
  for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(pool.trySubmit(blocking));
  ASSERT_TRUE(started.waitFor(kWorkers));
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += pool.trySubmit(blocking) ? 1 : 0;
  EXPECT_EQ(accepted, kQueue);
  EXPECT_EQ(pool.dropped(), 1000u - kQueue);
  EXPECT_EQ(started.value(), kWorkers);  // queued jobs wait for a worker

  hold.unlock();
  ASSERT_TRUE(finished.waitFor(kWorkers + kQueue));

  // Once the flood has drained, new jobs are served again.
  Count later;
  for (int i = 0; i < kQueue; ++i) EXPECT_TRUE(pool.trySubmit([&] { later.add(); }));
  EXPECT_TRUE(later.waitFor(kQueue));
  EXPECT_FALSE(pool.trySubmit(nullptr));
}

TEST(WorkerPoolTest, CloseDropsQueuedJobsAndWaitsForRunningOnes) {
  WorkerPool pool(1, 2);
  std::mutex gate;
  std::unique_lock hold(gate);
  Count started;
  std::atomic<bool> runningDone{false};
  std::atomic<int> queuedRan{0};
  ASSERT_TRUE(pool.trySubmit([&] {
    started.add();
    { std::lock_guard wait(gate); }
    runningDone = true;
  }));
  ASSERT_TRUE(started.waitFor(1));
  ASSERT_TRUE(pool.trySubmit([&] { ++queuedRan; }));
  ASSERT_TRUE(pool.trySubmit([&] { ++queuedRan; }));

  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    pool.close();
    closed = true;
  });
  // close drops the queued jobs at once, but cannot return while the
  // running job is blocked; releasing it lets close finish.
  while (pool.dropped() < 2) std::this_thread::yield();
  EXPECT_FALSE(closed);
  hold.unlock();
  closer.join();
  EXPECT_TRUE(runningDone);
  EXPECT_EQ(queuedRan, 0);
  EXPECT_EQ(pool.dropped(), 2u);
  EXPECT_FALSE(pool.trySubmit([&] { ++queuedRan; }));
  pool.close();  // again: nothing to do
  EXPECT_EQ(pool.dropped(), 3u);
}

}  // namespace
}  // namespace qm
