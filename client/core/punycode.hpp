// The Punycode encoder of RFC 3492 (base 36, tmin 1, tmax 26, skew 38, damp
// 700, initial bias 72, initial code point 128), over a label's code points,
// with lower-case digits. No mapping or normalisation is applied and no
// "xn--" prefix is added: the basic code points come first, then "-" when
// there were any, then the encoded insertions.
#pragma once

#include <optional>

#include <QString>
#include <QStringView>

namespace qm::client {

// Nothing on arithmetic overflow (a label far longer than any host allows).
std::optional<QString> punycodeEncode(QStringView label);

}  // namespace qm::client
