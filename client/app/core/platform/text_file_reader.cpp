#include <QFile>
#include <QStringDecoder>

#include <cstddef>
#include <limits>

#include "client/app/core/platform/file_picker.hpp"
#include "client/core/local_file.hpp"

namespace qm::client::platform {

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
  return readTextFileStrict(path, maxBytes, {});
}

QString readTextFileStrict(const QString& path, qint64 maxBytes,
                           const std::function<void()>& beforeOpen) {
  // The name the person picked may lie in a folder others write to, so it is
  // opened once, without waiting on a FIFO, and the opened file is what is
  // checked and read: a FIFO or device swapped in after the pick cannot
  // hold the window. A link is followed (a picked file may be one); where it
  // leads must still be a regular file.
  LocalFileRules rules;
  rules.maxBytes = maxBytes <= 0 ? 0 : static_cast<std::size_t>(maxBytes);
  rules.checkOwner = false;
  rules.refuseWritableByOthers = false;
  rules.followLink = true;
  rules.beforeOpen = beforeOpen;
  const LocalFileRead read = readSmallLocalFile(QFile::encodeName(path).toStdString(), rules);
  if (!read) {
    switch (read.error()) {
      case LocalFileError::tooLarge:
        throw FileTooLargeException();
      case LocalFileError::notRegular:
        throw FileReadException(QStringLiteral("not a regular file"));
      default:
        throw FileReadException(QStringLiteral("cannot open"));
    }
  }
  const std::string& bytes = *read;
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<qsizetype>::max())) {
    throw FileTooLargeException();
  }
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  if (decoder.hasError()) throw FileReadException(QStringLiteral("not UTF-8 text"));
  return text;
}

}  // namespace qm::client::platform
