/*
 * Carries tunnel operations from the client to the host's control API, and host events back to the
 * client's streams. A connect passes through the reconnect authority and the generation check,
 * then through WindowsTunnelControlApi, which inlines the routing asset before the base call sends
 * it. Snapshots, whether pushed or asked for, go through mapHostSnapshot. Operations that must
 * cancel a pending connect raise the shared generation, and dispose raises it too before closing
 * the streams. Coroutines copy the control API pointer before they wait, so the call's target
 * outlives the bridge if need be. The providers at the end expose the bridge and the capabilities
 * read from its diagnostics.
 */
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"

#include <nlohmann/json.hpp>

#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/core/errors.hpp"
#include "client/core/local_file.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::tunnel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr char kHandoffSchema[] = "quellmark.host-runtime-handoff.v1";

// Milliseconds become microseconds: 1,700,000,000,000 ms gives 1,700,000,000,000,000 µs. No value
// stays no value, which is different from time zero.
std::optional<UtcMicros> fromEpochMs(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  std::int64_t micros = 0;
  // The multiplication is checked because signed overflow is undefined behaviour in C++. The limit
  // is about 9.2e15 ms either way, and one time beyond it fails the mapping of the whole snapshot.
  if (__builtin_mul_overflow(*ms, std::int64_t{1000}, &micros)) {
    throw FormatException(QStringLiteral("host snapshot time is out of range"));
  }
  return UtcMicros(std::chrono::microseconds(micros));
}

// Decides whether the host's last error belongs in the client's snapshot. The phases listed first
// keep it whatever it says; otherwise it is dropped, so a plain connected snapshot does not show
// an old failure. The one exception is a rollback, recognised by its error code and message
// together.
bool keepsErrorFields(const tunnel_api::TunnelSnapshot& host) {
  switch (host.phase) {
    case TunnelPhase::error:
    case TunnelPhase::blocked:
    case TunnelPhase::permissionRequired:
    case TunnelPhase::degraded:
    case TunnelPhase::reconnecting:
      return true;
    default:
      break;
  }
  // An engine rollback: the previous engine is running again after a failed start.
  const bool up = host.phase == TunnelPhase::connected || host.phase == TunnelPhase::degraded;
  // The code alone is not enough: the message must also say that the previous engine was restored.
  // It is lowered first, so "Previous engine restored" matches as well.
  return up && tunnelErrorCodeFromWire(host.lastErrorCode) == TunnelErrorCode::hostStartFailed &&
         host.lastErrorMessage &&
         host.lastErrorMessage->toLower().contains(QStringLiteral("previous engine restored"));
}

// Serves twice: it is the marker searched for in the host's message, and the raw code the client's
// snapshot then carries.
const QString kSmartAwgRequiresKillSwitch = QStringLiteral("awg_smart_requires_kill_switch");

// The tunnel service files its refusal of Smart AmneziaWG without the kill
// switch under the bundle's code; the bundle is sound and the cause is the
// person's own setting, so the snapshot says so.
bool isSettingRefusal(const tunnel_api::TunnelSnapshot& host) {
  return tunnelErrorCodeFromWire(host.lastErrorCode) == TunnelErrorCode::runtimeBundleInvalid &&
         host.lastErrorMessage && host.lastErrorMessage->contains(kSmartAwgRequiresKillSwitch);
}

tunnel_api::HostApiError invalidRoutingAsset() {
  return tunnel_api::HostApiError(QStringLiteral("invalid_routing_asset"), std::nullopt);
}

