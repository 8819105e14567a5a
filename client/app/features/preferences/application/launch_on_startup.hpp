#pragma once
// Starting the client when the person signs in to Windows. A packaged install
// uses its package's startup task through the host; any other install keeps
// the per-user Run value "Quellmark" with the system registry tool. Either way
// the client starts with "--quellmark-login", by which it knows that it was
// launched at sign-in.

#include <QString>
#include <QStringList>

#include <memory>

#include <QCoro/QCoroTask>

#include "client/app/core/tunnel/service_repair.hpp"
#include "client/core/provider.hpp"
#include "client/tunnel_api/other_apis.hpp"

namespace qm::client::tunnel {
class ChannelTunnelHostBridge;
}

namespace qm::client::settings {

inline constexpr QStringView kRunKey = u"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr QStringView kRunValueName = u"Quellmark";
inline constexpr QStringView kLoginSwitch = u"--quellmark-login";

// The host's startup task of a packaged install.
class WindowsStartupTaskBridge {
 public:
  virtual ~WindowsStartupTaskBridge() = default;
  // Fails with the host's HostApiError ("channel-error" when no host answers).
  virtual QCoro::Task<tunnel_api::WindowsStartupTaskStatus> setEnabled(bool enabled) = 0;
};

// Over the host API's default channel. Without a messenger (no channel host
// bridge), every call fails as an unanswered channel does.
class ChannelWindowsStartupTaskBridge final
    : public WindowsStartupTaskBridge,
      public std::enable_shared_from_this<ChannelWindowsStartupTaskBridge> {
 public:
  explicit ChannelWindowsStartupTaskBridge(std::shared_ptr<tunnel::ChannelTunnelHostBridge> host)
      : host_(std::move(host)) {}
  QCoro::Task<tunnel_api::WindowsStartupTaskStatus> setEnabled(bool enabled) override;

 private:
  std::shared_ptr<tunnel::ChannelTunnelHostBridge> host_;
};

// Made with make_shared: a running call holds the service itself.
class WindowsLaunchOnStartupService
    : public std::enable_shared_from_this<WindowsLaunchOnStartupService> {
 public:
  // `executable` is the running client's full path.
  WindowsLaunchOnStartupService(std::shared_ptr<vpn::ProcessRunner> runner,
                                std::shared_ptr<WindowsStartupTaskBridge> startupTask,
                                QString executable, QString regProgram = QStringLiteral("reg.exe"));

  // Completes once the sign-in registration matches `enabled`; fails with a
  // StateError whose message names what went wrong.
  QCoro::Task<void> setEnabled(bool enabled);
  // Rewrites a Run value that holds only the quoted executable path (made
  // before the login switch existed); anything else is left alone.
  QCoro::Task<void> migrateExistingLoginRegistration();

  QStringList enableArguments() const;
  static QStringList disableArguments();
  static QStringList queryArguments();
  bool looksLikePackagedExecutable() const;
  // Both streams joined for an error message: at most 240 characters, or the
  // exit code when the tool said nothing.
  static QString safeProcessOutput(const vpn::ProcessOutput& output);
  static bool isMissingValueDelete(const vpn::ProcessOutput& output);

 private:
  // True when the startup task took care of the request.
  QCoro::Task<bool> tryApplyPackagedStartupTask(bool enabled);

  std::shared_ptr<vpn::ProcessRunner> runner_;
  std::shared_ptr<WindowsStartupTaskBridge> startupTask_;
  QString executable_;
  QString regProgram_;
};

// Answers with a default status and does nothing: the macOS login item has no
// part in this system.
class MacosLoginItemService {
 public:
  QCoro::Task<tunnel_api::WindowsStartupTaskStatus> setEnabled(bool enabled);
};

extern const Provider<std::shared_ptr<WindowsLaunchOnStartupService>>
    windowsLaunchOnStartupServiceProvider;
extern const Provider<std::shared_ptr<MacosLoginItemService>> macosLoginItemServiceProvider;

}  // namespace qm::client::settings
