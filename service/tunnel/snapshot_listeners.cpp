/*
 * Runs a slot's delivery loop: the caller that finds the slot idle drains the queue, lowest number
 * first, and others just add to it.
 */
#include "service/tunnel/snapshot_listeners.hpp"

namespace qm::tunnel {

void SnapshotListenerSlot::deliver(std::uint64_t seq, const Snapshot& snapshot) {
  std::unique_lock<std::mutex> lk(mu_);
  if (seq <= lastSeq_) return;
  pending_.emplace(seq, snapshot);
  if (delivering_) return;
  delivering_ = true;
  while (!pending_.empty()) {
    auto node = pending_.extract(pending_.begin());
    if (node.key() <= lastSeq_) continue;
    lastSeq_ = node.key();
    lk.unlock();
    try {
      listener_(std::move(node.mapped()));
    } catch (...) {
      // Clearing the flag lets a later call drain what is still queued. The snapshot whose call
      // threw is not retried, because lastSeq_ already counts it.
      lk.lock();
      delivering_ = false;
      throw;
    }
    lk.lock();
  }
  delivering_ = false;
}

}  // namespace qm::tunnel
