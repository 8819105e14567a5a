#include "client/app/bootstrap/bootstrap.hpp"

#include <QtGlobal>

#include <optional>
#include <vector>

#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/observability/frame_timing.hpp"
#include "client/app/core/observability/provider_observers.hpp"
#include "client/app/core/platform/deep_link_source.hpp"
#include "client/app/core/platform/system_brightness_source.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/runtime/desktop_launch_context.hpp"
#include "client/app/features/observability/data/remote_observability_sink.hpp"
#include "client/app/features/session/data/native_reconnect_authority_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/redacted_presence.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::bootstrap {

namespace {

using diagnostics::ClientObservabilityFailureClass;
using diagnostics::RemoteObservabilitySink;

// Process-wide start-up state, as long-lived as the process.
std::shared_ptr<RemoteObservabilitySink>& globalObservabilitySink() {
  static std::shared_ptr<RemoteObservabilitySink> sink;
  return sink;
}
ProviderContainer* theContainer = nullptr;
// Every container made stays reachable: a second start (tests make several)
// must not orphan the first while its providers may still be read.
std::vector<ProviderContainer*>& everyContainer() {
  static auto* containers = new std::vector<ProviderContainer*>;
  return *containers;
}

const char kPlatformHookTag[] = "[PlatformErrorHook] ";
const char kFrameworkHookTag[] = "[FrameworkErrorHook] ";
// A C++ exception carries no stack trace; the field stays so lines keep one shape.
const char kNoStack[] = "<unavailable>";

QString flag(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

QCoro::Task<void> recordGlobalObservability(ClientObservabilityFailureClass failureClass) {
  auto sink = globalObservabilitySink();
  if (!sink) co_return;
  try {
    co_await sink->record(failureClass, diagnostics::ClientObservabilityEventKind::appError,
                          diagnostics::ClientObservabilityPhase::idle);
  } catch (...) {
  }
}

class TimingRecorder {
 public:
  TimingRecorder(Scheduler& scheduler, std::function<void(const QString&)> log)
      : total_(scheduler), scheduler_(&scheduler), log_(std::move(log)) {}

  void start() { total_.start(); }

  template <typename Action>
  auto run(const QString& stage, Action action) -> decltype(action()) {
    Stopwatch watch(*scheduler_);
    watch.start();
    try {
      if constexpr (std::is_void_v<typename decltype(action())::value_type>) {
        co_await action();
        log_(QStringLiteral("Bootstrap: ") + stage + QStringLiteral(" done elapsed_ms=") +
             ms(watch));
      } else {
        auto result = co_await action();
        log_(QStringLiteral("Bootstrap: ") + stage + QStringLiteral(" done elapsed_ms=") +
             ms(watch));
        co_return result;
      }
    } catch (...) {
      log_(QStringLiteral("Bootstrap: ") + stage + QStringLiteral(" FAILED elapsed_ms=") +
           ms(watch) + QLatin1Char(' ') + errorText(std::current_exception()) +
           QStringLiteral(" stack=") + QLatin1String(kNoStack));
      throw;
    }
  }

  void finish() {
    total_.stop();
    log_(QStringLiteral("Bootstrap: ready_before_run_app total_elapsed_ms=") + ms(total_));
  }

 private:
  static QString ms(const Stopwatch& watch) {
    return QString::number(watch.elapsedMilliseconds().count());
  }
  Stopwatch total_;
  Scheduler* scheduler_;
  std::function<void(const QString&)> log_;
};

void installFrameworkErrorHookDefault(std::function<void(const QString&)> handler) {
  // Qt critical messages (QML engine errors among them) reach the handler,
  // then the default output as before.
  static std::function<void(const QString&)> installed;
  static QtMessageHandler previous = nullptr;
  installed = std::move(handler);
  previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if ((type == QtCriticalMsg || type == QtFatalMsg) && installed) installed(message);
        if (previous) previous(type, context, message);
      });
}

}  // namespace

QString redactedBootstrapValue(const QString& value) {
  return redactedPresence(value.trimmed(), QLatin1String("<none>"));
}

void configureLogging(const AppEnvironment& environment, std::function<void(const QString&)> log) {
  Logger::setRootLevel(environment.isDev() ? LogLevel::all : LogLevel::warning);
  Logger::setRootHandler([log = std::move(log)](const LogRecord& record) {
    log(QLatin1Char('[') + logLevelName(record.level) + QStringLiteral("] ") + record.loggerName +
        QStringLiteral(": ") + record.message);
  });
}

