#pragma once
// The person's invitation code and link for the account page. Optional by
// nature: any problem makes it absent, with a diagnostic line.

#include <QString>

#include <functional>
#include <optional>

#include "client/app/core/network/subscription_wire_records.hpp"
#include "client/core/provider.hpp"

namespace qm::client::account {

using subscription::ClientReferral;

// Where the account code's diagnostic lines go (the diagnostic log).
extern const Provider<std::function<void(const QString&)>> accountDiagLogProvider;

// None, and no request, without a session value or with an empty access
// token; otherwise the backend's referral, or none after any failure
// ("[REFERRAL] unavailable: <error type>"). Never ends in an error; follows
// the control-plane client and the session controller's state.
extern const AsyncProvider<std::optional<ClientReferral>> clientReferralProvider;

}  // namespace qm::client::account
