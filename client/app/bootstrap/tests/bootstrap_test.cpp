/*
 * Runs the whole start-up sequence against fakes and checks what it logs and what it leaves in the
 * container. Harness supplies a BootstrapPlatform whose callbacks write into its own fields; a
 * test adjusts those fields, calls start(), then inspects the captured lines and the container
 * handed to runApp. Time comes from a virtual scheduler, so elapsed values are exact. The later
 * tests call frame-timing, provider-observer, redaction and logging helpers directly.
 * Uncaught-error and root-logger settings are process-wide, so tests that change them put them
 * back.
 */
#include "client/app/bootstrap/bootstrap.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "client/app/core/observability/frame_timing.hpp"
#include "client/app/core/observability/provider_observers.hpp"
#include "client/app/core/runtime/desktop_launch_context.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::bootstrap {
namespace {

using namespace std::chrono_literals;

class FakeFrameTimings : public FrameTimingSource {
 public:
  void setCallback(Callback callback) override { callback_ = std::move(callback); }
  // Plays the part of the toolkit reporting frames. The sequence must have installed its callback
  // first, since calling an empty std::function throws.
  void deliver(const std::vector<FrameTiming>& batch) { callback_(batch); }

 private:
  Callback callback_;
};

// Values that pass production validation, so a test that changes nothing gets through every stage.
AppEnvironmentValues releaseValues() {
  AppEnvironmentValues v;
  v.apiBaseUrl = QStringLiteral("https://api.quellmark.net/v1");
  v.webBaseUrl = QStringLiteral("https://quellmark.net");
  v.flavor = QStringLiteral("prod");
  v.channel = QStringLiteral("direct");
  v.commitSha = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
  v.workflowRunId = QStringLiteral("4711");
  v.buildTimestamp = QStringLiteral("2026-12-01T10:00:00Z");
  return v;
}

// The start-up sequence on fakes: lines are captured, time is virtual.
struct Harness {
  // The platform receives a raw pointer to this scheduler, and its callbacks capture the harness,
  // so the harness has to stay alive and in place while the sequence runs.
  VirtualScheduler scheduler;
  std::vector<QString> lines;
  std::shared_ptr<FakeFrameTimings> frames = std::make_shared<FakeFrameTimings>();
  // Set by runApp and not owned here. Null after start() means that the sequence stopped before
  // running the application.
  ProviderContainer* container = nullptr;
  AppEnvironmentValues values = releaseValues();
  bool primeFails = false;

  BootstrapPlatform platform() {
    BootstrapPlatform p;
    p.initDiagLog = [this] { lines.push_back(QStringLiteral("--- client diag log opened ---")); };
    p.log = [this](const QString& l) { lines.push_back(l); };
    p.scheduler = &scheduler;
    // Reads the values when the stage runs, not when the platform is built, so tests may edit them
    // up to the call of start().
    p.loadEnvironment = [this] { return AppEnvironment::fromValues(values); };
    p.createSecureVault = []() -> QCoro::Task<std::vector<ProviderOverride>> { co_return {}; };
    p.createTunnelBridge = []() -> QCoro::Task<std::vector<ProviderOverride>> { co_return {}; };
    p.primeNotificationContext = [this]() -> QCoro::Task<void> {
      // The co_return below makes this lambda a coroutine, so the exception is kept in the task
      // and surfaces where the stage awaits it, not at the call itself.
      if (primeFails) throw SocketException(QStringLiteral("channel closed"));
      co_return;
    };
    // Drops the handler it is given. A hook is still supplied so that the default one, fed by Qt
    // critical messages, is not used in the test process.
    p.installFrameworkErrorHook = [](std::function<void(const QString&)>) {};
    p.frameTimings = frames;
    p.runApp = [this](ProviderContainer& c) { container = &c; };
    return p;
  }

