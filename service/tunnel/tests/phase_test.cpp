// The fixed phase table, checked move by move through the coordinator.
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "service/tunnel/tests/fakes.hpp"

namespace qm::tunnel {
namespace {

using P = TunnelPhase;
using testing::SnapshotRecorder;

// The table as the product defines it, written out independently of the code.
const std::set<std::pair<P, P>>& allowedMoves() {
  // A function-local static is built on the first call and shared by reference afterwards. Each
  // pair is ordered as from, then to, so a way back needs its own entry: connected and degraded
  // list each other, while blocked leads only to idle. Self-moves are not listed; the test adds
  // them itself.
  static const std::set<std::pair<P, P>> moves = {
      {P::idle, P::permission_required},
      {P::idle, P::resolving_runtime_bundle},
      {P::permission_required, P::resolving_runtime_bundle},
      {P::permission_required, P::idle},
      {P::resolving_runtime_bundle, P::installing_profile},
      {P::resolving_runtime_bundle, P::starting_host},
      {P::resolving_runtime_bundle, P::blocked},
      {P::resolving_runtime_bundle, P::error},
      {P::resolving_runtime_bundle, P::disconnecting},
      {P::installing_profile, P::starting_host},
      {P::installing_profile, P::error},
      {P::installing_profile, P::disconnecting},
      {P::starting_host, P::arming_kill_switch},
      {P::starting_host, P::handshaking},
      {P::starting_host, P::error},
      {P::starting_host, P::disconnecting},
      {P::arming_kill_switch, P::handshaking},
      {P::arming_kill_switch, P::error},
      {P::arming_kill_switch, P::disconnecting},
      {P::handshaking, P::connected},
      {P::handshaking, P::reconnecting},
      {P::handshaking, P::error},
      {P::handshaking, P::disconnecting},
      {P::connected, P::degraded},
      {P::connected, P::reconnecting},
      {P::connected, P::disconnecting},
      {P::connected, P::error},
      {P::degraded, P::connected},
      {P::degraded, P::reconnecting},
      {P::degraded, P::disconnecting},
      {P::degraded, P::error},
      {P::reconnecting, P::resolving_runtime_bundle},
      {P::reconnecting, P::handshaking},
      {P::reconnecting, P::error},
      {P::reconnecting, P::disconnecting},
      {P::disconnecting, P::idle},
      {P::disconnecting, P::error},
      {P::blocked, P::idle},
      {P::error, P::idle},
      {P::error, P::resolving_runtime_bundle},
      {P::error, P::disconnecting},
  };
  return moves;
}

// Every ordered pair of phases: allowed moves and self-moves notify once,
// refused ones return the fixed error, change nothing and tell no listener.
TEST(TransitionTable, EveryPairThroughTheCoordinator) {
  for (P from : kAllTunnelPhases) {
    for (P to : kAllTunnelPhases) {
      SCOPED_TRACE(fmt::format("{} -> {}", phaseName(from), phaseName(to)));
      // A fresh coordinator for each pair keeps an accepted move from changing the starting phase
      // of the next pair.
      auto c = NewCoordinator(nullptr, {}, nullptr, {});
      CoordinatorTestPeer::walkTo(*c, from);
      SnapshotRecorder heard;
      auto remove = c->AddSnapshotListener(heard.listener());
      // Drops whatever the recorder holds so far, so the counts below belong to the one transition
      // under test.
      heard.clear();
      const Snapshot before = c->GetSnapshot();

      bool mutated = false;
      auto lifecycle = c->lockLifecycle();
      auto [snap, err] = c->transition(to, [&](Snapshot& s) {
        // A flag outside the snapshot shows whether the callback ran at all. For a refused move it
        // must stay false, so the check has to come before the callback, not after it.
        mutated = true;
        s.LastErrorCode = "engine_crashed";
      });
      lifecycle.unlock();

      // Staying in a phase counts as allowed: connected to connected is absent from the table, yet
      // from == to makes it true.
      const bool allowed = from == to || allowedMoves().count({from, to}) > 0;
      EXPECT_EQ(transitionAllowed(from, to), allowed);
      if (allowed) {
        EXPECT_FALSE(err);
        EXPECT_TRUE(mutated);
        EXPECT_EQ(c->GetSnapshot().Phase, to);
        // ASSERT rather than EXPECT, because the next line indexes the first recorded snapshot.
        ASSERT_EQ(heard.count(), 1u);
        EXPECT_EQ(heard.heard()[0].LastErrorCode, "engine_crashed");
      } else {
        EXPECT_EQ(err.text(), fmt::format("invalid tunnel phase transition: {} -> {}",
                                          phaseName(from), phaseName(to)));
        EXPECT_FALSE(mutated);
        EXPECT_EQ(heard.count(), 0u);
        // Compares the whole snapshot, so a refusal that kept the phase but touched another field
        // would fail too.
        EXPECT_EQ(c->GetSnapshot(), before);
      }
      // The recorder is declared after the coordinator and is destroyed first, so the listener is
      // removed while both still exist.
      remove();
    }
  }
}

TEST(TransitionTable, CanDisconnectIsExactlyTheMovesToDisconnecting) {
  // These nine are the phases with a disconnecting entry in the table above. The disconnecting
  // phase itself is left out: the coordinator accepts it as a self-move, but CanDisconnect must be
  // false there.
  const std::set<P> expected = {P::resolving_runtime_bundle,
                                P::installing_profile,
                                P::starting_host,
                                P::arming_kill_switch,
                                P::handshaking,
                                P::connected,
                                P::degraded,
                                P::reconnecting,
                                P::error};
  for (P p : kAllTunnelPhases) EXPECT_EQ(CanDisconnect(p), expected.count(p) > 0) << phaseName(p);
}

TEST(TransitionTable, PhaseNamesRoundTrip) {
  // The round trip also proves the names distinct, since two phases sharing one could not both
  // parse back to themselves.
  for (P p : kAllTunnelPhases) EXPECT_EQ(parseTunnelPhase(phaseName(p)), p);
  EXPECT_EQ(phaseName(P::resolving_runtime_bundle), "resolving_runtime_bundle");
  // Parsing is case-sensitive: the capital letter makes this an unknown name, which gives no
  // value.
  EXPECT_FALSE(parseTunnelPhase("Connected"));
}

}  // namespace
}  // namespace qm::tunnel
