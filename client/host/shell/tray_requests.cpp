/*
 * Turns a JSON request line into a typed request and checks the layout of an icon file held in
 * memory. The two functions share no state and report a problem by returning its text instead of
 * throwing. The icon check reads the header and directory only; image data is never decoded.
 */
#include "client/host/shell/tray_requests.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace qm::host::shell {

std::variant<TrayRequest, QString> parseTrayRequest(const QByteArray& line) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return QStringLiteral("a request is one JSON object");
  }
  const QJsonObject object = document.object();
  const QJsonValue request = object.value(QStringLiteral("request"));
  if (!request.isString()) return QStringLiteral("\"request\" must be a text");
  const QString name = request.toString();
  const bool hasKey = object.contains(QStringLiteral("key"));
  if (name == QStringLiteral("click") || name == QStringLiteral("right-click")) {
    // "request" is known to be present here, so a size of 1 rules out any other member, "key"
    // included.
    if (object.size() != 1)
      return QStringLiteral("\"") + name + QStringLiteral("\" takes nothing else");
    return TrayRequest{
        name == QStringLiteral("click") ? TrayRequest::Kind::click : TrayRequest::Kind::rightClick,
        {}};
  }
  if (name == QStringLiteral("menu")) {
    const QJsonValue key = object.value(QStringLiteral("key"));
    if (!hasKey || !key.isString() || key.toString().isEmpty() || object.size() != 2) {
      return QStringLiteral("\"menu\" takes one non-empty text \"key\"");
    }
    return TrayRequest{TrayRequest::Kind::menu, key.toString()};
  }
  return QStringLiteral("unknown request");
}

std::optional<QString> iconFileProblem(const QByteArray& bytes) {
  // Little-endian; the cast to quint8 keeps a byte such as 0xFF at 255 where char is signed.
  // Neither reader checks bounds, so the size checks must come first.
  auto u16 = [&bytes](qsizetype at) {
    return static_cast<quint32>(static_cast<quint8>(bytes[at])) |
           static_cast<quint32>(static_cast<quint8>(bytes[at + 1])) << 8;
  };
  auto u32 = [&](qsizetype at) { return u16(at) | u16(at + 2) << 16; };
  if (bytes.size() < 6) return QStringLiteral("too short for an icon file");
  if (u16(0) != 0 || u16(2) != 1) return QStringLiteral("not an icon file");
  const quint32 count = u16(4);
  if (count == 0) return QStringLiteral("the icon file holds no image");
  // Two images give 6 + 2 * 16 = 38, the lowest offset an image may have. Once the directory fits,
  // every entry the loop reads does too.
  const quint64 directoryEnd = 6 + quint64(count) * 16;
  if (directoryEnd > quint64(bytes.size()))
    return QStringLiteral("the icon directory is cut short");
  for (quint32 i = 0; i < count; ++i) {
    const qsizetype entry = 6 + qsizetype(i) * 16;
    const quint64 size = u32(entry + 8);
    const quint64 offset = u32(entry + 12);
    // Both are 32-bit, so their sum cannot overflow 64 bits.
    if (size == 0 || offset < directoryEnd || offset + size > quint64(bytes.size())) {
      return QStringLiteral("an icon image lies outside the file");
    }
  }
  return std::nullopt;
}

}  // namespace qm::host::shell