// The whole file, 1 byte to 8 MiB; anything else (a link, a FIFO, a folder)
// is an invalid asset. Owner and mode are the asset cache's own business.
QByteArray readRoutingAsset(const std::string& path) {
  // The size cap is passed to the reader, so an oversized file is refused there. The owner and
  // write-permission checks are switched off for this read only, through its own rules object.
  LocalFileRules rules;
  rules.maxBytes = static_cast<std::size_t>(kMaxRoutingAssetBytes);
  rules.checkOwner = false;
  rules.refuseWritableByOthers = false;
  const auto read = readSmallLocalFile(path, rules);
  // An empty file is refused like an unreadable one, so the caller gets at least one byte or an
  // exception.
  if (!read || (*read).empty()) throw invalidRoutingAsset();
  const std::string& bytes = *read;
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// A missing key and a JSON null both mean no text. Another type throws instead of being ignored,
// so a number under "reason" fails the whole fromJson, unlike the flags and counts, which fall
// back to a default.
std::optional<QString> optionalText(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw FormatException(QStringLiteral("%1 must be a string").arg(QLatin1String(key)));
  }
  return QString::fromStdString(it->get<std::string>());
}

// Reads a count leniently: a missing key, a string or another non-number gives 0 instead of an
// error. Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2.
std::int64_t countAt(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  }
  if (it->is_number_float()) {
    const double d = std::trunc(it->get<double>());
    // Converting a double outside the int64 range is undefined, so the bounds sit just inside the
    // limit of about 9.22e18. The negated form also catches NaN, for which both comparisons are
    // false, and gives 0.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// One item that is not a string rejects the whole list, so ["a", 1] gives no set rather than a set
// with "a". Duplicates collapse, and an empty array gives an empty set, not nullopt.
std::optional<std::set<QString>> stringSet(const json& list) {
  if (!list.is_array()) return std::nullopt;
  std::set<QString> out;
  for (const auto& item : list) {
    if (!item.is_string()) return std::nullopt;
    out.insert(QString::fromStdString(item.get<std::string>()));
  }
  return out;
}

}  // namespace

// --- AppleNetworkExtensionRepairResult ---

AppleNetworkExtensionRepairResult AppleNetworkExtensionRepairResult::fromJson(const json& object) {
  AppleNetworkExtensionRepairResult r;
  // The trimmed text is used only for the test; a usable value is returned with its spaces kept.
  // Missing, non-text and blank values all become "unknown".
  auto nonBlank = [&](const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return QStringLiteral("unknown");
    const QString v = QString::fromStdString(it->get<std::string>());
    return v.trimmed().isEmpty() ? QStringLiteral("unknown") : v;
  };
  // Only a real JSON true counts; the text "true" or the number 1 gives false.
  auto flag = [&](const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
  };
  r.platform = nonBlank("platform");
  r.action = nonBlank("action");
  r.supported = flag("supported");
  r.onDemandRestored = flag("on_demand_restored");
  // This flag defaults the other way from the others: only an explicit false makes it false, while
  // a missing or non-boolean value gives true, matching the field's default.
  const auto untouched = object.find("third_party_profiles_untouched");
  r.thirdPartyProfilesUntouched =
      !(untouched != object.end() && untouched->is_boolean() && !untouched->get<bool>());
  r.profileResetCount = countAt(object, "profile_reset_count");
  r.profileReloadCount = countAt(object, "profile_reload_count");
  r.reason = optionalText(object, "reason");
  r.errorCode = optionalText(object, "error_code");
  r.errorMessage = optionalText(object, "error_message");
  return r;
}

ordered_json AppleNetworkExtensionRepairResult::toJson() const {
  ordered_json out = ordered_json::object();
  out["platform"] = platform.toStdString();
  out["supported"] = supported;
  out["action"] = action.toStdString();
  out["profile_reset_count"] = profileResetCount;
  out["profile_reload_count"] = profileReloadCount;
  out["third_party_profiles_untouched"] = thirdPartyProfilesUntouched;
  out["on_demand_restored"] = onDemandRestored;
  // The three optional texts are left out when unset rather than written as null. fromJson reads a
  // missing key as unset, so the value survives a round trip.
  if (reason) out["reason"] = reason->toStdString();
  if (errorCode) out["error_code"] = errorCode->toStdString();
  if (errorMessage) out["error_message"] = errorMessage->toStdString();
  return out;
}

// A cause of "sign-out" gives "[CONNECT] Disconnect requested (sign-out)". An empty cause is
// spelled out so the brackets are never empty.
QString disconnectRequestedLine(const QString& cause) {
  return QStringLiteral("[CONNECT] Disconnect requested (") +
         (cause.isEmpty() ? QStringLiteral("no cause given") : cause) + QLatin1Char(')');
}

