// Session and credentials: activation, refresh, sign-out, the test sign-in,
// the browser and device-code sign-in exchanges.
#include "client/app/core/network/control_plane_client.hpp"

#include "client/app/core/network/control_plane_calls.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::network {

namespace {

// Ends a refresh's own HTTP client however the refresh ends.
struct RefreshClientScope {
  // Expires together with the control-plane client that owns the set, and so tells whether the raw
  // pointer below may still be followed.
  std::weak_ptr<const int> life;
  std::set<std::shared_ptr<ControlPlaneHttpClient>>* clients;
  // Shared ownership keeps the HTTP client usable here even after the set that listed it has gone.
  std::shared_ptr<ControlPlaneHttpClient> client;
  ~RefreshClientScope() {
    // A refresh can outlive its control-plane client. The set is then gone and must not be
    // touched, but the HTTP client still has to be closed.
    if (!life.expired()) clients->erase(client);
    client->close(true);
  }
};

// "controlPlane.<label>: FAILED status=<status> code=<API error code>".
QString refusalLogLine(const QString& label, const ControlPlaneException& e) {
  return QStringLiteral("controlPlane.%1: FAILED status=%2 code=%3")
      .arg(label)
      .arg(e.statusCode())
      .arg(e.apiErrorCode().value_or(QStringLiteral("unknown")));
}

// A browser sign-in exchange: what names the sign-in (`code` or `state`),
// the verifier of its challenge, then the device.
RequestOptions mobileAuthExchange(QString path, const char* key, const QString& value,
                                  const QString& codeVerifier, const ClientDeviceInfo& device) {
  // The two callers differ only in the path and in the key, "code" or "state"; the rest of the
  // body is the same.
  RequestOptions options = request("POST", std::move(path));
  Json body = Json::object();
  body[key] = utf8(value);
  body["code_verifier"] = utf8(codeVerifier);
  body["device"] = device.toJson();
  options.body = std::move(body);
  return options;
}

}  // namespace

Json ClientDeviceInfo::toJson() const {
  Json j = Json::object();
  // These seven keys are written in every case, so an unset value still shows up in the body; only
  // "continuity" is left out when absent.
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
  // Unlike in ClientDeviceInfo, an unset OS version or model leaves its key out altogether, while
  // app_version and device_name are written regardless.
  if (osVersion) j["os_version"] = utf8(*osVersion);
  j["device_name"] = textOrNull(deviceName);
  if (model) j["model"] = utf8(*model);
  if (continuity) j["continuity"] = continuity->toJson();
  return j;
}

// Shared by activate and testLogin: sends the prepared request, reads the session and logs the
// outcome under the label. A failure is logged and then passed on unchanged, so callers still see
// the original exception type. The parameters are taken by value because they must live in the
// coroutine frame across the await.
QCoro::Task<ClientAuthSession> HttpControlPlaneClient::signIn(QString label,
                                                              RequestOptions options) {
  // Taken before the first await, while the object certainly exists; afterwards it is the means of
  // asking whether it still does.
  const std::weak_ptr<const int> life = life_;
  std::exception_ptr error;
  try {
    HttpJsonResponse r = co_await sendJson(std::move(options));
    auto session = ClientAuthSession::fromJson(r.json, scheduler().nowUtc());
    log(QStringLiteral("controlPlane.%1: OK sid=%2")
            .arg(label, redactedIdentifier(session.sessionId)));
    co_return session;
  } catch (...) {
    // A reply that fromJson rejects lands here as well, so it is logged as a failed sign-in just
    // like a refusal.
    error = std::current_exception();
  }
  // With the object gone there is no log to write to, so the error goes straight to the caller.
  if (life.expired()) std::rethrow_exception(error);
  try {
    // Thrown again only to pick the log format by type: a refusal has a status and an API code,
    // other errors have just a type name and a message.
    std::rethrow_exception(error);
  } catch (const ControlPlaneException& e) {
    log(refusalLogLine(label, e));
  } catch (...) {
    log(QStringLiteral("controlPlane.%1: FAILED %2: %3")
            .arg(label, errorTypeName(error), errorMessage(error)));
  }
  std::rethrow_exception(error);
}

QCoro::Task<ClientAuthSession> HttpControlPlaneClient::activate(
    QString activationCode, ClientDeviceInfo device, std::optional<QString> replaceDeviceId) {
  // Both device ids pass through redactedIdentifier before they are logged, and the activation
  // code is not logged at all.
  log(QStringLiteral("controlPlane.activate: POST /client/auth/activate platform=%1 deviceId=%2 "
                     "replaceDeviceId=%3")
          .arg(device.platform.value_or(QString()), redactedIdentifier(device.deviceId),
               redactedIdentifier(replaceDeviceId)));
  RequestOptions options = request("POST", QStringLiteral("/client/auth/activate"));
  Json body = Json::object();
  body["activation_code"] = utf8(activationCode);
  body["device"] = device.toJson();
  // The key is present only when the caller names a device to replace.
  if (replaceDeviceId) body["replace_device_id"] = utf8(*replaceDeviceId);
  options.body = std::move(body);
  co_return co_await signIn(QStringLiteral("activate"), std::move(options));
}

