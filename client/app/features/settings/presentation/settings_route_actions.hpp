#pragma once
// What the settings page does beyond the screen: the maker's pages (support
// with a fresh account for its authority, status, legal), the fixed status
// and captive-portal pages, the manual update check, the protocol and ad
// blocking changes with their messages, the connection steps, the managed
// location picker, the profile repair, and the recovery dispatcher over
// them. Every port is a plain function, so tests
// give fakes and the router the client's services.

#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/network/account_snapshot.hpp"
#include "client/app/features/catalog/presentation/managed_location_picker.hpp"
#include "client/app/features/preferences/domain/vpn_protocol_preference.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/settings/application/settings_view_model.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"

#ifndef Q_MOC_RUN
#include "client/app/core/product/commerce_authority.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/product_truth/domain/managed_recovery.hpp"
#endif

namespace qm::client::platform {
class UrlLauncher;
class Clipboard;
}  // namespace qm::client::platform
namespace qm::client::tunnel {
class TunnelHostBridge;
}
namespace qm::client::vpn {
class HomeRouteStores;
}

namespace qm::client::settings {

struct SettingsRoutePorts {
  // The build's web base address (may throw: the maker's own pages then).
  std::function<QString()> webBase;
  // The current locale's language code ("en", "ru").
  QString languageCode;
  bool russian = false;
  // The outside-link allow-list; empty: the build's.
  std::function<bool(const QString&)> isUrlApproved;
  std::shared_ptr<platform::UrlLauncher> launcher;
  std::shared_ptr<platform::Clipboard> clipboard;
  // Whether the page is still shown; empty: always.
  std::function<bool()> attached;
  // A brief message on the window's messenger; empty: none.
  std::function<void(const QString&, std::chrono::milliseconds)> showMessage;
  // Diagnostic lines ("[SETTINGS] ..."); empty: the client's log.
  std::function<void(const QString&)> log;
  // Replaces the location, or opens one on top of settings.
  std::function<void(const QString&)> go;
  std::function<void(const QString&)> push;

  // The signed-in session at this moment: access token and session id.
  std::function<std::optional<std::pair<QString, QString>>()> session;
  std::function<QCoro::Task<std::optional<account::AccountSnapshot>>(QString sessionId)>
      readAccountCache;
  std::function<QCoro::Task<account::AccountSnapshot>(QString accessToken, QString sessionId)>
      refreshAccount;
  std::optional<product_truth::CompiledClientProductContract> productContract;

  std::shared_ptr<SettingsViewModel> viewModel;
  std::shared_ptr<UpdateRequirementController> updates;

  std::function<std::optional<tunnel::TunnelSnapshot>()> tunnelSnapshot;
  std::function<QCoro::Task<void>()> connect;
  std::function<QCoro::Task<void>()> reconnect;
  std::function<QCoro::Task<void>()> disconnect;

  std::function<QCoro::Task<void>(vpn::VpnProtocolPreference, bool confirmFullTunnel)>
      setProtocolPreference;
  std::function<QCoro::Task<void>(bool)> setAdBlocking;
  std::function<QCoro::Task<void>()> settingsReconnect;
  // The client platform ("windows").
  QString platform = QStringLiteral("windows");
  // The Windows services console.
  std::function<QCoro::Task<void>()> openServicesConsole;
  // The devices sheet (device-limit mode decided by the caller).
  std::function<QCoro::Task<void>()> manageDevices;

  // The managed location picker: the session at this moment, else the
  // session controller's pending one (none: there is none); the catalogue
  // repository's stores; the customer state's catalogue invalidation; and
  // the picker over the page.
  std::function<QCoro::Task<std::optional<session::SessionState>>()> locationSession;
  std::function<std::shared_ptr<vpn::HomeRouteStores>()> locationStores;
  std::function<void()> invalidateServiceCatalog;
  std::function<QCoro::Task<void>(catalog::ManagedLocationPickerInputs)> showLocationPicker;

  // Asked to repair the managed profile; null: no repair, the diagnostics.
  std::shared_ptr<tunnel::TunnelHostBridge> tunnelBridge;
};

// Made with make_shared: every operation that waits holds the actions.
class SettingsRouteActions : public std::enable_shared_from_this<SettingsRouteActions> {
 public:
  static constexpr std::chrono::milliseconds kShortMessage{3000};
  static constexpr std::chrono::milliseconds kStandardMessage{4000};

  explicit SettingsRouteActions(SettingsRoutePorts ports);

  QCoro::Task<void> checkForUpdates();
  QCoro::Task<void> openSupport();
  QCoro::Task<void> openStatusLink();
  void openLegal(const QString& path);
  QCoro::Task<void> openServiceStatusPage();
  QCoro::Task<void> openCaptivePortal();
  QCoro::Task<void> openSystemSettings();
  QCoro::Task<void> changeProtocol(vpn::VpnProtocolPreference preference);
  QCoro::Task<void> confirmFastFullRouting();
  QCoro::Task<void> changeAdBlocking(bool enabled);
  QCoro::Task<void> retryConnection();
  QCoro::Task<void> disconnectAtUiBoundary();
  // Opens the managed location picker for a signed-in session; a committed
  // choice leaves for the home screen. Failures are logged and said.
  QCoro::Task<void> openManagedLocationPicker();
  // The home screen's profile repair: a proven repair retries the
  // connection, anything else opens the diagnostics on top of settings.
  QCoro::Task<void> repairProfile();

  // A new dispatcher for the page's handlers: no resume, no wait.
  std::shared_ptr<const product_truth::CustomerRecoveryDispatcher> recoveryDispatcher();

  const SettingsRoutePorts& ports() const { return ports_; }

 private:
  bool attached() const;
  void log(const QString& line) const;
  void message(const QString& text, std::chrono::milliseconds duration) const;
  bool approved(const QString& url) const;
  QString webBase() const;
  QCoro::Task<void> openRecoveryUrl(QString link, QString fallback);
  void copyFallback(const QString& text);
  void openDiagnostics();
  QCoro::Task<void> runManagedLocationPicker();
  QCoro::Task<void> reportLocationFailure(std::exception_ptr error);

  SettingsRoutePorts ports_;
};

// What the about sheet shows for the update requirement it last saw (none
// before any) and its checking flag.
struct AboutSheetContent {
  QString pillText;
  QString pillVariant;  // "neutral", "warning", "success"
  QString icon;
  QString information;
  QString buttonText;
  bool buttonBusy = false;
  // An update is offered: the button leaves for the home screen at once.
  bool offersUpdate = false;
  bool operator==(const AboutSheetContent&) const = default;
};
AboutSheetContent aboutSheetContent(const std::optional<UpdateRequirementState>& state,
                                    bool checking, bool russian);

}  // namespace qm::client::settings
