// Service repair and the inert platform settings bridges.

#include "client/app/core/tunnel/service_repair.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"

namespace qm::client::vpn {
namespace {

// Answers each program with a scripted exit code; none means it cannot start.
class FakeProcessRunner final : public ProcessRunner {
 public:
  // Keyed by the program alone, so the arguments do not influence the answer. A missing entry and
  // an entry without a value both mean that the program cannot start.
  std::map<QString, std::optional<int>> exitCodes;
  std::vector<QStringList> runs;
  QCoro::Task<int> run(QString program, QStringList arguments) override {
    // Recorded before the lookup, so an attempt that cannot start shows up in runs as well.
    runs.push_back(QStringList{program} + arguments);
    const auto it = exitCodes.find(program);
    if (it == exitCodes.end() || !it->second) {
      // Thrown inside the coroutine, so it reaches the caller through the awaited task and not
      // from the call to run itself.
      throw StateError(QStringLiteral("cannot start ") + program);
    }
    const int code = *it->second;
    co_return code;
  }
};

const QStringList kScStart{QStringLiteral("sc.exe"), QStringLiteral("start"),
                           QStringLiteral("QuellmarkTunnelService")};
// The empty argument fills the place of the window title. The start command of cmd takes its first
// quoted argument as the title, and would otherwise risk reading the file name as one.
const QStringList kOpenServices{QStringLiteral("cmd"), QStringLiteral("/c"),
                                QStringLiteral("start"), QString(), QStringLiteral("services.msc")};

// Exit codes 0 and 1056 both count as success, since the service runs in either case. With any
// other code tested here, or when sc.exe cannot start, the bridge opens the services console and
// still answers false.
TEST(ServiceRepairTest, ExitCodesOfTheServiceStart) {
  struct Case {
    const char* label;
    std::optional<int> scExit;
    bool answer;
    std::vector<QStringList> runs;
  };
  const std::vector<Case> cases{
      {"started", 0, true, {kScStart}},
      {"already running", 1056, true, {kScStart}},
      {"access denied", 5, false, {kScStart, kOpenServices}},
      {"sc.exe missing", std::nullopt, false, {kScStart, kOpenServices}},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeProcessRunner>();
    runner->exitCodes[QStringLiteral("sc.exe")] = c.scExit;
    // Opening the console succeeds, which shows that the false answer comes from the failed start
    // and not from the fallback.
    runner->exitCodes[QStringLiteral("cmd")] = 0;
    WindowsServiceSettingsBridge bridge(runner);
    EXPECT_EQ(testing::runTask(bridge.repairService()), c.answer) << c.label;
    EXPECT_EQ(runner->runs, c.runs) << c.label;
  }
}

TEST(ServiceRepairTest, OpenServices) {
  auto runner = std::make_shared<FakeProcessRunner>();
  WindowsServiceSettingsBridge bridge(runner);
  // With false the bridge answers false and launches nothing.
  EXPECT_FALSE(testing::runTask(bridge.openServices(false)));
  EXPECT_TRUE(runner->runs.empty());
  // The runner throws here because cmd has no scripted code; the bridge turns the exception into
  // false.
  EXPECT_FALSE(testing::runTask(bridge.openServices()));  // cmd cannot start
  runner->exitCodes[QStringLiteral("cmd")] = 0;
  EXPECT_TRUE(testing::runTask(bridge.openServices(true)));
}

TEST(ServiceRepairTest, StandInRunsTheServiceProgramsStartVerb) {
  auto inner = std::make_shared<FakeProcessRunner>();
  inner->exitCodes[QStringLiteral("/opt/qm/quellmark-service")] = 1056;
  auto standIn = std::make_shared<ServiceCommandStandInRunner>(
      QStringLiteral("/opt/qm/quellmark-service"), inner);
  WindowsServiceSettingsBridge bridge(standIn);
  EXPECT_TRUE(testing::runTask(bridge.repairService()));
  EXPECT_EQ(inner->runs, (std::vector<QStringList>{{QStringLiteral("/opt/qm/quellmark-service"),
                                                    QStringLiteral("start")}}));
  inner->exitCodes[QStringLiteral("/opt/qm/quellmark-service")] = 5;
  EXPECT_FALSE(testing::runTask(bridge.repairService()));
  EXPECT_EQ(standIn->servicesConsoleOpenings(), 1);

  // Not installed: the manager's "does not exist", and nothing is run.
  auto none = std::make_shared<FakeProcessRunner>();
  ServiceCommandStandInRunner uninstalled(QString(), none);
  // Called directly instead of through the bridge, which would reduce the code to a bool and hide
  // the 1060.
  EXPECT_EQ(testing::runTask(uninstalled.run(
                QStringLiteral("sc.exe"),
                {QStringLiteral("start"), QStringLiteral("QuellmarkTunnelService")})),
            1060);
  EXPECT_TRUE(none->runs.empty());
}

TEST(ServiceRepairTest, RealRunnerReportsExitCodesAndLaunchFailures) {
  QProcessRunner runner;
  // A non-zero exit is an ordinary result, while a failed launch is an exception. The bridge needs
  // the two kept apart.
  EXPECT_EQ(testing::runTask(
                runner.run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exit 7")})),
            7);
  EXPECT_THROW(testing::runTask(runner.run(QStringLiteral("/nonexistent/program"), {})),
               StateError);
  // Arguments reach the program as given, without a shell, and both streams
  // come back apart.
  const ProcessOutput output = testing::runTask(runner.runForOutput(
      QStringLiteral("sh"),
      {QStringLiteral("-c"), QStringLiteral("printf 'out %s' \"$1\"; printf 'err' >&2; exit 3"),
       QStringLiteral("sh"), QStringLiteral("a b;$(x)")}));
  // After -c and the script, sh takes the next word as $0, so "a b;$(x)" is $1. It comes back with
  // its space, semicolon and $(x) intact, so nothing split or expanded it on the way.
  EXPECT_EQ(output.exitCode, 3);
  EXPECT_EQ(output.standardOutput, QStringLiteral("out a b;$(x)"));
  EXPECT_EQ(output.standardError, QStringLiteral("err"));
  EXPECT_THROW(testing::runTask(runner.runForOutput(QStringLiteral("/nonexistent/program"), {})),
               StateError);
}

TEST(ServiceRepairTest, ManagedProfileRecoveryOnThisSystemFallsBack) {
  auto bridge = std::make_shared<tunnel::testing::FakeTunnelHostBridge>();
  int fallbacks = 0;
  int retries = 0;
  // Both callbacks just count their calls. On this system the recovery has to take the fallback
  // once and must not retry.
  const auto outcome = testing::runTask(runManagedProfileRecovery(
      bridge,
      [&] {
        ++fallbacks;
        return client::testing::readyTask();
      },
      [&] {
        ++retries;
        return client::testing::readyTask();
      }));
  EXPECT_EQ(outcome, ManagedProfileRecoveryOutcome::diagnosticsFallback);
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(retries, 0);
  // Neither bridge gets a runner, and both answer false here.
  EXPECT_FALSE(testing::runTask(MacosSystemSettingsBridge{}.openNetworkExtensions()));
  EXPECT_FALSE(testing::runTask(AndroidVpnSettingsBridge{}.openVpnSettings()));
}

TEST(ServiceRepairTest, ProvenRepair) {
  // Each variation below starts from this proven result and changes one field, so that field alone
  // decides the outcome.
  tunnel::AppleNetworkExtensionRepairResult proven;
  proven.supported = true;
  proven.action = QStringLiteral("reset_and_reload");
  proven.profileReloadCount = 1;
  EXPECT_TRUE(isProvenManagedProfileRepair(proven));
  for (const auto& action :
       {QStringLiteral("skipped_no_profile"), QStringLiteral("repair_failed")}) {
    auto r = proven;
    r.action = action;
    EXPECT_FALSE(isProvenManagedProfileRepair(r)) << action.toStdString();
  }
  auto noReload = proven;
  // The right action is not enough: at least one profile must have been reloaded.
  noReload.profileReloadCount = 0;
  EXPECT_FALSE(isProvenManagedProfileRepair(noReload));
  auto failed = proven;
  // An error code spoils the proof even when all other fields look successful.
  failed.errorCode = QStringLiteral("x");
  EXPECT_FALSE(isProvenManagedProfileRepair(failed));
}

}  // namespace
}  // namespace qm::client::vpn
