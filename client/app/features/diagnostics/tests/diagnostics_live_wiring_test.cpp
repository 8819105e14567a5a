// The diagnostics view model over the client's own providers: a signed-in
// container with a scripted host and backend, on virtual time.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "client/app/features/diagnostics/application/diagnostics_view_model.hpp"
#include "client/app/features/vpn/application/testing/connect_click_world.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::diagnostics {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

class DiagnosticsLiveWiringTest : public ::testing::Test {
 protected:
  // The session is restored to its end before the test body runs, so the providers are first read
  // in a signed-in container.
  void SetUp() override {
    world.start();
    drive(world.restoreSession());
  }

  // Runs a task to its end by alternating Qt's event loop with one-millisecond clock steps, since
  // the work may be waiting for either. After 20000 steps, 20 virtual seconds, it gives up and
  // records a failure, so a stuck task cannot hang the test.
  template <typename T>
  SharedResult<T> drive(QCoro::Task<T> task) {
    auto result = SharedResult<T>::fromTask(std::move(task));
    for (int i = 0; i < 20000 && !result.isCompleted(); ++i) {
      QCoreApplication::processEvents();
      clock.advance(1ms);
    }
    EXPECT_TRUE(result.isCompleted());
    return result;
  }

  // A missing value is recorded as a failure and replaced by a default state, so the calling test
  // can go on without dereferencing nothing.
  DiagnosticsViewState state() {
    const auto value = world.container->read(diagnosticsViewStateProvider);
    EXPECT_TRUE(value.hasValue());
    return value.hasValue() ? *value.valueOrNull() : DiagnosticsViewState{};
  }

  std::shared_ptr<DiagnosticsActions> actions() {
    return world.container->read(diagnosticsViewModelProvider);
  }

  // Declared before the world, which is constructed with it; members are destroyed in reverse
  // order, so the clock also outlives the world.
  VirtualScheduler clock;
  vpn::testing::ConnectClickWorld world{
      clock, 0ms, [](std::shared_ptr<secure_storage::SecureVault> counting) { return counting; }};
};

TEST_F(DiagnosticsLiveWiringTest, ExportUploadRepairAndRefreshRunOverTheClientsProviders) {
  // Waits for the first state, because state() reads synchronously and needs a value to be there.
  drive(world.container->future(diagnosticsViewStateProvider));
  EXPECT_EQ(state().tunnelSnapshot.phase(), tunnel::TunnelPhase::idle);
  EXPECT_EQ(state().settings.routingMode, runtime::RoutingMode::fullTunnel);

  const SupportPacketIntake intake(SupportIssueType::connection, std::nullopt, std::nullopt, {},
                                   {});
  drive(actions()->assembleBundle(intake));
  DiagnosticsViewState s = state();
  EXPECT_FALSE(s.exportError.has_value());
  ASSERT_TRUE(s.exportedJson.has_value());
  const json document = json::parse(s.exportedJson->toStdString());
  EXPECT_EQ(document["client_platform"], "windows");
  EXPECT_EQ(document["client_family"], "managed");
  // The build number appears in two places of the document, and they have to agree.
  EXPECT_EQ(document["build"]["build_number"], document["build_number"]);
  EXPECT_EQ(document["product_settings"]["routing_mode"], "full_tunnel");
  EXPECT_TRUE(document.contains("state_trace"));
  EXPECT_TRUE(document.contains("quick_summary"));
  // The scripted host's export names no format, which the archive writer
  // refuses: the document stays, without an archive and without an error,
  // and there is nothing to upload.
  EXPECT_FALSE(s.exportedFile.has_value());
  EXPECT_FALSE(s.exportedSupportPacketJson.has_value());
  drive(actions()->uploadBundle());
  EXPECT_EQ(state().uploadError, DiagnosticsMessageCode::uploadNeedsReport);

  drive(actions()->repairLocalConnectionState());
  s = state();
  EXPECT_EQ(s.localRepairMessage, DiagnosticsMessageCode::repairSuccess);
  EXPECT_FALSE(s.localRepairError.has_value());
  // A successful repair also drops the exported document, which described the state before the
  // repair.
  EXPECT_FALSE(s.exportedJson.has_value());

  drive(actions()->refreshSystemStatus());
  EXPECT_EQ(state().settings.routingMode, runtime::RoutingMode::fullTunnel);
}

}  // namespace
}  // namespace qm::client::diagnostics
