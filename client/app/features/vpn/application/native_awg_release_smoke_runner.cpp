#include "client/app/features/vpn/application/native_awg_release_smoke_runner.hpp"

#include <QDir>
#include <QFile>

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/diagnostics/redaction.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/ip_literal.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

[[noreturn]] void fail(const QString& text) {
  throw StateError(text);
}

QString errorMessage(const std::exception_ptr& error) {
  return qm::client::errorMessage(error, QStringLiteral("unknown error"));
}

// Time since `since` on the scheduler's UTC clock.
std::chrono::microseconds since(Scheduler& scheduler, UtcMicros since) {
  return scheduler.nowUtc() - since;
}

}  // namespace

NativeAwgReleaseSmokeRunner::NativeAwgReleaseSmokeRunner(
    Scheduler& scheduler, std::shared_ptr<tunnel::TunnelHostBridge> bridge,
    QProcessEnvironment environment, NativeSmokeServices services)
    : scheduler_(&scheduler),
      bridge_(std::move(bridge)),
      environment_(std::move(environment)),
      services_(std::move(services)),
      result_(NativeSmokeRunner::awg, scheduler) {}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::run() {
  std::exception_ptr failure;
  try {
    co_await runSteps();
  } catch (...) {
    failure = std::current_exception();
  }
  // Recording stays best effort from here: the run must still clean up.
  const auto note = [this](const QString& event, Json data = Json::object()) {
    try {
      result_.record(event, std::nullopt, std::move(data));
    } catch (...) {
    }
  };
  if (failure) {
    result_.setStatus(QStringLiteral("fail"));
    note(QStringLiteral("failed"),
         Json{{"error",
               diagnostics::redactUnstructuredDiagnostics(errorMessage(failure)).toStdString()}});
  }
  if (connectRequested_) {
    try {
      co_await disconnect();
    } catch (...) {
      result_.setStatus(QStringLiteral("fail"));
      note(QStringLiteral("cleanup_failed"),
           Json{{"error",
                 diagnostics::redactUnstructuredDiagnostics(errorMessage(std::current_exception()))
                     .toStdString()}});
    }
  }
  if (!connectRequested_) {
    try {
      co_await restorePreference();
    } catch (...) {
      result_.setStatus(QStringLiteral("fail"));
      note(QStringLiteral("settings_restore_failed"),
           Json{{"error",
                 diagnostics::redactUnstructuredDiagnostics(errorMessage(std::current_exception()))
                     .toStdString()}});
    }
  }
  note(QStringLiteral("finished"));
  if (environment_.value(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE_EXIT")) == u"1" &&
      services_.exitProcess) {
    services_.exitProcess(nativeSmokeExitCode(result_.status()));
  }
}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::runSteps() {
  co_await baseline();
  co_await requestKillSwitch();

  const UtcMicros connectStart = scheduler_->nowUtc();
  connectRequested_ = true;
  co_await withTimeout(*scheduler_,
                       services_.connect(VpnTransportMode::fast, runtime::RoutingMode::fullTunnel),
                       90'000ms);
  co_await waitForAwg(connectStart);
  co_await proveProtectedTraffic(QStringLiteral("connected"), connectStart);

  const UtcMicros holdStart = scheduler_->nowUtc();
  while (since(*scheduler_, holdStart) < 45s) {
    co_await sleepFor(*scheduler_, 5000ms);
    co_await proveProtectedTraffic(QStringLiteral("stability_sample"), connectStart);
  }
  result_.record(QStringLiteral("stability_pass"));

  const TunnelSnapshot beforeReconnect = co_await readSnapshot();
  const UtcMicros reconnectStart = scheduler_->nowUtc();
  co_await withTimeout(
      *scheduler_, services_.reconnect(VpnTransportMode::fast, runtime::RoutingMode::fullTunnel),
      90'000ms);
  const TunnelSnapshot reconnected = co_await waitForAwg(reconnectStart);
  if (reconnected.fields().connectedSince == beforeReconnect.fields().connectedSince) {
    fail(QStringLiteral("reconnect_reused_old_native_connection"));
  }
  co_await proveProtectedTraffic(QStringLiteral("reconnected"), reconnectStart);

  co_await exportDiagnostics();
  co_await disconnect();
  co_await restorePreference();
  if (co_await measureEgress() != baseline_) {
    fail(QStringLiteral("disconnect_did_not_restore_baseline_egress"));
  }
  result_.record(QStringLiteral("disconnected_and_egress_restored"));
  result_.setStatus(QStringLiteral("pass"));
}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::baseline() {
  const QString configured = environment_.value(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE_DIR"));
  const auto directory = configured.isEmpty() ? defaultNativeSmokeDirectory(NativeSmokeRunner::awg)
                                              : std::optional<QString>(configured);
  if (!directory) fail(QStringLiteral("native smoke output folder cannot be created"));
  result_.open(*directory);
  directory_ = *directory;
  result_.record(QStringLiteral("started"));

  probe_ = requireHttpsProbeUrl(
      environment_.value(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE_PROBE_URL"),
                         QStringLiteral("https://echo.quellmark.example/get")));
  expected_ = readNativeAwgSmokeExpectations(environment_);
  bool authenticated = false;
  try {
    authenticated = co_await withTimeout(*scheduler_, services_.sessionAuthenticated(), 25'000ms);
  } catch (const TimeoutException&) {
  }
  if (!authenticated) fail(QStringLiteral("existing_authenticated_lab_session_required"));
  co_await withTimeout(*scheduler_, services_.tunnelStateLoaded(), 15'000ms);
  const TunnelSnapshot idle = co_await readSnapshot();
  if (idle.phase() != TunnelPhase::idle) fail(QStringLiteral("baseline_requires_idle_tunnel"));
  const QString first = co_await measureEgress();
  const QString second = co_await measureEgress();
  if (first != second) fail(QStringLiteral("baseline_egress_unstable"));
  if (expected_.matches(first)) fail(QStringLiteral("baseline_already_uses_expected_awg_egress"));
  baseline_ = first;
  result_.record(QStringLiteral("baseline_ready"), idle);
}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::requestKillSwitch() {
  if (co_await services_.killSwitch.load() == u"off") {
    savedKillSwitchMode_ = QStringLiteral("off");
    co_await services_.killSwitch.set(QStringLiteral("soft"));
  }
  const QString mode = co_await services_.killSwitch.load();
  if (mode == u"off") fail(QStringLiteral("kill_switch_preference_not_enabled"));
  result_.record(QStringLiteral("kill_switch_requested"), std::nullopt,
                 Json{{"requested_mode", mode.toStdString()}});
}

QCoro::Task<TunnelSnapshot> NativeAwgReleaseSmokeRunner::readSnapshot() {
  co_return co_await withTimeout(*scheduler_, bridge_->getSnapshot(), 15'000ms);
}

QCoro::Task<QString> NativeAwgReleaseSmokeRunner::measureEgress() {
  if (services_.measureEgress) co_return co_await services_.measureEgress(probe_);
  NativeSmokeProbeRules rules;
  rules.nonceKey = QStringLiteral("quellmark_awg_probe");
  co_return co_await nativeSmokeHttpsEgress(*scheduler_, probe_, rules);
}

QCoro::Task<TunnelSnapshot> NativeAwgReleaseSmokeRunner::waitForAwg(UtcMicros start) {
  const UtcMicros began = scheduler_->nowUtc();
  QString blocker;
  while (true) {
    const TunnelSnapshot snapshot = co_await readSnapshot();
    const auto found = nativeAwgSmokeSnapshotBlocker(scheduler_->nowUtc(), start, snapshot);
    if (!found) co_return snapshot;
    blocker = *found;
    if (snapshot.phase() == TunnelPhase::error) {
      fail(QStringLiteral("native_tunnel_error:") +
           snapshot.fields().rawLastErrorCode.value_or(QString()));
    }
    if (since(*scheduler_, began) >= 90s) break;
    co_await sleepFor(*scheduler_, 1000ms);
  }
  fail(QStringLiteral("native_awg_not_ready:") + blocker);
}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::proveProtectedTraffic(QString event,
                                                                     UtcMicros start) {
  const TunnelSnapshot reference = co_await waitForAwg(start);
  const QString egress = co_await measureEgress();
  const UtcMicros began = scheduler_->nowUtc();
  QString blocker;
  while (true) {
    const TunnelSnapshot snapshot = co_await readSnapshot();
    const auto& f = snapshot.fields();
    const auto& r = reference.fields();
    std::optional<QString> found =
        nativeAwgSmokeSnapshotBlocker(scheduler_->nowUtc(), start, snapshot);
    if (!found) {
      if (!isIpLiteral(egress)) {
        found = QStringLiteral("invalid_egress_ip");
      } else if (egress == baseline_) {
        found = QStringLiteral("egress_did_not_change");
      } else if (!expected_.matches(egress)) {
        found = QStringLiteral("unexpected_egress_ip");
      } else if (f.connectedSince != r.connectedSince || f.serverId != r.serverId) {
        found = QStringLiteral("native_connection_changed_during_probe");
      } else if (!(f.bytesUp > r.bytesUp && f.bytesDown > r.bytesDown)) {
        found = QStringLiteral("native_traffic_counters_did_not_advance");
      }
    }
    if (!found) {
      Json proof = Json::object();
      proof["https_status"] = 200;
      proof["tls_certificate_verified"] = true;
      proof["cache_busting_nonce"] = true;
      proof["https_nonce_echo_verified"] = true;
      proof["egress_changed"] = true;
      proof["expected_awg_egress_matches"] = true;
      proof["native_tx_delta"] = f.bytesUp - r.bytesUp;
      proof["native_rx_delta"] = f.bytesDown - r.bytesDown;
      result_.record(event, snapshot, std::move(proof));
      co_return;
    }
    blocker = *found;
    // Only lagging counters are worth another look.
    if (blocker != u"native_traffic_counters_did_not_advance" || since(*scheduler_, began) >= 20s) {
      break;
    }
    co_await sleepFor(*scheduler_, 1000ms);
  }
  fail(QStringLiteral("protected_https_proof_failed:") + blocker);
}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::exportDiagnostics() {
  const QString exported =
      co_await withTimeout(*scheduler_, bridge_->exportDiagnostics(), 15'000ms);
  QFile file(QDir(directory_).filePath(QStringLiteral("diagnostics.json")));
  const QByteArray bytes = diagnostics::redactUnstructuredDiagnostics(exported).toUtf8();
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
      !file.flush()) {
    fail(QStringLiteral("native smoke diagnostics file cannot be written"));
  }
  result_.record(QStringLiteral("diagnostics_exported"));
}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::disconnect() {
  co_await withTimeout(*scheduler_, services_.disconnect(), 30'000ms);
  const UtcMicros began = scheduler_->nowUtc();
  while (true) {
    const TunnelSnapshot snapshot = co_await readSnapshot();
    if (snapshot.phase() == TunnelPhase::idle) {
      connectRequested_ = false;
      result_.record(QStringLiteral("native_idle"), snapshot);
      co_return;
    }
    if (since(*scheduler_, began) >= 45s) break;
    co_await sleepFor(*scheduler_, 1000ms);
  }
  fail(QStringLiteral("disconnect_did_not_reach_native_idle"));
}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::restorePreference() {
  if (!savedKillSwitchMode_) co_return;
  co_await restoreKillSwitchPreference(*scheduler_, *bridge_, services_.killSwitch,
                                       *savedKillSwitchMode_);
  savedKillSwitchMode_.reset();
  result_.record(QStringLiteral("kill_switch_preference_restored"));
}

}  // namespace qm::client::vpn
