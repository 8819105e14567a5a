/*
 * Sends the control-plane client's JSON requests and turns the replies into objects or exceptions.
 * A call enters at sendJson, which runs logged attempts against the main origin, tries the
 * alternate origins where failover is permitted, and then waits before repeating a transient
 * failure. Each attempt validates and builds the request first, then exchanges it and reads the
 * reply. Since the client can be destroyed while a call waits, the sending loops hold a weak life
 * token and check it before using members again. The provider at the end builds the client from
 * the environment and build settings and closes it on disposal.
 */
#include "client/app/core/network/control_plane_client.hpp"

#include <QRegularExpression>
#include <QUrlQuery>

#include "client/app/core/network/control_plane_calls.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/unicode_text.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::network {

namespace {

// Keeps scheme and authority only, so the failover log line names the origin without its path or
// query.
QString originText(const QUrl& u) {
  return u.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
      .toString(QUrl::FullyEncoded);
}

// The cast truncates towards zero: 1999 microseconds are logged as 1 ms.
qint64 elapsedMs(std::chrono::microseconds from, std::chrono::microseconds to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

// The channel name alone does not decide the result: "direct" becomes android_direct, macos_direct
// or windows_direct depending on the platform. Both inputs are trimmed and lower-cased first, so "
// Play " on "Android" gives google_play.
QString wireCompiledChannel(const QString& channel, const QString& platform) {
  const QString c = lowerTrimmed(channel);
  const QString p = lowerTrimmed(platform);
  if (p == QLatin1String("android") && c == QLatin1String("play"))
    return QStringLiteral("google_play");
  // Both Android channels share one wire name, so the backend cannot tell them apart by this
  // value.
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
  // A pair outside the table, such as app_store on macos or any channel on linux, is reported as
  // "invalid" and not left out.
  return QStringLiteral("invalid");
}

// Builds the list from the platform name, then adds what the runtime itself reported. For
// "Windows" with no capabilities the result has nine entries: the fragment feature, the seven
// desktop ones and the native tun. An unknown platform gets only what its capabilities add.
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
  // This feature depends on the reported capability alone, whatever the platform.
  if (capabilities.contains(QStringLiteral("awg_smart_core_v1"))) {
    features << QStringLiteral("awg_smart_core_v1");
  }
  return features;
}

// Checks the whole list before returning it, so one bad header fails the request and none is
// silently dropped. A missing or empty list is valid and gives no headers; 16 entries pass and 17
// fail.
HeaderPairs validatedExtraHeaders(const std::optional<HeaderPairs>& headers) {
  if (!headers || headers->isEmpty()) return {};
  if (headers->size() > 16) raiseFormat(QStringLiteral("Too many control-plane headers"));
  // The pattern is anchored so that it must match the whole name: one letter or digit, then up to
  // 63 further characters, which makes 64 at most.
  static const QRegularExpression namePattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._-]{0,63}")));
  for (const auto& [name, value] : *headers) {
    // Credential and cookie headers are refused in any letter case; the bearer token has its own
    // path through RequestOptions and validatedBearerToken.
    const QString lower = name.toLower();
    if (name.isEmpty() || name.size() > 64 || !namePattern.match(name).hasMatch() ||
        lower == QLatin1String("authorization") || lower == QLatin1String("cookie") ||
        lower == QLatin1String("proxy-authorization") || lower == QLatin1String("set-cookie")) {
      raiseFormat(QStringLiteral("Invalid control-plane header name"));
    }
    // Control characters are refused because a line break inside a value could start another
    // header.
    if (value.isEmpty() || value.size() > 8192 || hasControlCharacter(value)) {
      raiseFormat(QStringLiteral("Invalid control-plane header value"));
    }
  }
  return *headers;
}

QString validatedBearerToken(const QString& token) {
  const QString trimmed = trimUnicode(token);
  bool bad = trimmed.isEmpty();
  // Space around the token has been trimmed by now, so a space found here lies inside it and makes
  // the token invalid, as do control characters and DEL (127).
  for (QChar c : trimmed) bad = bad || c.unicode() <= 32 || c.unicode() == 127;
  if (bad) raiseFormat(QStringLiteral("Invalid bearer token"));
  return trimmed;
}

// The other initialisers read config_ after the argument has been moved into it, and the alternate
// origins are worked out from baseUri_. Members are initialised in declaration order, so both must
// stay declared ahead of the members that use them.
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

