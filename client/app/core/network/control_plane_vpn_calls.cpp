// The tunnel's calls: the runtime bundle, the server catalogue, the update
// manifest, the native configurations and the account's ad blocking.
#include "client/app/core/network/control_plane_client.hpp"

#include "client/app/core/network/control_plane_calls.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/core/scheduler.hpp"
#include "common/json/json.hpp"

namespace qm::client::network {

namespace {

// The scope check of the runtime bundle and catalogue calls.
void requireVpnScope(const QString& accessToken, const QString& scope) {
  const auto scopes = clientScopesFromAccessToken(accessToken);
  // A token whose scopes cannot be read is let through, which leaves the decision to the server.
  // Only a readable list that lacks a scope is refused locally.
  if (!scopes) return;
  if (!scopes->contains(QStringLiteral("vpn:session")) || !scopes->contains(scope)) {
    throw vpnScopeDenied();
  }
}

}  // namespace

// Asks for the tunnel's configuration, up to three times while the reply is malformed. Only a
// FormatException leads to another round; refusals and transport errors that sendJson gives up on
// leave at once. Scope and platform are checked first, so a hopeless request costs no traffic.
QCoro::Task<ClientRuntimeBundleResponse> HttpControlPlaneClient::fetchRuntimeBundle(
    RuntimeBundleRequest request) {
  requireVpnScope(request.accessToken, QStringLiteral("vpn:session"));
  if (request.transportRescue) {
    // Compared in lower case, so "Android" passes too. The check applies only when a rescue
    // transport is asked for.
    const QString p = request.clientPlatform.toLower();
    if (p != QLatin1String("android") && p != QLatin1String("windows")) {
      throw UnsupportedOperationError(QStringLiteral("transport_rescue_platform_unsupported"));
    }
  }
  const std::weak_ptr<const int> life = life_;
  QSet<QString> capabilities;
  if (config_.runtimeCapabilities) {
    // The callback may suspend long enough for this object to be destroyed, so life is checked
    // before any member is used again. Without a callback the set stays empty.
    capabilities = co_await config_.runtimeCapabilities();
    requireAlive(life);
  }
  QString lastFormatMessage;
  for (int k = 0; k < 3; ++k) {
    // Built anew in each round because the body is moved into the options and the options into
    // sendJson, which leaves nothing to reuse.
    Json body = Json::object();
    if (request.transportRescue) body["transport_rescue"] = utf8(*request.transportRescue);
    body["server_id"] = utf8(request.serverId);
    body["protocol"] = utf8(request.protocol);
    body["routing_mode"] = utf8(request.routingMode);
    if (request.clientPublicKey) body["client_public_key"] = utf8(*request.clientPublicKey);
    body["allow_lan"] = request.allowLan;
    body["kill_switch_requested"] = request.killSwitchRequested;
    body["client_platform"] = utf8(request.clientPlatform);
    body["client_version"] = utf8(config_.clientVersion);
    Json features = Json::array();
    for (const QString& f : runtimeTransportFeatures(request.clientPlatform, capabilities)) {
      features.push_back(utf8(f));
    }
    body["transport_features"] = std::move(features);
    // The qualifier is needed: the parameter named request hides the function of the same name.
    RequestOptions options =
        network::request("POST", QStringLiteral("/client/vpn/session"), request.accessToken);
    options.body = std::move(body);
    options.retryTransientFailures = true;
    std::exception_ptr error;
    try {
      HttpJsonResponse r = co_await sendJson(std::move(options));
      // The raw text is parsed a second time because fromJson takes this parser's root next to the
      // JSON already read by sendJson.
      const auto source = qm::json::parse(r.body.toStdString());
      if (!source) raiseFormat(QString::fromStdString(source.error().text()));
      co_return ClientRuntimeBundleResponse::fromJson(r.json, source->root(),
                                                      request.clientPlatform, request.protocol);
    } catch (const FormatException& e) {
      // Only the message is kept, and the wait happens after the handler, since C++ does not allow
      // co_await inside a catch block.
      lastFormatMessage = e.message();
    }
    // The waits are 250 ms after the first round and 500 ms after the second. There is none after
    // the third, because no further round would use it.
    if (k < 2) {
      co_await sleepFor(scheduler(), std::chrono::milliseconds{250} * (1 << k));
      requireAlive(life);
    }
  }
  // Reached only when all three rounds failed on format; the error reports the message of the last
  // one.
  throw malformedResponse(lastFormatMessage);
}

QCoro::Task<ClientCatalogResponse> HttpControlPlaneClient::fetchVpnCatalog(
    QString accessToken, std::optional<QString> etag) {
  // Not a coroutine itself: it hands back the other overload's task, with a default StopSignal.
  return fetchVpnCatalog(std::move(accessToken), std::move(etag), StopSignal());
}

QCoro::Task<ClientCatalogResponse> HttpControlPlaneClient::fetchVpnCatalog(
    QString accessToken, std::optional<QString> etag, StopSignal stop) {
  requireVpnScope(accessToken, QStringLiteral("vpn:catalog"));
  RequestOptions options = request("GET", QStringLiteral("/client/vpn/catalog"), accessToken);
  HeaderPairs headers{{QStringLiteral("X-Quellmark-Catalog-Country-Only"), QStringLiteral("1")}};
  // Sending back the tag of an earlier reply lets the server answer 304 when that catalogue is
  // still current.
  if (etag) headers.append({QStringLiteral("if-none-match"), *etag});
  options.headers = std::move(headers);
  options.allowStatuses = {200, 304};
  options.retryTransientFailures = true;
  options.stop = std::move(stop);
  HttpJsonResponse r = co_await sendJson(std::move(options));
  std::optional<QString> replyTag;
  for (const auto& [name, value] : r.headers) {
    // HTTP header names ignore letter case, so "ETag" and "etag" both match; the first match wins.
    if (name.compare("etag", Qt::CaseInsensitive) == 0) {
      replyTag = QString::fromUtf8(value);
      break;
    }
  }
  const auto normalized = normalizeOptionalSingleLineValue(replyTag);
  // A 304 has no body, so it has to be handled before fromJson reads a catalogue. The tag is
  // passed on in both cases.
  if (r.statusCode == 304) co_return ClientCatalogResponse::notModified(normalized);
  co_return ClientCatalogResponse::fromJson(r.json, normalized);
}

QCoro::Task<ClientUpdateManifestResponse> HttpControlPlaneClient::fetchClientUpdateManifest(
    QString channel, QString platform) {
  RequestOptions options =
      request("GET", QStringLiteral("/client/updates/%1/%2").arg(platform, channel));
  options.retryTransientFailures = true;
  HttpJsonResponse r = co_await sendJson(std::move(options));
  const auto manifest = ClientUpdateManifestResponse::fromJson(r.json);
  // The reply has to name what was asked for, or a manifest for another platform or channel could
  // be used. Both sides go through the same normalisation, so differences it removes do not count.
  if (normalizeManifestToken(manifest.platform, QStringLiteral("platform")) !=
      normalizeManifestToken(platform, QStringLiteral("platform"))) {
    raiseFormat(QStringLiteral("manifest platform does not match request"));
  }
  if (normalizeManifestToken(manifest.channel, QStringLiteral("channel")) !=
      normalizeManifestToken(channel, QStringLiteral("channel"))) {
    raiseFormat(QStringLiteral("manifest channel does not match request"));
  }
  co_return manifest;
}

QCoro::Task<QList<private_servers::NativeConfig>> HttpControlPlaneClient::listNativeConfigs(
    QString accessToken) {
  RequestOptions options = request("GET", QStringLiteral("/client/native-configs"), accessToken);
  options.retryTransientFailures = true;
  HttpJsonResponse r = co_await sendJson(std::move(options));
  const Json* configs = member(r.json, "configs");
  // A missing list is an error, whereas an empty array is valid and gives an empty result.
  if (configs == nullptr || !configs->is_array()) {
    raiseFormat(QStringLiteral("native config list is invalid"));
  }
  QList<private_servers::NativeConfig> out;
  for (const Json& item : *configs) {
    // One bad entry fails the whole call, so the caller does not mistake a shortened list for a
    // complete one.
    if (!item.is_object()) raiseFormat(QStringLiteral("native config metadata is invalid"));
    out.append(private_servers::NativeConfig::fromJson(
        readObjectMap(item, QStringLiteral("native config"))));
  }
  co_return out;
}

QCoro::Task<private_servers::NativeConfig> HttpControlPlaneClient::issueNativeConfig(
    QString accessToken, QString idempotencyKey, QString label,
    private_servers::NativeConfigProtocol protocol) {
  RequestOptions options = request("POST", QStringLiteral("/client/native-configs"), accessToken);
  Json body = Json::object();
  body["protocol"] = private_servers::name(protocol);
  body["label"] = utf8(label);
  // The key lets the server recognise a repeat of this POST, which matters because transient
  // failures are retried. A caller that repeats the call itself should pass the same key to avoid
  // a second configuration.
  body["idempotency_key"] = utf8(idempotencyKey);
  options.body = std::move(body);
  // Both 200 and 201 are accepted, and either reply is read as the configuration.
  options.allowStatuses = {200, 201};
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<private_servers::NativeConfig>(*this, std::move(options));
}

QCoro::Task<private_servers::NativeConfig> HttpControlPlaneClient::revokeNativeConfig(
    QString accessToken, QString configId) {
  RequestOptions options = request(
      "POST", QStringLiteral("/client/native-configs/%1/revoke").arg(encodedSegment(configId)),
      accessToken);
  options.allowStatuses = {200, 201};
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<private_servers::NativeConfig>(*this, std::move(options));
}

// Fetches a configuration as plain text. It goes through openRequest and exchange instead of
// sendJson because the payload is not JSON, so status, media type and content are checked here by
// hand. The request is addressed to baseUri_ alone.
QCoro::Task<QString> HttpControlPlaneClient::downloadNativeConfig(QString accessToken,
                                                                  QString configId) {
  RequestOptions options = request(
      "GET", QStringLiteral("/client/native-configs/%1/payload").arg(encodedSegment(configId)),
      accessToken);
  OpenRequest open = openRequest(baseUri_, options);
  open.setHeader("accept", "text/plain");
  const std::optional<QByteArray> noBody;
  RawResponse raw = co_await exchange(scheduler(), std::move(open), noBody);
  const QString text = decodeUtf8(raw.body);
  if (raw.statusCode != 200) {
    throw ControlPlaneException(raw.statusCode,
                                QStringLiteral("native_config_payload_unavailable"));
  }
  const QString mediaType =
      lowerTrimmed(QString::fromUtf8(raw.header("content-type").value_or(QByteArray()))
                       .section(QLatin1Char(';'), 0, 0));
  if (mediaType != QLatin1String("text/plain") || !(text.startsWith(QLatin1String("vless://")) ||
                                                    text.contains(QLatin1String("[Interface]")))) {
    raiseFormat(QStringLiteral("native config payload is invalid"));
  }
  co_return text;
}

QCoro::Task<settings::AdBlockingState> HttpControlPlaneClient::fetchAdBlocking(
    QString accessToken) {
  RequestOptions options = request("GET", QStringLiteral("/client/settings"), accessToken);
  // A read can be repeated without effect, so transient failures are retried; setAdBlocking does
  // not set this option.
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<settings::AdBlockingState>(*this, std::move(options));
}

QCoro::Task<settings::AdBlockingState> HttpControlPlaneClient::setAdBlocking(QString accessToken,
                                                                             bool enabled) {
  RequestOptions options = request("PUT", QStringLiteral("/client/settings"), accessToken);
  Json body = Json::object();
  // The request names the wanted state and does not toggle it, so sending it twice ends the same.
  // That fits the place of "/client/settings" on the idempotent list.
  body["dns_filtering"] = enabled ? "ads" : "off";
  options.body = std::move(body);
  // The result is the state read from the server's reply, not an echo of the enabled argument.
  co_return co_await sendForRecord<settings::AdBlockingState>(*this, std::move(options));
}

}  // namespace qm::client::network
