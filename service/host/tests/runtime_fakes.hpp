// Scripted components for runtime and service host tests.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/host/runtime.hpp"
#include "service/host/runtime_stand_ins.hpp"
#include "service/tunnel/engine_router.hpp"

namespace qm::host::testing {

// Records every call, in order, in one shared journal.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  void add(std::string call) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Waits until `call` was recorded `times` times (bounded in real time, as
  // a safety net against a hung test).
  bool waitFor(const std::string& call, long times = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::count(calls.begin(), calls.end(), call) >= times; });
  }
};

class FakeCoordinator final : public TunnelCoordinator {
 public:
  explicit FakeCoordinator(Journal& j) : j_(j) {}
  Error loadErr, resumeErr, disconnectErr, shutdownErr, transientErr;
  CoordinatorSnapshot snapshot{"idle", "", "", 0};

  qm::Status LoadPersistedState(const Context&) override { return result("load", loadErr); }
  qm::Status ResumePersistedState(const Context&) override { return result("resume", resumeErr); }
  CoordinatorSnapshot GetSnapshot() override { return snapshot; }
  std::pair<CoordinatorSnapshot, Error> Disconnect(const Context&) override {
    j_.add("disconnect");
    return {snapshot, disconnectErr};
  }
  qm::Status ClearPersistedSessionPreservingKillSwitch(const Context&) override {
    return result("clear-persisted", Error());
  }
  qm::Status Shutdown(const Context&) override { return result("shutdown", shutdownErr); }
  std::pair<CoordinatorSnapshot, Error> HandleTransientFailure(const Context&,
                                                               std::string_view code,
                                                               std::string_view message) override {
    j_.add(fmt::format("transient {} {}", code, message));
    return {snapshot, transientErr};
  }
  void updateFilteringStatus(const CoordinatorSnapshot& before, std::optional<bool> degraded,
                             std::optional<std::int64_t> blocked) override {
    j_.add(fmt::format("filtering {} {} {}", before.Phase,
                       degraded ? (*degraded ? "true" : "false") : "none",
                       blocked ? std::to_string(*blocked) : "none"));
  }
  void updateAWGTelemetry(const CoordinatorSnapshot& before, const EngineStatus& s) override {
    j_.add(fmt::format("telemetry {} {}", before.Phase, s.Phase));
    telemetry.push_back(s);
  }
  // Every record the health loop handed over, whole.
  std::vector<EngineStatus> telemetry;

 private:
  qm::Status result(const char* name, const Error& err) {
    j_.add(name);
    if (err) return fail(err);
    return {};
  }
  Journal& j_;
};

// An engine behind the real engine router; it reports whatever status the
// test gives it once the router has started it.
class FakeEngine final : public tunnel::EngineAdapter,
                         public tunnel::DNSFilteringChecker,
                         public tunnel::AWGTelemetryRefresher {
 public:
  explicit FakeEngine(Journal& j) : j_(j) {}
  qm::Status Start(const Context&, const desktopruntime::RuntimeConfig& cfg) override {
    std::lock_guard lock(mu_);
    status_.Phase = "running";
    status_.Running = true;
    status_.Protocol = cfg.Protocol;
    status_.SessionID = cfg.SessionID;
    status_.ServerID = cfg.Server.ServerID;
    return {};
  }
  EngineStatus Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  qm::Status Stop(const Context&) override { return {}; }
  void CheckDNSFiltering(const Context&) override { j_.add("check-dns"); }
  void RefreshAWGTelemetry(const Context&) override { j_.add("refresh-awg"); }
  void setStatus(EngineStatus s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }

 private:
  Journal& j_;
  std::mutex mu_;
  EngineStatus status_;
};

// The engine router with the fake engine running an AmneziaWG session.
inline std::shared_ptr<tunnel::EngineRouter> runningRouter(std::shared_ptr<FakeEngine> engine) {
  auto router = std::make_shared<tunnel::EngineRouter>(
      std::map<std::string, std::shared_ptr<tunnel::EngineAdapter>>{{"amneziawg", engine}}, nullptr,
      nullptr);
  desktopruntime::RuntimeConfig cfg;
  cfg.Protocol = "amneziawg";
  cfg.SessionID = "rt-1";
  cfg.Server.ServerID = "srv-1";
  if (auto st = router->Connect(Context::background(), cfg); !st) return nullptr;
  return router;
}

class FakePipe final : public PipeServer {
 public:
  explicit FakePipe(Journal& j) : j_(j) {}
  Error startErr, closeErr;
  qm::Status Start(const Context&) override {
    j_.add("pipe-start");
    if (startErr) return fail(startErr);
    return {};
  }
  qm::Status Close() override {
    j_.add("pipe-close");
    if (closeErr) return fail(closeErr);
    return {};
  }

 private:
  Journal& j_;
};

// A runtime over the fakes, with the work directory under the test's state dir.
struct FakeRuntime {
  Journal journal;
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>(journal);
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(journal);
  std::shared_ptr<tunnel::EngineRouter> router = runningRouter(engine);
  std::shared_ptr<FakePipe> pipe = std::make_shared<FakePipe>(journal);
  std::shared_ptr<RecordingNetworkManager> network = std::make_shared<RecordingNetworkManager>();
  std::shared_ptr<BufferWriter> stderrOut = std::make_shared<BufferWriter>();
  Error nrptErr, legacyErr;
  RuntimeReadiness readiness{{}, true, true, true, false, {}, {}};

  std::unique_ptr<serviceRuntime> make() {
    RuntimeParts parts;
    parts.coordinator = coordinator;
    parts.engineRouter = router;
    parts.pipeServer = pipe;
    parts.networkManager = network;
    parts.standardError = stderrOut;
    parts.reconcileStaleNRPTRules = [this](const Context&) -> qm::Status {
      journal.add("nrpt-reconcile");
      if (nrptErr) return fail(nrptErr);
      return {};
    };
    parts.cleanupLegacyXrayNetwork = [this](const Context&) -> qm::Status {
      journal.add("legacy-cleanup");
      if (legacyErr) return fail(legacyErr);
      return {};
    };
    parts.disconnectHook = [this](const Context&) -> qm::Status {
      journal.add("disconnect-hook");
      return {};
    };
    parts.startupSettled = [this] { journal.add("settled"); };
    return std::make_unique<serviceRuntime>(std::move(parts), runtimeInstallPaths{}, readiness, "",
                                            TrustedSigningKeys{});
  }
};

}  // namespace qm::host::testing
