#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "client/app/core/platform/file_picker.hpp"

namespace qm::client::platform {
namespace {

constexpr qint64 kChunkBytes = 16384;

}  // namespace

FileTooLargeException::FileTooLargeException()
    : ClientException(QStringLiteral("The file is too large")) {}

QString FileTooLargeException::typeName() const {
  return QStringLiteral("FileTooLargeException");
}

FileReadException::FileReadException(QString message) : ClientException(std::move(message)) {}

QString FileReadException::typeName() const {
  return QStringLiteral("FileReadException");
}

QString readTextFileStrict(const QString& path, qint64 maxBytes) {
  const QFileInfo info(path);
  if (!info.isFile()) throw FileReadException(QStringLiteral("not a regular file"));
  if (info.size() > maxBytes) throw FileTooLargeException();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw FileReadException(QStringLiteral("cannot open"));
  QByteArray bytes;
  while (true) {
    const QByteArray chunk = file.read(kChunkBytes);
    if (chunk.isEmpty()) {
      if (file.error() != QFileDevice::NoError)
        throw FileReadException(QStringLiteral("read failed"));
      break;
    }
    if (bytes.size() + chunk.size() > maxBytes) throw FileTooLargeException();
    bytes.append(chunk);
  }
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) throw FileReadException(QStringLiteral("not UTF-8 text"));
  return text;
}

}  // namespace qm::client::platform
