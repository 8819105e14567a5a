#pragma once
// The automatic-connection settings until the settings subsystem fills them:
// the stored flags, the trusted-network policy and the suppression record
// (in the secure vault, under the keys below), the application lifecycle
// they follow, and the reader and stream of the physical network.

#include <chrono>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::secure_storage {
class SecureVault;
}

namespace qm::client::settings {

inline constexpr char kAutoConnectKey[] = "qm_auto_connect";
inline constexpr char kAutoConnectArmedKey[] = "qm_auto_connect_armed";
inline constexpr char kNetworkTrustPolicyKey[] = "qm_network_trust_policy_v1";
inline constexpr char kNetworkAutoConnectSuppressionKey[] =
    "qm_network_auto_connect_suppression_v1";

class NetworkTrustSettings {
 public:
  explicit NetworkTrustSettings(std::shared_ptr<secure_storage::SecureVault> vault);

  // Stored "true"/"false"; anything else gives the default (true, false).
  QCoro::Task<bool> readAutoConnectEnabled();
  QCoro::Task<bool> isAutoConnectArmed();
  QCoro::Task<void> markAutoConnectArmed();
  QCoro::Task<void> clearAutoConnectArmed();
  // A missing entry, text that is not JSON or not an object: the empty policy.
  QCoro::Task<tunnel::NetworkTrustPolicy> loadNetworkTrustPolicy();
  QCoro::Task<void> setNetworkTrustPolicy(tunnel::NetworkTrustPolicy policy);
  // A missing entry: none. Anything but a JSON object: the empty record,
  // which blocks every network until it is replaced or cleared.
  QCoro::Task<std::optional<tunnel::NetworkAutoConnectSuppression>>
  loadNetworkAutoConnectSuppression();
  QCoro::Task<void> setNetworkAutoConnectSuppression(tunnel::NetworkAutoConnectSuppression record);
  QCoro::Task<void> clearNetworkAutoConnectSuppression();

 private:
  std::shared_ptr<secure_storage::SecureVault> vault_;
};

extern const Provider<std::shared_ptr<NetworkTrustSettings>> networkTrustSettingsProvider;

// The application's lifecycle state. The platform adapter follows the
// application's state; tests make an adapter and move it themselves.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class AppLifecycle {
 public:
  explicit AppLifecycle(AppLifecycleState state = AppLifecycleState::resumed) : state_(state) {}
  AppLifecycleState state() const { return state_; }
  // Tells the listeners when the state changes.
  void setState(AppLifecycleState state);
  BroadcastStream<AppLifecycleState>& changes() { return changes_; }

  // Follows QGuiApplication's application state while the application lives.
  static std::shared_ptr<AppLifecycle> followApplication();

 private:
  AppLifecycleState state_;
  BroadcastStream<AppLifecycleState> changes_;
};

extern const Provider<std::shared_ptr<AppLifecycle>> appLifecycleProvider;

// True while the lifecycle state is resumed.
extern const Provider<bool> networkTrustAppResumedProvider;
// True while resumed, or on "windows", "macos" and "linux" also while
// inactive or hidden.
extern const Provider<bool> networkTrustAppNetworkMonitoringProvider;
extern const AsyncProvider<tunnel::NetworkTrustPolicy> networkTrustPolicyProvider;
// The stored automatic-connection preference.
extern const AsyncProvider<bool> networkAutoConnectEnabledProvider;
// Automatic connection is enabled and the policy names a network type; false
// while either is loading.
extern const Provider<bool> networkAutoConnectSamplingEnabledProvider;
extern const Provider<std::chrono::milliseconds> physicalNetworkPollIntervalProvider;
extern const Provider<std::chrono::milliseconds> physicalNetworkReadTimeoutProvider;

// The host's physical network, or the unknown snapshot when monitoring is not
// allowed, the bridge cannot tell, the read fails or times out (3 s), or
// monitoring stopped meanwhile.
using PhysicalNetworkReader = std::function<QCoro::Task<tunnel::PhysicalNetworkSnapshot>()>;
extern const Provider<PhysicalNetworkReader> physicalNetworkReaderProvider;
// One sample at once and, with the channel bridge, another one poll interval
// after each; the unknown snapshot alone when monitoring is not allowed.
extern const StreamProvider<tunnel::PhysicalNetworkSnapshot> physicalNetworkProvider;

}  // namespace qm::client::settings
