// What the endpoint files of HttpControlPlaneClient share: how a call's
// request starts, how a reply body is read, and how a call that waited finds
// out that its client is gone. Only the control-plane client's own files
// include this.
#pragma once

#include <memory>
#include <utility>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/core/errors.hpp"

namespace qm::client::network {

// A request without credentials.
RequestOptions request(const char* method, QString path);

// A request made with the account's access token.
RequestOptions request(const char* method, QString path, QString accessToken);

// The identifier percent-encoded as one path segment.
QString encodedSegment(const QString& id);

// The body as UTF-8 text; malformed UTF-8 fails with a format error.
QString decodeUtf8(const QByteArray& bytes);

// The body as the reply object; anything but a JSON object is a format error.
Json readReplyObject(const QByteArray& bytes);

QString lowerTrimmed(const QString& s);

// True when the member is the string `text`.
bool isStringEqual(const Json& json, const char* key, const char* text);

// True when the member is the boolean true.
bool isTrue(const Json& json, const char* key);

StateError closedError();

// Destroying the client does not stop the calls already waiting on the
// network or on a retry delay; each finds out here after its wait and ends
// with the closed error instead of reaching into the freed client.
void requireAlive(const std::weak_ptr<const int>& life);

// Sends the request and reads the reply object as the record.
template <class Record>
QCoro::Task<Record> sendForRecord(HttpControlPlaneClient& client, RequestOptions options) {
  HttpJsonResponse r = co_await client.sendJson(std::move(options));
  co_return Record::fromJson(r.json);
}

}  // namespace qm::client::network
