// The service's scripts quote their values with the shared quoting of
// common/text (the updater uses the same).
#pragma once

#include "common/text/powershell_quote.hpp"

namespace qm::netguard {

using text::quotePowerShellList;
using text::quotePowerShellString;

}  // namespace qm::netguard
