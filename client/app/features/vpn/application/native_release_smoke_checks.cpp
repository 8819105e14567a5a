/*
 * Holds the rules that both release self-checks share and the base runner that carries them out.
 * The upper part reads expectations from the environment and judges snapshots and probe answers,
 * naming the first thing that is wrong; the middle part makes the HTTPS probe that reports the
 * machine's egress. The base runner's `run()` executes the derived steps, records a failure, and
 * then cleans up. Two fields steer that cleanup: the connect flag, cleared only when the host
 * reports idle, and the saved kill switch mode, cleared only when it has been given back.
 */
#include "client/app/features/vpn/application/native_release_smoke_checks.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/control_plane_http.hpp"
#include "client/app/core/observability/redaction.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/ip_literal.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::vpn {
namespace {

using std::chrono::seconds;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// Bounds one host call, not a whole polling loop.
constexpr std::chrono::milliseconds kHostReadBound{15'000};

// The literal becomes the error message, and so the text recorded when a run fails.
[[noreturn]] void fail(const char* text) {
  throw StateError(QString::fromLatin1(text));
}

// Blank entries are dropped, so " A1, ,b2" read in lower case gives a1 and b2, and an unset
// variable gives an empty set.
QSet<QString> readList(const QProcessEnvironment& environment, const char* name, bool lower) {
  QSet<QString> out;
  for (const QString& entry : environment.value(QString::fromLatin1(name)).split(u',')) {
    QString value = trimUnicode(entry);
    if (lower) value = value.toLower();
    if (!value.isEmpty()) out.insert(value);
  }
  return out;
}

// Accepts lower case only; the callers have `readList` lower the text first.
bool isDigest(const QString& text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f');
  });
}

// Outside [start - 2 s, now + 2 s].
bool notFresh(const std::optional<UtcMicros>& at, UtcMicros now, UtcMicros start) {
  // An absent time is caught first, which keeps the later dereferences valid. With a start at 100
  // s and now at 160 s, times from 98 s to 162 s pass, both ends included.
  return !at || *at < start - seconds{2} || *at > now + seconds{2};
}

}  // namespace