// --- mapping ---

TunnelSnapshot mapHostSnapshot(const tunnel_api::TunnelSnapshot& host) {
  // Copies the host record field by field, so a new host field reaches the client only when a line
  // is added here. Three epoch times are converted to microsecond time points and can throw;
  // pauseUntilEpochMs stays in milliseconds, as its name says.
  TunnelSnapshot::Fields f{.phase = host.phase};
  f.protocol = host.protocol;
  f.serverId = host.serverId;
  f.selectedProtocol = host.selectedProtocol;
  f.routingMode = host.routingMode;
  f.connectedSince = fromEpochMs(host.connectedSinceEpochMs);
  f.runtimeStartedAt = fromEpochMs(host.runtimeStartedAtEpochMs);
  f.bytesUp = host.bytesUp;
  f.bytesDown = host.bytesDown;
  f.lastHandshakeAt = fromEpochMs(host.lastHandshakeAtEpochMs);
  f.killSwitchArmed = host.killSwitchArmed;
  f.killSwitchMode = host.killSwitchMode;
  f.killSwitchCapability = host.killSwitchCapability;
  f.pauseUntilEpochMs = host.pauseUntilEpochMs;
  f.protectionReasonCode = host.protectionReasonCode;
  f.shieldBlockedResponses = host.shieldBlockedResponses;
  f.shieldCounterReasonCode = host.shieldCounterReasonCode;
  f.appliedWfpFilterCount = host.appliedWfpFilterCount;
  f.alwaysOnEnabled = host.alwaysOnEnabled;
  f.lockdownEnabled = host.lockdownEnabled;
  f.enforceRoutesEnabled = host.enforceRoutesEnabled;
  f.includeAllNetworksEnabled = host.includeAllNetworksEnabled;
  f.strictDnsRequired = host.strictDnsRequired;
  f.strictDnsApplied = host.strictDnsApplied;
  f.strictDnsProofId = host.strictDnsProofId;
  f.filteringDegraded = host.filteringDegraded;
  // For a snapshot that keeps no error the three error fields stay at their defaults, even if the
  // host sent a code.
  if (keepsErrorFields(host)) {
    f.lastErrorCode = tunnelErrorCodeFromWire(host.lastErrorCode);
    f.rawLastErrorCode = host.lastErrorCode;
    f.lastErrorMessage = host.lastErrorMessage;
    // Runs after the plain copy because it overrides both codes. The host's message is left as it
    // came, so the original wording is still there to read.
    if (isSettingRefusal(host)) {
      f.lastErrorCode = TunnelErrorCode::protocolUnsupported;
      f.rawLastErrorCode = kSmartAwgRequiresKillSwitch;
    }
  }
  return TunnelSnapshot(std::move(f));
}

// --- routing-asset inlining ---

