// Writing the Xray document: compact JSON with the keys of every object in
// byte order, so equal inputs give identical bytes, and integral reals (a
// port that came in through a signed transport as 443.0) written as
// integers, which the core requires for ports.
#pragma once

#include <string>

#include "common/error/error.hpp"
#include "service/compiler/xray_options.hpp"

namespace qm::compiler {

// A copy of the value with the members of every object sorted by name and
// every integral real within the 64-bit range turned into an integer.
XrayJson sortedXrayValue(const XrayJson& value);
// The same, taking the value apart instead of copying it.
XrayJson sortedXrayValue(XrayJson&& value);

// The compact text of a value as it stands (no sorting). Fails with
// "marshal xray config: <cause>" when the value cannot be written, e.g. a
// string that is not valid UTF-8.
Result<std::string> marshalXrayValue(const XrayJson& value);

}  // namespace qm::compiler
