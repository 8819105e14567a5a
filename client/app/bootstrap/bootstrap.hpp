#pragma once
// The client module's start-up sequence: opens the diagnostic log, runs the
// timed stages (environment, secure vault, tunnel host bridge, notification
// context), installs the error hooks and the frame-timing monitor, builds the
// one provider container of the process and runs the root application in it.
// Every step reports itself through the diagnostic log.
//
// What the platform provides (the vault, the bridge, the window, the root
// application) comes in through BootstrapPlatform, so the sequence runs
// against fakes in tests.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "client/app/core/platform/app_environment.hpp"
#include "client/core/provider.hpp"

namespace qm::client {
class Scheduler;
}

namespace qm::client::platform {
class SystemBrightnessSource;
class UrlLauncher;
class DeepLinkSource;
}  // namespace qm::client::platform

namespace qm::client::bootstrap {

class FrameTimingSource;

struct BootstrapPlatform {
  // Opens the diagnostic log (default: initDiagLog).
  std::function<void()> initDiagLog;
  // Every start-up line goes here (default: diagLog).
  std::function<void(const QString&)> log;
  Scheduler* scheduler = nullptr;  // stopwatches; null: the system scheduler
  // The build environment (default: AppEnvironment::load).
  std::function<AppEnvironment()> loadEnvironment;
  // Stage "create_secure_vault": the vault's overrides for the container.
  std::function<QCoro::Task<std::vector<ProviderOverride>>()> createSecureVault;
  // Stage "create_tunnel_bridge": the bridge's overrides for the container
  // (its provider body registers the bridge's dispose).
  std::function<QCoro::Task<std::vector<ProviderOverride>>()> createTunnelBridge;
  // Stage "prime_notification_context", for a channel bridge; empty: skipped.
  std::function<QCoro::Task<void>()> primeNotificationContext;
  // The framework error hook's source: called once with the handler of the
  // toolkit's reported errors (default: Qt critical messages).
  std::function<void(std::function<void(const QString&)>)> installFrameworkErrorHook;
  // The frame-timing monitor's source; null: none this process.
  std::shared_ptr<FrameTimingSource> frameTimings;
  // The system's brightness as the host reads it (the title bar's value);
  // null: the container's default, always light.
  std::shared_ptr<platform::SystemBrightnessSource> brightness;
  // The host's URL launcher and deep links; null: the container's defaults,
  // which open nothing and receive no link.
  std::shared_ptr<platform::UrlLauncher> urlLauncher;
  std::shared_ptr<platform::DeepLinkSource> deepLinks;
  // Overrides that join features the start-up layer does not know of (for
  // example automatic connection to the connection coordinator); added last.
  std::function<std::vector<ProviderOverride>()> wireFeatures;
  // Step 18: runs the root application in the container, which it must not dispose.
  std::function<void(ProviderContainer&)> runApp;
};

// The value logged for a development value that must not be shown:
// "<present:" + trimmed length + ">", or "<none>".
QString redactedBootstrapValue(const QString& value);

// Sets the root logger's level (all in a dev build, warnings and above
// otherwise) and forwards every record to `log` as "[LEVEL] name: message".
void configureLogging(const AppEnvironment& environment, std::function<void(const QString&)> log);

// The sequence; fails with the error of a failed stage.
QCoro::Task<void> bootstrap(QStringList arguments, BootstrapPlatform platform);

// The module entry the host window calls: runs bootstrap without waiting;
// a failure reaches the platform error hook. The container, once built, lives
// until the module stops (disposeProcessContainers).
void startClientModule(QStringList arguments, BootstrapPlatform platform);

// The container of this process once bootstrap built it, else null.
ProviderContainer* processContainer();

// Disposes every container this process made, newest first, when the client
// module stops (its window is going, the views already gone): work still
// waiting on their values (a disconnect polling the host, a retry's timer)
// ends then, rather than being left parked when the process quits. They stay
// reachable, disposed.
void disposeProcessContainers();

}  // namespace qm::client::bootstrap