QString inlineVerifiedRoutingAssetContent(const QString& handoff) {
  // Text that is not a hand-off of the expected schema, or that has no asset object, comes back
  // exactly as given, not re-serialised. Only once an asset needs its file does a problem become
  // an error.
  ordered_json document;
  try {
    document = ordered_json::parse(handoff.toStdString());
  } catch (const json::exception&) {
    return handoff;
  }
  if (!document.is_object()) return handoff;
  const auto schema = document.find("schema");
  if (schema == document.end() || !schema->is_string() ||
      schema->get<std::string>() != kHandoffSchema) {
    return handoff;
  }
  const auto assetIt = document.find("verified_routing_asset");
  if (assetIt == document.end() || !assetIt->is_object()) return handoff;
  const ordered_json& asset = *assetIt;
  // Content already inlined as a string is left alone and the file is not read, so running this a
  // second time on its own result changes nothing.
  if (const auto content = asset.find("content_base64");
      content != asset.end() && content->is_string()) {
    return handoff;
  }
  const auto path = asset.find("file_path");
  // From here the asset has neither content nor a usable path, so sending it on would give the
  // host nothing to load. It fails as an invalid asset instead.
  if (path == asset.end() || !path->is_string() || path->get<std::string>().empty()) {
    throw invalidRoutingAsset();
  }
  const QByteArray bytes = readRoutingAsset(path->get<std::string>());

  ordered_json inlined = ordered_json::object();
  for (auto it = asset.begin(); it != asset.end(); ++it) {
    // The path and the rules are dropped because the file's bytes take their place. A
    // content_base64 that got this far is not a string, and is dropped so that the real one is
    // added below.
    if (it.key() == "file_path" || it.key() == "rules" || it.key() == "content_base64") continue;
    inlined[it.key()] = it.value();
  }
  // Base64 turns 3 bytes into 4 characters, so a file at the 8,388,608-byte limit adds 11,184,812
  // characters to the hand-off.
  inlined["content_base64"] = bytes.toBase64().toStdString();
  ordered_json copy = document;
  // Assigning to an existing key of an ordered object keeps its position, so the other members of
  // the hand-off stay in their order. The dump that follows is compact and leaves non-ASCII text
  // unescaped.
  copy["verified_routing_asset"] = std::move(inlined);
  return QString::fromStdString(copy.dump(-1, ' ', false, json::error_handler_t::strict));
}

// An asset failure is thrown before the base call, so the host receives no connect for it. The
// caller gets the exception when it awaits the task.
QCoro::Task<void> WindowsTunnelControlApi::connect(QString runtimeBundleJson) {
  const QString handoff = inlineVerifiedRoutingAssetContent(runtimeBundleJson);
  co_await tunnel_api::TunnelControlApi::connect(handoff);
}

// --- the channel bridge ---

ChannelTunnelHostBridge::ChannelTunnelHostBridge(tunnel_api::BinaryMessenger& messenger,
                                                 Options options)
    : messenger_(&messenger),
      controlApi_(options.controlApi ? std::move(options.controlApi)
                                     : std::make_shared<tunnel_api::TunnelControlApi>(messenger)),
      notificationBase_(std::move(options.notificationSessionApiBaseUrl)),
      registersEvents_(options.registerEventApi),
      authority_(options.authority ? options.authority : &NativeReconnectAuthority::instance()) {
  // Registers this object by raw pointer as the event handler, so it must be unregistered before
  // it goes away; dispose does that. A bridge built with registerEventApi false neither registers
  // nor unregisters.
  if (registersEvents_) tunnel_api::setUpTunnelEventApi(*messenger_, this);
}

// The shared flag is cleared for coroutines still suspended in connect. They hold their own copy
// of the pointer and can read it after the bridge's members are gone.
ChannelTunnelHostBridge::~ChannelTunnelHostBridge() {
  dispose();
  *alive_ = false;
}

// Checks its right to go on after the waits that precede the host call, since a disconnect, pause
// or disposal may run while it is suspended. For example, a connect that starts at generation 4
// and finds 5 after a wait throws instead of bringing the tunnel up again.
QCoro::Task<void> ChannelTunnelHostBridge::connect(QString handoff) {
  const std::int64_t generation = generation_;
  if (disposed_) throw StateError(QStringLiteral("Tunnel bridge is disposed"));
  // Copied to locals because this may be destroyed during a wait: after each one, alive is tested
  // before any member is touched.
  auto alive = alive_;
  auto* authority = authority_;
  const std::optional<QString> binding = co_await authority->currentBinding();
  if (!*alive) throw StateError(QStringLiteral("Tunnel bridge is disposed"));
  // An enabled authority without a binding refuses the connect. When the authority is disabled a
  // missing binding is normal, and the hand-off goes out unbound further down.
  if (authority->enabled() && !binding) {
    throw StateError(QStringLiteral("Native reconnect authority is retired"));
  }
  co_await primeNotificationSessionContext();
  if (!*alive || disposed_ || generation_ != generation) {
    throw StateError(QStringLiteral("Tunnel connect was canceled by cleanup"));
  }
  // Taken only after the check above has shown that the bridge still exists. The copy then keeps
  // the control API alive through the remaining waits.
  auto control = controlApi_;
  if (!authority->enabled()) {
    co_await control->connect(handoff);
    co_return;
  }
  // The binding is read again because it may have changed during the waits. Sending the hand-off
  // with the first answer could tie the tunnel to a binding that is no longer current.
  const std::optional<QString> again = co_await authority->currentBinding();
  if (again != binding) {
    throw StateError(QStringLiteral("Native reconnect authority changed during connect"));
  }
  // The second binding read was itself a wait, so the cancel check is repeated. Nothing suspends
  // between here and the host call, so the result still holds when the connect is sent.
  if (!*alive || disposed_ || generation_ != generation) {
    throw StateError(QStringLiteral("Tunnel connect was canceled by cleanup"));
  }
  const QString bound = NativeReconnectAuthority::bindHandoff(handoff, *again);
  co_await control->connect(bound);
}

