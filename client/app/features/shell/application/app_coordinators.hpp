#pragma once
// The connection-side coordinators the root application keeps running. The
// connection coordinator is the shell's view of the real one; automatic
// connection, quick-connect intake and the release self-check runners are
// stand-ins until connection coordination provides them, and none of them
// acts yet; the self-check selection is already checked, since a
// conflicting selection must stop the application.

#include <QString>

#include <memory>
#include <optional>

#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/core/provider.hpp"

namespace qm::client::shell {

class ConnectionCoordinator {
 public:
  virtual ~ConnectionCoordinator() = default;
  // Refreshes the runtime bundle of an active tunnel when it is due.
  virtual QCoro::Task<void> refreshActiveRuntimeIfDue(QString reason);
  // Connect, reconnect (each with an optional transport mode override,
  // "stable" or "fast") and disconnect. The base only prints that connecting
  // is not there; the provider's value forwards to the connection coordinator.
  virtual QCoro::Task<void> connect(std::optional<QString> transportMode);
  virtual QCoro::Task<void> reconnect(std::optional<QString> transportMode);
  virtual QCoro::Task<void> disconnect();
};

extern const Provider<std::shared_ptr<ConnectionCoordinator>> connectionCoordinatorProvider;

class AutoConnectCoordinator {
 public:
  virtual ~AutoConnectCoordinator() = default;
};

// Alive while someone listens.
extern const Provider<std::shared_ptr<AutoConnectCoordinator>> autoConnectCoordinatorProvider;

class QuickConnectIntentCoordinator {
 public:
  virtual ~QuickConnectIntentCoordinator() = default;
  virtual void initAutoConsume() {}
  // The retry of an intent that waited for sign-in; quick-connect intents do
  // not reach a Windows client, so there is nothing to retry.
  virtual void retryPendingAfterSignIn() {}
};

extern const Provider<std::shared_ptr<QuickConnectIntentCoordinator>>
    quickConnectIntentCoordinatorProvider;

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
