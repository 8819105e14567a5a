#pragma once
// Automatic connection: managed connects that nobody tapped.
//
// - The launch pass runs once per process after the application first comes
//   to the foreground, when automatic connection is enabled and armed (a
//   manual connect succeeded since the last user disconnect) and the current
//   network is not trusted.
// - Network passes run whenever the sampled physical network, the trusted-
//   network policy or the session changes and the policy decides "connect"
//   for the current network; each combination of network, session and policy
//   gets one attempt.
//
// Neither talks to the host's connect itself: both ask the connection
// coordinator for a connect with an admission that the coordinator calls
// right before the host connect. The admission reads everything again and
// answers false once the decision has gone stale, so an outdated pass never
// connects.
//
// A user's disconnect holds both back: the launch pass for the rest of the
// process, network passes on the network where it happened (a record in the
// settings store, so it survives a restart) until the machine is on another
// network or a manual connect succeeds.
//
// Everything runs on the UI thread. `passGeneration` rises with every event
// that makes running passes and admissions stale (a network change, a policy
// or session change, sampling stopping, a suppression, disposal); each pass
// reads it before a wait and compares it after.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::tunnel {
class TunnelSnapshot;
class TunnelHostBridge;
}  // namespace qm::client::tunnel
namespace qm::client::settings {
class SettingsRepository;
}

namespace qm::client::vpn {

// Reads an environment variable when called (not once at start); none when unset.
using EnvironmentLookup = std::function<std::optional<QString>(const QString& name)>;
extern const Provider<EnvironmentLookup> autoConnectEnvironmentProvider;

inline constexpr char kDisableAutoConnectVariable[] = "QUELLMARK_DISABLE_AUTO_CONNECT";
// True when the value, trimmed and lower-cased, is "1", "true", "yes" or "on".
bool autoConnectSwitchedOffBy(const std::optional<QString>& value);

class AutoConnectCoordinator : public std::enable_shared_from_this<AutoConnectCoordinator> {
 public:
  // `ref` is the provider's: reads of the other providers, and a guard that
  // fails once the container is gone.
  explicit AutoConnectCoordinator(Ref ref);
  AutoConnectCoordinator(const AutoConnectCoordinator&) = delete;
  AutoConnectCoordinator& operator=(const AutoConnectCoordinator&) = delete;

  // Runs the launch pass at most once per process; concurrent callers share
  // it. A pass that failed before its connect may run again; one that
  // finished, connected or not, never does. Never fails.
  QCoro::Task<void> start();

  // Called by the connection coordinator's disconnect when the user
  // disconnected: holds both passes back and stores a suppression record for
  // the current network. Fails with the record write's error (the in-memory
  // flags stay set).
  QCoro::Task<void> suppressForUserDisconnect();
  // Called after a manual connect succeeded: deletes the stored record and
  // lifts the network suppression unless something newer intervened. The
  // launch pass stays held back. Never fails.
  QCoro::Task<void> clearSuppressionAfterManualSuccess();
  // Called by the release self-check runners before they take the tunnel
  // over: holds both passes back for this process; nothing is stored.
  void suppressForProcess();

  // The provider's own subscriptions.
  void policyChanged();
  void observeNetwork(const tunnel::PhysicalNetworkSnapshot& snapshot);
  void samplingStopped();
  void dispose();

  bool launchAttempted() const { return launchAttempted_; }
  bool launchSuppressed() const { return launchSuppressed_; }
  bool networkSuppressed() const { return networkSuppressed_; }
  std::int64_t passGeneration() const { return passGeneration_; }

 private:
  static QCoro::Task<bool> admitLaunch(std::weak_ptr<AutoConnectCoordinator> weak);
  static QCoro::Task<bool> admitNetwork(std::weak_ptr<AutoConnectCoordinator> weak,
                                        std::int64_t generation,
                                        tunnel::PhysicalNetworkSnapshot passSnapshot,
                                        std::optional<QString> sessionId);
  QCoro::Task<void> runLaunchPass(std::uint64_t flight, SharedResult<void> done);
  QCoro::Task<void> launchPass(std::uint64_t flight);
  QCoro::Task<bool> launchNetworkAllows();
  QCoro::Task<bool> launchAdmissionStillValid();
  void requestNetworkPass();
  QCoro::Task<void> runNetworkPasses();
  QCoro::Task<void> evaluateNetwork();
  QCoro::Task<bool> networkAdmissionStillValid(std::int64_t generation,
                                               tunnel::PhysicalNetworkSnapshot passSnapshot,
                                               std::optional<QString> sessionId);
  bool networkPassCurrent(std::int64_t generation) const;
  QCoro::Task<void> queueSuppressionWrite(std::function<QCoro::Task<void>()> write);
  // The writes queued there: a record bound to the first network seen, the
  // lift of a record another network made stale, the record of a user's
  // disconnect, and its reset after a manual connect.
  QCoro::Task<void> writeBoundSuppression(std::int64_t generation,
                                          tunnel::NetworkAutoConnectSuppression bound);
  QCoro::Task<void> liftSuppression(std::int64_t generation);
  QCoro::Task<void> recordSuppression(SharedResult<tunnel::PhysicalNetworkSnapshot> network);
  QCoro::Task<void> resetSuppression(std::int64_t generation);
  QCoro::Task<tunnel::TunnelSnapshot> readLaunchPreflightSnapshot(bool networkChange);
  QCoro::Task<tunnel::TunnelSnapshot> readHostSnapshot();

  // Reads; each is false or fails once the container is gone.
  bool switchedOffByEnvironment() const;
  bool appResumed() const;
  bool networkMonitoringAllowed() const;
  bool hasChannelBridge() const;
  std::shared_ptr<settings::SettingsRepository> store() const;
  void print(const QString& line) const;

  Ref ref_;
  std::optional<SharedResult<void>> startFlight_;
  std::uint64_t startFlightSerial_ = 0;
  bool launchAttempted_ = false;
  bool launchSuppressed_ = false;
  bool disposed_ = false;
  bool networkSuppressed_ = false;
  bool networkFlightRunning_ = false;
  bool passPending_ = false;
  std::optional<QString> lastAttachmentKey_;
  std::optional<QString> lastAttemptKey_;
  std::int64_t passGeneration_ = 0;
  SerialQueue suppressionChain_;
  std::optional<tunnel::PhysicalNetworkSnapshot> lastNetworkSnapshot_;
  std::optional<tunnel::NetworkIdentity> lastNetworkIdentity_;
};

// Builds the coordinator, wires it to the network sampling, the lifecycle,
// the policy and the session, and starts the launch pass. The root
// application keeps it alive by listening to it.
extern const Provider<std::shared_ptr<AutoConnectCoordinator>> autoConnectCoordinatorProvider;

}  // namespace qm::client::vpn
