#include "common/sync/worker_pool.hpp"

#include <algorithm>

namespace qm {

WorkerPool::WorkerPool(std::size_t workers, std::size_t queueLimit) : queueLimit_(queueLimit) {
  workers = std::max<std::size_t>(workers, 1);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  close();
}

bool WorkerPool::trySubmit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Each idle worker is about to take one queued job; the rest wait.
    if (closed_ || !job || queue_.size() >= queueLimit_ + idle_) {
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
  for (auto& w : workers_) {
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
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
