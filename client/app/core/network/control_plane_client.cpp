#include "client/app/core/network/control_plane_client.hpp"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrlQuery>

#include "client/app/bootstrap/app_environment.hpp"
#include "client/app/bootstrap/diag_log.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/unicode_text.hpp"
#include "common/json/json.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::network {

using namespace std::chrono_literals;

namespace {

constexpr qsizetype kMaxDiagnosticsArchiveBytes = 10'485'760;

Json textOrNull(const std::optional<QString>& v) {
  return v ? Json(utf8(*v)) : Json(nullptr);
}

RequestOptions request(const char* method, QString path) {
  RequestOptions o;
  o.method = QString::fromLatin1(method);
  o.path = std::move(path);
  return o;
}

// A request made with the account's access token.
RequestOptions request(const char* method, QString path, QString accessToken) {
  RequestOptions o = request(method, std::move(path));
  o.bearerToken = std::move(accessToken);
  return o;
}

QString encodedSegment(const QString& id) {
  return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// The body as UTF-8 text; malformed UTF-8 fails with a format error.
QString decodeUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) raiseFormat(QStringLiteral("Control-plane response is not valid UTF-8"));
  return text;
}

// The body decoded as JSON; a decoding error is passed on as a format error.
Json decodeJson(const QByteArray& bytes) {
  // The bounded reader goes first: it refuses deep nesting that would
  // otherwise cost the general reader its stack.
  const auto checked = qm::json::parse(bytes.toStdString());
  if (!checked) raiseFormat(QString::fromStdString(checked.error().text()));
  try {
    return decodeOrderedJson(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  } catch (const Json::exception& e) {
    raiseFormat(QString::fromUtf8(e.what()));
  }
}

Json readReplyObject(const QByteArray& bytes) {
  Json json = decodeJson(bytes);
  if (!json.is_object())
    raiseFormat(QStringLiteral("Control-plane response must be a JSON object"));
  readObjectMap(json, QStringLiteral("control-plane response"));
  return json;
}

QString lowerTrimmed(const QString& s) {
  return trimUnicode(s).toLower();
}

bool isStringEqual(const Json& json, const char* key, const char* text) {
  const Json* v = member(json, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

bool isTrue(const Json& json, const char* key) {
  const Json* v = member(json, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

QString originText(const QUrl& u) {
  return u.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
      .toString(QUrl::FullyEncoded);
}

qint64 elapsedMs(std::chrono::microseconds from, std::chrono::microseconds to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Sends the request and reads the reply object as the record.
template <class Record>
QCoro::Task<Record> sendForRecord(HttpControlPlaneClient& client, RequestOptions options) {
  HttpJsonResponse r = co_await client.sendJson(std::move(options));
  co_return Record::fromJson(r.json);
}

StateError closedError() {
  return StateError(QStringLiteral("Control-plane client is closed"));
}

// Destroying the client does not stop the calls already waiting on the
// network or on a retry delay; each finds out here after its wait and ends
// with the closed error instead of reaching into the freed client.
void requireAlive(const std::weak_ptr<const int>& life) {
  if (life.expired()) throw closedError();
}

// Ends a refresh's own HTTP client however the refresh ends.
struct RefreshClientScope {
  std::weak_ptr<const int> life;
  std::set<std::shared_ptr<ControlPlaneHttpClient>>* clients;
  std::shared_ptr<ControlPlaneHttpClient> client;
  ~RefreshClientScope() {
    if (!life.expired()) clients->erase(client);
    client->close(true);
  }
};

}  // namespace

Json ClientDeviceInfo::toJson() const {
  Json j = Json::object();
  j["device_id"] = textOrNull(deviceId);
  j["platform"] = textOrNull(platform);
  j["device_name"] = textOrNull(deviceName);
  j["model"] = textOrNull(model);
  j["os_version"] = textOrNull(osVersion);
  j["app_version"] = textOrNull(appVersion);
  j["locale"] = textOrNull(locale);
  if (continuity) j["continuity"] = continuity->toJson();
  return j;
}

Json ClientRefreshInfo::toJson() const {
  Json j = Json::object();
  j["app_version"] = textOrNull(appVersion);
  if (osVersion) j["os_version"] = utf8(*osVersion);
  j["device_name"] = textOrNull(deviceName);
  if (model) j["model"] = utf8(*model);
  if (continuity) j["continuity"] = continuity->toJson();
  return j;
}

QString wireCompiledChannel(const QString& channel, const QString& platform) {
  const QString c = lowerTrimmed(channel);
  const QString p = lowerTrimmed(platform);
  if (p == QLatin1String("android") && c == QLatin1String("play"))
    return QStringLiteral("google_play");
  if (p == QLatin1String("android") &&
      (c == QLatin1String("direct") || c == QLatin1String("rustore"))) {
    return QStringLiteral("android_direct");
  }
  if (p == QLatin1String("ios") && c == QLatin1String("app_store"))
    return QStringLiteral("app_store");
  if (p == QLatin1String("macos") && c == QLatin1String("direct"))
    return QStringLiteral("macos_direct");
  if (p == QLatin1String("windows") && c == QLatin1String("direct")) {
    return QStringLiteral("windows_direct");
  }
  return QStringLiteral("invalid");
}

QStringList runtimeTransportFeatures(const QString& platform, const QSet<QString>& capabilities) {
  const QString p = platform.toLower();
  QStringList features;
  const bool desktop = p == QLatin1String("windows") || p == QLatin1String("linux");
  if (desktop || p == QLatin1String("android") || p == QLatin1String("ios") ||
      p == QLatin1String("macos")) {
    features << QStringLiteral("quellmark.xray-fragment.v1");
  }
  if (p == QLatin1String("ios") || p == QLatin1String("macos")) {
    features << QStringLiteral("quellmark.apple-dual-engine.v1");
  }
  if (desktop) {
    features << QStringLiteral("quellmark.xray-transport.go.v1")
             << QStringLiteral("quellmark.xray-transport.go.v2") << QStringLiteral("reality")
             << QStringLiteral("tcp-vision") << QStringLiteral("tls-fragment")
             << QStringLiteral("xhttp") << QStringLiteral("grpc");
    if (p == QLatin1String("windows"))
      features << QStringLiteral("quellmark.windows-native-tun.v1");
  }
  if (capabilities.contains(QStringLiteral("awg_smart_core_v1"))) {
    features << QStringLiteral("awg_smart_core_v1");
  }
  return features;
}

HeaderPairs validatedExtraHeaders(const std::optional<HeaderPairs>& headers) {
  if (!headers || headers->isEmpty()) return {};
  if (headers->size() > 16) raiseFormat(QStringLiteral("Too many control-plane headers"));
  static const QRegularExpression namePattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,63}")));
  for (const auto& [name, value] : *headers) {
    const QString lower = name.toLower();
    if (name.isEmpty() || name.size() > 64 || !namePattern.match(name).hasMatch() ||
        lower == QLatin1String("authorization") || lower == QLatin1String("cookie") ||
        lower == QLatin1String("proxy-authorization") || lower == QLatin1String("set-cookie")) {
      raiseFormat(QStringLiteral("Invalid control-plane header name"));
    }
    if (value.isEmpty() || value.size() > 8192 || hasControlCharacter(value)) {
      raiseFormat(QStringLiteral("Invalid control-plane header value"));
    }
  }
  return *headers;
}

QString validatedBearerToken(const QString& token) {
  const QString trimmed = trimUnicode(token);
  bool bad = trimmed.isEmpty();
  for (QChar c : trimmed) bad = bad || c.unicode() <= 32 || c.unicode() == 127;
  if (bad) raiseFormat(QStringLiteral("Invalid bearer token"));
  return trimmed;
}

void throwTrialRefusal(const ControlPlaneException& refusal, bool includeUnauthorized) {
  const int status = refusal.statusCode();
  if (status == 409 || status == 403 || (status == 401 && includeUnauthorized)) {
    QString reason = QStringLiteral("trial_unavailable");
    if (const auto body = refusal.jsonBody()) {
      const auto message = readStringMember(*body, "message");
      if (message && matchesWhole(*message, "[a-z][a-z0-9_]{2,63}")) reason = *message;
    }
    throw subscription::ClientTrialUnavailableException(reason);
  }
  throw refusal;
}

HttpControlPlaneClient::HttpControlPlaneClient(HttpControlPlaneClientConfig config)
    : config_(std::move(config)),
      scheduler_(config_.scheduler ? config_.scheduler : &Scheduler::system()),
      baseUri_(normalizeControlPlaneBaseUri(config_.apiBaseUrl)),
      alternateBaseUris_(normalizeControlPlaneAlternateBaseUris(baseUri_, config_.alternateBaseUrls,
                                                                config_.origins)),
      clientPlatform_(lowerTrimmed(config_.clientPlatform)),
      compiledChannel_(lowerTrimmed(config_.channel)),
      clientTerritory_(trimUnicode(config_.territory).toUpper()),
      testLoginSecret_(trimUnicode(config_.testLoginSecret)),
      httpClient_(QuellmarkTunnelHttpProxy::create(config_.connectTimeout)) {
  if (config_.clientVersion.isEmpty()) config_.clientVersion = qs(qm::build::kVersion);
}

HttpControlPlaneClient::~HttpControlPlaneClient() = default;

void HttpControlPlaneClient::log(const QString& line) const {
  if (config_.log) {
    config_.log(line);
  } else {
    bootstrap::diagLog(line);
  }
}

void HttpControlPlaneClient::close() {
  closed_ = true;
  httpClient_->close(false);
  for (const auto& client : refreshClients_) client->close(false);
}

HeaderPairs HttpControlPlaneClient::commerceHeaders() const {
  HeaderPairs headers;
  if (!compiledChannel_.isEmpty()) {
    headers.append({QStringLiteral("x-quellmark-compiled-channel"),
                    wireCompiledChannel(compiledChannel_, clientPlatform_)});
  }
  if (!clientTerritory_.isEmpty()) {
    headers.append({QStringLiteral("x-quellmark-client-territory"), clientTerritory_});
  }
  return headers;
}

OpenRequest HttpControlPlaneClient::openRequest(const QUrl& base,
                                                const RequestOptions& options) const {
  QUrl url = resolveControlPlaneUri(base, options.path);
  if (options.queryParameters) {
    QUrlQuery query;
    for (const auto& [key, value] : *options.queryParameters) {
      query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)),
                         QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    url.setQuery(query);
  }
  OpenRequest open;
  open.client = options.requestClient ? options.requestClient : httpClient_;
  const QString& m = options.method;
  if (m != QLatin1String("GET") && m != QLatin1String("POST") && m != QLatin1String("PUT") &&
      m != QLatin1String("DELETE")) {
    throw UnsupportedOperationError(QStringLiteral("Unsupported method: ") + m);
  }
  open.method = m.toLatin1();
  open.url = url;
  open.setHeader("accept", "application/json");
  open.setHeader("cache-control", "no-store");
  if (options.bearerToken) {
    open.setHeader("authorization",
                   "Bearer " + validatedBearerToken(*options.bearerToken).toUtf8());
  }
  for (const auto& [name, value] : validatedExtraHeaders(options.headers)) {
    open.setHeader(name.toUtf8(), value.toUtf8());
  }
  return open;
}

QCoro::Task<HttpJsonResponse> HttpControlPlaneClient::readReply(OpenRequest open,
                                                                std::optional<QByteArray> body,
                                                                QSet<int> allowStatuses) {
  RawResponse raw = co_await exchange(scheduler(), std::move(open), std::move(body));
  const QString text = decodeUtf8(raw.body);
  if (!allowStatuses.contains(raw.statusCode)) throw ControlPlaneException(raw.statusCode, text);
  HttpJsonResponse response;
  response.statusCode = raw.statusCode;
  response.headers = std::move(raw.headers);
  if (!raw.body.isEmpty()) response.json = readReplyObject(raw.body);
  response.body = std::move(raw.body);
  co_return response;
}

QCoro::Task<HttpJsonResponse> HttpControlPlaneClient::sendJsonOnce(RequestOptions options,
                                                                   QUrl base) {
  OpenRequest open;
  try {
    open = openRequest(base, options);
  } catch (ClientException& e) {
    e.markPreSendFailure();
    throw;
  }
  std::optional<QByteArray> body;
  if (options.body) {
    open.setHeader("content-type", "application/json; charset=utf-8");
    body = QByteArray::fromStdString(options.body->dump());
  }
  co_return co_await readReply(std::move(open), std::move(body), options.allowStatuses);
}

QCoro::Task<HttpJsonResponse> HttpControlPlaneClient::sendJson(RequestOptions options) {
  const std::weak_ptr<const int> life = life_;
  const QString prefix =
      QStringLiteral("controlPlane._sendJson: %1 %2").arg(options.method, options.path);
  for (int i = 0;; ++i) {
    const auto started = scheduler().monotonic();
    std::exception_ptr error;
    try {
      HttpJsonResponse r = co_await sendJsonOnce(options, baseUri_);
      requireAlive(life);
      log(QStringLiteral("%1 ok status=%2 attempt=%3 elapsed_ms=%4")
              .arg(prefix)
              .arg(r.statusCode)
              .arg(i + 1)
              .arg(elapsedMs(started, scheduler().monotonic())));
      co_return r;
    } catch (...) {
      error = std::current_exception();
    }
    requireAlive(life);
    const QString attemptText = QStringLiteral(" attempt=%1 elapsed_ms=%2")
                                    .arg(i + 1)
                                    .arg(elapsedMs(started, scheduler().monotonic()));
    bool retry = false;
    std::optional<int> refusedStatus;
    try {
      std::rethrow_exception(error);
    } catch (const ControlPlaneException& e) {
      refusedStatus = e.statusCode();
      log(QStringLiteral("%1 failed status=%2 code=%3%4")
              .arg(prefix)
              .arg(e.statusCode())
              .arg(e.apiErrorCode().value_or(QStringLiteral("unknown")), attemptText));
      retry =
          options.retryTransientFailures && i < 2 && e.statusCode() >= 500 && e.statusCode() <= 599;
    } catch (const std::exception& e) {
      log(prefix + QStringLiteral(" transport failed ") + errorText(error) + attemptText);
      retry = options.retryTransientFailures && i < 2 && isTransportError(e);
    } catch (...) {
      log(prefix + QStringLiteral(" transport failed ") + errorText(error) + attemptText);
    }
    const Json* body = options.body ? &*options.body : nullptr;
    if (canFailOverToAlternateOrigin(!alternateBaseUris_.isEmpty(), body, error, options.headers,
                                     options.method, options.path)) {
      std::optional<HttpJsonResponse> viaAlternate =
          co_await trySendJsonWithAlternateOrigins(options);
      requireAlive(life);
      if (viaAlternate) {
        const QString how =
            refusedStatus
                ? QStringLiteral(" ok via alternate origin after status=%1").arg(*refusedStatus)
                : QStringLiteral(" ok via alternate origin");
        log(prefix + how + attemptText);
        co_return std::move(*viaAlternate);
      }
    }
    if (!retry) std::rethrow_exception(error);
    co_await sleepFor(scheduler(), std::chrono::milliseconds{250} * (1 << i));
    requireAlive(life);
  }
}

QCoro::Task<std::optional<HttpJsonResponse>>
HttpControlPlaneClient::trySendJsonWithAlternateOrigins(RequestOptions options) {
  const std::weak_ptr<const int> life = life_;
  const bool rotating = isRotatingCredentialPath(options.path);
  const QList<QUrl> alternates = alternateBaseUris_;
  for (const QUrl& alternate : alternates) {
    std::exception_ptr error;
    try {
      HttpJsonResponse r = co_await sendJsonOnce(options, alternate);
      co_return r;
    } catch (...) {
      error = std::current_exception();
    }
    requireAlive(life);
    if (!isFailoverEligibleError(error)) std::rethrow_exception(error);
    if (rotating && !isPreSendFailure(error)) std::rethrow_exception(error);
    log(QStringLiteral("controlPlane._sendJson: %1 %2 alternate origin %3 transport failed %4")
            .arg(options.method, options.path, originText(alternate), errorTypeName(error)));
  }
  co_return std::nullopt;
}

// ---- Endpoint catalogue ----------------------------------------------------

namespace {

// The scope check of the runtime bundle and catalogue calls.
void requireVpnScope(const QString& accessToken, const QString& scope) {
  const auto scopes = clientScopesFromAccessToken(accessToken);
  if (!scopes) return;
  if (!scopes->contains(QStringLiteral("vpn:session")) || !scopes->contains(scope)) {
    throw vpnScopeDenied();
  }
}

}  // namespace

QCoro::Task<ClientRuntimeBundleResponse> HttpControlPlaneClient::fetchRuntimeBundle(
    RuntimeBundleRequest request) {
  requireVpnScope(request.accessToken, QStringLiteral("vpn:session"));
  if (request.transportRescue) {
    const QString p = request.clientPlatform.toLower();
    if (p != QLatin1String("android") && p != QLatin1String("windows")) {
      throw UnsupportedOperationError(QStringLiteral("transport_rescue_platform_unsupported"));
    }
  }
  const std::weak_ptr<const int> life = life_;
  QSet<QString> capabilities;
  if (config_.runtimeCapabilities) {
    capabilities = co_await config_.runtimeCapabilities();
    requireAlive(life);
  }
  QString lastFormatMessage;
  for (int k = 0; k < 3; ++k) {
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
    RequestOptions options =
        network::request("POST", QStringLiteral("/client/vpn/session"), request.accessToken);
    options.body = std::move(body);
    options.retryTransientFailures = true;
    std::exception_ptr error;
    try {
      HttpJsonResponse r = co_await sendJson(std::move(options));
      const auto source = qm::json::parse(r.body.toStdString());
      if (!source) raiseFormat(QString::fromStdString(source.error().text()));
      co_return ClientRuntimeBundleResponse::fromJson(r.json, source->root(),
                                                      request.clientPlatform, request.protocol);
    } catch (const FormatException& e) {
      lastFormatMessage = e.message();
    }
    if (k < 2) {
      co_await sleepFor(scheduler(), std::chrono::milliseconds{250} * (1 << k));
      requireAlive(life);
    }
  }
  throw malformedResponse(lastFormatMessage);
}

QCoro::Task<ClientCatalogResponse> HttpControlPlaneClient::fetchVpnCatalog(
    QString accessToken, std::optional<QString> etag) {
  requireVpnScope(accessToken, QStringLiteral("vpn:catalog"));
  RequestOptions options = request("GET", QStringLiteral("/client/vpn/catalog"), accessToken);
  HeaderPairs headers{{QStringLiteral("X-Quellmark-Catalog-Country-Only"), QStringLiteral("1")}};
  if (etag) headers.append({QStringLiteral("if-none-match"), *etag});
  options.headers = std::move(headers);
  options.allowStatuses = {200, 304};
  options.retryTransientFailures = true;
  HttpJsonResponse r = co_await sendJson(std::move(options));
  std::optional<QString> replyTag;
  for (const auto& [name, value] : r.headers) {
    if (name.compare("etag", Qt::CaseInsensitive) == 0) {
      replyTag = QString::fromUtf8(value);
      break;
    }
  }
  const auto normalized = normalizeOptionalSingleLineValue(replyTag);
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
  if (configs == nullptr || !configs->is_array()) {
    raiseFormat(QStringLiteral("native config list is invalid"));
  }
  QList<private_servers::NativeConfig> out;
  for (const Json& item : *configs) {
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
  body["idempotency_key"] = utf8(idempotencyKey);
  options.body = std::move(body);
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

QCoro::Task<QString> HttpControlPlaneClient::downloadNativeConfig(QString accessToken,
                                                                  QString configId) {
  RequestOptions options = request(
      "GET", QStringLiteral("/client/native-configs/%1/payload").arg(encodedSegment(configId)),
      accessToken);
  OpenRequest open = openRequest(baseUri_, options);
  open.setHeader("accept", "text/plain");
  RawResponse raw = co_await exchange(scheduler(), std::move(open), std::nullopt);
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
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<settings::AdBlockingState>(*this, std::move(options));
}

QCoro::Task<settings::AdBlockingState> HttpControlPlaneClient::setAdBlocking(QString accessToken,
                                                                             bool enabled) {
  RequestOptions options = request("PUT", QStringLiteral("/client/settings"), accessToken);
  Json body = Json::object();
  body["dns_filtering"] = enabled ? "ads" : "off";
  options.body = std::move(body);
  co_return co_await sendForRecord<settings::AdBlockingState>(*this, std::move(options));
}

QCoro::Task<diagnostics::NewsPage> HttpControlPlaneClient::fetchNews(QString accessToken,
                                                                     std::optional<QString> cursor,
                                                                     QString locale) {
  RequestOptions options = request("GET", QStringLiteral("/client/news"), accessToken);
  HeaderPairs query{{QStringLiteral("locale"), locale}};
  if (cursor) query.append({QStringLiteral("cursor"), *cursor});
  query.append({QStringLiteral("limit"), QStringLiteral("12")});
  options.queryParameters = std::move(query);
  co_return co_await sendForRecord<diagnostics::NewsPage>(*this, std::move(options));
}

QCoro::Task<diagnostics::NewsArticle> HttpControlPlaneClient::fetchNewsArticle(QString accessToken,
                                                                               QString locale,
                                                                               QString articleId) {
  RequestOptions options =
      request("GET", QStringLiteral("/client/news/%1").arg(encodedSegment(articleId)), accessToken);
  options.queryParameters = HeaderPairs{{QStringLiteral("locale"), locale}};
  co_return co_await sendForRecord<diagnostics::NewsArticle>(*this, std::move(options));
}

QCoro::Task<diagnostics::InboxPage> HttpControlPlaneClient::fetchInbox(QString accessToken) {
  RequestOptions options =
      request("GET", QStringLiteral("/client/notifications/inbox"), accessToken);
  options.queryParameters = HeaderPairs{{QStringLiteral("state"), QStringLiteral("active")},
                                        {QStringLiteral("limit"), QStringLiteral("20")}};
  co_return co_await sendForRecord<diagnostics::InboxPage>(*this, std::move(options));
}

QCoro::Task<diagnostics::InboxNotice> HttpControlPlaneClient::markNoticeRead(QString accessToken,
                                                                             QString noticeId) {
  RequestOptions options = request(
      "POST", QStringLiteral("/client/notifications/inbox/%1/read").arg(encodedSegment(noticeId)),
      accessToken);
  HttpJsonResponse r = co_await sendJson(std::move(options));
  const Json* notification = member(r.json, "notification");
  co_return diagnostics::InboxNotice::fromJson(notification ? *notification : Json());
}

QCoro::Task<void> HttpControlPlaneClient::sendClientObservabilityEvent(
    QString accessToken, ClientObservabilityEvent event) {
  RequestOptions options =
      request("POST", QStringLiteral("/client/diagnostics/events"), accessToken);
  options.body = ClientObservabilityEvent::fromJson(event.toJson()).toJson();
  options.allowStatuses = {202};
  HttpJsonResponse r = co_await sendJson(std::move(options));
  const Json* duplicate = member(r.json, "duplicate");
  if (!isStringEqual(r.json, "format", "quellmark.client-observability-event-ack.v1") ||
      !isStringEqual(r.json, "status", "accepted") || duplicate == nullptr ||
      !duplicate->is_boolean()) {
    raiseFormat(QStringLiteral("Client observability event acknowledgement is invalid"));
  }
}

QCoro::Task<void> HttpControlPlaneClient::recordNetworkDiagnosis(QString accessToken,
                                                                 Json diagnosis) {
  RequestOptions options =
      request("POST", QStringLiteral("/client/network-diagnosis"), accessToken);
  options.body = std::move(diagnosis);
  options.allowStatuses = {201};
  co_await sendJson(std::move(options));
}

QCoro::Task<void> HttpControlPlaneClient::recordManagedRecoveryDiagnosis(QString accessToken,
                                                                         QString diagnosisClass,
                                                                         UtcMicros occurredAt) {
  RequestOptions options =
      request("POST", QStringLiteral("/client/recovery-diagnosis"), accessToken);
  const UtcMicros wholeMillis = std::chrono::floor<std::chrono::milliseconds>(occurredAt);
  Json body = Json::object();
  body["schemaVersion"] = 1;
  body["diagnosisClass"] = utf8(diagnosisClass);
  body["occurredAt"] = utf8(formatIso8601Utc(wholeMillis));
  options.body = std::move(body);
  options.allowStatuses = {201};
  co_await sendJson(std::move(options));
}

QCoro::Task<ClientDiagnosticsUploadReceipt> HttpControlPlaneClient::uploadClientDiagnosticsBundle(
    QString accessToken, QByteArray archive, QString fileName) {
  if (archive.isEmpty() || archive.size() > kMaxDiagnosticsArchiveBytes) {
    raiseFormat(QStringLiteral("Client diagnostics archive is invalid"));
  }
  const auto micros = scheduler().nowUtc().time_since_epoch().count();
  const QByteArray boundary =
      "----quellmark-" + QByteArray::number(static_cast<qlonglong>(micros), 16);
  RequestOptions options =
      request("POST", QStringLiteral("/client/diagnostics/support-bundles"), accessToken);
  OpenRequest open = openRequest(baseUri_, options);
  open.setHeader("content-type", "multipart/form-data; boundary=" + boundary);
  QByteArray quotedName = fileName.toUtf8();
  quotedName.replace('\\', "\\\\").replace('"', "\\\"").replace('\r', "%0D").replace('\n', "%0A");
  QByteArray body;
  body.reserve(archive.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quotedName + "\"\r\n";
  body += "Content-Type: application/zip\r\n\r\n";
  body += archive;
  body += "\r\n--" + boundary + "--\r\n";
  RawResponse raw = co_await exchange(scheduler(), std::move(open), std::move(body));
  const QString text = decodeUtf8(raw.body);
  if (raw.statusCode != 201) throw ControlPlaneException(raw.statusCode, text);
  co_return ClientDiagnosticsUploadReceipt::fromJson(readReplyObject(raw.body));
}

QCoro::Task<ClientDiagnosticsDeleteReceipt> HttpControlPlaneClient::deleteClientDiagnosticsBundle(
    QString accessToken, QString attachmentId) {
  const Json idValue = utf8(attachmentId);
  validatedClientDiagnosticsId(&idValue, QStringLiteral("attachment_id"));
  RequestOptions options = request(
      "DELETE", QStringLiteral("/client/diagnostics/support-bundles/") + attachmentId, accessToken);
  HttpJsonResponse r = co_await sendJson(std::move(options));
  auto receipt = ClientDiagnosticsDeleteReceipt::fromJson(r.json);
  if (receipt.attachmentId != attachmentId) {
    raiseFormat(QStringLiteral("Client diagnostics delete receipt does not match request"));
  }
  co_return receipt;
}

// ---- Session and credentials ------------------------------------------------

QCoro::Task<ClientAuthSession> HttpControlPlaneClient::signIn(QString label,
                                                              RequestOptions options) {
  const std::weak_ptr<const int> life = life_;
  std::exception_ptr error;
  try {
    HttpJsonResponse r = co_await sendJson(std::move(options));
    auto session = ClientAuthSession::fromJson(r.json, scheduler().nowUtc());
    log(QStringLiteral("controlPlane.%1: OK sid=%2")
            .arg(label, redactedIdentifier(session.sessionId)));
    co_return session;
  } catch (...) {
    error = std::current_exception();
  }
  if (life.expired()) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneException& e) {
    log(QStringLiteral("controlPlane.%1: FAILED status=%2 code=%3")
            .arg(label)
            .arg(e.statusCode())
            .arg(e.apiErrorCode().value_or(QStringLiteral("unknown"))));
  } catch (...) {
    log(QStringLiteral("controlPlane.%1: FAILED %2: %3")
            .arg(label, errorTypeName(error), errorMessage(error)));
  }
  std::rethrow_exception(error);
}

QCoro::Task<ClientAuthSession> HttpControlPlaneClient::activate(
    QString activationCode, ClientDeviceInfo device, std::optional<QString> replaceDeviceId) {
  log(QStringLiteral("controlPlane.activate: POST /client/auth/activate platform=%1 deviceId=%2 "
                     "replaceDeviceId=%3")
          .arg(device.platform.value_or(QString()), redactedIdentifier(device.deviceId),
               redactedIdentifier(replaceDeviceId)));
  RequestOptions options = request("POST", QStringLiteral("/client/auth/activate"));
  Json body = Json::object();
  body["activation_code"] = utf8(activationCode);
  body["device"] = device.toJson();
  if (replaceDeviceId) body["replace_device_id"] = utf8(*replaceDeviceId);
  options.body = std::move(body);
  co_return co_await signIn(QStringLiteral("activate"), std::move(options));
}

QCoro::Task<ClientAuthSession> HttpControlPlaneClient::refresh(
    ClientRefreshInfo device, std::optional<ClientRefreshRecovery> recovery, QString refreshToken) {
  if (closed_) throw closedError();
  const std::weak_ptr<const int> life = life_;
  auto client = QuellmarkTunnelHttpProxy::create(kConnectTimeout);
  refreshClients_.insert(client);
  RefreshClientScope scope{life, &refreshClients_, client};
  RequestOptions options = request("POST", QStringLiteral("/client/auth/refresh"));
  Json body = Json::object();
  body["refresh_token"] = utf8(refreshToken);
  body["device"] = device.toJson();
  if (recovery) body["refresh_recovery"] = recovery->toJson();
  options.body = std::move(body);
  options.requestClient = client;
  std::exception_ptr error;
  try {
    HttpJsonResponse r = co_await sendJson(std::move(options));
    co_return ClientAuthSession::fromJson(r.json, scheduler().nowUtc());
  } catch (...) {
    error = std::current_exception();
  }
  if (isPreSendFailure(error) || life.expired()) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneException& e) {
    if (e.statusCode() >= 400 && e.statusCode() <= 499 && e.statusCode() != 408) throw;
  } catch (...) {
  }
  throw RefreshOutcomeUnknownException();
}

QCoro::Task<void> HttpControlPlaneClient::revoke(QString accessToken, bool allDevices) {
  RequestOptions options = request("POST", QStringLiteral("/client/auth/logout"), accessToken);
  Json body = Json::object();
  body["all_devices"] = allDevices;
  options.body = std::move(body);
  options.allowStatuses = {204};
  co_await sendJson(std::move(options));
}

QCoro::Task<ClientAuthSession> HttpControlPlaneClient::testLogin(ClientDeviceInfo device,
                                                                 QString deviceId,
                                                                 QString externalRef,
                                                                 QString fixtureTag) {
  if (testLoginSecret_.isEmpty()) {
    throw StateError(QStringLiteral("DEV_TEST_LOGIN_SECRET is required for test-login"));
  }
  log(QStringLiteral("controlPlane.testLogin: POST /client/auth/test-login externalRef=%1 "
                     "deviceId=%2 platform=%3")
          .arg(redactedIdentifier(externalRef), redactedIdentifier(deviceId),
               device.platform.value_or(QString())));
  const QString tag = trimUnicode(fixtureTag);
  RequestOptions options = request("POST", QStringLiteral("/client/auth/test-login"));
  Json body = Json::object();
  body["external_ref"] = utf8(externalRef);
  body["device_id"] = utf8(deviceId);
  body["device_name"] = textOrNull(device.deviceName);
  body["platform"] = textOrNull(device.platform);
  body["os_version"] = textOrNull(device.osVersion);
  body["app_version"] = textOrNull(device.appVersion);
  if (!tag.isEmpty()) body["fixture_tag"] = utf8(tag);
  options.body = std::move(body);
  options.headers = HeaderPairs{{QStringLiteral("x-client-test-login-auth"), testLoginSecret_}};
  co_return co_await signIn(QStringLiteral("testLogin"), std::move(options));
}

QCoro::Task<ClientAuthSession> HttpControlPlaneClient::exchangeMobileAuth(QString code,
                                                                          QString codeVerifier,
                                                                          ClientDeviceInfo device) {
  log(QStringLiteral("controlPlane.exchangeMobileAuth: POST /mobile-auth/exchange platform=") +
      device.platform.value_or(QString()));
  RequestOptions options = request("POST", QStringLiteral("/mobile-auth/exchange"));
  Json body = Json::object();
  body["code"] = utf8(code);
  body["code_verifier"] = utf8(codeVerifier);
  body["device"] = device.toJson();
  options.body = std::move(body);
  HttpJsonResponse r = co_await sendJson(std::move(options));
  log(QStringLiteral("controlPlane.exchangeMobileAuth: status=%1").arg(r.statusCode));
  co_return ClientAuthSession::fromJson(r.json, scheduler().nowUtc());
}

QCoro::Task<std::optional<ClientAuthSession>> HttpControlPlaneClient::exchangeMobileAuthByState(
    QString codeVerifier, ClientDeviceInfo device, QString state) {
  log(QStringLiteral("controlPlane.exchangeMobileAuthByState: POST /mobile-auth/exchange-by-state "
                     "platform=") +
      device.platform.value_or(QString()));
  RequestOptions options = request("POST", QStringLiteral("/mobile-auth/exchange-by-state"));
  Json body = Json::object();
  body["state"] = utf8(state);
  body["code_verifier"] = utf8(codeVerifier);
  body["device"] = device.toJson();
  options.body = std::move(body);
  options.allowStatuses = {200, 404};
  std::optional<HttpJsonResponse> reply;
  try {
    reply = co_await sendJson(std::move(options));
  } catch (const ControlPlaneException& e) {
    log(QStringLiteral("controlPlane.exchangeMobileAuthByState: FAILED status=%1 code=%2")
            .arg(e.statusCode())
            .arg(e.apiErrorCode().value_or(QStringLiteral("unknown"))));
    throw;
  }
  if (reply->statusCode == 404) {
    log(QStringLiteral("controlPlane.exchangeMobileAuthByState: pending"));
    co_return std::nullopt;
  }
  log(QStringLiteral("controlPlane.exchangeMobileAuthByState: status=%1").arg(reply->statusCode));
  co_return ClientAuthSession::fromJson(reply->json, scheduler().nowUtc());
}

QCoro::Task<session::DeviceAuthorization> HttpControlPlaneClient::createDeviceAuthorization(
    QString deviceId, QString platform) {
  RequestOptions options = request("POST", QStringLiteral("/client/auth/device-authorizations"));
  Json body = Json::object();
  body["device_id"] = utf8(deviceId);
  body["platform"] = utf8(platform);
  options.body = std::move(body);
  co_return co_await sendForRecord<session::DeviceAuthorization>(*this, std::move(options));
}

QCoro::Task<session::DeviceAuthorizationPoll> HttpControlPlaneClient::pollDeviceAuthorization(
    QString selector) {
  RequestOptions options =
      request("POST", QStringLiteral("/client/auth/device-authorizations/poll"));
  Json body = Json::object();
  body["selector"] = utf8(selector);
  options.body = std::move(body);
  co_return co_await sendForRecord<session::DeviceAuthorizationPoll>(*this, std::move(options));
}

// ---- Account, trial and commerce ---------------------------------------------

QCoro::Task<ClientMeSnapshot> HttpControlPlaneClient::readMe(QString accessToken) {
  RequestOptions options = request("GET", QStringLiteral("/client/me"), accessToken);
  options.headers = commerceHeaders();
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<ClientMeSnapshot>(*this, std::move(options));
}

QCoro::Task<ClientMeSnapshot> HttpControlPlaneClient::meFlight(QString accessToken,
                                                               std::uint64_t serial) {
  const std::weak_ptr<const int> life = life_;
  const auto forget = [this, &life, &accessToken, serial] {
    if (life.expired()) return;
    const auto it = meRequests_.find(accessToken);
    if (it != meRequests_.end() && it->second.first == serial) meRequests_.erase(it);
  };
  std::exception_ptr error;
  try {
    ClientMeSnapshot snapshot = co_await readMe(accessToken);
    forget();
    co_return snapshot;
  } catch (...) {
    error = std::current_exception();
  }
  forget();
  std::rethrow_exception(error);
}

QCoro::Task<ClientMeSnapshot> HttpControlPlaneClient::fetchMe(QString accessToken) {
  if (const auto it = meRequests_.find(accessToken); it != meRequests_.end()) {
    const SharedResult<ClientMeSnapshot> inFlight = it->second.second;
    co_return co_await inFlight.get();
  }
  const std::uint64_t serial = ++meSerial_;
  const auto result = SharedResult<ClientMeSnapshot>::fromTask(meFlight(accessToken, serial));
  if (!result.isCompleted())
    meRequests_.insert_or_assign(accessToken, std::make_pair(serial, result));
  co_return co_await result.get();
}

QCoro::Task<subscription::ClientTrialOffer> HttpControlPlaneClient::fetchTrialOffer(
    QString accessToken) {
  RequestOptions options = request("GET", QStringLiteral("/client/trial"), accessToken);
  options.headers = commerceHeaders();
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<subscription::ClientTrialOffer>(*this, std::move(options));
}

QCoro::Task<void> HttpControlPlaneClient::activateTrial(QString accessToken,
                                                        QString idempotencyKey) {
  RequestOptions options = request("POST", QStringLiteral("/client/trial/activate"), accessToken);
  options.headers = commerceHeaders();
  Json body = Json::object();
  body["idempotency_key"] = utf8(idempotencyKey);
  options.body = std::move(body);
  options.retryTransientFailures = true;
  std::optional<HttpJsonResponse> r;
  try {
    r = co_await sendJson(std::move(options));
  } catch (const ControlPlaneException& e) {
    throwTrialRefusal(e, false);
  }
  if (!isTrue(r->json, "activated"))
    raiseFormat(QStringLiteral("trial activation response is invalid"));
}

QCoro::Task<void> HttpControlPlaneClient::requestTrialEmail(QString codeChallenge,
                                                            ClientDeviceInfo device,
                                                            QString email) {
  RequestOptions options = request("POST", QStringLiteral("/client/trial/email/request"));
  options.headers = commerceHeaders();
  Json body = Json::object();
  body["email"] = utf8(email);
  body["code_challenge"] = utf8(codeChallenge);
  body["device_id"] = textOrNull(device.deviceId);
  body["platform"] = textOrNull(device.platform);
  options.body = std::move(body);
  std::optional<HttpJsonResponse> r;
  try {
    r = co_await sendJson(std::move(options));
  } catch (const ControlPlaneException& e) {
    throwTrialRefusal(e, true);
  }
  if (!isTrue(r->json, "sent")) raiseFormat(QStringLiteral("email_auth_request_invalid"));
}

QCoro::Task<QString> HttpControlPlaneClient::activateEmailTrial(QString codeVerifier,
                                                                ClientDeviceInfo device,
                                                                QString idempotencyKey,
                                                                QString emailToken) {
  RequestOptions options = request("POST", QStringLiteral("/client/trial/email/activate"));
  options.headers = commerceHeaders();
  Json body = Json::object();
  body["token"] = utf8(emailToken);
  body["code_verifier"] = utf8(codeVerifier);
  body["idempotency_key"] = utf8(idempotencyKey);
  body["device_id"] = textOrNull(device.deviceId);
  body["platform"] = textOrNull(device.platform);
  options.body = std::move(body);
  std::optional<HttpJsonResponse> r;
  try {
    r = co_await sendJson(std::move(options));
  } catch (const ControlPlaneException& e) {
    throwTrialRefusal(e, true);
  }
  const auto code = readStringMember(r->json, "activation_code");
  if (!isTrue(r->json, "activated") || !code ||
      !matchesWhole(*code, "QM-[A-Z0-9]{4}(?:-[A-Z0-9]{4}){3}")) {
    raiseFormat(QStringLiteral("email_trial_activation_invalid"));
  }
  co_return *code;
}

QCoro::Task<plans::PlanCatalog> HttpControlPlaneClient::fetchPlanCatalog() {
  RequestOptions options = request("GET", QStringLiteral("/plans/availability"));
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<plans::PlanCatalog>(*this, std::move(options));
}

QCoro::Task<Json> HttpControlPlaneClient::sendPlanChange(QString accessToken, QString action,
                                                         QString method, std::optional<Json> body,
                                                         std::optional<HeaderPairs> query) {
  RequestOptions options =
      request(method.toLatin1().constData(),
              QStringLiteral("/client/subscription/plan-change/") + action, accessToken);
  options.headers = commerceHeaders();
  options.body = std::move(body);
  options.queryParameters = std::move(query);
  std::optional<ControlPlaneException> refusal;
  try {
    HttpJsonResponse r = co_await sendJsonOnce(std::move(options), baseUri_);
    co_return r.json;
  } catch (const ControlPlaneException& e) {
    refusal = e;
  }
  const auto errorBody = refusal->jsonBody();
  std::optional<QString> code;
  if (errorBody) {
    code = readStringMember(*errorBody, isAbsent(member(*errorBody, "code")) ? "message" : "code");
  }
  const auto reason = plans::planChangeRefusalForCode(code);
  std::optional<plans::ClientPlanChangeTopup> continuation;
  if (reason == plans::ClientPlanChangeRefusal::insufficientFunds && errorBody) {
    const Json* c = member(*errorBody, "continuation");
    if (c != nullptr && c->is_object()) continuation = plans::ClientPlanChangeTopup::fromJson(*c);
  }
  throw plans::ClientPlanChangeException(reason, std::move(continuation));
}

QCoro::Task<plans::ClientPlanChangeOptions> HttpControlPlaneClient::fetchPlanChangeOptions(
    QString accessToken, QString currencyCode, std::optional<QString> retainedDeviceSlotId) {
  HeaderPairs query{{QStringLiteral("currencyCode"), currencyCode}};
  if (retainedDeviceSlotId)
    query.append({QStringLiteral("retainedDeviceSlotId"), *retainedDeviceSlotId});
  Json reply = co_await sendPlanChange(accessToken, QStringLiteral("quote"), QStringLiteral("GET"),
                                       std::nullopt, std::move(query));
  co_return plans::ClientPlanChangeOptions::fromJson(reply);
}

QCoro::Task<plans::ClientPendingPlanChange> HttpControlPlaneClient::schedulePlanChange(
    QString accessToken, plans::ClientPlanChangeAction action) {
  Json body = action.toJson();
  Json reply = co_await sendPlanChange(accessToken, QStringLiteral("schedule"),
                                       QStringLiteral("POST"), std::move(body), std::nullopt);
  co_return plans::ClientPendingPlanChange::fromJson(reply);
}

QCoro::Task<plans::ClientPlanChangeExecution> HttpControlPlaneClient::executePlanChange(
    QString accessToken, plans::ClientPlanChangeAction action) {
  Json body = action.toJson();
  Json reply = co_await sendPlanChange(accessToken, QStringLiteral("execute"),
                                       QStringLiteral("POST"), std::move(body), std::nullopt);
  co_return plans::ClientPlanChangeExecution::fromJson(reply);
}

QCoro::Task<subscription::DevicesSnapshot> HttpControlPlaneClient::fetchDevices(
    QString accessToken) {
  RequestOptions options = request("GET", QStringLiteral("/client/devices"), accessToken);
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<subscription::DevicesSnapshot>(*this, std::move(options));
}

QCoro::Task<subscription::DeviceReleaseResult> HttpControlPlaneClient::releaseDevice(
    QString accessToken, QString deviceRef, QString idempotencyKey) {
  RequestOptions options = request("POST", QStringLiteral("/client/devices/release"), accessToken);
  Json body = Json::object();
  body["device_ref"] = utf8(deviceRef);
  body["idempotency_key"] = utf8(idempotencyKey);
  options.body = std::move(body);
  co_return co_await sendForRecord<subscription::DeviceReleaseResult>(*this, std::move(options));
}

QCoro::Task<QList<subscription::DeviceAddonPackage>>
HttpControlPlaneClient::fetchDeviceAddonPackages(QString accessToken) {
  RequestOptions options =
      request("GET", QStringLiteral("/client/subscription/device-addon/packages"), accessToken);
  options.headers = commerceHeaders();
  options.retryTransientFailures = true;
  HttpJsonResponse r = co_await sendJson(std::move(options));
  const Json* packages = member(r.json, "packages");
  if (packages == nullptr || !packages->is_array()) {
    // A format error, as every other key the add-on replies require.
    raiseFormat(QStringLiteral("packages is required"));
  }
  QList<subscription::DeviceAddonPackage> out;
  for (const Json& item : *packages) out.append(subscription::DeviceAddonPackage::fromJson(item));
  co_return out;
}

QCoro::Task<subscription::DeviceAddonQuote> HttpControlPlaneClient::quoteDeviceAddon(
    QString accessToken, QString currencyCode, QString packageCode) {
  RequestOptions options =
      request("POST", QStringLiteral("/client/subscription/device-addon/quote"), accessToken);
  options.headers = commerceHeaders();
  Json body = Json::object();
  body["packageCode"] = utf8(packageCode);
  body["currencyCode"] = utf8(currencyCode);
  options.body = std::move(body);
  co_return co_await sendForRecord<subscription::DeviceAddonQuote>(*this, std::move(options));
}

QCoro::Task<subscription::DeviceAddonPurchaseResult> HttpControlPlaneClient::purchaseDeviceAddon(
    QString accessToken, QString currencyCode, QString idempotencyKey, QString packageCode) {
  RequestOptions options =
      request("POST", QStringLiteral("/client/subscription/device-addon"), accessToken);
  options.headers = commerceHeaders();
  Json body = Json::object();
  body["packageCode"] = utf8(packageCode);
  body["currencyCode"] = utf8(currencyCode);
  body["idempotencyKey"] = utf8(idempotencyKey);
  options.body = std::move(body);
  co_return co_await sendForRecord<subscription::DeviceAddonPurchaseResult>(*this,
                                                                            std::move(options));
}

QCoro::Task<subscription::ClientReferral> HttpControlPlaneClient::fetchReferral(
    QString accessToken) {
  RequestOptions options = request("GET", QStringLiteral("/client/referral"), accessToken);
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<subscription::ClientReferral>(*this, std::move(options));
}

// ---- Provider ---------------------------------------------------------------

namespace {

// What the tunnel runtime reports it can do; nothing when it cannot say.
QCoro::Task<QSet<QString>> reportedRuntimeCapabilities(ProviderContainer* container) {
  try {
    const std::set<QString> reported =
        co_await container->future(tunnel::tunnelRuntimeCapabilitiesProvider);
    co_return QSet<QString>(reported.begin(), reported.end());
  } catch (...) {
    co_return QSet<QString>{};
  }
}

}  // namespace

const Provider<std::shared_ptr<ControlPlaneClient>> controlPlaneClientProvider{
    "controlPlaneClientProvider", [](Ref ref) -> std::shared_ptr<ControlPlaneClient> {
      const auto& env = ref.watch(bootstrap::appEnvironmentProvider);
      const QString platform = ref.watch(platform::clientPlatformProvider);
      HttpControlPlaneClientConfig config;
      config.apiBaseUrl = env.apiBaseUrl();
      config.origins = ControlPlaneOriginSettings::fromBuild();
      config.alternateBaseUrls = parseAlternateBaseUrls(config.origins.rescueBaseUrls);
      config.clientPlatform = platform;
      config.channel = env.channel();
      config.territory = qs(qm::build::kClientTerritory);
      config.testLoginSecret = trimUnicode(env.effectiveDevTestLoginSecret());
      config.clientVersion = qs(qm::build::kVersion);
      config.scheduler = ref.read(clockProvider);
      ProviderContainer* container = &ref.container();
      config.runtimeCapabilities = [container] { return reportedRuntimeCapabilities(container); };
      auto client = std::make_shared<HttpControlPlaneClient>(std::move(config));
      ref.onDispose([client] { client->close(); });
      return client;
    }};

}  // namespace qm::client::network
