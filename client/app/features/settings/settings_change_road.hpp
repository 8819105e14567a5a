#pragma once
// What a changed setting sets off beyond the store: the change callbacks the
// settings view model runs, made from the container, and the view model's
// own provider. A change reconnects the tunnel only when the host reports a
// reconnectable phase within 500 ms; otherwise it takes effect with the next
// connect, which reads the settings afresh.

#include <chrono>
#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/settings/settings_view_model.hpp"
#include "client/core/provider.hpp"

namespace qm::client::settings {

// True for every phase but idle, permission required, disconnecting and
// blocked.
bool canReconnectSnapshot(const tunnel::TunnelSnapshot& snapshot);

// How long the host may take to tell its tunnel's phase (500 ms).
extern const Provider<std::chrono::milliseconds> settingsHostSnapshotTimeoutProvider;
// The reconnect a settings change asks for: the connection coordinator's
// reconnect with no overrides.
extern const Provider<std::function<QCoro::Task<void>()>> settingsTunnelReconnectProvider;

extern const Provider<std::function<QCoro::Task<void>()>> settingsReconnectProvider;
extern const Provider<SettingsCallback<bool>> killSwitchCallbackProvider;
extern const Provider<SettingsCallback<runtime::RoutingMode>> routingModeChangedCallbackProvider;
extern const Provider<SettingsCallback<bool>> lanAccessChangedCallbackProvider;
extern const Provider<SettingsCallback<runtime::AppSplitTunnelConfig>>
    appSplitTunnelChangedCallbackProvider;
extern const Provider<SettingsCallback<bool>> autoConnectChangedCallbackProvider;
extern const Provider<SettingsCallback<bool>> launchOnStartupChangedCallbackProvider;
extern const Provider<SettingsCallback<bool>> pushNotificationsChangedCallbackProvider;
extern const Provider<SettingsCallback<bool>> diagnosticsConsentChangedCallbackProvider;
extern const Provider<std::function<QCoro::Task<void>()>> signOutCallbackProvider;

// Made anew when the repository or any callback provider changes; disposed
// with its provider. The screen calls load itself.
extern const Provider<std::shared_ptr<SettingsViewModel>> settingsViewModelProvider;

}  // namespace qm::client::settings