// Closes the shared HTTP client and also the separate clients kept in refreshClients_, which
// closing httpClient_ alone would not reach.
void HttpControlPlaneClient::close() {
  closed_ = true;
  httpClient_->close(false);
  for (const auto& client : refreshClients_) client->close(false);
}

// An empty channel or territory leaves its header out. A channel that is set but does not fit the
// platform is still sent, as "invalid".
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

// Does all the checking that needs no network: path, method, token and extra headers. sendJsonOnce
// relies on this to mark a ClientException raised here as a failure before sending.
OpenRequest HttpControlPlaneClient::openRequest(const QUrl& base,
                                                const RequestOptions& options) const {
  QUrl url = resolveControlPlaneUri(base, options.path);
  if (options.queryParameters) {
    QUrlQuery query;
    for (const auto& [key, value] : *options.queryParameters) {
      // Key and value are encoded before they join the query, so an "&" inside a value becomes %26
      // and does not begin a new parameter.
      query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)),
                         QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    url.setQuery(query);
  }
  OpenRequest open;
  // A request may bring its own HTTP client; otherwise it uses the shared one.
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
  // The body is decoded before the status is judged, because the exception for a refused status
  // carries the text. A reply with malformed UTF-8 therefore ends as a format error whatever its
  // status.
  const QString text = decodeUtf8(raw.body);
  if (!allowStatuses.contains(raw.statusCode)) throw ControlPlaneException(raw.statusCode, text);
  HttpJsonResponse response;
  response.statusCode = raw.statusCode;
  response.headers = std::move(raw.headers);
  // An empty body is accepted and leaves json at its default value; a body that is present must be
  // a JSON object. The bytes are moved into the response only after this parse has read them.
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
    // The mark tells the failover loop that nothing reached the server, which is what lets a
    // rotating-credential request go on to another origin.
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

// A null error means success, and only then is status used; for a refusal the status comes from
// the exception itself.
void HttpControlPlaneClient::logAttempt(const QString& prefix, const std::exception_ptr& error,
                                        int status, int attempt,
                                        std::chrono::microseconds started) const {
  const QString attemptText = QStringLiteral(" attempt=%1 elapsed_ms=%2")
                                  .arg(attempt)
                                  .arg(elapsedMs(started, scheduler().monotonic()));
  if (!error) {
    log(QStringLiteral("%1 ok status=%2%3").arg(prefix).arg(status).arg(attemptText));
    return;
  }
  try {
    // Rethrown only to sort the stored error by type; both handlers log it and nothing leaves this
    // function from here.
    std::rethrow_exception(error);
  } catch (const ControlPlaneException& e) {
    log(QStringLiteral("%1 failed status=%2 code=%3%4")
            .arg(prefix)
            .arg(e.statusCode())
            .arg(e.apiErrorCode().value_or(QStringLiteral("unknown")), attemptText));
  } catch (...) {
    log(prefix + QStringLiteral(" transport failed ") + errorText(error) + attemptText);
  }
}

QCoro::Task<HttpJsonResponse> HttpControlPlaneClient::sendJsonOnceLogged(RequestOptions options,
                                                                         int attempt) {
  const std::weak_ptr<const int> life = life_;
  const QString prefix =
      QStringLiteral("controlPlane._sendJson: %1 %2").arg(options.method, options.path);
  const auto started = scheduler().monotonic();
  std::exception_ptr error;
  try {
    HttpJsonResponse r = co_await sendJsonOnce(std::move(options), baseUri_);
    // If the client is gone, this throws into the handler below, and the second check after it
    // throws the closed error again before logAttempt can touch a member.
    requireAlive(life);
    logAttempt(prefix, nullptr, r.statusCode, attempt, started);
    co_return r;
  } catch (...) {
    error = std::current_exception();
  }
  requireAlive(life);
  logAttempt(prefix, error, 0, attempt, started);
  std::rethrow_exception(error);
}

