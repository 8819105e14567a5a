#pragma once
// Writing the notification area: one tray synchronisation at a time, the
// newest snapshot winning, and only what changed (icon, tooltip, menu) is
// written; and the tray icon's creation at start from the first icon file
// that works.

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/core/platform/tray_facility.hpp"
#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/app/features/shell/application/tray_model.hpp"
#include "client/app/features/subscription/domain/subscription_refresh_status.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::shell {

// The shell's state the tray synchronisation reads.
struct TrayShellState {
  bool started = false;
  bool disposed = false;
  bool explicitExitInProgress = false;
  bool trayReady = false;
  bool hiddenToTray = false;
  settings::UpdateRequirementState updateRequirement{};
  tunnel::TunnelSnapshot lastSnapshot = tunnel::TunnelSnapshot::idle();

  // Started, not disposed and not quitting.
  bool live() const { return started && !disposed && !explicitExitInProgress; }
};

// What a sync reads besides the shell's state; each reader already turns
// its own failures into the neutral value.
struct TraySyncInputs {
  vpn::ConnectivityProbeStatus probe{};
  subscription::SubscriptionRefreshStatus refreshStatus{};
  std::optional<subscription::SubscriptionSnapshot> cachedSubscription{};
  bool pauseSupported = false;
  ShellLanguage language = ShellLanguage::english;
  // Home's call to action, repeated by the menu; none: the taxonomy's.
  std::optional<TrayPrimaryAction> primary{};
};

// The facility's menu items for the entries: a submenu is always enabled.
QList<platform::TrayMenuItem> trayMenuItems(const QList<WindowsShellMenuEntry>& entries);

class WindowsShellTraySync : public std::enable_shared_from_this<WindowsShellTraySync> {
 public:
  using InputsReader = std::function<TraySyncInputs()>;
  // The icon files to try for a descriptor, in order.
  using IconCandidates =
      std::function<QCoro::Task<QStringList>(WindowsShellTrayIconDescriptor descriptor)>;
  using ProofRecorder = std::function<void(const QString& event, const ShellProofFields& fields)>;
  using StartupRecorder =
      std::function<void(const QString& step, const std::optional<QString>& error,
                         const std::optional<QString>& details)>;
  using Printer = std::function<void(const QString& line)>;

  struct Dependencies {
    std::shared_ptr<platform::TrayFacility> tray;
    std::shared_ptr<TrayShellState> shell;
    Scheduler* scheduler = nullptr;
    InputsReader inputs;
    IconCandidates iconCandidates;
    ProofRecorder proof;      // empty: the shell proof log
    StartupRecorder startup;  // empty: the shell start-up log
    Printer print;            // empty: the debug output
  };

  explicit WindowsShellTraySync(Dependencies dependencies);

  // Requests a sync for `snapshot`; while one runs, only the newest waiting
  // snapshot is synced after it. The result fails with the sync's error.
  SharedResult<void> syncTray(tunnel::TunnelSnapshot snapshot);
  // Creates the tray icon from the first candidate that initialises; false
  // without a tray. Fails when none initialised and at least one failed.
  QCoro::Task<bool> setTrayIcon();

  WindowsShellTraySyncState& syncState() { return syncState_; }
  bool syncRunning() const { return syncRunning_; }
  // Forgets what was published and what waits (on dispose).
  void reset();

 private:
  static QCoro::Task<void> runLoop(std::shared_ptr<WindowsShellTraySync> self);
  static QCoro::Task<void> syncNow(std::shared_ptr<WindowsShellTraySync> self,
                                   tunnel::TunnelSnapshot snapshot);
  static QCoro::Task<void> publishIcon(std::shared_ptr<WindowsShellTraySync> self,
                                       WindowsShellTrayIconDescriptor descriptor);
  static QCoro::Task<bool> setTrayIconNow(std::shared_ptr<WindowsShellTraySync> self);
  void proof(const QString& event, const ShellProofFields& fields = {}) const;
  void startup(const QString& step, const std::optional<QString>& error = {},
               const std::optional<QString>& details = {}) const;
  void print(const QString& line) const;

  Dependencies d_;
  WindowsShellTraySyncState syncState_;
  std::optional<tunnel::TunnelSnapshot> pending_;
  bool syncRunning_ = false;
  SharedResult<void> syncFuture_;
};

}  // namespace qm::client::shell
