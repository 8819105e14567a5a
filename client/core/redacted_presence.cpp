/*
 * Formats only the length, so a five-unit identifier gives "<present:5>" and none of its
 * characters are copied.
 */
#include "client/core/redacted_presence.hpp"

namespace qm::client {

QString redactedPresence(QStringView trimmed, QLatin1String whenEmpty) {
  if (trimmed.isEmpty()) return QString(whenEmpty);
  return QStringLiteral("<present:") + QString::number(trimmed.size()) + QLatin1Char('>');
}

}  // namespace qm::client
