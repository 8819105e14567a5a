// A connect from the client module's bridge through the messenger, the main
// window's task queue and the executable's tunnel-control API to a scripted
// service: the refusal reaches the bridge's stream as an error snapshot.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <filesystem>

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/host/host_window.hpp"
#include "client/host/pipe/testing/fake_tunnel_service.hpp"
#include "client/host/platform/testing/fake_desktop_windows.hpp"
#include "client/host/tunnel_control_host.hpp"
#include "client/tunnel_api/messenger.hpp"

namespace qm::host {
namespace {

using client::testing::runTask;

// Spins the event loop until `done`; the guard only ends a hung test.
bool spinUntil(const std::function<bool()>& done) {
  QDeadlineTimer guard(30000);
  while (!done() && !guard.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

TEST(TunnelEndToEndTest, ARefusedConnectReachesTheStreamAsAnError) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  testing::FakeTunnelService service(std::filesystem::path(root.path().toStdString()));
  testing::FakeStep refuse;
  refuse.error = PipeError{"runtime_bundle_invalid", "runtime bundle signature is invalid"};
  service.Script("connect", refuse);

  platform::testing::FakeDesktopWindows desktop;
  EngineProject project;
  project.rootView = clientRootView();
  HostServices services;
  services.makeTunnelControl = [&](UiTaskPoster poster) {
    return MakeWindowsTunnelControl(std::move(poster), service.BridgeOptions());
  };
  HostWindow window(desktop, project, services);
  ASSERT_TRUE(window.CreateWindowAt(QStringLiteral("Quellmark VPN"), 10, 10, 1040, 720));

  auto bridge =
      client::tunnel::createPlatformTunnelHostBridge(window.viewController()->messenger());
  std::vector<client::tunnel::TunnelSnapshot> seen;
  auto subscription = bridge->snapshots().listen(
      [&](const client::tunnel::TunnelSnapshot& s) { seen.push_back(s); });

  // The executable answers the connect at once; the outcome comes as a snapshot.
  runTask(bridge->connect(QStringLiteral(R"({"schema":"other"})")));
  auto errorSeen = [&] {
    for (const auto& s : seen) {
      if (s.phase() == tunnel_api::TunnelPhase::error) return true;
    }
    return false;
  };
  ASSERT_TRUE(spinUntil(errorSeen)) << "snapshots seen: " << seen.size();
  const auto& last = *std::find_if(seen.begin(), seen.end(), [](const auto& s) {
    return s.phase() == tunnel_api::TunnelPhase::error;
  });
  EXPECT_EQ(last.rawLastErrorCode(),
            std::optional<QString>(QStringLiteral("runtime_bundle_invalid")));
  EXPECT_EQ(last.lastErrorMessage(),
            std::optional<QString>(QStringLiteral("runtime bundle signature is invalid")));
  const auto methods = service.Methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "connect"), methods.end());

  bridge->dispose();
  window.NativeWindow()->close();
}

}  // namespace
}  // namespace qm::host
