/*
 * Fetches setup text from the host and turns the outcome into a status with, at best, one
 * activation code. The controller asks the bridge for a payload, and the bridge maps the channel's
 * reply or error to one. Only an `imported` payload goes on: its text must pass the screening in
 * isUnsafeNativeSetupPayload before the parse function sees it, and a refusal by either ends as
 * `badPayload`. The screening looks for signs of foreign content and does not require a code, so
 * finding exactly one remains the parser's task.
 */
#include "client/app/features/onboarding/domain/client_native_setup_import.hpp"

#include <QRegularExpression>
#include <QRegularExpressionMatchIterator>

#include "client/app/features/onboarding/domain/activation_setup_input_parser.hpp"
#include "client/app/features/onboarding/domain/setup_text_rules.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::onboarding {
namespace {

using tunnel_api::EncodableMap;
using tunnel_api::EncodableValue;

// Patterns of the screening step, separate from the parser's own set, so a change to one set does
// not reach the other.
struct ImportPatterns {
  QRegularExpression activationCode =
      compileSetupPattern(u"QM-[A-Z0-9]{4}(?:-[A-Z0-9]{4}){3}", true);
  QRegularExpression absoluteUrl = compileSetupPattern(u"\\b[a-z][a-z0-9+.-]*://\\S+", true);
  // Unlike the parser's pattern this one also matches when nothing follows the colon.
  // layerIsUnsafe then decides by the scheme name whether the match is refused.
  QRegularExpression schemeWithoutSlashes = compileSetupPattern(
      u"\\b(?:https?|quellmark|happ|hiddify|v2ray|v2rayng|v2box|foxray|potatso|surge|stash|"
      u"shadowrocket|streisand|outline|surfboard|quantumult|quantumult-x|loon|nekobox|nekoray|"
      u"sagernet|vless|vmess|trojan|ss|ssr|tuic|hy2|hysteria|hysteria2|wireguard|wg|amneziawg|"
      u"sing-box|singbox|mihomo|clash|clash-meta|javascript|data|file|intent):(?!//)\\S*",
      true);
  // Here a "type" or "protocol" key counts whatever its value is, as long as "{" or "," comes
  // before it.
  QRegularExpression rawClientConfigMarker = compileSetupPattern(
      u"[{,]\\s*\"?(?:outbounds?|inbounds?|proxies|proxy-groups|rules|dns|routing|type|"
      u"protocol)\"?\\s*:",
      true);
  QRegularExpression unsafeControlCharacter =
      compileSetupPattern(u"[\\x00-\\x08\\x0B\\x0C\\x0E-\\x1F\\x7F]", false);
};

const ImportPatterns& importPatterns() {
  static const ImportPatterns instance;
  return instance;
}

// Walks the map entry by entry because keys may be of other types than string; those are passed
// over. The returned pointer points into the map and is valid only while the map lives unchanged.
const EncodableValue* mapEntry(const EncodableMap& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (const auto* text = k.as<std::string>(); text && *text == key) return &v;
  }
  return nullptr;
}

// A missing entry and one that is not a string both give none, so callers cannot tell them apart.
std::optional<QString> stringEntry(const EncodableMap& map, std::string_view key) {
  const EncodableValue* value = mapEntry(map, key);
  if (!value) return std::nullopt;
  if (const auto* text = value->as<std::string>()) return QString::fromStdString(*text);
  return std::nullopt;
}

// Looks for a link or a listed scheme hidden in a parameter's value: "next=data%3Ax" decodes to
// "data:x" and is reported. A parameter without "=" counts as having an empty value.
bool queryContainsNestedUrlOrScheme(const QString& link) {
  const QString rawQuery = rawQueryOf(link);
  if (rawQuery.isEmpty()) return false;
  const ImportPatterns& p = importPatterns();
  for (const QString& param : rawQuery.split(u'&')) {
    const qsizetype eq = param.indexOf(u'=');
    const QString rawValue = eq < 0 ? QString() : param.mid(eq + 1);
    const auto value = decodeSetupComponent(rawValue, true);
    // A value that cannot be decoded cannot be checked, so it is reported like a nested link.
    if (!value) return true;
    const QString checked = withWellFormedSurrogates(*value);
    if (p.absoluteUrl.match(checked).hasMatch() ||
        p.schemeWithoutSlashes.match(checked).hasMatch()) {
      return true;
    }
  }
  return false;
}

// Looser than the parser's link check: path and parameter names are not looked at here, only the
// origin and what the query values contain. webHost must be in lower case, as only the link's host
// is folded.
bool isTrustedNativeSetupUrl(const QString& link, const QString& webHost) {
  const auto uri = Uri::parse(link);
  if (!uri || uri->userInfo || uri->fragment) return false;
  const QString scheme = toLowerAscii(uri->scheme);
  const QString host = toLowerAscii(uri->host);
  bool trustedOrigin = false;
  if (scheme == u"quellmark") {
    trustedOrigin = !uri->port && (host == u"activate" || host == u"setup");
  } else if (scheme == u"https") {
    trustedOrigin = (!uri->port || *uri->port == 443) && !webHost.isEmpty() && host == webHost;
  }
  return trustedOrigin && !queryContainsNestedUrlOrScheme(link);
}

