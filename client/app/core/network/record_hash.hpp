// Value hashes of the reply records: each record combines its fields in
// declaration order.
#pragma once

#include "client/core/value_hash.hpp"

namespace qm::client::network {

using qm::client::hashAll;
using qm::client::hashMix;
using qm::client::hashOf;

}  // namespace qm::client::network