// Makes at most three attempts on the main origin. Failover is considered after each failed
// attempt, before the retry delay, so an alternate can answer without any waiting.
QCoro::Task<HttpJsonResponse> HttpControlPlaneClient::sendJson(RequestOptions options) {
  const std::weak_ptr<const int> life = life_;
  const QString prefix =
      QStringLiteral("controlPlane._sendJson: %1 %2").arg(options.method, options.path);
  for (int i = 0;; ++i) {
    const auto started = scheduler().monotonic();
    std::exception_ptr error;
    try {
      // The options are passed as a copy, since later attempts and the failover need them intact.
      HttpJsonResponse r = co_await sendJsonOnceLogged(options, i + 1);
      co_return r;
    } catch (...) {
      // The error is stored because co_await is not allowed inside a catch handler, and both the
      // failover and the delay have to wait.
      error = std::current_exception();
    }
    requireAlive(life);
    // A stopped request's owner wants nothing more from it.
    if (options.stop.isSet()) std::rethrow_exception(error);
    // Measured before the failover starts, so the time logged with an alternate's success is that
    // of the failed main attempt.
    const QString attemptText = QStringLiteral(" attempt=%1 elapsed_ms=%2")
                                    .arg(i + 1)
                                    .arg(elapsedMs(started, scheduler().monotonic()));
    bool retry = false;
    std::optional<int> refusedStatus;
    try {
      std::rethrow_exception(error);
    } catch (const ControlPlaneException& e) {
      refusedStatus = e.statusCode();
      // Only statuses 500 to 599 count as transient, so a 404 is not repeated. The index limit
      // lets attempts one and two be followed by another, but not the third.
      retry =
          options.retryTransientFailures && i < 2 && e.statusCode() >= 500 && e.statusCode() <= 599;
    } catch (const std::exception& e) {
      retry = options.retryTransientFailures && i < 2 && isTransportError(e);
    } catch (...) {
    }
    const Json* body = options.body ? &*options.body : nullptr;
    if (canFailOverToAlternateOrigin(!alternateBaseUris_.isEmpty(), body, error, options.headers,
                                     options.method, options.path)) {
      // An exception from this call ends sendJson at once with no further retry; an empty result
      // means the alternates were used up and the retry decision still stands.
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
    // The stop flag is read again because it may have been set while the alternates were being
    // tried.
    if (!retry || options.stop.isSet()) std::rethrow_exception(error);
    // The delay doubles: 250 ms after the first attempt and 500 ms after the second.
    const std::chrono::milliseconds delay = std::chrono::milliseconds{250} * (1 << i);
    const bool waited = co_await sleepUnlessStopped(scheduler(), delay, options.stop);
    requireAlive(life);
    // A wait cut short by the stop flag ends with the error of the last attempt, not with a
    // separate cancellation error.
    if (!waited) std::rethrow_exception(error);
  }
}

QCoro::Task<std::optional<HttpJsonResponse>>
HttpControlPlaneClient::trySendJsonWithAlternateOrigins(RequestOptions options) {
  const std::weak_ptr<const int> life = life_;
  const bool rotating = isRotatingCredentialPath(options.path);
  // A local copy, so the loop does not iterate over a member that is freed if the client is
  // destroyed during a wait.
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
    // An error that does not qualify for failover is final and goes to the caller in place of the
    // main origin's error.
    if (!isFailoverEligibleError(error)) std::rethrow_exception(error);
    // Once a rotating-credential request may have been sent, the server could already have
    // replaced the credential, so repeating it elsewhere with the old one is ruled out.
    if (rotating && !isPreSendFailure(error)) std::rethrow_exception(error);
    log(QStringLiteral("controlPlane._sendJson: %1 %2 alternate origin %3 transport failed %4")
            .arg(options.method, options.path, originText(alternate), errorTypeName(error)));
  }
  co_return std::nullopt;
}

// ---- Provider ---------------------------------------------------------------

namespace {

// What the tunnel runtime reports it can do; nothing when it cannot say.
QCoro::Task<QSet<QString>> reportedRuntimeCapabilities(ProviderContainer* container) {
  try {
    const std::set<QString> reported = co_await tunnel::readTunnelRuntimeCapabilities(*container);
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
      // The capabilities are read only when the client calls this function. It holds a plain
      // pointer, so the container must outlive such calls.
      config.runtimeCapabilities = [container] { return reportedRuntimeCapabilities(container); };
      auto client = std::make_shared<HttpControlPlaneClient>(std::move(config));
      // The callback holds a shared pointer, so the client still exists when disposal closes it,
      // even if other owners have let go.
      ref.onDispose([client] { client->close(); });
      return client;
    }};

}  // namespace qm::client::network
