/*
 * Turns 24 random bytes into hex text, and throws when the random source yields nothing or another
 * length.
 */
#include "client/core/idempotency_key.hpp"

#include <QByteArray>

#include "client/core/errors.hpp"
#include "common/crypto/crypto.hpp"

namespace qm::client {

QString newIdempotencyKey() {
  auto bytes = crypto::randomBytes(24);
  if (!bytes || bytes->size() != 24) {
    throw StateError(QStringLiteral("No secure random source for the idempotency key"));
  }
  return QString::fromLatin1(QByteArray::fromStdString(*bytes).toHex());
}

}  // namespace qm::client
