// Delivery of published snapshots to one listener, in publication order.
//
// Snapshots are published from several tasks at once (the flows, the health
// loop's telemetry updates, listener registration), each after releasing the
// state lock, so two deliveries to one listener could otherwise cross and
// leave the listener holding an older snapshot than the coordinator's. Every
// publication carries a sequence number taken under the state lock; a slot
// calls its listener with one snapshot at a time, in ascending order, and
// drops a snapshot older than one it has already delivered (the newer one
// already holds every change). No lock is held while the listener runs: a
// publication that arrives during a call is queued and delivered by the
// task that is already delivering, right after the call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "service/tunnel/snapshot.hpp"

namespace qm::tunnel {

using SnapshotListener = std::function<void(Snapshot)>;

class SnapshotListenerSlot {
 public:
  explicit SnapshotListenerSlot(SnapshotListener listener) : listener_(std::move(listener)) {}

  // Delivers now, or queues for the task that is delivering.
  void deliver(std::uint64_t seq, const Snapshot& snapshot);

 private:
  const SnapshotListener listener_;
  std::mutex mu_;
  bool delivering_ = false;
  std::uint64_t lastSeq_ = 0;
  std::map<std::uint64_t, Snapshot> pending_;
};

}  // namespace qm::tunnel
