// QuellmarkClient: the client executable. A second start hands its launch to
// the running instance and exits 0; a first start shows the main window with
// the client module until the window closes (exit 0), or exits 1
// (kMainWindowFailedExitCode) when the window cannot be created, saying why on
// standard error and in the client's log. SIGTERM closes the window through
// the host's own close path, past the desktop shell's close interception, so
// the process still ends with 0. The session's end-session request asks the
// client module first (QGuiApplication::commitDataRequest, or the message
// posted to the window through the desktop folder).

#include <QCoro/QCoroTask>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QUrl>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "client/app/app/qml_modules.hpp"
#include "client/app/app/quellmark_app.hpp"
#include "client/app/bootstrap/bootstrap.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/platform/deep_link_source.hpp"
#include "client/app/core/platform/system_brightness_source.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/platform/window_controller.hpp"
#include "client/app/core/tunnel/service_repair.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/notifications/application/push_notification_sync.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/data/pending_settings_writes.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/session/data/device_metadata_reader.hpp"
#include "client/app/features/shell/application/app_coordinators.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/host/entry.hpp"
#include "client/host/host_window.hpp"
#include "client/host/platform/desktop_windows.hpp"
#include "client/host/platform/machine_info.hpp"
#include "client/host/platform/service_status.hpp"
#include "client/host/platform/startup_task_host.hpp"
#include "client/host/plugins.hpp"
#include "client/host/renderer_choice.hpp"
#include "client/host/shell/desktop_shell_stand_ins.hpp"
#include "client/host/shell/host_activation.hpp"
#include "client/host/system_appearance.hpp"
#include "client/host/tunnel_control_host.hpp"
#include "client/secure_storage/caching_secure_vault.hpp"
#include "client/secure_storage/keychain_storage.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "client/tunnel_api/device_metadata.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/ui_kit/style/calyra_controls_style.hpp"

namespace {

using namespace qm;

int terminationPipe[2] = {-1, -1};

// Why the live-window folder is not the usual one; the client log says so
// once it is open.
QString desktopFolderWarning;
// The per-user folder of live windows, where the tray and toast stand-ins live.
QString desktopFolder;
// Which scene graph draws the window and why; the client log says so once
// it is open.
QString rendererNote;

void onTerminate(int) {
  const char byte = 1;
  // Nothing else is safe in a signal handler; the event loop does the rest.
  [[maybe_unused]] const auto n = ::write(terminationPipe[1], &byte, 1);
}

// The client module's root view: the one linked in, or for development and
// tests a QML file named by QUELLMARK_CLIENT_ROOT_VIEW.
QUrl rootView() {
  const QString replacement = qEnvironmentVariable("QUELLMARK_CLIENT_ROOT_VIEW");
  if (!replacement.isEmpty()) return QUrl::fromLocalFile(replacement);
  return host::clientRootView();
}

// The client module's URL launcher port over the host's plug-in.
class PluginUrlLauncher final : public client::platform::UrlLauncher {
 public:
  explicit PluginUrlLauncher(host::UrlLauncherService* service) : service_(service) {}
  bool launch(const QUrl& url) override { return service_ && service_->launch(url); }

