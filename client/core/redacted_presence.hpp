#pragma once
// How a log line shows an identifier it must not print: only whether it is
// there and how long it is.

#include <QLatin1String>
#include <QString>
#include <QStringView>

namespace qm::client {

// "<present:N>" with N the length of `trimmed` in UTF-16 units, or
// `whenEmpty` when it is empty. The caller trims, by the rule its own
// readers use for the value.
QString redactedPresence(QStringView trimmed, QLatin1String whenEmpty = QLatin1String("<empty>"));

}  // namespace qm::client
