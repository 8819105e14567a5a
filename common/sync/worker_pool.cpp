#include "common/sync/worker_pool.hpp"

#include <algorithm>

namespace qm {

WorkerPool::WorkerPool(std::size_t workers, std::size_t queueLimit) : queueLimit_(queueLimit) {
  workers = std::max<std::size_t>(workers, 1);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  for (const auto& w : workers_) workerIds_.push_back(w.get_id());
}

WorkerPool::~WorkerPool() {
  close();
}

bool WorkerPool::trySubmit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Each idle worker is about to take one queued job; the rest wait.
    // Without queueLimit_ + idle_, which wraps around for the largest limit.
    const std::size_t waiting = queue_.size() - std::min(queue_.size(), idle_);
    if (closed_ || !job || (queue_.size() >= idle_ && waiting >= queueLimit_)) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::close() {
  std::deque<std::function<void()>> droppedJobs;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      dropped_ += queue_.size();
      droppedJobs.swap(queue_);
    }
  }
  cv_.notify_all();
  // Dropped jobs are destroyed here, without the lock.
  droppedJobs.clear();
  // A job cannot wait for its own worker: it stops the pool and returns.
  const auto self = std::this_thread::get_id();
  if (std::find(workerIds_.begin(), workerIds_.end(), self) != workerIds_.end()) return;
  // One caller joins; another one at the same time waits here until the
  // workers are gone, as close promises.
  std::lock_guard joining(joinMu_);
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

std::uint64_t WorkerPool::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --idle_;
    if (closed_) return;
    {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      // The job and its captures go before the lock is taken again.
    }
    lock.lock();
  }
}

}  // namespace qm
