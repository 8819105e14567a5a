// subscription_probe <api base url> <go file>
//
// The subscription refresh as the client runs it, for the program test: the
// vault on this user's keyring, the control-plane client against the given
// backend, a sign-in through the session controller, then the home screen's
// check 901 s later by the client's clock (the sign-in's cached record is then
// too old), the same check again at once, and, once <go file> exists (the
// test has stopped the backend), a forced check. Prints one line per step:
// "signed_in", "cache <stored text>", "status <status JSON>" and "waiting";
// a failure prints "error <type>" and exits 1.

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/secure_storage/keychain_storage.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "client/testing/dev_backend_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qm::client;

// The system's clock, set forward by `offset`.
class OffsetClock final : public Scheduler {
 public:
  std::chrono::seconds offset{0};
  TimePoint now() const override { return Scheduler::system().now() + offset; }
  std::chrono::microseconds monotonic() const override { return Scheduler::system().monotonic(); }
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override {
    return Scheduler::system().singleShot(delay, std::move(callback));
  }
};

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

// Says what the vault's cached subscription record holds.
QCoro::Task<void> sayCached(std::shared_ptr<secure_storage::SecureVault> vault) {
  const auto text = co_await vault->read(QStringLiteral("qm_subscription_snapshot"));
  say(QStringLiteral("cache ") + text.value_or(QStringLiteral("<absent>")));
}

QCoro::Task<int> run(QString baseUrl, QString goFile) {
  OffsetClock clock;
  network::HttpControlPlaneClientConfig config =
      qm::client::testing::devBackendClientConfig(baseUrl);
  config.scheduler = &clock;
  auto backend = std::make_shared<network::HttpControlPlaneClient>(std::move(config));
  std::shared_ptr<secure_storage::SecureVault> vault =
      std::make_shared<secure_storage::PlatformSecureVault>(secure_storage::makeKeychainStorage());
  ProviderContainer container(std::vector<ProviderOverride>{
      clockProvider.overrideWithValue(&clock),
      network::controlPlaneClientProvider.overrideWithValue(
          std::static_pointer_cast<network::ControlPlaneClient>(backend)),
      secure_storage::secureVaultProvider.overrideWithValue(vault),
      tunnel::tunnelHostBridgeProvider.overrideWithValue(
          std::static_pointer_cast<tunnel::TunnelHostBridge>(
              std::make_shared<tunnel::testing::FakeTunnelHostBridge>()))});
  int code = 0;
  try {
    auto controller = container.read(session::sessionControllerNotifierProvider);
    const session::SessionState s =
        co_await controller->activate(QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD"));
    if (!s.isAuthenticated() || !s.accessToken || !s.sessionId) {
      say(QStringLiteral("error not signed in"));
      co_return 1;
    }
    say(QStringLiteral("signed_in"));
    co_await sayCached(vault);
    auto scheduler = container.read(subscription::subscriptionRefreshSchedulerProvider);
    const auto status = [&] {
      say(QStringLiteral("status ") + QString::fromStdString(scheduler->status().toJson().dump()));
    };
    clock.offset = 901s;
    co_await scheduler->refreshIfDue(*s.accessToken, *s.sessionId, QStringLiteral("home_visible"));
    status();
    co_await sayCached(vault);
    co_await scheduler->refreshIfDue(*s.accessToken, *s.sessionId, QStringLiteral("home_visible"));
    status();
    say(QStringLiteral("waiting"));
    while (!QFileInfo::exists(goFile)) co_await sleepFor(clock, 20ms);
    co_await scheduler->refreshIfDue(*s.accessToken, *s.sessionId, QStringLiteral("plan_changed"),
                                     true, 900s);
    status();
  } catch (...) {
    say(QStringLiteral("error ") + errorTypeName(std::current_exception()));
    code = 1;
  }
  container.dispose();
  co_return code;
}

QCoro::Task<void> runAndQuit(QString baseUrl, QString goFile) {
  const int code = co_await run(std::move(baseUrl), std::move(goFile));
  QCoreApplication::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments().mid(1);
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: subscription_probe <api base url> <go file>\n");
    return 2;
  }
  QTimer::singleShot(0, [args] { detach(runAndQuit(args[0], args[1])); });
  return QCoreApplication::exec();
}