namespace {

using BootstrapLog = std::function<void(const QString&)>;

// What the platform's vault and tunnel bridge add to the container.
struct PlatformOverrides {
  std::vector<ProviderOverride> vault;
  std::vector<ProviderOverride> bridge;
};

// 3. From here on an error nobody awaits is logged (and recorded remotely
// once the sink exists); the default report still runs.
void installUncaughtErrorReporting(const BootstrapLog& log) {
  setUncaughtErrorHandler([log](std::exception_ptr error) {
    log(QLatin1String(kPlatformHookTag) + errorText(error) + QStringLiteral(" stack=") +
        QLatin1String(kNoStack));
    detach(recordGlobalObservability(ClientObservabilityFailureClass::unhandledPlatformError));
    return false;
  });
}

// 4. Yields the validated environment; a failure is logged and ends start-up.
QCoro::Task<AppEnvironment> loadBootstrapEnvironment(TimingRecorder& recorder,
                                                     BootstrapPlatform& platform,
                                                     const BootstrapLog& log) {
  try {
    co_return co_await recorder.run(
        QStringLiteral("load_environment"), [&]() -> QCoro::Task<AppEnvironment> {
          log(QStringLiteral("Bootstrap: load environment begin"));
          AppEnvironment env =
              platform.loadEnvironment ? platform.loadEnvironment() : AppEnvironment::load();
          log(QStringLiteral("Bootstrap: load environment done flavor=") + env.flavor() +
              QStringLiteral(" api=") + env.apiBaseUrl());
          env.validateForBootstrap();
          log(QStringLiteral("Bootstrap: environment validation passed"));
          co_return env;
        });
  } catch (...) {
    log(QStringLiteral("Bootstrap: load/validate FAILED ") + errorText(std::current_exception()) +
        QStringLiteral(" stack=") + QLatin1String(kNoStack));
    throw;
  }
}

// 5-7. The log level, then what this start runs against (secrets redacted).
void logBootstrapEnvironment(const AppEnvironment& env, const BootstrapLog& log) {
  configureLogging(env, log);
  QString web;
  try {
    web = env.effectiveWebBaseUrl();
  } catch (const std::exception&) {
    web = QStringLiteral("<invalid>");  // validation passed, so this cannot happen
  }
  log(QStringLiteral("Bootstrap: flavor=") + env.flavor() + QStringLiteral(" api=") +
      env.apiBaseUrl() + QStringLiteral(" web=") + web + QStringLiteral(" channel=") +
      env.channel());
  log(QStringLiteral("DevLogin: hasCode=") + flag(env.hasDevLoginShortcut()) +
      QStringLiteral(" hasTestFixture=") + flag(env.hasTestFixtureLogin()) +
      QStringLiteral(" partialTestFixture=") + flag(env.hasPartialTestFixtureLogin()) +
      QStringLiteral(" auto=") + flag(env.shouldAutoDevLogin()) + QStringLiteral(" deviceId=") +
      redactedBootstrapValue(env.isDev() ? env.effectiveDevDeviceId() : QString()));
}

using CreateOverrides = std::function<QCoro::Task<std::vector<ProviderOverride>>()>;

QString vaultReadyLine() {
  return QStringLiteral("Vault ready");
}

QString primeFailedLine(const std::exception_ptr& error) {
  return QStringLiteral("TunnelBridge notification context prime failed: ") + errorText(error) +
         QStringLiteral(" stack=") + QLatin1String(kNoStack);
}

// The stages below take what they use as parameters, so nothing they read
// after a wait lives in the recorder's closure.

QCoro::Task<std::vector<ProviderOverride>> secureVaultOverrides(CreateOverrides create,
                                                                BootstrapLog log) {
  std::vector<ProviderOverride> overrides;
  if (create) overrides = co_await create();
  log(vaultReadyLine());
  co_return overrides;
}

QCoro::Task<std::vector<ProviderOverride>> tunnelBridgeOverrides(CreateOverrides create) {
  std::vector<ProviderOverride> overrides;
  if (create) overrides = co_await create();
  co_return overrides;
}

QCoro::Task<void> primeNotificationContext(std::function<QCoro::Task<void>()> prime,
                                           BootstrapLog log) {
  try {
    co_await prime();
  } catch (...) {
    log(primeFailedLine(std::current_exception()));
  }
}

// 8-11. Yields the vault's and the bridge's overrides; a failed notification
// prime is logged and start-up goes on.
QCoro::Task<PlatformOverrides> createPlatformServices(TimingRecorder& recorder,
                                                      BootstrapPlatform& platform,
                                                      const BootstrapLog& log) {
  PlatformOverrides made;
  // The closures only hand copies on as the stages start, so they capture by
  // reference: a temporary with a destructor inside a co_await expression is
  // a g++ 12 hazard.
  made.vault = co_await recorder.run(QStringLiteral("create_secure_vault"), [&] {
    return secureVaultOverrides(platform.createSecureVault, log);
  });
  made.bridge = co_await recorder.run(QStringLiteral("create_tunnel_bridge"), [&] {
    return tunnelBridgeOverrides(platform.createTunnelBridge);
  });
  if (platform.primeNotificationContext) {
    co_await recorder.run(QStringLiteral("prime_notification_context"), [&] {
      return primeNotificationContext(platform.primeNotificationContext, log);
    });
  }
  log(QStringLiteral("TunnelBridge ready"));
  co_return made;
}

// 12. The container's observers and its rules for failed providers.
ProviderContainerOptions bootstrapContainerOptions(const AppEnvironment& env,
                                                   Scheduler& scheduler) {
  ProviderContainerOptions options;
  // The trace runs to hundreds of lines at every start: only when asked for.
  if (!env.isProd() && providerTraceRequested(qEnvironmentVariable("QUELLMARK_PROVIDER_TRACE"))) {
    options.observers.push_back(std::make_shared<QuellmarkProviderObserver>());
  }
  // A provider that fails stays failed until it is invalidated.
  options.retry = [](int, std::exception_ptr) -> std::optional<std::chrono::milliseconds> {
    return std::nullopt;
  };
  options.scheduler = &scheduler;
  return options;
}

// 13-14. The framework error hook and, once per source (the process has one
// window), the frame-timing monitor.
void installFrameworkHooks(BootstrapPlatform& platform, const BootstrapLog& log) {
  auto frameworkHandler = [log](const QString& text) {
    log(QLatin1String(kFrameworkHookTag) + text.left(200));
    detach(recordGlobalObservability(ClientObservabilityFailureClass::unhandledFrameworkError));
  };
  if (platform.installFrameworkErrorHook) {
    platform.installFrameworkErrorHook(frameworkHandler);
  } else {
    installFrameworkErrorHookDefault(frameworkHandler);
  }

  if (platform.frameTimings && platform.frameTimings->claimMonitor()) {
    platform.frameTimings->setCallback([log](const std::vector<FrameTiming>& batch) {
      if (auto line = frameTimingLine(batch)) log(*line);
    });
    log(QStringLiteral("FrameTiming: monitor installed jank_ms=64 hang_ms=250"));
  }
}

// 15-16. Yields the process's container, its overrides in order; it is
// never disposed and stays reachable for as long as the process lives.
ProviderContainer* createProcessContainer(const AppEnvironment& env, bool loginLaunch,
                                          PlatformOverrides made, BootstrapPlatform& platform,
                                          ProviderContainerOptions options) {
  std::vector<ProviderOverride> overrides;
  overrides.push_back(appEnvironmentProvider.overrideWithValue(env));
  overrides.push_back(runtime::desktopLoginLaunchProvider.overrideWithValue(loginLaunch));
  for (auto& o : made.vault) overrides.push_back(std::move(o));
  for (auto& o : made.bridge) overrides.push_back(std::move(o));
  if (platform.brightness) {
    overrides.push_back(
        client::platform::systemBrightnessSourceProvider.overrideWithValue(platform.brightness));
  }
  if (platform.urlLauncher) {
    overrides.push_back(
        client::platform::urlLauncherProvider.overrideWithValue(platform.urlLauncher));
  }
  if (platform.deepLinks) {
    overrides.push_back(
        client::platform::deepLinkSourceProvider.overrideWithValue(platform.deepLinks));
  }
  overrides.push_back(session::nativeReconnectAuthorityProvider.overrideWith(
      [](Ref ref) { return session::platformNativeReconnectAuthority(std::move(ref)); }));
  if (platform.wireFeatures) {
    for (auto& o : platform.wireFeatures()) overrides.push_back(std::move(o));
  }
  auto* container = new ProviderContainer(std::move(overrides), std::move(options));
  theContainer = container;
  everyContainer().push_back(container);
  return container;
}

// 17. The observability sink; its failure never stops start-up.
void startObservabilitySink(ProviderContainer& container) {
  try {
    globalObservabilitySink() = container.read(diagnostics::remoteObservabilitySinkProvider);
    if (auto sink = globalObservabilitySink()) detach(sink->flush());
  } catch (...) {
    globalObservabilitySink().reset();
  }
}

}  // namespace

