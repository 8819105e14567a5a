// A fixed number of worker threads behind a queue of bounded length, for
// work that arrives from outside faster than it may be served (one job per
// incoming datagram, say): when the queue is full a new job is refused at
// once instead of piling up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

class WorkerPool {
 public:
  // workers threads (at least 1) and room for queueLimit jobs waiting for
  // one (0: a job is only taken when a worker is idle).
  WorkerPool(std::size_t workers, std::size_t queueLimit);
  // close().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job for the next free worker. False, with the job dropped,
  // when the queue is full or the pool is closed.
  bool trySubmit(std::function<void()> job);

  // Refuses new jobs, drops the queued ones, and waits for the running ones
  // to return. Idempotent; must not be called from a job.
  void close();

  // Jobs refused or dropped so far.
  std::uint64_t dropped() const;

 private:
  void work();

  const std::size_t queueLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  // Serialises joining; the ids, fixed at construction, tell a job's own
  // close apart without reading workers_ while another close joins them.
  std::mutex joinMu_;
  std::vector<std::thread::id> workerIds_;
  std::vector<std::jthread> workers_;
};

}  // namespace qm
