#pragma once
// The checks the release self-check runners are made of: which runner the
// environment switches on, the expected production egress lists, the probe
// address rule, the snapshot blockers that decide whether a tunnel is ready,
// reading the HTTPS echo answer, and giving the kill-switch preference back
// after a run. Every failure is a StateError whose message is the fixed text
// the result file records.

#include <chrono>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QUrl>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"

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

// An https address with a host, no user information and no fragment;
// otherwise "https_probe_url_required".
QUrl requireHttpsProbeUrl(const QString& text);

// The first reason the snapshot is not a ready tunnel, or none.
std::optional<QString> nativeAwgSmokeSnapshotBlocker(UtcMicros now, UtcMicros start,
                                                     const tunnel::TunnelSnapshot& snapshot);
std::optional<QString> nativeStableSmokeSnapshotBlocker(UtcMicros now, UtcMicros start,
                                                        runtime::RoutingMode lane,
                                                        const tunnel::TunnelSnapshot& snapshot);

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

}  // namespace qm::client::vpn
