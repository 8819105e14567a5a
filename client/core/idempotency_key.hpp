#pragma once
// The key a request carries so that the backend answers a retry of the same
// request with the same result instead of doing it twice.

#include <QString>

namespace qm::client {

// 24 bytes from the system's secure random source as 48 lower-case hex
// digits. Throws StateError when there is no such source.
QString newIdempotencyKey();

}  // namespace qm::client
