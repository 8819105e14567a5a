// Trial and commerce: the trial offer and its activations, the plan
// catalogue, plan changes and the device add-ons.
#include "client/app/core/network/control_plane_client.hpp"

#include "client/app/core/network/control_plane_calls.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/json_reading.hpp"

namespace qm::client::network {

namespace {

// A commerce request: the client's commerce headers go with it.
RequestOptions commerceRequest(const HttpControlPlaneClient& client, RequestOptions options) {
  // Assigning replaces the whole optional, so headers already set on the options are lost. A
  // caller that needs one more header has to append it after this call.
  options.headers = client.commerceHeaders();
  return options;
}

// A trial call: a refusal becomes the trial's refusal (throwTrialRefusal).
// Yields the reply object.
QCoro::Task<Json> sendTrialCall(HttpControlPlaneClient& client, RequestOptions options,
                                bool includeUnauthorized) {
  // Declared outside the try block so that the reply is still there after it. The handler never
  // falls through, because throwTrialRefusal is noreturn, so the value is set whenever the
  // co_return is reached. Only a ControlPlaneException is translated; format errors and transport
  // failures pass to the caller unchanged.
  std::optional<HttpJsonResponse> r;
  try {
    r = co_await client.sendJson(std::move(options));
  } catch (const ControlPlaneException& e) {
    throwTrialRefusal(e, includeUnauthorized);
  }
  co_return std::move(r->json);
}

// A trial e-mail call: the body's own members, then the device's id and
// platform, with the commerce headers and no credentials.
RequestOptions trialEmailRequest(const HttpControlPlaneClient& client, QString path, Json body,
                                 const ClientDeviceInfo& device) {
  // These two assignments overwrite members of the same name in the passed body. The other fields
  // of the device description, such as its model or locale, are not sent by the trial e-mail
  // calls.
  body["device_id"] = textOrNull(device.deviceId);
  body["platform"] = textOrNull(device.platform);
  RequestOptions options = commerceRequest(client, request("POST", std::move(path)));
  options.body = std::move(body);
  return options;
}

// A plan change: sent once, to the main origin, with the commerce headers.
// Yields the reply object; a refusal becomes the plan change's refusal, with
// the top-up to continue when funds are short.
QCoro::Task<Json> sendPlanChange(HttpControlPlaneClient& client, QString accessToken,
                                 const char* method, QString action, std::optional<Json> body,
                                 std::optional<HeaderPairs> query) {
  // The action is the last path segment: "quote" gives /client/subscription/plan-change/quote.
  RequestOptions options = commerceRequest(
      client, request(method, QStringLiteral("/client/subscription/plan-change/") + action,
                      std::move(accessToken)));
  options.body = std::move(body);
  options.queryParameters = std::move(query);
  // The refusal is copied out of the handler so that its body can be examined after the try
  // statement. The success path returns inside the try, so the code below runs only with a refusal
  // set.
  std::optional<ControlPlaneException> refusal;
  try {
    // sendJson could repeat the request or offer it to an alternate origin, and a change whose
    // reply was lost might then be applied twice. The 1 is only the attempt number shown in the
    // log.
    HttpJsonResponse r = co_await client.sendJsonOnceLogged(std::move(options), 1);
    co_return r.json;
  } catch (const ControlPlaneException& e) {
    refusal = e;
  }
  const auto errorBody = refusal->jsonBody();
  std::optional<QString> code;
  if (errorBody) {
    // "message" is consulted only when "code" is absent. A body with code "a" and message "b"
    // gives "a"; one with only message "b" gives "b". Without a JSON body the code stays unset,
    // and the mapping below still has to choose a reason.
    code = readStringMember(*errorBody, isAbsent(member(*errorBody, "code")) ? "message" : "code");
  }
  const auto reason = plans::planChangeRefusalForCode(code);
  std::optional<plans::ClientPlanChangeTopup> continuation;
  // The top-up is read for this one reason and only from a JSON object. For any other refusal, or
  // a missing continuation, the exception carries an empty optional.
  if (reason == plans::ClientPlanChangeRefusal::insufficientFunds && errorBody) {
    const Json* c = member(*errorBody, "continuation");
    if (c != nullptr && c->is_object()) continuation = plans::ClientPlanChangeTopup::fromJson(*c);
  }
  throw plans::ClientPlanChangeException(reason, std::move(continuation));
}

// A plan change whose reply is read as the record.
template <class Record>
QCoro::Task<Record> sendPlanChangeFor(HttpControlPlaneClient& client, QString accessToken,
                                      const char* method, QString action, std::optional<Json> body,
                                      std::optional<HeaderPairs> query) {
  // A refusal has already been thrown inside sendPlanChange, so fromJson only ever sees an
  // accepted reply.
  Json reply = co_await sendPlanChange(client, std::move(accessToken), method, std::move(action),
                                       std::move(body), std::move(query));
  co_return Record::fromJson(reply);
}

// A device add-on call: the package and the currency, with the commerce
// headers.
RequestOptions deviceAddonRequest(const HttpControlPlaneClient& client, QString path,
                                  QString accessToken, const QString& packageCode,
                                  const QString& currencyCode) {
  RequestOptions options =
      commerceRequest(client, request("POST", std::move(path), std::move(accessToken)));
  Json body = Json::object();
  body["packageCode"] = utf8(packageCode);
  body["currencyCode"] = utf8(currencyCode);
  // The body has to be set on return: purchaseDeviceAddon dereferences this optional to add its
  // own key.
  options.body = std::move(body);
  return options;
}

}  // namespace

void throwTrialRefusal(const ControlPlaneException& refusal, bool includeUnauthorized) {
  const int status = refusal.statusCode();
  // The e-mail trial calls ask for 401 to be included, since they send no access token and a 401
  // there says nothing about a session. activateTrial does not, so its 401 leaves as the original
  // exception and can be handled as a rejected token.
  if (status == 409 || status == 403 || (status == 401 && includeUnauthorized)) {
    QString reason = QStringLiteral("trial_unavailable");
    if (const auto body = refusal.jsonBody()) {
      const auto message = readStringMember(*body, "message");
      // The server's message becomes the reason only when it looks like a machine code of 3 to 64
      // characters: one lowercase letter, then 2 to 63 lowercase letters, digits or underscores.
      // "trial_used" is taken over; "Trial used" leaves the reason at "trial_unavailable".
      if (message && matchesWhole(*message, "[a-z][a-z0-9_]{2,63}")) reason = *message;
    }
    throw subscription::ClientTrialUnavailableException(reason);
  }
  // Any other status, such as 500, reaches the caller with its status and body intact.
  throw refusal;
}

QCoro::Task<subscription::ClientTrialOffer> HttpControlPlaneClient::fetchTrialOffer(
    QString accessToken) {
  // This read does not go through sendTrialCall, so nothing here turns a 403 or 409 into
  // ClientTrialUnavailableException.
  RequestOptions options =
      commerceRequest(*this, request("GET", QStringLiteral("/client/trial"), accessToken));
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<subscription::ClientTrialOffer>(*this, std::move(options));
}

QCoro::Task<void> HttpControlPlaneClient::activateTrial(QString accessToken,
                                                        QString idempotencyKey) {
  RequestOptions options = commerceRequest(
      *this, request("POST", QStringLiteral("/client/trial/activate"), accessToken));
  Json body = Json::object();
  body["idempotency_key"] = utf8(idempotencyKey);
  options.body = std::move(body);
  // Each repeat carries the same body and so the same idempotency key, which lets the server
  // recognise an activation it has already done. Creating the key, and reusing it for a later
  // call, is up to the caller.
  options.retryTransientFailures = true;
  const Json reply = co_await sendTrialCall(*this, std::move(options), false);
  // An allowed status alone is not success. An empty reply body arrives as an empty object, lacks
  // the flag and is refused here as well.
  if (!isTrue(reply, "activated"))
    raiseFormat(QStringLiteral("trial activation response is invalid"));
}

QCoro::Task<void> HttpControlPlaneClient::requestTrialEmail(QString codeChallenge,
                                                            ClientDeviceInfo device,
                                                            QString email) {
  Json body = Json::object();
  body["email"] = utf8(email);
  body["code_challenge"] = utf8(codeChallenge);
  RequestOptions options = trialEmailRequest(*this, QStringLiteral("/client/trial/email/request"),
                                             std::move(body), device);
  // Retries are not switched on for this call, unlike activateTrial, whose body carries an
  // idempotency key.
  const Json reply = co_await sendTrialCall(*this, std::move(options), true);
  if (!isTrue(reply, "sent")) raiseFormat(QStringLiteral("email_auth_request_invalid"));
}

QCoro::Task<QString> HttpControlPlaneClient::activateEmailTrial(QString codeVerifier,
                                                                ClientDeviceInfo device,
                                                                QString idempotencyKey,
                                                                QString emailToken) {
  Json body = Json::object();
  body["token"] = utf8(emailToken);
  body["code_verifier"] = utf8(codeVerifier);
  body["idempotency_key"] = utf8(idempotencyKey);
  RequestOptions options = trialEmailRequest(*this, QStringLiteral("/client/trial/email/activate"),
                                             std::move(body), device);
  const Json reply = co_await sendTrialCall(*this, std::move(options), true);
  auto code = readStringMember(reply, "activation_code");
  // The flag and a well-formed code are both required. The pattern is "QM" and four groups of four
  // capitals or digits, 22 characters in all: "QM-AB12-CD34-EF56-GH78" passes, "QM-AB12-CD34" does
  // not.
  if (!isTrue(reply, "activated") || !code ||
      !matchesWhole(*code, "QM-[A-Z0-9]{4}(?:-[A-Z0-9]{4}){3}")) {
    raiseFormat(QStringLiteral("email_trial_activation_invalid"));
  }
  // The result is an activation code, not a session; activate() is the operation that takes such a
  // code and yields one.
  co_return std::move(*code);
}

QCoro::Task<plans::PlanCatalog> HttpControlPlaneClient::fetchPlanCatalog() {
  // The catalogue is requested without an access token and without the commerce headers, so it can
  // be read before sign-in.
  RequestOptions options = request("GET", QStringLiteral("/plans/availability"));
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<plans::PlanCatalog>(*this, std::move(options));
}

QCoro::Task<plans::ClientPlanChangeOptions> HttpControlPlaneClient::fetchPlanChangeOptions(
    QString accessToken, QString currencyCode, std::optional<QString> retainedDeviceSlotId) {
  // The slot id is left out of the query when unset, not sent as an empty value.
  HeaderPairs query{{QStringLiteral("currencyCode"), currencyCode}};
  if (retainedDeviceSlotId)
    query.append({QStringLiteral("retainedDeviceSlotId"), *retainedDeviceSlotId});
  // The optionals are named here rather than built inside the awaited call.
  const std::optional<Json> noBody;
  std::optional<HeaderPairs> withQuery = std::move(query);
  co_return co_await sendPlanChangeFor<plans::ClientPlanChangeOptions>(
      *this, std::move(accessToken), "GET", QStringLiteral("quote"), noBody, std::move(withQuery));
}

QCoro::Task<plans::ClientPendingPlanChange> HttpControlPlaneClient::schedulePlanChange(
    QString accessToken, plans::ClientPlanChangeAction action) {
  // Scheduling and executing send the same action body; the path segment and the record read from
  // the reply tell them apart.
  std::optional<Json> body = action.toJson();
  const std::optional<HeaderPairs> noQuery;
  co_return co_await sendPlanChangeFor<plans::ClientPendingPlanChange>(
      *this, std::move(accessToken), "POST", QStringLiteral("schedule"), std::move(body), noQuery);
}

QCoro::Task<plans::ClientPlanChangeExecution> HttpControlPlaneClient::executePlanChange(
    QString accessToken, plans::ClientPlanChangeAction action) {
  // The request is sent once, so after a transport failure the caller cannot tell whether the
  // change took effect.
  std::optional<Json> body = action.toJson();
  const std::optional<HeaderPairs> noQuery;
  co_return co_await sendPlanChangeFor<plans::ClientPlanChangeExecution>(
      *this, std::move(accessToken), "POST", QStringLiteral("execute"), std::move(body), noQuery);
}

QCoro::Task<QList<subscription::DeviceAddonPackage>>
HttpControlPlaneClient::fetchDeviceAddonPackages(QString accessToken) {
  RequestOptions options = commerceRequest(
      *this,
      request("GET", QStringLiteral("/client/subscription/device-addon/packages"), accessToken));
  options.retryTransientFailures = true;
  HttpJsonResponse r = co_await sendJson(std::move(options));
  // The pointer refers into r.json, so r has to stay alive and unmodified until the loop below is
  // done. An empty array is valid and gives an empty list; a missing member or another type is a
  // format error.
  const Json* packages = member(r.json, "packages");
  if (packages == nullptr || !packages->is_array()) {
    // A format error, as every other key the add-on replies require.
    raiseFormat(QStringLiteral("packages is required"));
  }
  QList<subscription::DeviceAddonPackage> out;
  // No item is skipped: an exception from one fromJson abandons the whole list.
  for (const Json& item : *packages) out.append(subscription::DeviceAddonPackage::fromJson(item));
  co_return out;
}

QCoro::Task<subscription::DeviceAddonQuote> HttpControlPlaneClient::quoteDeviceAddon(
    QString accessToken, QString currencyCode, QString packageCode) {
  RequestOptions options =
      deviceAddonRequest(*this, QStringLiteral("/client/subscription/device-addon/quote"),
                         std::move(accessToken), packageCode, currencyCode);
  co_return co_await sendForRecord<subscription::DeviceAddonQuote>(*this, std::move(options));
}

QCoro::Task<subscription::DeviceAddonPurchaseResult> HttpControlPlaneClient::purchaseDeviceAddon(
    QString accessToken, QString currencyCode, QString idempotencyKey, QString packageCode) {
  // The shared body is built first and the idempotency key added to it afterwards. The key comes
  // from the caller, who has to pass the same one again when repeating a purchase whose outcome is
  // unknown.
  RequestOptions options =
      deviceAddonRequest(*this, QStringLiteral("/client/subscription/device-addon"),
                         std::move(accessToken), packageCode, currencyCode);
  (*options.body)["idempotencyKey"] = utf8(idempotencyKey);
  co_return co_await sendForRecord<subscription::DeviceAddonPurchaseResult>(*this,
                                                                            std::move(options));
}

}  // namespace qm::client::network
