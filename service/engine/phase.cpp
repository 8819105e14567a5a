/*
 * Checks at compile time that phase texts match case-sensitively.
 */
#include "service/engine/phase.hpp"

namespace qm::engine {

static_assert(Phase::isValid("idle") && Phase::isValid("error") && !Phase::isValid("Running"));

}  // namespace qm::engine
