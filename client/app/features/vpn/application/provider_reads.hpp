#pragma once

// Reads of the tunnel controller and the session that automatic connection
// and quick connect both make.

#include <chrono>
#include <exception>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"

namespace qm::client::vpn::provider_reads {

// Every read of the host's snapshot outside the tunnel controller is bounded so.
inline constexpr std::chrono::milliseconds kHostSnapshotTimeout{500};

// The controller's snapshot; none while it is loading or failed to build.
inline std::optional<tunnel::TunnelSnapshot> controllerSnapshot(ProviderContainer& container) {
  try {
    const AsyncValue<tunnel::TunnelSnapshot> value = container.read(tunnelControllerProvider);
    if (const auto* s = value.valueOrNull()) return *s;
  } catch (...) {
    // A controller that failed to build has no snapshot.
  }
  return std::nullopt;
}

// The session as it is now; while it is still loading, its first value.
// (The provider's future keeps its first value after later changes.)
inline QCoro::Task<session::SessionState> awaitSession(ProviderContainer& container) {
  const AsyncValue<session::SessionState> value =
      container.read(session::sessionControllerProvider);
  if (const session::SessionState* s = value.valueOrNull()) co_return session::SessionState(*s);
  if (value.hasError()) std::rethrow_exception(value.error());
  co_return co_await container.future(session::sessionControllerProvider);
}

}  // namespace qm::client::vpn::provider_reads