// The variable must name the running platform exactly, so a value meant for one system does not
// start the check on another.
bool nativeAwgSmokeEnabledForPlatform(const QProcessEnvironment& environment,
                                      const QString& platform) {
  const bool supported =
      platform == u"ios" || platform == u"macos" || platform == u"windows" || platform == u"linux";
  return supported && environment.contains(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE")) &&
         environment.value(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE")) == platform;
}

bool nativeStableSmokeEnabledForPlatform(const QProcessEnvironment& environment,
                                         const QString& platform) {
  const bool supported = platform == u"windows" || platform == u"linux";
  return supported && environment.contains(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE")) &&
         environment.value(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE")) == platform;
}

void validateNativeReleaseSmokeSelection(const QProcessEnvironment& environment,
                                         const QString& platform) {
  if (nativeStableSmokeEnabledForPlatform(environment, platform) &&
      environment.value(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE")) == u"windows") {
    fail("conflicting_native_release_smoke_modes");
  }
}

// Hashes the text as written and yields 64 lower-case hex digits, the form `isDigest` accepts. Two
// spellings of one IPv6 address give different digests.
QString nativeSmokeEgressDigest(const QString& address) {
  return QString::fromLatin1(
      QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool NativeAwgSmokeExpectations::matches(const QString& address) const {
  return addresses.contains(address) || digests.contains(nativeSmokeEgressDigest(address));
}

// One of the two lists may be empty, but not both. A single malformed entry rejects the whole
// configuration instead of being skipped, so a typing error cannot quietly narrow the expected
// set.
NativeAwgSmokeExpectations readNativeAwgSmokeExpectations(const QProcessEnvironment& environment) {
  NativeAwgSmokeExpectations out;
  out.addresses = readList(environment, "QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IPS", false);
  out.digests = readList(environment, "QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IP_SHA256S", true);
  const bool valid = !(out.addresses.isEmpty() && out.digests.isEmpty()) &&
                     std::all_of(out.digests.begin(), out.digests.end(), isDigest) &&
                     std::all_of(out.addresses.begin(), out.addresses.end(),
                                 [](const QString& a) { return isIpLiteral(a); });
  if (!valid) fail("expected_production_awg_egress_ips_required");
  return out;
}

QSet<QString> readNativeStableSmokeExpectedDigests(const QProcessEnvironment& environment) {
  const QSet<QString> digests =
      readList(environment, "QUELLMARK_NATIVE_STABLE_SMOKE_EXPECTED_IP_SHA256S", true);
  if (digests.isEmpty() || !std::all_of(digests.begin(), digests.end(), isDigest)) {
    fail("expected_production_xray_egress_hashes_required");
  }
  return digests;
}

// A query is allowed, since the probe adds its nonce to whatever query the URL already has.
QUrl requireHttpsProbeUrl(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != u"https" || url.host().isEmpty() ||
      !url.userInfo().isEmpty() || url.hasFragment()) {
    fail("https_probe_url_required");
  }
  return url;
}

// The checks run in a fixed order and the first mismatch is returned, so a later reason implies
// that the earlier conditions held. No value means the snapshot is acceptable.
std::optional<QString> nativeAwgSmokeSnapshotBlocker(UtcMicros now, UtcMicros start,
                                                     const TunnelSnapshot& snapshot) {
  const auto& f = snapshot.fields();
  const QString awg = QStringLiteral("amneziawg");
  if (f.phase != TunnelPhase::connected) return QStringLiteral("native_not_connected");
  // An absent selected protocol is tolerated here; one that is present has to agree.
  if (f.protocol != awg || (f.selectedProtocol && *f.selectedProtocol != awg)) {
    return QStringLiteral("native_protocol_not_amneziawg");
  }
  if (f.routingMode != QStringLiteral("full_tunnel")) {
    return QStringLiteral("native_routing_not_full_tunnel");
  }
  if (!f.killSwitchArmed) return QStringLiteral("native_kill_switch_not_armed");
  if (notFresh(f.connectedSince, now, start)) return QStringLiteral("native_connection_not_fresh");
  // The handshake has a second limit because a long connection outgrows the start test. With a
  // start at 1000 s and now at 1300 s, a handshake at 1100 s is after the start but older than
  // 1120 s, so it blocks. The dereference is reached only when the time is present.
  if (notFresh(f.lastHandshakeAt, now, start) || *f.lastHandshakeAt < now - seconds{180}) {
    return QStringLiteral("native_handshake_not_fresh");
  }
  return std::nullopt;
}

std::optional<QString> nativeStableSmokeSnapshotBlocker(UtcMicros now, UtcMicros start,
                                                        runtime::RoutingMode lane,
                                                        const TunnelSnapshot& snapshot) {
  const auto& f = snapshot.fields();
  const QString reality = QStringLiteral("xray.reality");
  if (f.phase != TunnelPhase::connected) return QStringLiteral("native_not_connected");
  // Unlike the AmneziaWG check, a missing selected protocol fails here, because an empty optional
  // is unequal to the text.
  if (f.protocol != reality || f.selectedProtocol != reality) {
    return QStringLiteral("native_protocol_not_xray_reality");
  }
  if (f.routingMode != lane.wireName()) return QStringLiteral("native_routing_mode_mismatch");
  if (!f.killSwitchArmed) return QStringLiteral("native_kill_switch_not_armed");
  // Required because the traffic check compares server ids between snapshots, and two missing ids
  // would compare as equal.
  if (!f.serverId || isBlankUnicode(*f.serverId)) {
    return QStringLiteral("native_server_identity_missing");
  }
  if (notFresh(f.connectedSince, now, start)) return QStringLiteral("native_connection_not_fresh");
  return std::nullopt;
}

std::optional<QString> nativeStableSmokeTrafficBlocker(UtcMicros now, UtcMicros start,
                                                       runtime::RoutingMode routing,
                                                       const NativeStableSmokeProbe& probe,
                                                       const QSet<QString>& expectedDigests) {
  const auto& lane = probe.lane.fields();
  // Each of the three snapshots has to pass on its own and also share the lane's connection time
  // and server. That ties the probe to one connection: a reconnect between `before` and `after`
  // changes the connection time and is reported.
  for (const TunnelSnapshot* snapshot : {&probe.lane, &probe.before, &probe.after}) {
    if (auto blocker = nativeStableSmokeSnapshotBlocker(now, start, routing, *snapshot)) {
      return blocker;
    }
    const auto& f = snapshot->fields();
    if (f.connectedSince != lane.connectedSince || f.serverId != lane.serverId) {
      return QStringLiteral("native_connection_changed_during_probe");
    }
  }
  // Both addresses are validated before they are compared, so malformed text cannot count as a
  // changed egress.
  if (!isIpLiteral(probe.egress) || !isIpLiteral(probe.baseline)) {
    return QStringLiteral("invalid_egress_ip");
  }
  if (probe.egress == probe.baseline) return QStringLiteral("egress_did_not_change");
  if (!expectedDigests.contains(nativeSmokeEgressDigest(probe.egress))) {
    return QStringLiteral("unexpected_egress_ip");
  }
  return std::nullopt;
}

QString nativeSmokeProbeIp(const QString& body, const QString& nonceKey, const QString& nonce) {
  // The `false` turns parse exceptions off; bad input yields a discarded value that the next line
  // tests.
  const auto json = nlohmann::json::parse(trimUnicode(body).toStdString(), nullptr, false);
  if (json.is_discarded()) fail("https_probe_json_invalid");
  // `find` is used only on an object. For other kinds the end iterator stands in, and the leading
  // `is_object()` test below keeps it from being dereferenced.
  const auto args = json.is_object() ? json.find("args") : json.end();
  const bool echoed = json.is_object() && args != json.end() && args->is_object() &&
                      args->contains(nonceKey.toStdString()) &&
                      (*args)[nonceKey.toStdString()] == nonce.toStdString();
  // The echoed nonce shows that the answer was made for this request and not replayed from an
  // earlier one.
  if (!echoed) fail("https_nonce_echo_missing_or_mismatched");
  // The root is known to be an object by now, since the echo check has passed.
  const auto origin = json.find("origin");
  if (origin == json.end() || !origin->is_string()) fail("https_probe_origin_missing");
  const QString address = trimUnicode(QString::fromStdString(origin->get<std::string>()));
  if (!isIpLiteral(address)) fail("https_probe_origin_missing");
  return address;
}

namespace {

// The emptiness test is needed because `all_of` is true for an empty range.
bool isWholeNumber(const QString& text) {
  return !text.isEmpty() &&
         std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// Makes one GET through the tunnel's HTTP proxy client and returns the address the echo service
// saw. Every rejected answer throws, so a returned address has passed the status, certificate,
// age, nonce and address checks.
QCoro::Task<QString> probeEgress(Scheduler& scheduler, QUrl probeUrl, NativeSmokeProbeRules rules) {
  auto client = network::QuellmarkTunnelHttpProxy::create(std::chrono::milliseconds{8000});
  // A local guard closes the client on each way out, including the throws below and a destroyed
  // coroutine.
  struct Close {
    std::shared_ptr<network::ControlPlaneHttpClient> client;
    ~Close() { client->close(true); }
  } close{client};
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(scheduler.now().time_since_epoch())
          .count();
  // Joins a clock reading in microseconds with a random 32-bit number, so two probes in the same
  // microsecond still differ with near certainty.
  const QString nonce =
      QString::number(micros) + u'-' + QString::number(QRandomGenerator::system()->generate());
  // Starting from the URL's own query keeps its parameters beside the nonce.
  QUrlQuery query(probeUrl);
  query.addQueryItem(rules.nonceKey, nonce);
  QUrl url = probeUrl;
  url.setQuery(query);
  network::OpenRequest open{client, QByteArrayLiteral("GET"), url, {}};
  open.setHeader(QByteArrayLiteral("cache-control"), QByteArrayLiteral("no-cache, no-store"));
  open.setHeader(QByteArrayLiteral("accept"), QByteArrayLiteral("application/json"));
  network::ExchangeLimits limits;
  // Head and body have separate limits, so together they may take up to 20 s. An answer over 4096
  // bytes is refused.
  limits.head = std::chrono::milliseconds{10'000};
  limits.body = std::chrono::milliseconds{10'000};
  limits.maxBodyBytes = 4096;
  network::RawResponse response;
  const std::optional<QByteArray> noBody;
  // Only the size error is given a check name here; time-outs and network errors pass to the
  // caller unchanged.
  try {
    response = co_await network::exchange(scheduler, std::move(open), noBody, limits);
  } catch (const network::ControlPlaneResponseTooLargeException&) {
    fail("probe_response_too_large");
  }
  if (response.statusCode != 200 || !response.peerCertificatePresented) {
    fail("verified_https_200_required");
  }
  // A missing Age header counts as "0". An age of "00" passes the lenient rule but fails the exact
  // one, and "5" fails both.
  const QString age = QString::fromLatin1(
      response.header(QByteArrayLiteral("age")).value_or(QByteArrayLiteral("0")));
  const bool fresh = rules.ageMustBeExactlyZero
                         ? age == u"0"
                         : isWholeNumber(age) && age.count(u'0') == age.size();
  if (!fresh) fail("cached_probe_response");
  // Stateless decoding makes a sequence cut off at the end an error as well. `hasError()` has to
  // be read after the assignment, because `decode()` does its work only when converted to a
  // string.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString body = utf8.decode(response.body);
  if (utf8.hasError()) throw FormatException(QStringLiteral("Malformed UTF-8 in the probe answer"));
  co_return nativeSmokeProbeIp(body, rules.nonceKey, nonce);
}

}  // namespace

// Each runner has its own nonce key; only the stable runner asks for an exact age and a bound on
// the whole probe.
NativeSmokeProbeRules nativeSmokeProbeRules(NativeSmokeRunner runner) {
  NativeSmokeProbeRules rules;
  if (runner == NativeSmokeRunner::awg) {
    rules.nonceKey = QStringLiteral("quellmark_awg_probe");
  } else {
    rules.nonceKey = QStringLiteral("quellmark_stable_probe");
    rules.ageMustBeExactlyZero = true;
    rules.wholeProbeBound = std::chrono::milliseconds{20'000};
  }
  return rules;
}

// The whole-probe bound runs on top of the head and body limits and covers everything the probe
// does, not just those two phases.
QCoro::Task<QString> nativeSmokeHttpsEgress(Scheduler& scheduler, QUrl probeUrl,
                                            NativeSmokeProbeRules rules) {
  if (!rules.wholeProbeBound) co_return co_await probeEgress(scheduler, probeUrl, rules);
  const auto bound = *rules.wholeProbeBound;
  co_return co_await withTimeout(scheduler, probeEgress(scheduler, probeUrl, rules), bound);
}

// Gives the saved mode back only while the tunnel is idle and the preference is still what the run
// left behind. With "off" saved, a current value of "soft" or "off" is accepted and "off" is
// written; a different value means somebody else changed it, so the function throws before
// overwriting it.
QCoro::Task<void> restoreKillSwitchPreference(Scheduler& scheduler,
                                              tunnel::TunnelHostBridge& bridge,
                                              KillSwitchPreferenceAccess preference,
                                              QString savedMode) {
  const TunnelSnapshot snapshot =
      co_await withTimeout(scheduler, bridge.getSnapshot(), kHostReadBound);
  if (snapshot.phase() != TunnelPhase::idle) fail("kill_switch_restore_requires_native_idle");
  const QString current = co_await preference.load();
  if (current != u"soft" && current != savedMode) {
    fail("kill_switch_preference_changed_during_smoke");
  }
  co_await preference.set(savedMode);
  // The host must hear the preference given back: a mode saved as off turns
  // the kill switch off again.
  co_await withTimeout(scheduler, bridge.setKillSwitchEnabled(savedMode != u"off"), kHostReadBound);
}

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Error text can carry host or network details, so it is redacted before it enters the record.
Json errorData(const std::exception_ptr& error) {
  const QString text = errorMessage(error, QStringLiteral("unknown error"));
  Json data = Json::object();
  data["error"] = diagnostics::redactUnstructuredDiagnostics(text).toStdString();
  return data;
}

}  // namespace

NativeReleaseSmokeRunnerBase::NativeReleaseSmokeRunnerBase(
    NativeSmokeRunner runner, Scheduler& scheduler,
    std::shared_ptr<tunnel::TunnelHostBridge> bridge, QProcessEnvironment environment,
    NativeSmokeServices services)
    : scheduler_(&scheduler),
      bridge_(std::move(bridge)),
      environment_(std::move(environment)),
      services_(std::move(services)),
      result_(runner, scheduler),
      runner_(runner) {}

NativeReleaseSmokeRunnerBase::~NativeReleaseSmokeRunnerBase() = default;

// Joins the runner's prefix and the suffix: "_DIR" for the AmneziaWG runner reads
// QUELLMARK_NATIVE_AWG_SMOKE_DIR.
QString NativeReleaseSmokeRunnerBase::setting(const char* suffix, const QString& fallback) const {
  const char* prefix = runner_ == NativeSmokeRunner::awg ? "QUELLMARK_NATIVE_AWG_SMOKE"
                                                         : "QUELLMARK_NATIVE_STABLE_SMOKE";
  return environment_.value(QString::fromLatin1(prefix) + QString::fromLatin1(suffix), fallback);
}

std::chrono::microseconds NativeReleaseSmokeRunnerBase::since(UtcMicros start) const {
  return scheduler_->nowUtc() - start;
}

// Adds nothing by default; a derived runner may put its own data and a snapshot into the failure
// record.
void NativeReleaseSmokeRunnerBase::addFailureDetails(Json&, std::optional<TunnelSnapshot>&) {}

// Runs the steps, then cleans up whatever their outcome. Errors from the steps and the cleanup
// become a "fail" status and a record instead of leaving this method.
QCoro::Task<void> NativeReleaseSmokeRunnerBase::run() {
  std::exception_ptr failure;
  try {
    co_await runSteps();
  } catch (...) {
    // The error is carried out of the handler because C++ forbids `co_await` inside a catch block,
    // and the cleanup has to wait.
    failure = std::current_exception();
  }
  // Recording stays best effort from here: the run must still clean up.
  const auto note = [this](const QString& event, const std::optional<TunnelSnapshot>& snapshot,
                           Json data) {
    try {
      result_.record(event, snapshot, std::move(data));
    } catch (...) {
    }
  };
  if (failure) {
    result_.setStatus(QStringLiteral("fail"));
    Json data = errorData(failure);
    std::optional<TunnelSnapshot> snapshot;
    // Failing to collect extra details must not hide the original error, which is already in
    // `data`.
    try {
      addFailureDetails(data, snapshot);
    } catch (...) {
    }
    note(QStringLiteral("failed"), snapshot, std::move(data));
  }
  // After a passing run the flag is already clear and this is skipped. A failed disconnect turns
  // the status to "fail" even if the steps had passed.
  if (connectRequested_) {
    try {
      co_await disconnect();
    } catch (...) {
      result_.setStatus(QStringLiteral("fail"));
      note(QStringLiteral("cleanup_failed"), std::nullopt, errorData(std::current_exception()));
    }
  }
  // Tested afresh and not as an `else`, because a successful `disconnect()` clears the flag just
  // above. If the tunnel did not reach idle the flag stays set and the restore is skipped, as it
  // would be refused anyway.
  if (!connectRequested_) {
    try {
      co_await restorePreference();
    } catch (...) {
      result_.setStatus(QStringLiteral("fail"));
      note(QStringLiteral("settings_restore_failed"), std::nullopt,
           errorData(std::current_exception()));
    }
  }
  beforeFinish();
  note(QStringLiteral("finished"), std::nullopt, Json::object());
  // Exits only when asked with exactly "1"; otherwise the process goes on after the check.
  if (setting("_EXIT") == u"1" && services_.exitProcess) {
    services_.exitProcess(nativeSmokeExitCode(result_.status()));
  }
}

// Prepares the record, the probe and the expectations, then measures the machine's own egress. It
// must finish before a connect, since later proofs compare against `baseline_`.
QCoro::Task<void> NativeReleaseSmokeRunnerBase::baseline() {
  const QString configured = setting("_DIR");
  const auto directory = configured.isEmpty() ? defaultNativeSmokeDirectory(runner_)
                                              : std::optional<QString>(configured);
  if (!directory) fail("native smoke output folder cannot be created");
  // Opened before the first record, so that the later checks have somewhere to report.
  result_.open(*directory);
  directory_ = *directory;
  result_.record(QStringLiteral("started"));

  probe_ =
      requireHttpsProbeUrl(setting("_PROBE_URL", QString::fromLatin1(kNativeSmokeDefaultProbeUrl)));
  readExpectations();
  bool authenticated = false;
  // A session that does not answer within 25 s is treated like one that is not signed in; other
  // errors still propagate.
  try {
    authenticated = co_await withTimeout(*scheduler_, services_.sessionAuthenticated(), 25'000ms);
  } catch (const TimeoutException&) {
  }
  if (!authenticated) fail("existing_authenticated_lab_session_required");
  co_await withTimeout(*scheduler_, services_.tunnelStateLoaded(), 15'000ms);
  const TunnelSnapshot idle = co_await readSnapshot();
  if (idle.phase() != TunnelPhase::idle) fail("baseline_requires_idle_tunnel");
  // Two probes have to agree, because a machine whose address varies by itself would make a
  // changed egress prove nothing.
  const QString first = co_await measureEgress();
  const QString second = co_await measureEgress();
  if (first != second) fail("baseline_egress_unstable");
  // If the machine already leaves through an expected egress, reaching that egress later would not
  // show that the tunnel carried the traffic.
  if (isExpectedEgress(first)) {
    fail(runner_ == NativeSmokeRunner::awg ? "baseline_already_uses_expected_awg_egress"
                                           : "baseline_already_uses_expected_xray_egress");
  }
  baseline_ = first;
  result_.record(QStringLiteral("baseline_ready"), idle);
}

// Turns the kill switch on only if it was off. For a mode that is already on nothing is saved, and
// the later restore does nothing.
QCoro::Task<void> NativeReleaseSmokeRunnerBase::requestKillSwitch() {
  const QString before = co_await services_.killSwitch.load();
  if (before == u"off") {
    // Saved before the write, so that a write which fails partway can still be undone by the
    // cleanup.
    savedKillSwitchMode_ = QStringLiteral("off");
    co_await services_.killSwitch.set(QStringLiteral("soft"));
  }
  // Read back to confirm that the preference really took the change.
  const QString mode = co_await services_.killSwitch.load();
  if (mode == u"off") fail("kill_switch_preference_not_enabled");
  Json data = Json::object();
  data["requested_mode"] = mode.toStdString();
  result_.record(QStringLiteral("kill_switch_requested"), std::nullopt, std::move(data));
}

QCoro::Task<TunnelSnapshot> NativeReleaseSmokeRunnerBase::readSnapshot() {
  co_return co_await withTimeout(*scheduler_, bridge_->getSnapshot(), kHostReadBound);
}

QCoro::Task<QString> NativeReleaseSmokeRunnerBase::measureEgress() {
  // A measurement supplied by the services replaces the built-in probe, along with its nonce and
  // time rules.
  if (services_.measureEgress) co_return co_await services_.measureEgress(probe_);
  co_return co_await nativeSmokeHttpsEgress(*scheduler_, probe_, nativeSmokeProbeRules(runner_));
}

// Polls the host about once a second until the blocker finds nothing wrong, and returns the very
// snapshot that passed. The last reason found is appended to the caller's prefix when time runs
// out.
QCoro::Task<TunnelSnapshot> NativeReleaseSmokeRunnerBase::waitForReady(SnapshotBlocker blocker,
                                                                       QString notReadyPrefix) {
  const UtcMicros began = scheduler_->nowUtc();
  QString last;
  while (true) {
    const TunnelSnapshot snapshot = co_await readSnapshot();
    const auto found = blocker(scheduler_->nowUtc(), snapshot);
    if (!found) co_return snapshot;
    last = *found;
    // An error phase ends the wait at once with the host's raw code, or an empty one if it gave
    // none.
    if (snapshot.phase() == TunnelPhase::error) {
      throw StateError(QStringLiteral("native_tunnel_error:") +
                       snapshot.fields().rawLastErrorCode.value_or(QString()));
    }
    // The time is tested after the reading, so at least one snapshot is judged, and a slow read
    // can carry the wait past 90 s.
    if (since(began) >= 90s) break;
    co_await sleepFor(*scheduler_, 1000ms);
  }
  throw StateError(notReadyPrefix + last);
}

// The service's own return is not taken as proof; the host must report idle within about 45 s of
// polling.
QCoro::Task<void> NativeReleaseSmokeRunnerBase::disconnect() {
  co_await withTimeout(*scheduler_, services_.disconnect(), 30'000ms);
  const UtcMicros began = scheduler_->nowUtc();
  while (true) {
    const TunnelSnapshot snapshot = co_await readSnapshot();
    if (snapshot.phase() == TunnelPhase::idle) {
      // Cleared before the record is written, so a failing write does not cause a second
      // disconnect or block the preference restore.
      connectRequested_ = false;
      result_.record(QStringLiteral("native_idle"), snapshot);
      co_return;
    }
    if (since(began) >= 45s) break;
    co_await sleepFor(*scheduler_, 1000ms);
  }
  fail("disconnect_did_not_reach_native_idle");
}

// Can be called twice: once the mode is given back the saved value is gone and a second call
// returns at once. If the restore throws, the value stays for `run()` to try again.
QCoro::Task<void> NativeReleaseSmokeRunnerBase::restorePreference() {
  if (!savedKillSwitchMode_) co_return;
  co_await restoreKillSwitchPreference(*scheduler_, *bridge_, services_.killSwitch,
                                       *savedKillSwitchMode_);
  savedKillSwitchMode_.reset();
  result_.record(QStringLiteral("kill_switch_preference_restored"));
}

QCoro::Task<void> NativeReleaseSmokeRunnerBase::requireBaselineEgress() {
  // Awaited in a statement of its own: g++ 12 mishandles the task temporary
  // of a co_await inside a comparison.
  const QString egress = co_await measureEgress();
  // Compares text exactly with the address measured before the connect.
  if (egress != baseline_) fail("disconnect_did_not_restore_baseline_egress");
  result_.record(QStringLiteral("disconnected_and_egress_restored"));
}

// These are constants, not measurements. They hold only after a probe has returned and its egress
// has been compared with the baseline, so callers build the proof last.
nlohmann::ordered_json NativeReleaseSmokeRunnerBase::protectedHttpsProof() {
  nlohmann::ordered_json proof = nlohmann::ordered_json::object();
  proof["https_status"] = 200;
  proof["tls_certificate_verified"] = true;
  proof["cache_busting_nonce"] = true;
  proof["https_nonce_echo_verified"] = true;
  proof["egress_changed"] = true;
  return proof;
}

// Gives derived runners in other source files the same error type as the file-local `fail`, with
// text built at run time.
void NativeReleaseSmokeRunnerBase::failCheck(const QString& text) {
  throw StateError(text);
}

}  // namespace qm::client::vpn
