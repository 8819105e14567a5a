// Snapshots reach each listener in publication order, one at a time, with
// no lock held while the listener runs.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "service/tunnel/tests/fakes.hpp"

namespace qm::tunnel {
namespace {

Snapshot withBytes(std::uint64_t n) {
  Snapshot s;
  s.BytesUp = n;
  return s;
}

TEST(SnapshotListenerSlot, DropsASnapshotOlderThanOneAlreadyDelivered) {
  std::vector<std::uint64_t> heard;
  SnapshotListenerSlot slot([&](Snapshot s) { heard.push_back(s.BytesUp); });
  slot.deliver(2, withBytes(2));
  slot.deliver(1, withBytes(1));  // published earlier, arrived later
  slot.deliver(2, withBytes(2));
  slot.deliver(3, withBytes(3));
  EXPECT_EQ(heard, (std::vector<std::uint64_t>{2, 3}));
}

// A publication that arrives while another task is inside the listener is
// handed to that task and does not wait for the call to end.
TEST(SnapshotListenerSlot, APublicationDuringACallIsQueuedNotWaitedFor) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::thread::id>> heard;
  SnapshotListenerSlot slot([&](Snapshot s) {
    {
      std::lock_guard<std::mutex> g(mu);
      heard.emplace_back(s.BytesUp, std::this_thread::get_id());
    }
    if (s.BytesUp == 1) {
      entered.set_value();
      released.wait();
    }
  });
  std::thread first([&] { slot.deliver(1, withBytes(1)); });
  entered.get_future().wait();
  slot.deliver(2, withBytes(2));  // returns while the first call still runs
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(heard.size(), 1u);
  }
  const std::thread::id firstId = first.get_id();
  release.set_value();
  first.join();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].first, 2u);
  EXPECT_EQ(heard[1].second, firstId);
}

// A listener that changes the state it is told of hears the change after
// its own call returns, on the same task, without deadlock.
TEST(SnapshotListenerSlot, AListenerMayCauseTheNextPublication) {
  auto c = NewCoordinator(nullptr, {}, nullptr, {});
  std::vector<TunnelPhase> heard;
  int depth = 0;
  int deepest = 0;
  auto remove = c->AddSnapshotListener([&](Snapshot s) {
    ++depth;
    deepest = std::max(deepest, depth);
    heard.push_back(s.Phase);
    if (s.Phase == TunnelPhase::resolving_runtime_bundle) c->transition(TunnelPhase::starting_host);
    --depth;
  });
  CoordinatorTestPeer::walkTo(*c, TunnelPhase::resolving_runtime_bundle);
  EXPECT_EQ(heard,
            (std::vector<TunnelPhase>{TunnelPhase::idle, TunnelPhase::resolving_runtime_bundle,
                                      TunnelPhase::starting_host}));
  EXPECT_EQ(deepest, 1);
}

}  // namespace
}  // namespace qm::tunnel
