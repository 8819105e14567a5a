#pragma once

#include <string>
#include <string_view>

namespace qm::host {

// Escapes "<", ">" and "&" in a compact JSON text as \u003c, \u003e and \u0026,
// so logs and wire messages never carry markup characters as they are.
std::string escapeMarkupInJSON(std::string_view dumped);

}  // namespace qm::host
