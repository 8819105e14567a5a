#include "common/sync/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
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

// The largest queue limit means "no limit" and must not wrap around when
// idle workers are counted in; and close, called from two threads at once,
// returns in both only once the running job has.
TEST(WorkerPoolTest, NoQueueLimitAndCloseFromTwoThreads) {
  {
    WorkerPool pool(1, std::numeric_limits<std::size_t>::max());
    Count ran;
    // Each job is handed over while the worker has just gone idle again.
    for (int i = 1; i <= 100; ++i) {
      ASSERT_TRUE(pool.trySubmit([&] { ran.add(); })) << i;
      ASSERT_TRUE(ran.waitFor(i));
    }
    EXPECT_EQ(pool.dropped(), 0u);
  }

  for (int round = 0; round < 20; ++round) {
    WorkerPool pool(2, 1000000);
    std::mutex gate;
    std::unique_lock hold(gate);
    Count started;
    std::atomic<bool> jobDone{false};
    ASSERT_TRUE(pool.trySubmit([&] {
      started.add();
      { std::lock_guard wait(gate); }
      jobDone = true;
    }));
    ASSERT_TRUE(started.waitFor(1));
    std::atomic<int> returned{0};
    std::atomic<int> returnedBeforeJob{0};
    auto closer = [&] {
      pool.close();
      if (!jobDone) ++returnedBeforeJob;
      ++returned;
    };
    std::jthread a(closer);
    std::jthread b(closer);
    // Closing has begun once a job is refused (the queue has room).
    while (pool.trySubmit([] {})) {
    }
    std::this_thread::yield();
    hold.unlock();
    a.join();
    b.join();
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(returnedBeforeJob, 0);
  }
}

}  // namespace
}  // namespace qm
