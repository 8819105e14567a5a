#pragma once
// The checks the release self-check runners are made of: which runner the
// environment switches on, the expected production egress lists, the probe
// address rule, the snapshot blockers that decide whether a tunnel is ready,
// reading the HTTPS echo answer, and giving the kill-switch preference back
// after a run. Every failure is a StateError whose message is the fixed text
// the result file records.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QUrl>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/vpn/application/native_smoke_result_file.hpp"

namespace qm::client {
class Scheduler;
}
namespace qm::client::tunnel {
class TunnelHostBridge;
}

namespace qm::client::vpn {

bool nativeAwgSmokeEnabledForPlatform(const QProcessEnvironment& environment,
                                      const QString& platform);
bool nativeStableSmokeEnabledForPlatform(const QProcessEnvironment& environment,
                                         const QString& platform);
// "conflicting_native_release_smoke_modes" when both runners are switched on.
void validateNativeReleaseSmokeSelection(const QProcessEnvironment& environment,
                                         const QString& platform);

// 64 lower-case hexadecimal digits of the SHA-256 of the address's UTF-8 text.
QString nativeSmokeEgressDigest(const QString& address);

struct NativeAwgSmokeExpectations {
  QSet<QString> addresses;
  QSet<QString> digests;
  bool matches(const QString& address) const;
};
// "expected_production_awg_egress_ips_required" unless at least one entry is
// given, every digest is 64 hexadecimal digits and every address parses.
NativeAwgSmokeExpectations readNativeAwgSmokeExpectations(const QProcessEnvironment& environment);
// "expected_production_xray_egress_hashes_required" unless at least one
// digest is given and every one is 64 hexadecimal digits.
QSet<QString> readNativeStableSmokeExpectedDigests(const QProcessEnvironment& environment);

// Used when the runner's probe variable is not set.
inline constexpr char kNativeSmokeDefaultProbeUrl[] = "https://echo.quellmark.example/get";

// An https address with a host, no user information and no fragment;
// otherwise "https_probe_url_required".
QUrl requireHttpsProbeUrl(const QString& text);

// The first reason the snapshot is not a ready tunnel, or none.
std::optional<QString> nativeAwgSmokeSnapshotBlocker(UtcMicros now, UtcMicros start,
                                                     const tunnel::TunnelSnapshot& snapshot);
std::optional<QString> nativeStableSmokeSnapshotBlocker(UtcMicros now, UtcMicros start,
                                                        runtime::RoutingMode lane,
                                                        const tunnel::TunnelSnapshot& snapshot);

// Why a stable-lane probe does not prove protected traffic, or none: the lane,
// before and after snapshots must each be ready and still the lane's
// connection; the egress must be an address other than the baseline whose
// digest is expected.
struct NativeStableSmokeProbe {
  const tunnel::TunnelSnapshot& lane;
  const tunnel::TunnelSnapshot& before;
  const tunnel::TunnelSnapshot& after;
  const QString& egress;
  const QString& baseline;
};
std::optional<QString> nativeStableSmokeTrafficBlocker(UtcMicros now, UtcMicros start,
                                                       runtime::RoutingMode routing,
                                                       const NativeStableSmokeProbe& probe,
                                                       const QSet<QString>& expectedDigests);

// The caller's address from the echo answer, which must repeat the nonce
// under args.<nonceKey> and give the address under `origin`. A body that is
// not JSON fails with "https_probe_json_invalid".
QString nativeSmokeProbeIp(const QString& body, const QString& nonceKey, const QString& nonce);

// How the two runners' egress probes differ.
struct NativeSmokeProbeRules {
  QString nonceKey;  // "quellmark_awg_probe" or "quellmark_stable_probe"
  // The stable runner accepts only an `age` of exactly "0"; the AmneziaWG
  // runner any whole number that is not above 0.
  bool ageMustBeExactlyZero = false;
  // The stable runner bounds the whole probe (20 s).
  std::optional<std::chrono::milliseconds> wholeProbeBound;
};
NativeSmokeProbeRules nativeSmokeProbeRules(NativeSmokeRunner runner);

// The egress address an HTTPS echo service sees: a GET with a fresh nonce
// that must come back, over TLS with a certificate, status 200, uncached,
// at most 4096 bytes ("verified_https_200_required", "cached_probe_response",
// "probe_response_too_large" and the answer's own failures).
QCoro::Task<QString> nativeSmokeHttpsEgress(Scheduler& scheduler, QUrl probeUrl,
                                            NativeSmokeProbeRules rules);

// How a runner reads and sets the kill-switch preference ("off", "soft",
// "strict").
struct KillSwitchPreferenceAccess {
  std::function<QCoro::Task<QString>()> load;
  std::function<QCoro::Task<void>(QString mode)> set;
};

// Gives back the preference a run raised from `savedMode`: only with the host
// idle and the preference unchanged ("kill_switch_restore_requires_native_idle",
// "kill_switch_preference_changed_during_smoke"); then tells the host whether
// the kill switch stays on (saved mode != "off"), within 15 s.
QCoro::Task<void> restoreKillSwitchPreference(Scheduler& scheduler,
                                              tunnel::TunnelHostBridge& bridge,
                                              KillSwitchPreferenceAccess preference,
                                              QString savedMode);

// What a runner drives: the connection coordinator's connect, reconnect and
// disconnect (not user-initiated), the session and tunnel states it waits
// for, the kill-switch preference, the egress measurement and the process
// exit.
struct NativeSmokeServices {
  std::function<QCoro::Task<void>(VpnTransportMode, runtime::RoutingMode)> connect;
  std::function<QCoro::Task<void>(VpnTransportMode, runtime::RoutingMode)> reconnect;
  std::function<QCoro::Task<void>()> disconnect;
  std::function<QCoro::Task<bool>()> sessionAuthenticated;
  std::function<QCoro::Task<void>()> tunnelStateLoaded;
  KillSwitchPreferenceAccess killSwitch;
  // Empty: the HTTPS egress probe against the probe address.
  std::function<QCoro::Task<QString>(QUrl probe)> measureEgress;
  std::function<void(int code)> exitProcess;
  // The tunnel controller's state (none while it has no value) and the stage
  // timings of its last connect, in recording order; the stable runner's
  // "failed" event carries both. Empty: none.
  std::function<std::optional<tunnel::TunnelSnapshot>()> tunnelState;
  std::function<std::vector<std::pair<QString, std::int64_t>>()> connectStageMs;
};

// The steps both runners share: the output folder and the baseline, the
// kill-switch preference raised for the run and given back, host reads
// bounded by 15 s, waiting for a ready tunnel, the disconnect, and the end of
// a run (failure, clean-up, "finished", the optional process exit). A runner
// adds its own steps in runSteps().
class NativeReleaseSmokeRunnerBase {
 public:
  virtual ~NativeReleaseSmokeRunnerBase();
  NativeReleaseSmokeRunnerBase(const NativeReleaseSmokeRunnerBase&) = delete;
  NativeReleaseSmokeRunnerBase& operator=(const NativeReleaseSmokeRunnerBase&) = delete;