QCoro::Task<void> ChannelTunnelHostBridge::disconnect() {
  // Raised before the first wait, so a connect that is still preparing sees the change and gives
  // up even if the host is slow to answer the disconnect.
  ++generation_;
  auto control = controlApi_;
  co_await control->disconnect();
}

// Leaves the generation alone, as resume does, so a connect still in preparation is not cancelled
// by it.
QCoro::Task<void> ChannelTunnelHostBridge::reconnect() {
  auto control = controlApi_;
  co_await control->reconnect();
}

QCoro::Task<void> ChannelTunnelHostBridge::pause(std::int64_t durationMinutes) {
  // A pause also cancels a connect in preparation; otherwise that connect could start the tunnel
  // again after the pause was sent.
  ++generation_;
  auto control = controlApi_;
  const std::optional<QString> noHost;
  co_await control->pause(durationMinutes, QStringLiteral("manual"), noHost);
}

QCoro::Task<void> ChannelTunnelHostBridge::resume() {
  auto control = controlApi_;
  co_await control->resume();
}

QCoro::Task<bool> ChannelTunnelHostBridge::prepareForFailover() {
  // Raised even if the host then answers false, so a connect pending at this moment must be asked
  // for again.
  ++generation_;
  auto control = controlApi_;
  co_return co_await control->prepareForFailover();
}

QCoro::Task<void> ChannelTunnelHostBridge::forgetResumableRuntimeProfile() {
  // Cancels a pending connect, which could otherwise hand the host a new profile just after the
  // old one was forgotten.
  ++generation_;
  auto control = controlApi_;
  co_await control->forgetResumableRuntimeProfile();
}

QCoro::Task<void> ChannelTunnelHostBridge::setKillSwitchEnabled(bool enabled) {
  auto control = controlApi_;
  co_await control->setKillSwitchEnabled(enabled);
}

QCoro::Task<QString> ChannelTunnelHostBridge::exportDiagnostics() {
  auto control = controlApi_;
  co_return co_await control->exportDiagnostics();
}

QCoro::Task<QString> ChannelTunnelHostBridge::getOrCreateAwgClientPublicKey() {
  auto control = controlApi_;
  co_return co_await control->getOrCreateAwgClientPublicKey();
}

QCoro::Task<TunnelSnapshot> ChannelTunnelHostBridge::getSnapshot() {
  auto control = controlApi_;
  const tunnel_api::TunnelSnapshot host = co_await control->getSnapshot();
  // Uses the same mapping as pushed snapshots, so a snapshot asked for and one from the stream
  // read alike. The result goes to the caller only and is not added to the stream.
  co_return mapHostSnapshot(host);
}

QCoro::Task<PhysicalNetworkSnapshot> ChannelTunnelHostBridge::getPhysicalNetwork() {
  auto control = controlApi_;
  const QString text = co_await control->getPhysicalNetwork();
  json value;
  try {
    value = json::parse(text.toStdString());
  } catch (const json::exception& e) {
    throw FormatException(QStringLiteral("physical network is not JSON: ") +
                          QString::fromUtf8(e.what()));
  }
  // Two kinds of bad answer are kept apart: text that is not JSON throws, while valid JSON that is
  // not an object, such as null, counts as an unknown network.
  if (!value.is_object()) co_return PhysicalNetworkSnapshot::unknown();
  co_return PhysicalNetworkSnapshot::fromJson(value);
}

