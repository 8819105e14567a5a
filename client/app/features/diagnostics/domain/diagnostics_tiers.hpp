#pragma once
// The three depths of diagnostics, each described by a small block with its
// own schema id: quick (a state summary in the diagnostics document),
// support (inside the support packet) and deep (inside the archive
// manifest). None repeats the support summary's free text, only its
// classification.

#include <QString>
#include <QStringList>

#include <optional>

#include <nlohmann/json.hpp>

namespace qm::client::diagnostics {

// "category", "severity", "support_topic", "primary_signal" and
// "needs_support", those whose values are texts or flags; none when the
// value is no object or keeps no key.
std::optional<nlohmann::ordered_json> sanitizeSupportSummary(const nlohmann::ordered_json& value);

nlohmann::ordered_json buildQuickDiagnosticsSnapshot(const QStringList& attention,
                                                     const QString& currentState,
                                                     const QString& lastSyncFreshness,
                                                     const std::optional<QString>& nextAction,
                                                     const QStringList& stableCheckIds,
                                                     const nlohmann::ordered_json& supportSummary);

nlohmann::ordered_json buildSupportTierMetadata(const nlohmann::ordered_json& attachments,
                                                const QString& correlationHandle,
                                                const QString& issueType,
                                                const nlohmann::ordered_json& supportSummary,
                                                const QString& supportTag);

nlohmann::ordered_json buildDeepDiagnosticsTierMetadata(const nlohmann::ordered_json& document);

}  // namespace qm::client::diagnostics
