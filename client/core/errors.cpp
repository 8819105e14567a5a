/*
 * Implements the error types and the helpers that read an error back out of an exception pointer.
 * The helpers rethrow the held exception and sort it by catch clause, since an exception pointer
 * gives no other access to its object. Each checks for null first, because rethrowing a null
 * pointer is undefined.
 */
#include "client/core/errors.hpp"

namespace qm::client {
namespace {

// For example, name "port", reason "out of range" and value "70000" give "Invalid argument (port):
// out of range: 70000".
QString argumentText(const QString& name, const QString& reason,
                     const std::optional<QString>& value) {
  QString text = QStringLiteral("Invalid argument");
  if (!name.isEmpty()) text += QStringLiteral(" (") + name + QLatin1Char(')');
  if (!reason.isEmpty()) text += QStringLiteral(": ") + reason;
  if (value) text += QStringLiteral(": ") + *value;
  return text;
}

}  // namespace

// Defines the constructor and `typeName()` of an error that holds nothing but a message. A macro
// serves because QStringLiteral needs a literal; the printed name is given separately as it may
// differ from the class name.
#define QM_CLIENT_ERROR(Type, Name)                                    \
  Type::Type(QString message) : ClientException(std::move(message)) {} \
  QString Type::typeName() const {                                     \
    return QStringLiteral(Name);                                       \
  }

QM_CLIENT_ERROR(FormatException, "FormatException")
QM_CLIENT_ERROR(TypeMismatchError, "TypeError")
QM_CLIENT_ERROR(StateError, "StateError")
QM_CLIENT_ERROR(UnsupportedOperationError, "UnsupportedError")
QM_CLIENT_ERROR(UnimplementedError, "UnimplementedError")
QM_CLIENT_ERROR(TimeoutException, "TimeoutException")
QM_CLIENT_ERROR(SocketException, "SocketException")
QM_CLIENT_ERROR(TlsHandshakeException, "HandshakeException")
QM_CLIENT_ERROR(HttpProtocolException, "HttpException")

#undef QM_CLIENT_ERROR

ArgumentError::ArgumentError(QString name, QString reason, std::optional<QString> value)
    : ClientException(argumentText(name, reason, value)),
      name_(std::move(name)),
      reason_(std::move(reason)),
      value_(std::move(value)) {}

QString ArgumentError::typeName() const {
  return QStringLiteral("ArgumentError");
}

// The casts also accept classes derived from these four.
bool isTransportError(const std::exception& error) {
  return dynamic_cast<const SocketException*>(&error) ||
         dynamic_cast<const TlsHandshakeException*>(&error) ||
         dynamic_cast<const HttpProtocolException*>(&error) ||
         dynamic_cast<const TimeoutException*>(&error);
}

bool isTransportError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isTransportError(e);
  } catch (...) {
    // Something thrown that is not a std::exception cannot be one of the four types.
    return false;
  }
}

QString errorTypeName(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("Exception");
  try {
    std::rethrow_exception(error);
  } catch (const ClientException& e) {
    return e.typeName();
  } catch (...) {
    return QStringLiteral("Exception");
  }
}

// The ClientException clause must come first: it derives from std::exception, whose clause would
// otherwise catch it.
QString errorMessage(const std::exception_ptr& error, const QString& unknown) {
  if (!error) return unknown;
  try {
    std::rethrow_exception(error);
  } catch (const ClientException& e) {
    return e.message();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return unknown;
  }
}

// A std::runtime_error("x") reads "Exception: x"; a thrown non-exception has an empty message and
// so shows the type name alone.
QString errorText(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("Exception");
  const QString message = errorMessage(error);
  const QString type = errorTypeName(error);
  return message.isEmpty() ? type : type + QStringLiteral(": ") + message;
}

}  // namespace qm::client