QCoro::Task<bool> ChannelTunnelHostBridge::releaseFailedInitialAttempt(QString attemptId) {
  // The API object lives in the coroutine's frame, so it stays valid until the host has answered.
  tunnel_api::AndroidInitialAttemptApi api(*messenger_);
  co_return co_await api.releaseFailedInitialAttempt(std::move(attemptId));
}

// Answers at once without asking the host: on Windows the repair is unsupported, and the counts
// stay 0 because nothing was reset or reloaded.
QCoro::Task<AppleNetworkExtensionRepairResult>
ChannelTunnelHostBridge::repairAppleNetworkExtension() {
  AppleNetworkExtensionRepairResult r;
  r.platform = QStringLiteral("windows");
  r.supported = false;
  r.action = QStringLiteral("unsupported_platform");
  r.thirdPartyProfilesUntouched = true;
  r.onDemandRestored = false;
  co_return r;
}

QCoro::Task<tunnel_api::WifiIdentityPermissionResult>
ChannelTunnelHostBridge::requestWifiIdentityPermission() {
  tunnel_api::WifiIdentityPermissionApi api(*messenger_);
  co_return co_await api.requestWifiIdentityPermission();
}

QCoro::Task<bool> ChannelTunnelHostBridge::openAppPermissionSettings() {
  tunnel_api::WifiIdentityPermissionApi api(*messenger_);
  co_return co_await api.openAppPermissionSettings();
}

QCoro::Task<tunnel_api::TunnelInstallStatus> ChannelTunnelHostBridge::installStatus() {
  auto control = controlApi_;
  const std::optional<tunnel_api::TunnelInstallStatus> status = co_await control->installStatus();
  // A missing answer becomes an error here, so callers never have to treat "no status" as a status
  // of the service.
  if (!status) throw StateError(QStringLiteral("The host answered no tunnel service status"));
  const tunnel_api::TunnelInstallStatus answer = *status;
  co_return answer;
}

QCoro::Task<void> ChannelTunnelHostBridge::primeNotificationSessionContext() {
  co_return;  // no notification session in this build
}

// Safe to call again, since the destructor calls it too after an owner may have done so. The flag
// is set first, so an event arriving during the teardown is ignored; the handler is then
// unregistered before the streams it feeds are closed.
void ChannelTunnelHostBridge::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  if (registersEvents_) tunnel_api::setUpTunnelEventApi(*messenger_, nullptr);
  snapshots_.close();
  userDisconnects_.close();
  logLines_.close();
}

void ChannelTunnelHostBridge::onSnapshot(const tunnel_api::TunnelSnapshot& snapshot) {
  if (disposed_) return;
  // A snapshot whose time cannot be converted throws in the mapping, before anything reaches the
  // stream.
  snapshots_.add(mapHostSnapshot(snapshot));
}

void ChannelTunnelHostBridge::onLogLine(const QString& line) {
  if (disposed_) return;
  // Kept besides the stream so that a reader who comes late can still see the latest lines: the
  // 201st line pushes out the oldest. The buffer is not cleared by dispose.
  recentLines_.push_back(line);
  while (recentLines_.size() > kRecentLineLimit) recentLines_.pop_front();
  logLines_.add(line);
}

void ChannelTunnelHostBridge::onUserDisconnectRequested(std::int64_t requestId) {
  // Only positive request ids are passed on; zero and negative ones are dropped silently.
  if (disposed_ || requestId <= 0) return;
  userDisconnects_.add(requestId);
}

