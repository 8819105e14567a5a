// The shared opening and reading of the control-plane client's calls: the
// request options, the reply body as UTF-8 JSON, and the closed-client check.

#include "client/app/core/network/control_plane_calls.hpp"

#include <QStringDecoder>
#include <QUrl>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/unicode_text.hpp"
#include "common/json/json.hpp"

namespace qm::client::network {

namespace {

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

}  // namespace

RequestOptions request(const char* method, QString path) {
  RequestOptions o;
  o.method = QString::fromLatin1(method);
  o.path = std::move(path);
  return o;
}

RequestOptions request(const char* method, QString path, QString accessToken) {
  RequestOptions o = request(method, std::move(path));
  o.bearerToken = std::move(accessToken);
  return o;
}

QString encodedSegment(const QString& id) {
  return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QString decodeUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) raiseFormat(QStringLiteral("Control-plane response is not valid UTF-8"));
  return text;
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

StateError closedError() {
  return StateError(QStringLiteral("Control-plane client is closed"));
}

void requireAlive(const std::weak_ptr<const int>& life) {
  if (life.expired()) throw closedError();
}

}  // namespace qm::client::network