// Sends the refresh over an HTTP client of its own and sorts failures into two kinds. Errors that
// show the refresh did not take place keep their type; the rest become
// RefreshOutcomeUnknownException, because the server may have replaced the credentials although no
// usable reply arrived.
QCoro::Task<ClientAuthSession> HttpControlPlaneClient::refresh(
    ClientRefreshInfo device, std::optional<ClientRefreshRecovery> recovery, QString refreshToken) {
  // Tested before anything is created, so a closed object does not gain a new entry in
  // refreshClients_.
  if (closed_) throw closedError();
  const std::weak_ptr<const int> life = life_;
  auto client = QuellmarkTunnelHttpProxy::create(kConnectTimeout);
  refreshClients_.insert(client);
  // Declared right after the insert, so each later way out, whether result or exception, removes
  // the entry and closes the client.
  RefreshClientScope scope{life, &refreshClients_, client};
  RequestOptions options = request("POST", QStringLiteral("/client/auth/refresh"));
  Json body = Json::object();
  body["refresh_token"] = utf8(refreshToken);
  body["device"] = device.toJson();
  if (recovery) body["refresh_recovery"] = recovery->toJson();
  options.body = std::move(body);
  // Ties the request to the client created above, the one that scope closes.
  options.requestClient = client;
  std::exception_ptr error;
  try {
    HttpJsonResponse r = co_await sendJson(std::move(options));
    co_return ClientAuthSession::fromJson(r.json, scheduler().nowUtc());
  } catch (...) {
    error = std::current_exception();
  }
  // A failure before sending leaves the old refresh token unused, so the original error is exact.
  // If the object is gone, the error is passed on without being sorted.
  if (isPreSendFailure(error) || life.expired()) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneException& e) {
    // A 4xx answer means the server turned the request down, so 401 is rethrown as it is. 408 is
    // left out because a time-out does not tell how far the server got; it ends as unknown, like
    // 503.
    if (e.statusCode() >= 400 && e.statusCode() <= 499 && e.statusCode() != 408) throw;
  } catch (...) {
  }
  // Reached for other statuses, for transport errors after sending and for replies that could not
  // be read as a session.
  throw RefreshOutcomeUnknownException();
}

QCoro::Task<void> HttpControlPlaneClient::revoke(QString accessToken, bool allDevices) {
  RequestOptions options = request("POST", QStringLiteral("/client/auth/logout"), accessToken);
  Json body = Json::object();
  body["all_devices"] = allDevices;
  options.body = std::move(body);
  options.allowStatuses = {204};
  // The reply is dropped unread: the sign-out has succeeded when this await returns without an
  // exception.
  co_await sendJson(std::move(options));
}

QCoro::Task<ClientAuthSession> HttpControlPlaneClient::testLogin(ClientDeviceInfo device,
                                                                 QString deviceId,
                                                                 QString externalRef,
                                                                 QString fixtureTag) {
  // The secret is sent as a request header below, so without it the call stops before anything is
  // logged or sent.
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
  // The body is flat here, without a "device" object, and the id comes from the separate deviceId
  // parameter, not from device.deviceId.
  body["device_id"] = utf8(deviceId);
  body["device_name"] = textOrNull(device.deviceName);
  body["platform"] = textOrNull(device.platform);
  body["os_version"] = textOrNull(device.osVersion);
  body["app_version"] = textOrNull(device.appVersion);
  // The tag was trimmed first, so one made only of spaces is left out like an empty one.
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
  RequestOptions options = mobileAuthExchange(QStringLiteral("/mobile-auth/exchange"), "code", code,
                                              codeVerifier, device);
  // signIn is not used here, so a failure leaves without a log line from this method.
  HttpJsonResponse r = co_await sendJson(std::move(options));
  log(QStringLiteral("controlPlane.exchangeMobileAuth: status=%1").arg(r.statusCode));
  co_return ClientAuthSession::fromJson(r.json, scheduler().nowUtc());
}

QCoro::Task<std::optional<ClientAuthSession>> HttpControlPlaneClient::exchangeMobileAuthByState(
    QString codeVerifier, ClientDeviceInfo device, QString state) {
  log(QStringLiteral("controlPlane.exchangeMobileAuthByState: POST /mobile-auth/exchange-by-state "
                     "platform=") +
      device.platform.value_or(QString()));
  RequestOptions options = mobileAuthExchange(QStringLiteral("/mobile-auth/exchange-by-state"),
                                              "state", state, codeVerifier, device);
  // 404 is an expected answer while the browser sign-in is unfinished. Listing it makes sendJson
  // return the reply instead of throwing.
  options.allowStatuses = {200, 404};
  std::optional<HttpJsonResponse> reply;
  try {
    reply = co_await sendJson(std::move(options));
  } catch (const ControlPlaneException& e) {
    log(refusalLogLine(QStringLiteral("exchangeMobileAuthByState"), e));
    // Refusals are logged and passed on with their type; other errors, such as transport failures,
    // pass through without a log line here.
    throw;
  }
  // Has to come before fromJson, since a 404 reply holds no session. The empty result tells the
  // caller to ask again later.
  if (reply->statusCode == 404) {
    log(QStringLiteral("controlPlane.exchangeMobileAuthByState: pending"));
    co_return std::nullopt;
  }
  log(QStringLiteral("controlPlane.exchangeMobileAuthByState: status=%1").arg(reply->statusCode));
  co_return ClientAuthSession::fromJson(reply->json, scheduler().nowUtc());
}

QCoro::Task<session::DeviceAuthorization> HttpControlPlaneClient::createDeviceAuthorization(
    QString deviceId, QString platform) {
  // The path is not on the idempotent list and the body has no idempotency key, so
  // canFailOverToAlternateOrigin refuses to repeat this POST elsewhere. The same holds for the
  // poll below.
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
  // The selector travels in the body, so it does not become part of the request address.
  body["selector"] = utf8(selector);
  options.body = std::move(body);
  co_return co_await sendForRecord<session::DeviceAuthorizationPoll>(*this, std::move(options));
}

}  // namespace qm::client::network
