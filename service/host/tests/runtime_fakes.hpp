// Scripted components for runtime and service host tests.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/host/runtime.hpp"
#include "service/host/runtime_stand_ins.hpp"

namespace qm::host::testing {

// Records every call, in order, in one shared journal.
struct Journal {
  // Guards `calls`, because the runtime may record from its own threads, such as the health
  // monitor, while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  void add(std::string call) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
    }
    // Notifies after the lock is released, so a woken waiter does not block at once on the mutex.
    cv.notify_all();
  }
  // Hands out a copy, which the test can index and iterate without the lock while more calls are
  // being recorded.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Waits until `call` was recorded `times` times (bounded in real time, as
  // a safety net against a hung test).
  bool waitFor(const std::string& call, long times = 1) {
    std::unique_lock lock(mu);
    // Compares whole entries, so a formatted call must be given in full. Entries recorded before
    // the wait began count too, and false means the time ran out.
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::count(calls.begin(), calls.end(), call) >= times; });
  }
};

class FakeCoordinator final : public TunnelCoordinator {
 public:
  explicit FakeCoordinator(Journal& j) : j_(j) {}
  // An empty error scripts success. Each is read when its method is called, so a test can change
  // the outcome between calls, also after the runtime was built.
  Error loadErr, resumeErr, disconnectErr, shutdownErr, transientErr;
  // No method here changes this, so the phase stays as the test set it, even after a disconnect or
  // a transient failure.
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
  void updateFilteringStatus(const CoordinatorSnapshot& before, bool degraded,
                             std::optional<std::uint64_t> blocked) override {
    // An absent count is written as "none" to keep it apart from zero; a degraded tunnel with 7
    // blocked answers in phase connected gives "filtering connected true 7".
    j_.add(fmt::format("filtering {} {} {}", before.Phase, degraded,
                       blocked ? std::to_string(*blocked) : "none"));
  }
  void updateAWGTelemetry(const CoordinatorSnapshot& before, const EngineStatus& s) override {
    j_.add(fmt::format("telemetry {} {}", before.Phase, s.Phase));
  }

 private:
  // Records the name before it looks at the error, so a failing call shows up in the journal as
  // well.
  qm::Status result(const char* name, const Error& err) {
    j_.add(name);
    if (err) return fail(err);
    return {};
  }
  Journal& j_;
};

class FakeRouter final : public EngineRouter {
 public:
  explicit FakeRouter(Journal& j) : j_(j) {}
  EngineStatus status{"running", true, -1, "", std::nullopt, false};
  void CheckDNSFiltering(const Context&) override { j_.add("check-dns"); }
  void RefreshAWGTelemetry(const Context&) override { j_.add("refresh-awg"); }
  // Leaves no journal entry, so a test that counts entries need not allow for status reads.
  EngineStatus Status() override { return status; }

 private:
  Journal& j_;
};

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
  // Stays first among the members: the fakes below keep a reference to it, and members are built
  // in this order.
  Journal journal;
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>(journal);
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>(journal);
  std::shared_ptr<FakePipe> pipe = std::make_shared<FakePipe>(journal);
  std::shared_ptr<RecordingNetworkManager> network = std::make_shared<RecordingNetworkManager>();
  std::shared_ptr<BufferWriter> stderrOut = std::make_shared<BufferWriter>();
  Error nrptErr, legacyErr;
  // The flags are, in order, Xray, AWG and Wintun present and strict signing off; the empty lists
  // are capabilities, missing binaries and unsupported reasons.
  RuntimeReadiness readiness{{}, true, true, true, false, {}, {}};

  // The hooks capture `this`, so the FakeRuntime must stay in place and outlive the runtime. The
  // fakes are shared, not copied: a test can go on scripting them through its own pointers, and a
  // second call builds another runtime over the same journal.
  std::unique_ptr<serviceRuntime> make() {
    RuntimeParts parts;
    parts.coordinator = coordinator;
    parts.router = router;
    parts.pipeServer = pipe;
    parts.networkManager = network;
    parts.standardError = stderrOut;
    parts.reconcileStaleNRPTRules = [this](const Context&) -> qm::Status {
      journal.add("nrpt-reconcile");
      // Read when the hook runs, not when make() does, as is `legacyErr` below.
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