// Judges one layer of the text. The caller passes it through withWellFormedSurrogates first, since
// the patterns would find nothing in text with an unpaired surrogate.
bool layerIsUnsafe(const QString& layer, const QString& webHost) {
  const ImportPatterns& p = importPatterns();
  if (p.unsafeControlCharacter.match(layer).hasMatch()) return true;
  int codes = 0;
  auto codeIt = p.activationCode.globalMatch(layer);
  while (codeIt.hasNext()) {
    codeIt.next();
    // Only a second code is refused. None at all is fine, because an encoded code may show up in a
    // later layer.
    if (++codes >= 2) return true;
  }
  if (p.rawClientConfigMarker.match(layer).hasMatch()) return true;
  auto urlIt = p.absoluteUrl.globalMatch(layer);
  while (urlIt.hasNext()) {
    if (!isTrustedNativeSetupUrl(urlIt.next().captured(0), webHost)) return true;
  }
  auto schemeIt = p.schemeWithoutSlashes.globalMatch(layer);
  while (schemeIt.hasNext()) {
    const QString match = schemeIt.next().captured(0);
    const QString scheme = toLowerAscii(match.left(match.indexOf(u':')));
    // The two schemes that setup links use pass this test even without slashes; "http", "file" and
    // the other listed ones do not.
    if (scheme != u"quellmark" && scheme != u"https") return true;
  }
  return false;
}

}  // namespace

QString toString(ClientNativeSetupImportSource source) {
  switch (source) {
    case ClientNativeSetupImportSource::qrScan:
      return QStringLiteral("ClientNativeSetupImportSource.qrScan");
    case ClientNativeSetupImportSource::photoImport:
      return QStringLiteral("ClientNativeSetupImportSource.photoImport");
    case ClientNativeSetupImportSource::sharedText:
      return QStringLiteral("ClientNativeSetupImportSource.sharedText");
  }
  // Reached only by a value outside the enumerators, which gives an empty string.
  return {};
}

QString toString(ClientNativeSetupImportStatus status) {
  switch (status) {
    case ClientNativeSetupImportStatus::imported:
      return QStringLiteral("ClientNativeSetupImportStatus.imported");
    case ClientNativeSetupImportStatus::permissionDenied:
      return QStringLiteral("ClientNativeSetupImportStatus.permissionDenied");
    case ClientNativeSetupImportStatus::cancelled:
      return QStringLiteral("ClientNativeSetupImportStatus.cancelled");
    case ClientNativeSetupImportStatus::badPayload:
      return QStringLiteral("ClientNativeSetupImportStatus.badPayload");
    case ClientNativeSetupImportStatus::unavailable:
      return QStringLiteral("ClientNativeSetupImportStatus.unavailable");
  }
  return {};
}

// Anything that does not have the expected shape becomes `badPayload`: a reply that is not a map,
// a status that is missing or not a string, or an unknown status word. A new status word from the
// host therefore needs its own case here.
ClientNativeSetupImportPayload nativeSetupPayloadFromReply(const EncodableValue& reply) {
  using Status = ClientNativeSetupImportStatus;
  const auto* map = reply.as<EncodableMap>();
  if (!map) return {Status::badPayload, std::nullopt, std::nullopt};
  const auto status = stringEntry(*map, "status");
  if (!status) return {Status::badPayload, std::nullopt, std::nullopt};
  if (*status == u"imported") {
    const auto text = stringEntry(*map, "text");
    // Only a missing or non-string text fails here. An empty string goes through as `imported` and
    // is refused later by the screening.
    if (!text) return {Status::badPayload, std::nullopt, std::nullopt};
    return {Status::imported, text, std::nullopt};
  }
  if (*status == u"permissionDenied") return {Status::permissionDenied, std::nullopt, std::nullopt};
  if (*status == u"cancelled") return {Status::cancelled, std::nullopt, std::nullopt};
  if (*status == u"unavailable") {
    return {Status::unavailable, std::nullopt, stringEntry(*map, "blockedReason")};
  }
  return {Status::badPayload, std::nullopt, std::nullopt};
}

MethodChannelClientNativeSetupImportBridge::MethodChannelClientNativeSetupImportBridge(
    tunnel_api::BinaryMessenger& messenger)
    : channel_(messenger, QString::fromLatin1(kNativeSetupImportChannel)) {}

QCoro::Task<ClientNativeSetupImportPayload>
MethodChannelClientNativeSetupImportBridge::scanQrCode() {
  return invoke("scanQrCode");
}

QCoro::Task<ClientNativeSetupImportPayload>
MethodChannelClientNativeSetupImportBridge::importPhotoText() {
  return invoke("importPhotoText");
}