 private:
  QPointer<host::UrlLauncherService> service_;
};

// Runs the root application in the container, attached to the engine's views
// and the main window.
void runRootApp(client::ProviderContainer& container, QPointer<host::ViewController> controller) {
  if (!controller || !controller->engine()) return;
  QQuickWindow* window = controller->view() ? controller->view()->window() : nullptr;
  client::app::QuellmarkAppPlatform platform;
  // The same adapter automatic connection follows: one listener on the
  // application's state for the whole client.
  platform.lifecycle = container.read(client::settings::appLifecycleProvider);
  platform.window = window;
  platform.afterFirstFrame = [window =
                                  QPointer<QQuickWindow>(window)](std::function<void()> callback) {
    client::app::afterFirstFrame(window.data(), std::move(callback));
  };
  // Lives as long as the engine; a refused start (conflicting self-checks)
  // fails the start-up sequence, which logs it.
  auto* app = new client::app::QuellmarkApp(container, std::move(platform), controller.data());
  app->attachTo(*controller->engine()->rootContext());
  // From here on the engine's runtime warnings (a binding that failed, a
  // type error in a handler) go through the client's log, which also prints
  // each line on standard error, instead of to standard error alone.
  controller->engine()->setOutputWarningsToStandardError(false);
  QObject::connect(controller->engine(), &QQmlEngine::warnings, controller.data(),
                   [](const QList<QQmlError>& warnings) {
                     for (const QQmlError& warning : warnings) {
                       client::bootstrap::diagLog(QStringLiteral("[QML] ") + warning.toString());
                     }
                   });
}

// Stopping the client module when its views are gone: its containers are
// disposed, so that work still waiting (a disconnect polling the host) ends,
// and the bridge lets go of the messenger before the messenger goes.
void stopClientModule(const std::shared_ptr<client::tunnel::ChannelTunnelHostBridge>& bridge) {
  client::bootstrap::disposeProcessContainers();
  client::Scheduler::wakeSystem();
  if (bridge) bridge->dispose();
}

// The desktop shell's facilities: the tray and toast stand-ins, the main
// window and its activation channel.
std::vector<client::ProviderOverride> desktopShellOverrides(
    host::HostWindow* window, tunnel_api::BinaryMessenger& messenger) {
  std::vector<client::ProviderOverride> overrides;
  const qint64 pid = QCoreApplication::applicationPid();
  overrides.push_back(client::platform::trayFacilityProvider.overrideWithValue(
      host::shell::makeDesktopFolderTray(desktopFolder, pid)));
  overrides.push_back(client::platform::toastFacilityProvider.overrideWithValue(
      host::shell::makeDesktopFolderToasts(desktopFolder, pid)));
  if (window) {
    overrides.push_back(client::platform::windowControllerProvider.overrideWithValue(
        client::platform::makeQtWindowController(window->NativeWindow())));
    overrides.push_back(client::platform::activationChannelProvider.overrideWithValue(
        host::makeHostActivationChannel(messenger, *window)));
  }
  return overrides;
}

// Asks the client module's application lifecycle whether the application
// may end; without a client module it may.
void requestAppExit(std::function<void(bool)> answer) {
  client::ProviderContainer* container = client::bootstrap::processContainer();
  if (!container) {
    answer(true);
    return;
  }
  auto lifecycle = container->read(client::settings::appLifecycleProvider);
  auto ask = [](std::shared_ptr<client::platform::AppLifecycle> l,
                std::function<void(bool)> reply) -> QCoro::Task<void> {
    bool end = true;
    try {
      end = co_await l->requestExit() == client::platform::AppExitResponse::exit;
    } catch (...) {
      // An answer that failed does not keep the session from ending.
    }
    reply(end);
  };
  client::detach(ask(std::move(lifecycle), std::move(answer)));
}

// The bridge is a parameter, so it lives for as long as the prime waits.
QCoro::Task<void> primeNotificationContextOf(
    std::shared_ptr<client::tunnel::ChannelTunnelHostBridge> bridge) {
  if (bridge) co_await bridge->primeNotificationSessionContext();
}

void startClientModule(const QStringList& arguments, host::ViewController& controller,
                       std::shared_ptr<client::platform::SystemBrightnessSource> brightness,
                       std::shared_ptr<std::function<void()>> stop, host::HostWindow* window) {
  client::bootstrap::BootstrapPlatform platform;
  // The start's own link, then each later start's, reach the client module's
  // deep-link port.
  auto deepLinks = std::make_shared<client::platform::LaunchDeepLinkSource>(
      client::platform::linkFromLaunchArguments(arguments));
  platform.deepLinks = deepLinks;
  // A later start's launch (its link) reaching this window; the arguments
  // themselves may carry sign-in codes and are not logged.
  if (auto* links = controller.plugins().service<host::DeepLinksService>()) {
    QObject::connect(links, &host::DeepLinksService::launchReceived,
                     [deepLinks](const QStringList& launch) {
                       client::bootstrap::diagLog(
                           QStringLiteral("Host: a later start's launch reached the deep-link "
                                          "service (arguments: %1)")
                               .arg(launch.size()));
                       if (auto link = client::platform::linkFromLaunchArguments(launch)) {
                         deepLinks->deliver(*link);
                       }
                     });
  }
  platform.urlLauncher =
      std::make_shared<PluginUrlLauncher>(controller.plugins().service<host::UrlLauncherService>());
  tunnel_api::BinaryMessenger& messenger = controller.messenger();
  platform.brightness = std::move(brightness);
  auto bridge = std::make_shared<std::shared_ptr<client::tunnel::ChannelTunnelHostBridge>>();
  *stop = [bridge] { stopClientModule(*bridge); };
  platform.createTunnelBridge = [&messenger,
                                 bridge]() -> QCoro::Task<std::vector<client::ProviderOverride>> {
    *bridge = client::tunnel::createPlatformTunnelHostBridge(messenger);
    std::shared_ptr<client::tunnel::TunnelHostBridge> value = *bridge;
    std::vector<client::ProviderOverride> overrides;
    overrides.push_back(client::tunnel::tunnelHostBridgeProvider.overrideWithValue(value));
    // Sign-in describes the device from the host's own metadata.
    client::session::DeviceMetadataReader metadata = [&messenger] {
      return tunnel_api::readDeviceMetadata(messenger);
    };
    overrides.push_back(client::session::deviceMetadataReaderProvider.overrideWithValue(metadata));
    // This host delivers links through its plug-in only; the channel's
    // handler is installed all the same.
    tunnel_api::BinaryMessenger* links = &messenger;
    overrides.push_back(client::session::deepLinkEventsMessengerProvider.overrideWithValue(links));
    // Repairing the tunnel service starts it through the simulated service
    // manager: its registered program's own start verb.
    const auto program = host::platform::ServiceStatusReader(host::platform::SimulationDirectory())
                             .Program("QuellmarkTunnelService");
    std::shared_ptr<client::vpn::ProcessRunner> runner =
        std::make_shared<client::vpn::ServiceCommandStandInRunner>(
            program ? QString::fromStdString(program->native()) : QString(),
            std::make_shared<client::vpn::QProcessRunner>());
    overrides.push_back(client::vpn::processRunnerProvider.overrideWithValue(runner));
    co_return overrides;
  };
  platform.primeNotificationContext = [bridge] { return primeNotificationContextOf(*bridge); };
  platform.createSecureVault = []() -> QCoro::Task<std::vector<client::ProviderOverride>> {
    std::shared_ptr<client::secure_storage::SecureStorage> storage =
        client::secure_storage::makeKeychainStorage();
    // Every reader and writer in the process goes through this one vault, so
    // what it remembers stays what the keyring holds.
    std::shared_ptr<client::secure_storage::SecureVault> vault =
        std::make_shared<client::secure_storage::CachingSecureVault>(
            std::make_shared<client::secure_storage::PlatformSecureVault>(storage));
    std::vector<client::ProviderOverride> overrides;
    overrides.push_back(client::secure_storage::secureVaultProvider.overrideWithValue(vault));
    co_return overrides;
  };
  platform.initDiagLog = [] {
    client::bootstrap::initDiagLog();
    if (!desktopFolderWarning.isEmpty()) client::bootstrap::diagLog(desktopFolderWarning);
    if (!rendererNote.isEmpty()) client::bootstrap::diagLog(rendererNote);
  };
  platform.wireFeatures = [window, &messenger] {
    std::vector<client::ProviderOverride> overrides =
        client::shell::connectionCoordinationOverrides();
    for (auto& o : desktopShellOverrides(window, messenger)) overrides.push_back(std::move(o));
    for (auto& o : client::notifications::notificationOverrides()) overrides.push_back(o);
    return overrides;
  };
  platform.runApp = [controller = QPointer<host::ViewController>(&controller)](
                        client::ProviderContainer& container) {
    runRootApp(container, controller);
  };
  client::bootstrap::startClientModule(arguments, std::move(platform));
}

// The program ends with kMainWindowFailedExitCode when its main window cannot
// be created, most often because the root view did not load: why goes to
// standard error in full and to the client's log, one line per error.
void reportMainWindowFailure(const host::ViewController* controller) {
  QStringList lines{QStringLiteral("QuellmarkClient: the main window could not be created")};
  if (controller && !controller->loadError().isEmpty()) {
    lines.front() += QStringLiteral(": its root view did not load");
    for (const QString& error : controller->loadError().split(QLatin1Char('\n'))) {
      if (!error.trimmed().isEmpty()) lines << QStringLiteral("QuellmarkClient: ") + error;
    }
  }
  std::fprintf(stderr, "%s\n", lines.join(QLatin1Char('\n')).toLocal8Bit().constData());
  std::fflush(stderr);
  client::bootstrap::initDiagLog();
  for (const QString& line : lines) client::bootstrap::diagLog(line);
  // The appends wait for turns of an event loop that has not run yet: a
  // loop of its own until they are written.
  QCoro::waitFor(client::bootstrap::processDiagLog().whenIdle());
}

}  // namespace

