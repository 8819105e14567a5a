// From a person's click on the orb to "Connected" on a client that is
// signed in: the connection coordinator's connect through the real tunnel
// controller, with the real settings, catalogue, subscription and session
// repositories and the runtime bundle cache. The control plane and the host
// answer at once; the vault answers every call after 5 ms, a keyring's round
// trip on a busy desktop. Each connect is measured first after start and warm
// (after one connect and disconnect), on the vault alone ("plain") and with
// the client's remembering vault in front of it ("remembering"), with the
// vault's reads and writes per connect. The goal: a warm connect under 50 ms
// that reads nothing from the vault.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <memory>

#include "client/app/features/vpn/application/testing/connect_click_world.hpp"
#include "client/core/logging.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/caching_secure_vault.hpp"

namespace {

using namespace std::chrono_literals;
using qm::client::Scheduler;
using qm::client::SharedResult;
using qm::client::secure_storage::CachingSecureVault;
using qm::client::secure_storage::SecureVault;
using qm::client::vpn::testing::ConnectClickWorld;

// Runs the event loop until `task` ends; false when it failed.
bool runToEnd(QCoro::Task<void> task) {
  auto result = SharedResult<void>::fromTask(std::move(task));
  while (!result.isCompleted()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return !qm::client::testing::completedError(result);
}

ConnectClickWorld::VaultMaker vaultMaker(bool remembering) {
  if (!remembering) return [](std::shared_ptr<SecureVault> counting) { return counting; };
  return [](std::shared_ptr<SecureVault> counting) -> std::shared_ptr<SecureVault> {
    return std::make_shared<CachingSecureVault>(std::move(counting));
  };
}

// range(0): the remembering vault in front; range(1): a warm connect.
void BM_ConnectClick(benchmark::State& state) {
  const bool remembering = state.range(0) != 0;
  const bool warm = state.range(1) != 0;
  double reads = 0;
  double writes = 0;
  double connects = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      ConnectClickWorld world(Scheduler::system(), 5ms, vaultMaker(remembering));
      world.start();
      if (!runToEnd(world.restoreSession())) {
        state.SkipWithError("the session restore failed");
        break;
      }
      if (warm &&
          !(runToEnd(world.coordinator->connect()) && runToEnd(world.coordinator->disconnect()))) {
        state.SkipWithError("the warming connect failed");
        break;
      }
      const int readsBefore = world.counting->reads;
      const int writesBefore = world.counting->writes;
      state.ResumeTiming();
      const bool connected = runToEnd(world.coordinator->connect());
      state.PauseTiming();
      if (!connected) {
        state.SkipWithError("the connect failed");
        break;
      }
      reads += world.counting->reads - readsBefore;
      writes += world.counting->writes - writesBefore;
      connects += 1;
      runToEnd(world.coordinator->disconnect());
      world.stop();
    }
    state.ResumeTiming();
  }
  if (connects > 0) {
    state.counters["vault_reads"] = reads / connects;
    state.counters["vault_writes"] = writes / connects;
  }
}

BENCHMARK(BM_ConnectClick)
    ->ArgNames({"remembering", "warm"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The connect road's own log lines would drown the table.
  qm::client::Logger::setRootHandler([](const qm::client::LogRecord&) {});
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
