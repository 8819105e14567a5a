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

 private:
  QString message_;
  std::string utf8_;
};

}  // namespace qm::client
