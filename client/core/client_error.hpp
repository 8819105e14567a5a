#pragma once
// The root of every exception the client world raises. Client code is
// async/await in shape: failures travel as exceptions through QCoro tasks,
// and wherever a message reaches a log or a stored record it names the error
// by a fixed type name (never the C++ type's mangled name), so each concrete
// error states its own.

#include <QString>

#include <exception>
#include <string>

namespace qm::client {

class ClientException : public std::exception {
 public:
  explicit ClientException(QString message)
      : message_(std::move(message)), utf8_(message_.toStdString()) {}

  // The fixed name printed where a log line or record names the error type.
  virtual QString typeName() const = 0;

  const QString& message() const noexcept { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

  // Marks a failure raised before anything of a network request was sent
  // (address, connection, TLS, header and token checks). The mark travels
  // with this error object, so code that receives the error can tell that
  // the peer never saw the request.
  void markPreSendFailure() noexcept { preSend_ = true; }
  bool isPreSendFailure() const noexcept { return preSend_; }

 private:
  QString message_;
  std::string utf8_;
  bool preSend_ = false;
};

}  // namespace qm::client
