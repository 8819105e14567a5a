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
#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/app/features/preferences/domain/vpn_protocol_preference.hpp"
#include "client/app/features/settings/application/settings_view_model.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::settings {

// True for an active tunnel (resolving through reconnecting) and a failed
// one; false for idle, permission required, disconnecting and blocked.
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

// Whether the catalogue offers the Fast transport to this platform: none, a
// platform without Fast, or no candidate with the fast transport gives false.
bool catalogOffersFastProtocol(const std::optional<catalog::VpnCatalogSnapshot>& catalogue,
                               const QString& platform);
extern const Provider<bool> fastProtocolAvailableProvider;

// The stored protocol preference, changed one change at a time in call
// order. A change that needs full tunnelling (Fast on a platform that
// requires it, with smart routing stored) fails with
// ManagedFastSmartRoutingUnsupported unless confirmed; confirmed, the routing
// mode becomes full tunnel and goes back when storing the preference fails.
// Every step checks that the signed-in principal is still the one of the
// call.
class ProtocolPreferenceNotifier : public std::enable_shared_from_this<ProtocolPreferenceNotifier> {
 public:
  explicit ProtocolPreferenceNotifier(Ref ref) : ref_(std::move(ref)) {}
  QCoro::Task<void> setPreference(vpn::VpnProtocolPreference preference,
                                  bool confirmFullTunnel = false);

 private:
  static QCoro::Task<void> change(std::shared_ptr<ProtocolPreferenceNotifier> self,
                                  vpn::VpnProtocolPreference preference, bool confirmFullTunnel,
                                  std::function<void()> guard);
  Ref ref_;
  SerialQueue queue_;
};

extern const Provider<std::shared_ptr<ProtocolPreferenceNotifier>>
    protocolPreferenceNotifierProvider;
// Made again with every published preference revision.
extern const AsyncProvider<vpn::VpnProtocolPreference> protocolPreferenceProvider;

// Made anew when the repository or any callback provider changes; disposed
// with its provider. The screen calls load itself.
extern const Provider<std::shared_ptr<SettingsViewModel>> settingsViewModelProvider;

}  // namespace qm::client::settings
