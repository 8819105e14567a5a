// The news, the notice inbox and what the client reports: observability
// events, network and recovery diagnoses and the support bundles.
#include "client/app/core/network/control_plane_client.hpp"

#include "client/app/core/network/control_plane_calls.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::network {

namespace {

// The limit is inclusive: an archive of 10,485,760 bytes is accepted, one byte more is refused.
constexpr qsizetype kMaxDiagnosticsArchiveBytes = 10'485'760;

}  // namespace

QCoro::Task<diagnostics::NewsPage> HttpControlPlaneClient::fetchNews(QString accessToken,
                                                                     std::optional<QString> cursor,
                                                                     QString locale) {
  RequestOptions options = request("GET", QStringLiteral("/client/news"), accessToken);
  HeaderPairs query{{QStringLiteral("locale"), locale}};
  // Without a cursor the parameter is left out altogether rather than sent empty.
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
  // The article id goes into the path through encodedSegment, so a slash or question mark in it
  // cannot change which path is called; the locale travels as a query parameter.
  options.queryParameters = HeaderPairs{{QStringLiteral("locale"), locale}};
  co_return co_await sendForRecord<diagnostics::NewsArticle>(*this, std::move(options));
}

QCoro::Task<diagnostics::InboxPage> HttpControlPlaneClient::fetchInbox(QString accessToken) {
  RequestOptions options =
      request("GET", QStringLiteral("/client/notifications/inbox"), accessToken);
  // Asks for active notices only, at most 20, and sends no cursor, so this call has no way to ask
  // for a further page.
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
  // A reply without "notification" passes a JSON null to the parser, which leaves the verdict on a
  // missing notice to InboxNotice::fromJson.
  co_return diagnostics::InboxNotice::fromJson(notification ? *notification : Json());
}

QCoro::Task<void> HttpControlPlaneClient::sendClientObservabilityEvent(
    QString accessToken, ClientObservabilityEvent event) {
  RequestOptions options =
      request("POST", QStringLiteral("/client/diagnostics/events"), accessToken);
  // The event is serialised, parsed back and serialised again, so the body sent is one that the
  // event's own parser has accepted.
  options.body = ClientObservabilityEvent::fromJson(event.toJson()).toJson();
  options.allowStatuses = {202};
  HttpJsonResponse r = co_await sendJson(std::move(options));
  const Json* duplicate = member(r.json, "duplicate");
  // The acknowledgement must carry the expected format and status and a boolean "duplicate".
  // Either boolean value passes, so an event reported as a duplicate still counts as delivered.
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
  // The reply's JSON is not used; completing without an exception is the whole result.
  co_await sendJson(std::move(options));
}

QCoro::Task<void> HttpControlPlaneClient::recordManagedRecoveryDiagnosis(QString accessToken,
                                                                         QString diagnosisClass,
                                                                         UtcMicros occurredAt) {
  RequestOptions options =
      request("POST", QStringLiteral("/client/recovery-diagnosis"), accessToken);
  // Rounds down to whole milliseconds before formatting: 1,999 µs after the epoch becomes 1,000
  // µs. Rounding to nearest could report a time later than the actual one.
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
  // Checked before anything is built or sent, so an empty or oversized archive never reaches the
  // network.
  if (archive.isEmpty() || archive.size() > kMaxDiagnosticsArchiveBytes) {
    raiseFormat(QStringLiteral("Client diagnostics archive is invalid"));
  }
  // Taken before the first suspension, while this client certainly exists; requireAlive tests it
  // once the exchange has ended.
  const std::weak_ptr<const int> life = life_;
  const auto micros = scheduler().nowUtc().time_since_epoch().count();
  // The boundary ends in the current time in microseconds, written in hex, so 255 would give "ff".
  // The header and the body markers must use this same value.
  const QByteArray boundary =
      "----quellmark-" + QByteArray::number(static_cast<qlonglong>(micros), 16);
  RequestOptions options =
      request("POST", QStringLiteral("/client/diagnostics/support-bundles"), accessToken);
  OpenRequest open = openRequest(baseUri_, options);
  // Goes through setHeader because it replaces a content-type already present, whatever its case,
  // instead of adding a second one.
  open.setHeader("content-type", "multipart/form-data; boundary=" + boundary);
  QByteArray quotedName = fileName.toUtf8();
  // Backslashes are doubled first; done after the quotes, that step would double the backslashes
  // just added. A name such as a"b becomes a\"b. Line breaks are percent-encoded because a raw one
  // would end the header line inside the part.
  quotedName.replace('\\', "\\\\").replace('"', "\\\"").replace('\r', "%0D").replace('\n', "%0A");
  QByteArray body;
  // The extra 512 bytes are room for the markers and part headers around the archive. This is only
  // a capacity hint; a long file name makes the buffer grow.
  body.reserve(archive.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quotedName + "\"\r\n";
  body += "Content-Type: application/zip\r\n\r\n";
  body += archive;
  // The line break before the marker belongs to the boundary, not to the archive, and the trailing
  // "--" closes the multipart body.
  body += "\r\n--" + boundary + "--\r\n";
  // Logged as every other call: method, path, status and time, never the
  // archive.
  const QString prefix = QStringLiteral("controlPlane._sendJson: POST ") + options.path;
  const auto started = scheduler().monotonic();
  std::optional<RawResponse> raw;
  std::exception_ptr error;
  // The failure is stored rather than passed on, so that success and failure both reach the log
  // line below.
  try {
    RawResponse reply = co_await exchange(scheduler(), std::move(open), std::move(body));
    // Kept before the status check so that a refused upload is logged with its real status. If the
    // exchange itself fails, raw stays empty and the logged status is 0.
    raw = std::move(reply);
    if (raw->statusCode != 201) throw ControlPlaneException(raw->statusCode, decodeUtf8(raw->body));
  } catch (...) {
    error = std::current_exception();
  }
  // Must come before logAttempt, the first use of this object after the wait, since the client may
  // have been destroyed meanwhile.
  requireAlive(life);
  logAttempt(prefix, error, raw ? raw->statusCode : 0, 1, started);
  if (error) std::rethrow_exception(error);
  co_return ClientDiagnosticsUploadReceipt::fromJson(readReplyObject(raw->body));
}

QCoro::Task<ClientDiagnosticsDeleteReceipt> HttpControlPlaneClient::deleteClientDiagnosticsBundle(
    QString accessToken, QString attachmentId) {
  const Json idValue = utf8(attachmentId);
  // The returned value is dropped; the call is there to reject a bad id. It has to run first
  // because the id is appended to the path below without encodedSegment.
  validatedClientDiagnosticsId(&idValue, QStringLiteral("attachment_id"));
  RequestOptions options = request(
      "DELETE", QStringLiteral("/client/diagnostics/support-bundles/") + attachmentId, accessToken);
  HttpJsonResponse r = co_await sendJson(std::move(options));
  auto receipt = ClientDiagnosticsDeleteReceipt::fromJson(r.json);
  // A well-formed receipt for another attachment is treated as a format error, so the caller never
  // takes it as proof that the requested bundle was deleted.
  if (receipt.attachmentId != attachmentId) {
    raiseFormat(QStringLiteral("Client diagnostics delete receipt does not match request"));
  }
  co_return receipt;
}

}  // namespace qm::client::network
