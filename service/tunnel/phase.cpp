/*
 * Holds the legal moves between tunnel phases as a square table of flags and maps phases to their
 * wire names and back. A phase's enum value is its index in both the table and kNames, so the
 * enum, kAllTunnelPhases and kNames must keep the same order. CanDisconnect asks
 * transitionAllowed, which reads the table.
 */
#include "service/tunnel/phase.hpp"

#include <algorithm>
#include <initializer_list>

namespace qm::tunnel {
namespace {

using P = TunnelPhase;

// A new phase needs a name as well as an enum value: with one name too few the array still
// compiles and its last entry is empty.
constexpr std::size_t kPhaseCount = kAllTunnelPhases.size();

struct Table {
  // Indexed as [from][to]. Every flag starts false, so a move that is not listed is refused.
  std::array<std::array<bool, kPhaseCount>, kPhaseCount> allowed{};

  void allow(P from, std::initializer_list<P> targets) {
    for (P to : targets)
      allowed[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)] = true;
  }
};

// Built once; never changed afterwards.
const Table& table() {
  // A local static is built on the first call, and the language makes concurrent first callers
  // wait for it.
  static const Table t = [] {
    Table x;
    x.allow(P::idle, {P::permission_required, P::resolving_runtime_bundle});
    x.allow(P::permission_required, {P::resolving_runtime_bundle, P::idle});
    x.allow(P::resolving_runtime_bundle,
            {P::installing_profile, P::starting_host, P::blocked, P::error, P::disconnecting});
    x.allow(P::installing_profile, {P::starting_host, P::error, P::disconnecting});
    x.allow(P::starting_host, {P::arming_kill_switch, P::handshaking, P::error, P::disconnecting});
    x.allow(P::arming_kill_switch, {P::handshaking, P::error, P::disconnecting});
    x.allow(P::handshaking, {P::connected, P::reconnecting, P::error, P::disconnecting});
    // There is no direct way from connected to idle: a teardown passes through disconnecting.
    x.allow(P::connected, {P::degraded, P::reconnecting, P::disconnecting, P::error});
    x.allow(P::degraded, {P::connected, P::reconnecting, P::disconnecting, P::error});
    x.allow(P::reconnecting,
            {P::resolving_runtime_bundle, P::handshaking, P::error, P::disconnecting});
    x.allow(P::disconnecting, {P::idle, P::error});
    // The only way out of blocked is idle, so CanDisconnect is false for it.
    x.allow(P::blocked, {P::idle});
    x.allow(P::error, {P::idle, P::resolving_runtime_bundle, P::disconnecting});
    return x;
  }();
  return t;
}

constexpr std::array<std::string_view, kPhaseCount> kNames = {
    "idle",
    "permission_required",
    "resolving_runtime_bundle",
    "installing_profile",
    "starting_host",
    "arming_kill_switch",
    "handshaking",
    "connected",
    "degraded",
    "reconnecting",
    "disconnecting",
    "blocked",
    "error",
};

}  // namespace

std::string_view phaseName(TunnelPhase p) {
  return kNames[static_cast<std::size_t>(p)];
}

std::optional<TunnelPhase> parseTunnelPhase(std::string_view name) {
  // The match is exact, including case; an unknown name gives nullopt.
  auto it = std::find(kNames.begin(), kNames.end(), name);
  if (it == kNames.end()) return std::nullopt;
  return static_cast<TunnelPhase>(it - kNames.begin());
}

bool transitionAllowed(TunnelPhase from, TunnelPhase to) {
  return from == to ||
         table().allowed[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)];
}

bool CanDisconnect(TunnelPhase p) {
  // The first test is needed because transitionAllowed accepts a phase moving to itself, which
  // would let a second teardown start during the first.
  return p != TunnelPhase::disconnecting && transitionAllowed(p, TunnelPhase::disconnecting);
}

}  // namespace qm::tunnel
