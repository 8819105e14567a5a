#pragma once
// The client world's error types, each with its fixed type name (the name a
// log line or a stored record prints; see ClientException). Further kinds
// (state, argument, unsupported-operation and transport errors) belong beside
// these two, each a ClientException with a name of its own.

#include <QString>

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

}  // namespace qm::client
