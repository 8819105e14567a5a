#pragma once
// The client world's error types, each with its fixed type name: the name a
// log line or a stored record prints where it names the error's type (see
// ClientException). Private error kinds of a feature keep their leading
// underscore in that name. isTransportError() tells the errors of a failed
// exchange with a peer (socket, TLS handshake, HTTP protocol, time-out) from
// everything else.

#include <QString>

#include <exception>
#include <optional>

#include "client/core/client_error.hpp"

namespace qm::client {

// A malformed document or reply. Raised by every strict reader at the first
// violation; the one message names the offending key and is fixed by the
// reader that raises it. Type name "FormatException".
class FormatException : public ClientException {
 public:
  explicit FormatException(QString message);
  QString typeName() const override;
};

// A present JSON value of another kind than a typed read asked for (a number
// where a string belongs, a real number where an integer belongs). A
// different kind from FormatException: callers that absorb malformed replies
// catch the format error alone and let this one pass. It has no fixed message;
// the text only helps a developer. Type name "TypeError".
class TypeMismatchError : public ClientException {
 public:
  explicit TypeMismatchError(QString message);
  QString typeName() const override;
};

// An operation asked for at a moment the object's state does not allow it.
// Type name "StateError".
class StateError : public ClientException {
 public:
  explicit StateError(QString message);
  QString typeName() const override;
};

// A caller passed a value outside what the operation accepts. The message
// reads "Invalid argument (<name>): <message>: <value>"; parts that are
// empty are left out. Type name "ArgumentError".
class ArgumentError : public ClientException {
 public:
  ArgumentError(QString name, QString reason, std::optional<QString> value = std::nullopt);
  QString typeName() const override;
  const QString& name() const { return name_; }
  const QString& reason() const { return reason_; }
  const std::optional<QString>& invalidValue() const { return value_; }

 private:
  QString name_;
  QString reason_;
  std::optional<QString> value_;
};

// An operation this object or platform does not offer. Type name "UnsupportedError".
class UnsupportedOperationError : public ClientException {
 public:
  explicit UnsupportedOperationError(QString message);
  QString typeName() const override;
};

// A body the platform must replace (a provider the start-up sequence
// overrides). Type name "UnimplementedError".
class UnimplementedError : public ClientException {
 public:
  explicit UnimplementedError(QString message);
  QString typeName() const override;
};

// A wait that ended before the awaited work. Type name "TimeoutException".
class TimeoutException : public ClientException {
 public:
  explicit TimeoutException(QString message);
  QString typeName() const override;
};

// A connection that could not be made or broke. Type name "SocketException".
class SocketException : public ClientException {
 public:
  explicit SocketException(QString message);
  QString typeName() const override;
};

// A TLS handshake that failed (certificate, protocol). Type name "HandshakeException".
class TlsHandshakeException : public ClientException {
 public:
  explicit TlsHandshakeException(QString message);
  QString typeName() const override;
};

// A peer that broke the HTTP protocol (malformed status line or headers, a
// body cut short). Type name "HttpException".
class HttpProtocolException : public ClientException {
 public:
  explicit HttpProtocolException(QString message);
  QString typeName() const override;
};

// True for socket, TLS handshake, HTTP protocol and time-out errors.
bool isTransportError(const std::exception& error);
bool isTransportError(const std::exception_ptr& error);

// The fixed type name of an error: a ClientException's typeName(), else
// "Exception" (an error from outside the client world has no name of ours).
QString errorTypeName(const std::exception_ptr& error);

// The message of an error: a ClientException's message(), a std::exception's
// what(), else `unknown` (an error of no known kind carries no text).
QString errorMessage(const std::exception_ptr& error, const QString& unknown = {});

// The error as a log line shows it: "<type name>: <message>", or the type
// name alone when the message is empty.
QString errorText(const std::exception_ptr& error);

}  // namespace qm::client