std::shared_ptr<ChannelTunnelHostBridge> createPlatformTunnelHostBridge(
    tunnel_api::BinaryMessenger& messenger) {
  ChannelTunnelHostBridge::Options options;
  // The Windows control API must be passed in explicitly. The bridge's default is the plain
  // TunnelControlApi, whose connect would send the routing asset as a file path.
  options.controlApi = std::make_shared<WindowsTunnelControlApi>(messenger);
  return std::make_shared<ChannelTunnelHostBridge>(messenger, std::move(options));
}

std::optional<std::set<QString>> hostCapabilitiesFromDiagnostics(const QString& text) {
  // Parsing without exceptions gives a discarded value for broken text, which becomes nullopt.
  // Callers must keep that apart from the empty set, which means that the host answered and named
  // nothing.
  const json document = json::parse(text.toStdString(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  if (!document.is_object()) return std::set<QString>{};
  // A top-level member decides the result even when it is unusable: {"host_capabilities": 5} gives
  // the empty set, and the wrapped text is not looked at.
  if (const auto list = document.find("host_capabilities"); list != document.end()) {
    return stringSet(*list).value_or(std::set<QString>{});
  }
  // The service's export arrives wrapped as {"diagnostics": "<JSON text>"};
  // its capabilities are inside that text.
  const auto inner = document.find("diagnostics");
  if (inner == document.end() || !inner->is_string()) return std::set<QString>{};
  const json diagnostics = json::parse(inner->get<std::string>(), nullptr, false);
  if (diagnostics.is_discarded()) return std::nullopt;
  if (!diagnostics.is_object()) return std::set<QString>{};
  const auto list = diagnostics.find("host_capabilities");
  if (list == diagnostics.end()) return std::set<QString>{};
  return stringSet(*list).value_or(std::set<QString>{});
}

// There is no default bridge: reading this provider without an override throws, so a missing
// set-up shows at the first use.
const Provider<std::shared_ptr<TunnelHostBridge>> tunnelHostBridgeProvider{
    "tunnelHostBridgeProvider", [](Ref) -> std::shared_ptr<TunnelHostBridge> {
      throw UnimplementedError(QStringLiteral(
          "tunnelHostBridgeProvider must be overridden with a platform-specific implementation"));
    }};

const Provider<bool> nativePauseSupportedProvider{
    "nativePauseSupportedProvider", [](Ref ref) {
      const auto bridge = ref.watch(tunnelHostBridgeProvider);
      // Asks for the concrete class, so another TunnelHostBridge, such as a test double, counts as
      // having no native pause even if it implements NativePauseHostBridge.
      return dynamic_cast<ChannelTunnelHostBridge*>(bridge.get()) != nullptr;
    }};

const AsyncProvider<std::set<QString>> tunnelRuntimeCapabilitiesProvider{
    "tunnelRuntimeCapabilitiesProvider", [](Ref ref) -> QCoro::Task<std::set<QString>> {
      // A host that could not be read told nothing: its failure stays a
      // failure (read again by readTunnelRuntimeCapabilities), never the
      // empty set of a host that runs nothing special.
      const std::shared_ptr<TunnelHostBridge> bridge = ref.watch(tunnelHostBridgeProvider);
      // The local shared pointer above keeps the bridge alive during this wait, even if the
      // provider is given another bridge meanwhile.
      const QString text = co_await bridge->exportDiagnostics();
      const std::optional<std::set<QString>> capabilities = hostCapabilitiesFromDiagnostics(text);
      if (!capabilities) {
        throw FormatException(QStringLiteral("The host's diagnostics export is not JSON"));
      }
      co_return std::set<QString>(*capabilities);
    }};

QCoro::Task<std::set<QString>> readTunnelRuntimeCapabilities(ProviderContainer& container) {
  // isCreated is tested first, so a provider not yet used is not read just to look for an error.
  // Only a failed result is thrown away; a good one is reused without asking the host again.
  if (container.isCreated(tunnelRuntimeCapabilitiesProvider) &&
      container.read(tunnelRuntimeCapabilitiesProvider).hasError()) {
    container.invalidate(tunnelRuntimeCapabilitiesProvider);
  }
  co_return co_await container.future(tunnelRuntimeCapabilitiesProvider);
}

}  // namespace qm::client::tunnel
