#pragma once
// The access token the background reporters send with: the session
// controller's current state (its first value when it has none yet), and
// its token trimmed when the state is signed in and the token is not blank.

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

#include "client/core/provider.hpp"

namespace qm::client::diagnostics {

// `alive` is cleared when the reader's owner is thrown away; a read after
// that finds no session.
QCoro::Task<std::optional<QString>> signedInAccessToken(ProviderContainer* container,
                                                        std::shared_ptr<bool> alive);

}  // namespace qm::client::diagnostics