  // Never fails: the outcome is the result file's status.
  QCoro::Task<void> run();
  const NativeSmokeResultFile& result() const { return result_; }

 protected:
  NativeReleaseSmokeRunnerBase(NativeSmokeRunner runner, Scheduler& scheduler,
                               std::shared_ptr<tunnel::TunnelHostBridge> bridge,
                               QProcessEnvironment environment, NativeSmokeServices services);

  virtual QCoro::Task<void> runSteps() = 0;
  // Reads the expected egress lists, failing with the runner's own text.
  virtual void readExpectations() = 0;
  virtual bool isExpectedEgress(const QString& address) const = 0;
  // What the "failed" event carries beside `error`.
  virtual void addFailureDetails(nlohmann::ordered_json& data,
                                 std::optional<tunnel::TunnelSnapshot>& snapshot);
  // Runs right before "finished".
  virtual void beforeFinish() {}

  // The environment value of the runner's variable prefix followed by
  // `suffix`; `fallback` when the variable is not set.
  QString setting(const char* suffix, const QString& fallback = {}) const;
  std::chrono::microseconds since(UtcMicros start) const;

  // Output folder, "started", probe address, expectations, session, idle
  // host, a stable baseline egress that is not expected, "baseline_ready".
  QCoro::Task<void> baseline();
  // Raises an "off" preference to "soft" (remembering "off"), then requires
  // it on; records "kill_switch_requested".
  QCoro::Task<void> requestKillSwitch();
  QCoro::Task<tunnel::TunnelSnapshot> readSnapshot();
  QCoro::Task<QString> measureEgress();
  using SnapshotBlocker =
      std::function<std::optional<QString>(UtcMicros now, const tunnel::TunnelSnapshot&)>;
  // Reads the host every second for up to 90 s until `blocker` finds nothing;
  // an error phase ends the wait with "native_tunnel_error:", time with
  // `notReadyPrefix` and the last blocker.
  QCoro::Task<tunnel::TunnelSnapshot> waitForReady(SnapshotBlocker blocker, QString notReadyPrefix);
  // The coordinator's disconnect within 30 s, then an idle host within 45 s;
  // records "native_idle".
  QCoro::Task<void> disconnect();
  // Gives back a preference the run raised; records
  // "kill_switch_preference_restored".
  QCoro::Task<void> restorePreference();
  // The egress must be the baseline again; records
  // "disconnected_and_egress_restored".
  QCoro::Task<void> requireBaselineEgress();
  // The fields every protected-traffic proof opens with: the echo answered
  // 200 over a verified certificate, echoed the nonce, from a changed egress.
  static nlohmann::ordered_json protectedHttpsProof();
  // Ends the run's steps with `text` as the failure the result file records.
  [[noreturn]] static void failCheck(const QString& text);

  Scheduler* scheduler_;
  std::shared_ptr<tunnel::TunnelHostBridge> bridge_;
  QProcessEnvironment environment_;
  NativeSmokeServices services_;
  NativeSmokeResultFile result_;
  QString directory_;
  QUrl probe_;
  QString baseline_;
  bool connectRequested_ = false;

 private:
  NativeSmokeRunner runner_;
  std::optional<QString> savedKillSwitchMode_;
};

// A runner's base bound to its kind, with the constructor the start-up calls.
template <NativeSmokeRunner kRunner>
class NativeReleaseSmokeRunnerOf : public NativeReleaseSmokeRunnerBase {
 public:
  NativeReleaseSmokeRunnerOf(Scheduler& scheduler, std::shared_ptr<tunnel::TunnelHostBridge> bridge,
                             QProcessEnvironment environment, NativeSmokeServices services)
      : NativeReleaseSmokeRunnerBase(kRunner, scheduler, std::move(bridge), std::move(environment),
                                     std::move(services)) {}
};

}  // namespace qm::client::vpn
