#pragma once
// What a failed desktop update tells the person and whether it is retried.
// Error texts can hold addresses, credentials and local paths, so the text is
// sanitised first; the sanitised text is then sorted into an error kind by
// fixed key phrases, and only a passing network failure earns an automatic
// retry after a short delay.

#include <QString>

#include <cstdint>
#include <exception>
#include <optional>

#include "client/app/features/updates/domain/desktop_updater_state.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client {
class Scheduler;
}

namespace qm::client::vpn {

struct DesktopUpdaterRetryDecision {
  QString message;
  settings::DesktopUpdaterErrorKind kind = settings::DesktopUpdaterErrorKind::unknown;
  std::optional<std::int64_t> retryDelayMs{};
  std::optional<UtcMicros> nextRetryAt{};
  bool operator==(const DesktopUpdaterRetryDecision&) const = default;
};

inline constexpr qsizetype kDesktopUpdaterMessageLimit = 220;
inline constexpr std::int64_t kDesktopUpdaterRetryDelayMs = 2000;

// URLs, bearer and basic credentials and local paths replaced by
// placeholders, white space collapsed, at most 220 characters (then "...");
// "Unknown updater error." when nothing is left. An error from outside the
// client's own kinds loses its leading "Exception:".
QString sanitizeDesktopUpdaterErrorMessage(const QString& text);
QString sanitizeDesktopUpdaterErrorMessage(const std::exception_ptr& error);

// By key phrases, in a fixed order: trust, integrity, permission, disk,
// passing network failures (including HTTP 408, 429 and 5xx), local
// environment; else unknown.
settings::DesktopUpdaterErrorKind classifyDesktopUpdaterErrorKind(const QString& text);

// The sanitised message, its kind and, for a passing network failure, a
// retry 2000 ms after the clock's now.
DesktopUpdaterRetryDecision classifyDesktopUpdaterRetry(const std::exception_ptr& error,
                                                        const Scheduler& clock);
DesktopUpdaterRetryDecision classifyDesktopUpdaterRetry(const QString& text,
                                                        const Scheduler& clock);

}  // namespace qm::client::vpn