QCoro::Task<ClientNativeSetupImportPayload>
MethodChannelClientNativeSetupImportBridge::consumeSharedSetupText() {
  return invoke("consumeSharedSetupText");
}

// The method name is taken by value because a coroutine keeps its own copy of such a parameter,
// which stays valid across the wait.
QCoro::Task<ClientNativeSetupImportPayload> MethodChannelClientNativeSetupImportBridge::invoke(
    std::string method) {
  using Status = ClientNativeSetupImportStatus;
  EncodableValue reply;
  try {
    reply = co_await channel_.invokeMethod(std::move(method));
  } catch (const tunnel_api::MissingMethodHandlerException&) {
    co_return ClientNativeSetupImportPayload{Status::unavailable, std::nullopt, std::nullopt};
  } catch (const tunnel_api::HostApiError& error) {
    if (error.code() == u"permission_denied") {
      co_return ClientNativeSetupImportPayload{Status::permissionDenied, std::nullopt,
                                               std::nullopt};
    }
    if (error.code() == u"cancelled") {
      co_return ClientNativeSetupImportPayload{Status::cancelled, std::nullopt, std::nullopt};
    }
    if (error.code() == u"bad_payload") {
      co_return ClientNativeSetupImportPayload{Status::badPayload, std::nullopt, std::nullopt};
    }
    // Any other error code counts as `unavailable`, with the host's message kept as the blocked
    // reason.
    co_return ClientNativeSetupImportPayload{Status::unavailable, std::nullopt,
                                             error.hostMessage()};
  }
  co_return nativeSetupPayloadFromReply(reply);
}

// Screens the text as written and then its decoded layers. With "QM%252DAAAA..." the first
// decoding gives "QM%2DAAAA...", the second "QM-AAAA...", and the third changes nothing, which
// ends the check with false.
bool isUnsafeNativeSetupPayload(QStringView input, const QString& webHost) {
  const QString text = withWellFormedSurrogates(trimUnicode(input));
  if (text.isEmpty() || text.size() > kSetupInputMaxLength) return true;
  if (layerIsUnsafe(text, webHost)) return true;
  // Four decoded layers are examined; what a fifth decoding would reveal is
  // left to the parser's own, deeper layer checks.
  constexpr int kDecodedLayers = 4;
  QString layer = text;
  for (int i = 0; i < kDecodedLayers; ++i) {
    const auto decoded = decodeSetupComponent(layer, false);
    // Stricter than the parser, which merely stops decoding here: text that cannot be decoded is
    // refused.
    if (!decoded) return true;
    if (*decoded == layer) return false;
    const QString checked = withWellFormedSurrogates(*decoded);
    if (layerIsUnsafe(checked, webHost)) return true;
    layer = checked;
  }
  return false;
}

// The bridge is not owned and must outlive any import still waiting on it. parseCode must hold a
// callable, since calling an empty std::function throws. The web host is trimmed and lower-cased
// to suit the comparison in isTrustedNativeSetupUrl.
ClientNativeSetupImportController::ClientNativeSetupImportController(
    ClientNativeSetupImportBridge& bridge, ParseCode parseCode, QString webHost)
    : bridge_(&bridge),
      parseCode_(std::move(parseCode)),
      webHost_(toLowerAscii(trimUnicode(webHost))) {}

QCoro::Task<ClientNativeSetupImportResult> ClientNativeSetupImportController::importFrom(
    ClientNativeSetupImportSource source) {
  // Copied before the wait, so the outcome never reads a controller that was
  // discarded meanwhile.
  ClientNativeSetupImportBridge* bridge = bridge_;
  const ParseCode parseCode = parseCode_;
  const QString webHost = webHost_;
  ClientNativeSetupImportPayload payload;
  switch (source) {
    case ClientNativeSetupImportSource::qrScan:
      payload = co_await bridge->scanQrCode();
      break;
    case ClientNativeSetupImportSource::photoImport:
      payload = co_await bridge->importPhotoText();
      break;
    case ClientNativeSetupImportSource::sharedText:
      payload = co_await bridge->consumeSharedSetupText();
      break;
  }
  // The status is passed on as it is, while a blocked reason is dropped because the result has no
  // field for it.
  if (payload.status != ClientNativeSetupImportStatus::imported) {
    co_return ClientNativeSetupImportResult{source, payload.status, std::nullopt};
  }
  const QString text = payload.text.value_or(QString());
  // A payload without text becomes an empty string, which the screening refuses, so it also ends
  // as `badPayload`.
  if (!isUnsafeNativeSetupPayload(text, webHost)) {
    if (auto code = parseCode(text)) {
      co_return ClientNativeSetupImportResult{source, ClientNativeSetupImportStatus::imported,
                                              std::move(code)};
    }
  }
  co_return ClientNativeSetupImportResult{source, ClientNativeSetupImportStatus::badPayload,
                                          std::nullopt};
}

}  // namespace qm::client::onboarding
