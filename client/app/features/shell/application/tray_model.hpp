#pragma once
// What the notification area shows, as pure functions of the shell's inputs:
// the live status, the tray icon, the tooltip and the context menu, in
// English or Russian. They read nothing and change nothing; the tray
// synchronisation calls them on every snapshot and publishes what changed.

#include <QList>
#include <QString>

#include <optional>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/product_truth/domain/customer_presentation.hpp"

namespace qm::client::settings {
struct UpdateRequirementState;
}
namespace qm::client::subscription {
struct SubscriptionRefreshStatus;
struct SubscriptionSnapshot;
}  // namespace qm::client::subscription
namespace qm::client::vpn {
struct ConnectivityProbeStatus;
}

namespace qm::client::shell {

// The desktop shell's texts follow the operating system's language.
enum class ShellLanguage { english, russian };
// Russian when the system locale's language is Russian, English otherwise;
// read anew at each call.
ShellLanguage windowsShellLanguage();

struct WindowsShellMenuEntry {
  bool isSeparator = false;
  std::optional<QString> key{};
  QString label{};
  bool enabled = false;
  bool checkable = false;
  bool checked = false;
  QList<WindowsShellMenuEntry> children{};

  bool hasChildren() const { return !children.isEmpty(); }
  static WindowsShellMenuEntry separator() { return WindowsShellMenuEntry{.isSeparator = true}; }
  bool operator==(const WindowsShellMenuEntry&) const = default;
};

enum class WindowsShellTrayIconState {
  disconnected,
  connecting,
  connected,
  warning,
  actionRequired,
  error
};
// "disconnected", "connecting", "connected", "warning", "action_required",
// "error": the part of the icon's file name.
QString assetKey(WindowsShellTrayIconState state);
// The value's name: "disconnected", ..., "actionRequired", "error".
QString stateName(WindowsShellTrayIconState state);

struct WindowsShellLiveStatus {
  QString label;
  WindowsShellTrayIconState state = WindowsShellTrayIconState::disconnected;
  bool operator==(const WindowsShellLiveStatus&) const = default;
};

struct WindowsShellTrayIconDescriptor {
  WindowsShellTrayIconState state = WindowsShellTrayIconState::disconnected;
  QString asset;
  QString fileName;
  bool isTemplate = false;
  bool operator==(const WindowsShellTrayIconDescriptor&) const = default;
};

// The phase the shell shows and quits by. A stopped tunnel service is this
// platform's permission-required state (the client's permission here is
// the running service): its engines ended with it, so no tunnel is held and
// none is sought. Every other snapshot gives its own phase.
tunnel::TunnelPhase windowsShellPhase(const tunnel::TunnelSnapshot& snapshot);

// Resolving runtime bundle through connected, degraded, reconnecting and
// error: the phases in which the tunnel holds or seeks a connection.
bool isWindowsShellActivePhase(tunnel::TunnelPhase phase);

WindowsShellLiveStatus buildWindowsShellLiveStatus(const tunnel::TunnelSnapshot& snapshot,
                                                   ShellLanguage language,
                                                   const settings::UpdateRequirementState& update);

WindowsShellTrayIconDescriptor buildWindowsShellTrayIconDescriptor(
    const tunnel::TunnelSnapshot& snapshot, ShellLanguage language,
    const settings::UpdateRequirementState& update);

QString buildWindowsShellTooltip(const tunnel::TunnelSnapshot& snapshot,
                                 const vpn::ConnectivityProbeStatus& probe, ShellLanguage language,
                                 const settings::UpdateRequirementState& update, bool hiddenInTray);

// The home page's primary call to action, which the tray's primary action
// line repeats so that both offer the person the same way on: the
// customer presentation's primary action, and whether it starts a stopped
// tunnel service (home's "Fix it").
struct TrayPrimaryAction {
  product_truth::CustomerRecoveryAction action = product_truth::CustomerRecoveryAction::connect;
  bool startsStoppedService = false;
  bool operator==(const TrayPrimaryAction&) const = default;
};
// What home offers for `presentation` over `snapshot` on `platform`.
TrayPrimaryAction trayPrimaryActionOf(
    const product_truth::CanonicalCustomerPresentation& presentation,
    const tunnel::TunnelSnapshot& snapshot, const QString& platform);
// The label of the primary action line's action.
QString trayPrimaryActionLabel(const TrayPrimaryAction& primary, ShellLanguage language);

// With `primary` (home's call to action) the primary action line repeats it;
// without, the line follows the client status taxonomy of the tunnel phase.
QList<WindowsShellMenuEntry> buildWindowsShellMenu(
    const vpn::ConnectivityProbeStatus& probe, ShellLanguage language, bool pauseSupported,
    const tunnel::TunnelSnapshot& snapshot,
    const subscription::SubscriptionRefreshStatus& refreshStatus,
    const std::optional<subscription::SubscriptionSnapshot>& cachedSubscription,
    const settings::UpdateRequirementState& update, bool hiddenInTray,
    const std::optional<TrayPrimaryAction>& primary = std::nullopt);

}  // namespace qm::client::shell

namespace qm::client::shell {

// Plain strings that change exactly when what the tray shows changes; only
// compared with each other.
QString buildWindowsShellTrayIconSignature(const WindowsShellTrayIconDescriptor& descriptor);
QString buildWindowsShellMenuSignature(const QList<WindowsShellMenuEntry>& entries);

// What was last published to the tray. The caller stores a value only after
// its publish succeeded, so a failed one is tried again on the next sync.
struct WindowsShellTraySyncState {
  std::optional<QString> tooltip{};
  std::optional<QString> menuSignature{};
  std::optional<QString> iconSignature{};

  bool shouldPublishTooltip(const QString& next) const { return tooltip != next; }
  bool shouldPublishMenu(const QList<WindowsShellMenuEntry>& entries) const {
    return menuSignature != buildWindowsShellMenuSignature(entries);
  }
  bool shouldPublishIcon(const WindowsShellTrayIconDescriptor& descriptor) const {
    return iconSignature != buildWindowsShellTrayIconSignature(descriptor);
  }
  void reset() { *this = {}; }
};

}  // namespace qm::client::shell
