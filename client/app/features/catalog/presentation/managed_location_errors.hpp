#pragma once
// The failures of changing the managed location, and the line between a
// failure the screens handle (an exception) and a fault of the program
// (an error), which they pass on.

#include <exception>

#include "client/core/client_error.hpp"

namespace qm::client::catalog {

// The chosen location (or, for Automatic, every location) is not selectable
// in the freshly loaded catalogue. Type name "ManagedLocationUnavailable".
class ManagedLocationUnavailable : public ClientException {
 public:
  ManagedLocationUnavailable()
      : ClientException(QStringLiteral("Managed location is unavailable")) {}
  QString typeName() const override { return QStringLiteral("ManagedLocationUnavailable"); }
};

// True for a recoverable failure: a client exception other than a state,
// argument, type, unsupported or unimplemented error. Anything from outside
// the client world counts as a fault of the program.
bool isManagedLocationException(const std::exception_ptr& error);

}  // namespace qm::client::catalog
