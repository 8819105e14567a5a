#pragma once
// Small text and snapshot rules shared by the home view model's sources.

#include <QString>

#include <optional>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"

namespace qm::client::vpn::home_rules {

// The text trimmed; empty when absent.
inline QString trimmedOf(const std::optional<QString>& text) {
  return text ? text->trimmed() : QString();
}

inline bool isBlank(const std::optional<QString>& text) {
  return trimmedOf(text).isEmpty();
}

// The text trimmed; none when absent or empty after trimming.
inline std::optional<QString> nonBlank(const std::optional<QString>& text) {
  QString t = trimmedOf(text);
  if (t.isEmpty()) return std::nullopt;
  return t;
}

// An error code, a raw error code that is not blank, or an error message
// that is not blank.
inline bool hasSnapshotError(const tunnel::TunnelSnapshot& s) {
  return s.lastErrorCode().has_value() || !isBlank(s.rawLastErrorCode()) ||
         !isBlank(s.lastErrorMessage());
}

inline QString normalizedPlatform(const QString& platform) {
  return platform.trimmed().toLower();
}

}  // namespace qm::client::vpn::home_rules
