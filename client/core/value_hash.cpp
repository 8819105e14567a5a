/*
 * Hashes a string through Qt's qHash, called without a seed.
 */
#include "client/core/value_hash.hpp"

#include <QHashFunctions>

namespace qm::client {

std::size_t hashOf(const QString& s) noexcept {
  return qHash(s);
}

}  // namespace qm::client