QCoro::Task<void> bootstrap(QStringList arguments, BootstrapPlatform platform) {
  // The steps run in this order, each once; only the environment's failure
  // ends start-up, every later failure is logged and start-up goes on.
  auto log = platform.log ? platform.log : std::function<void(const QString&)>(diagLog);
  Scheduler& scheduler = platform.scheduler ? *platform.scheduler : Scheduler::system();

  // 1-2. The log, then the total stopwatch.
  if (platform.initDiagLog) {
    platform.initDiagLog();
  } else {
    initDiagLog();
  }
  TimingRecorder recorder(scheduler, log);
  recorder.start();
  installUncaughtErrorReporting(log);

  const AppEnvironment env = co_await loadBootstrapEnvironment(recorder, platform, log);
  logBootstrapEnvironment(env, log);
  PlatformOverrides made = co_await createPlatformServices(recorder, platform, log);
  ProviderContainerOptions options = bootstrapContainerOptions(env, scheduler);
  installFrameworkHooks(platform, log);

  recorder.finish();
  const bool loginLaunch = arguments.contains(QStringLiteral("--quellmark-login"));
  ProviderContainer* container =
      createProcessContainer(env, loginLaunch, std::move(made), platform, std::move(options));
  startObservabilitySink(*container);

  // 18-19.
  if (platform.runApp) platform.runApp(*container);
  log(QStringLiteral("Bootstrap: apple_storekit_startup skipped platform=windows"));
}

void startClientModule(QStringList arguments, BootstrapPlatform platform) {
  detach(bootstrap(std::move(arguments), std::move(platform)));
}

void disposeProcessContainers() {
  auto& containers = everyContainer();
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) (*it)->dispose();
}

ProviderContainer* processContainer() {
  return theContainer;
}

}  // namespace qm::client::bootstrap
