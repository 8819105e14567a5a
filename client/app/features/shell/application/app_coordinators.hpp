#pragma once
// The connection-side coordinators the root application keeps running: the
// connection coordinator's active runtime refresh and the release self-check
// runners as stand-ins until connection coordination provides them (they do
// not act yet; the self-check selection is already checked, since a
// conflicting selection must stop the application), and the automatic
// connection and quick-connect intake of connection coordination.

#include <QString>

#include <memory>
#include <optional>

#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/app/features/vpn/application/auto_connect_coordinator.hpp"
#include "client/app/features/vpn/application/quick_connect_intent_coordinator.hpp"
#include "client/core/provider.hpp"

namespace qm::client::shell {

class ConnectionCoordinator {
 public:
  virtual ~ConnectionCoordinator() = default;
  // Refreshes the runtime bundle of an active tunnel when it is due.
  virtual QCoro::Task<void> refreshActiveRuntimeIfDue(QString reason);
  // Connect, reconnect (each with an optional transport mode override) and
  // disconnect. The stand-in only prints that connecting is not there yet.
  virtual QCoro::Task<void> connect(std::optional<QString> transportMode);
  virtual QCoro::Task<void> reconnect(std::optional<QString> transportMode);
  virtual QCoro::Task<void> disconnect();
};

extern const Provider<std::shared_ptr<ConnectionCoordinator>> connectionCoordinatorProvider;

// Automatic connection and quick-connect intake live with the connection
// coordination; the root application reaches them under these names.
using vpn::AutoConnectCoordinator;
using vpn::autoConnectCoordinatorProvider;
using vpn::QuickConnectIntentCoordinator;
using vpn::quickConnectIntentCoordinatorProvider;

// Throws StateError "conflicting_native_release_smoke_modes" when both the
// stable (QUELLMARK_NATIVE_STABLE_SMOKE) and the AmneziaWG
// (QUELLMARK_NATIVE_AWG_SMOKE) self-checks are selected for "windows".
void validateNativeReleaseSmokeSelection(const EnvironmentReader& env);

class ReleaseSelfCheckRunners {
 public:
  virtual ~ReleaseSelfCheckRunners() = default;
  // Each starts its self-check when the environment selects it; whether it did.
  virtual bool startStableIfSelected() { return false; }
  virtual bool startAwgIfSelected() { return false; }
};

extern const Provider<std::shared_ptr<ReleaseSelfCheckRunners>> releaseSelfCheckRunnersProvider;

}  // namespace qm::client::shell