  // startClientModule returns without waiting, so the scheduler is flushed before control goes
  // back to the test. Tests read lines and container right after this call and rely on the
  // sequence having ended.
  void start(QStringList arguments = {}) {
    startClientModule(std::move(arguments), platform());
    scheduler.flush();
  }
};

// Start-up installs a process-wide error handler that logs through the harness. Clearing it in a
// destructor also covers a test that leaves early through a failed ASSERT.
struct HandlerGuard {
  ~HandlerGuard() { setUncaughtErrorHandler({}); }
};

TEST(BootstrapTest, AReleaseBuildWritesTheStartUpLinesInOrder) {
  HandlerGuard guard;
  Harness h;
  h.start();
  // Compares the full list, so an added, missing or moved line fails. Note the order: "Vault
  // ready" is written inside its stage, before the stage's done line, whereas "TunnelBridge ready"
  // follows the notification stage.
  EXPECT_EQ(
      h.lines,
      (std::vector<QString>{
          QStringLiteral("--- client diag log opened ---"),
          QStringLiteral("Bootstrap: load environment begin"),
          QStringLiteral(
              "Bootstrap: load environment done flavor=prod api=https://api.quellmark.net/v1"),
          QStringLiteral("Bootstrap: environment validation passed"),
          QStringLiteral("Bootstrap: load_environment done elapsed_ms=0"),
          QStringLiteral("Bootstrap: flavor=prod api=https://api.quellmark.net/v1 "
                         "web=https://quellmark.net channel=direct"),
          QStringLiteral("DevLogin: hasCode=false hasTestFixture=false "
                         "partialTestFixture=false auto=false deviceId=<none>"),
          QStringLiteral("Vault ready"),
          QStringLiteral("Bootstrap: create_secure_vault done elapsed_ms=0"),
          QStringLiteral("Bootstrap: create_tunnel_bridge done elapsed_ms=0"),
          QStringLiteral("Bootstrap: prime_notification_context done elapsed_ms=0"),
          QStringLiteral("TunnelBridge ready"),
          QStringLiteral("FrameTiming: monitor installed jank_ms=64 hang_ms=250"),
          QStringLiteral("Bootstrap: ready_before_run_app total_elapsed_ms=0"),
          QStringLiteral("Bootstrap: apple_storekit_startup skipped platform=windows"),
      }));
  ASSERT_NE(h.container, nullptr);
  EXPECT_EQ(h.container->read(appEnvironmentProvider).flavor(), QStringLiteral("prod"));
  EXPECT_FALSE(h.container->read(runtime::desktopLoginLaunchProvider));
}

TEST(BootstrapTest, AnInvalidEnvironmentStopsStartUpAfterThePlatformHooksLine) {
  HandlerGuard guard;
  Harness h;
  h.values.devLoginCode = QStringLiteral("CODE");
  h.start();
  const QString error = QStringLiteral(
      "StateError: AppEnvironment validation failed: prod build contains development "
      "login/test fixture settings");
  // Three ordinary lines come first: log opened, load begin and load done. The same error is then
  // logged three times on its way out: by the timed stage, by the load/validate step and by the
  // uncaught-error handler.
  ASSERT_EQ(h.lines.size(), 6u);
  EXPECT_EQ(h.lines[3], QStringLiteral("Bootstrap: load_environment FAILED elapsed_ms=0 ") + error +
                            QStringLiteral(" stack=<unavailable>"));
  EXPECT_EQ(h.lines[4], QStringLiteral("Bootstrap: load/validate FAILED ") + error +
                            QStringLiteral(" stack=<unavailable>"));
  EXPECT_EQ(h.lines[5], QStringLiteral("[PlatformErrorHook] ") + error +
                            QStringLiteral(" stack=<unavailable>"));
  EXPECT_EQ(h.container, nullptr);
}

TEST(BootstrapTest, TheLoginSwitchMustMatchExactly) {
  HandlerGuard guard;
  struct Case {
    QStringList arguments;
    bool login;
  };
  // The near misses rule out looser matching: "=1" would pass a prefix test, and the leading "x"
  // would pass a suffix or substring test.
  const Case cases[] = {
      {{QStringLiteral("--quellmark-login")}, true},
      {{QStringLiteral("--quellmark-login=1")}, false},
      {{QStringLiteral("x--quellmark-login")}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // A new harness for each row, so the container pointer cannot be left over from the row
    // before.
    Harness h;
    h.start(c.arguments);
    ASSERT_NE(h.container, nullptr);
    EXPECT_EQ(h.container->read(runtime::desktopLoginLaunchProvider), c.login)
        << c.arguments.join(' ').toStdString();
  }
}

TEST(BootstrapTest, AFailedNotificationPrimeStillEndsItsStageDone) {
  HandlerGuard guard;
  Harness h;
  h.primeFails = true;
  h.start();
  // A failing prime is logged and swallowed inside its stage: the next line still says done, and
  // the application still runs.
  auto at = std::find(h.lines.begin(), h.lines.end(),
                      QStringLiteral("TunnelBridge notification context prime failed: "
                                     "SocketException: channel closed stack=<unavailable>"));
  // Must be an ASSERT: the next check reads the line after this one, which is not valid if the
  // search reached the end.
  ASSERT_NE(at, h.lines.end());
  EXPECT_EQ(*(at + 1), QStringLiteral("Bootstrap: prime_notification_context done elapsed_ms=0"));
  EXPECT_NE(h.container, nullptr);
}

TEST(BootstrapTest, FrameBatchesLogOnlyJankOrHang) {
  // Build time is counted forward from vsync and raster time backward from the frame's end, so the
  // three durations can be chosen independently and may overlap. With a total of 63'999us and a
  // raster of 64'000us, raster starts at 999'999us, one microsecond before vsync.
  auto frame = [](std::chrono::microseconds total, std::chrono::microseconds build,
                  std::chrono::microseconds raster) {
    FrameTiming f;
    f.vsyncStart = 1'000'000us;
    f.buildStart = f.vsyncStart;
    f.buildFinish = f.buildStart + build;
    f.rasterFinish = f.vsyncStart + total;
    f.rasterStart = f.rasterFinish - raster;
    return f;
  };
  // All three durations are just under the 64 ms limit, so the batch gives no line; nor does an
  // empty batch.
  EXPECT_EQ(frameTimingLine({frame(63'900us, 63'900us, 63'900us)}), std::nullopt);
  EXPECT_EQ(frameTimingLine({}), std::nullopt);
  // The total stays below the limit, but a raster time of exactly 64 ms is enough for jank. Limits
  // are compared in finer units than are printed: 63'999us is shown as 63.
  EXPECT_EQ(frameTimingLine({frame(63'999us, 1'000us, 64'000us)}),
            QStringLiteral("FrameTiming: batch=1 jank_frames=1 hang_frames=0 worst_total_ms=63 "
                           "worst_build_ms=1 worst_raster_ms=64"));
  // The 250 ms frame counts as both jank and hang, and the 10 ms frame as neither. Each worst
  // value is taken on its own over the batch: the total comes from the second frame, build and
  // raster from the first.
  EXPECT_EQ(frameTimingLine({frame(10'000us, 1'000us, 1'000us), frame(250'000us, 0us, 0us)}),
            QStringLiteral("FrameTiming: batch=2 jank_frames=1 hang_frames=1 worst_total_ms=250 "
                           "worst_build_ms=1 worst_raster_ms=1"));

  HandlerGuard guard;
  Harness h;
  h.start();
  // Start-up has already written lines, so the test checks for growth by exactly one: one line per
  // reported batch, not per frame.
  const auto before = h.lines.size();
  h.frames->deliver({frame(64'000us, 1'000us, 64'000us)});
  ASSERT_EQ(h.lines.size(), before + 1);
  EXPECT_TRUE(h.lines.back().startsWith(QStringLiteral("FrameTiming: batch=1 jank_frames=1")));
}

TEST(BootstrapTest, TheObserverNamesProvidersAndRedactsFailures) {
  // Declared before the container because the sink refers to it; the container is destroyed first,
  // and events it reports while closing still find the vector.
  std::vector<QString> lines;
  auto observer =
      std::make_shared<QuellmarkProviderObserver>([&](const QString& l) { lines.push_back(l); });
  const Provider<int> good{"goodProvider", [](Ref) { return 1; }};
  const Provider<int> bad{"badProvider", [](Ref) -> int {
                            throw StateError(QStringLiteral("access_token=abc leaked"));
                          }};
  ProviderContainer container({}, ProviderContainerOptions{{observer}, {}, nullptr});
  container.read(good);
  EXPECT_THROW(container.read(bad), StateError);
  // Exactly two lines: a provider whose body throws is reported as failed, with no created line
  // before it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], QStringLiteral("Provider created: goodProvider"));
  // Just the start is compared because more error text follows. Redaction replaces the token's
  // value and keeps the words around it.
  EXPECT_TRUE(lines[1].startsWith(
      QStringLiteral("Provider failed: badProvider — StateError: access_token=[REDACTED] leaked")))
      << lines[1].toStdString();
  // Searches the whole line, so the attached error text must be redacted as well as the message.
  EXPECT_FALSE(lines[1].contains(QStringLiteral("abc")));
}

TEST(BootstrapTest, TheProviderTraceRunsOnlyWhenAskedFor) {
  // Blank text and the usual words for no leave the trace off, whatever their case or outer
  // spaces.
  for (const char* off : {"", "  ", "0", "false", "No", " OFF "}) {
    EXPECT_FALSE(providerTraceRequested(QString::fromLatin1(off))) << off;
  }
  for (const char* on : {"1", "true", "yes", " on "}) {
    EXPECT_TRUE(providerTraceRequested(QString::fromLatin1(on))) << on;
  }
}

TEST(BootstrapTest, RedactedValuesAndLoggingConfiguration) {
  EXPECT_EQ(redactedBootstrapValue(QStringLiteral("  ")), QStringLiteral("<none>"));
  // The length is counted after trimming: " dev-1 " has seven characters, five of them without the
  // spaces.
  EXPECT_EQ(redactedBootstrapValue(QStringLiteral(" dev-1 ")), QStringLiteral("<present:5>"));
  std::vector<QString> lines;
  auto values = releaseValues();
  configureLogging(AppEnvironment::fromValues(values),
                   [&](const QString& l) { lines.push_back(l); });
  const Logger logger(QStringLiteral("TunnelController"));
  logger.info(QStringLiteral("dropped in a release build"));
  logger.severe(QStringLiteral("kept"));
  values.flavor = QStringLiteral("dev");
  // Replaces the earlier handler instead of adding a second one; otherwise the dev line would
  // appear twice in the list. The logger made before this call follows the new level too.
  configureLogging(AppEnvironment::fromValues(values),
                   [&](const QString& l) { lines.push_back(l); });
  logger.fine(QStringLiteral("kept in dev"));
  EXPECT_EQ(lines, (std::vector<QString>{QStringLiteral("[SEVERE] TunnelController: kept"),
                                         QStringLiteral("[FINE] TunnelController: kept in dev")}));
  // The root handler holds a reference to the local vector, so it has to be removed before the
  // test returns. The level is reset as well because later tests share it.
  Logger::setRootHandler({});
  Logger::setRootLevel(LogLevel::info);
}

}  // namespace
}  // namespace qm::client::bootstrap