int main(int argc, char** argv) {
  const QStringList arguments = host::ReadCommandLineArguments(argc, argv);
  QGuiApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Quellmark VPN"));
  // The diagnostic log prints each line on the console itself; its copy in
  // the developer log would print it a second time there. QT_LOGGING_RULES
  // still turns the developer log on ("QuellmarkDiag.info=true").
  QLoggingCategory::setFilterRules(QStringLiteral("QuellmarkDiag.info=false"));

  QString desktopWarning;
  desktopFolder = host::platform::defaultDesktopDirectory(&desktopWarning);
  auto desktop = host::platform::makeLocalDesktopWindows(desktopFolder);
  if (!desktopWarning.isEmpty()) {
    std::fprintf(stderr, "QuellmarkClient: %s\n", desktopWarning.toLocal8Bit().constData());
    desktopFolderWarning = desktopWarning;
  }
  auto machine = host::platform::makeLinuxMachineInfo();
  auto startupTasks = host::platform::makeUnpackagedStartupTaskHost();
  // The one brightness source: the title bar's setting. The theme takes it
  // before the engine loads, so the first frame is drawn in it.
  std::shared_ptr<client::platform::SystemBrightnessSource> brightness =
      host::makeDesktopBrightnessSource(*desktop);
  host::applySystemAppearance(*brightness);
  // Every QML module the program links, registered before the engine is made
  // (a static library's registration is otherwise not linked in), and stock
  // controls in the kit's style.
  client::app::registerClientQmlModules();
  client::ui_kit::useCalyraControlsStyle();
  std::unique_ptr<host::HostWindow> window;

  std::unique_ptr<QSocketNotifier> termination;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, terminationPipe) == 0) {
    termination = std::make_unique<QSocketNotifier>(terminationPipe[0], QSocketNotifier::Read);
    QObject::connect(termination.get(), &QSocketNotifier::activated, [&window] {
      char byte = 0;
      [[maybe_unused]] const auto n = ::read(terminationPipe[0], &byte, 1);
      if (window && !window->GetWindowHandle().isEmpty()) {
        window->CloseForEnd();
      } else {
        QCoreApplication::exit(0);
      }
    });
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
  }

  // The session manager's end-session request goes the way of the posted
  // message; the session is not held while the client module answers.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&window](QSessionManager&) {
    if (window && !window->GetWindowHandle().isEmpty()) {
      window->deliverMessage(host::platform::kWmQueryEndSession, 0, 0);
    }
  });

  host::FirstStart firstStart;
  firstStart.createMainWindow = [&](const QStringList& args) {
    // Chosen before the first Qt Quick window, and only by the first start.
    rendererNote =
        QStringLiteral("Host: the window draws with ") + host::applySceneRendererChoice().reason;
    host::EngineProject project;
    project.entryArguments = args;
    project.rootView = rootView();
    auto stop = std::make_shared<std::function<void()>>();
    project.startClientModule = [args, brightness, stop,
                                 &window](host::ViewController& controller) {
      startClientModule(args, controller, brightness, stop, window.get());
    };
    project.requestAppExit = &requestAppExit;
    project.stopClientModule = [stop] {
      if (*stop) (*stop)();
    };
    // A quit waits (at most two seconds) for the settings writes under way.
    project.settleClientModule = [](std::function<void()> then) {
      client::ProviderContainer* container = client::bootstrap::processContainer();
      if (!container) {
        then();
        return;
      }
      client::settings::settleBeforeQuit(*container, std::move(then));
    };
    host::HostServices services;
    services.machine = machine.get();
    services.startupTasks = startupTasks.get();
    services.makeTunnelControl = [](host::UiTaskPoster poster) {
      return host::MakeWindowsTunnelControl(std::move(poster));
    };
    window = std::make_unique<host::HostWindow>(*desktop, std::move(project), std::move(services));
    if (!window->CreateWindowAt(QString::fromLatin1(host::kMainWindowTitle), host::kMainWindowX,
                                host::kMainWindowY, host::kMainWindowWidth,
                                host::kMainWindowHeight)) {
      reportMainWindowFailure(window->viewController());
      return false;
    }
    window->SetQuitWhenClosed(true);
    return true;
  };
  firstStart.runMessageLoop = [] { QGuiApplication::exec(); };
  firstStart.destroyMainWindow = [&] { window.reset(); };

  const int code = host::RunClientEntry(arguments, *desktop, firstStart);
  // Lines logged while the window closed are still queued for a loop that no
  // longer runs.
  qm::client::bootstrap::processDiagLog().flush();
  return code;
}
