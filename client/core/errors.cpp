#include "client/core/errors.hpp"

namespace qm::client {

FormatException::FormatException(QString message) : ClientException(std::move(message)) {}

QString FormatException::typeName() const {
  return QStringLiteral("FormatException");
}

TypeMismatchError::TypeMismatchError(QString message) : ClientException(std::move(message)) {}

QString TypeMismatchError::typeName() const {
  return QStringLiteral("TypeError");
}

}  // namespace qm::client
