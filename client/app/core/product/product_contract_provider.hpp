#pragma once
// This build's product contract as the state container gives it: built from
// the app environment's distribution channel label and the client platform
// label. Any error while building it yields no contract, so every consumer
// must accept its absence.

#include <optional>

#include "client/app/core/product/product_contract.hpp"
#include "client/core/provider.hpp"

namespace qm::client::product_truth {

extern const Provider<std::optional<CompiledClientProductContract>>
    compiledClientProductContractProvider;

}  // namespace qm::client::product_truth
