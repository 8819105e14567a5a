#pragma once
// What automatic connection follows beside its stored settings (which the
// settings repository keeps): the application lifecycle, the stored policy and
// flag as provider values, and the reader and stream of the physical network.

#include <chrono>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::settings {

using platform::AppLifecycle;
using platform::AppLifecycleState;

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
