#pragma once
// The host hand-off envelope of a managed connect: the one text the client
// hands the host, carrying the runtime bundle with what the host needs beside
// it (kill-switch mode, the proofs to deliver, a verified routing asset, the
// person's local site rules). A signed bundle travels inside the envelope
// exactly as the backend sent it, since the tunnel service verifies its
// signature over that text; only an unsigned bundle is rewritten here.
//
// Every check fails with a FormatException carrying its fixed message.

#include <QString>
#include <QStringList>

#include <optional>

#include <nlohmann/json.hpp>

#include "client/core/scheduler.hpp"

namespace qm::client::runtime {
class RuntimeConfig;
}
namespace qm::client::settings {
struct SettingsSnapshot;
}
namespace qm::client::catalog {
struct RoutingAssetPrepareResult;
}

namespace qm::client::vpn {

inline constexpr char kHostHandoffSchema[] = "quellmark.host-runtime-handoff.v1";

// The built-in hosts whose calls keep the real address (build settings).
QStringList voipRealIpDomains();

// Whole milliseconds since the epoch, rounded towards negative infinity.
qint64 connectStartMillis(UtcInstant start);

// Decodes and parses a bundle text, failing with the runtime model's message.
runtime::RuntimeConfig parseRuntimeBundleText(const QString& text);

// The person's local rules kept aside for a signed bundle's envelope.
struct LocalHandoffRules {
  QString text;
  std::optional<nlohmann::ordered_json> appRules;
  std::optional<nlohmann::ordered_json> siteRules;
  LocalHandoffRules();
  ~LocalHandoffRules();
  LocalHandoffRules(const LocalHandoffRules&);
  LocalHandoffRules& operator=(const LocalHandoffRules&);
};

// App rules apply only where the platform contract allows them on a desktop
// host (never on Windows); a signed bundle keeps its text and its rules go
// aside; an unsigned one takes or loses `routing.app_rules`. Never fails.
LocalHandoffRules applyLocalRuntimeBundleOverrides(const QString& text,
                                                   const settings::SettingsSnapshot& settings,
                                                   const QString& platform);

// The bundle checked for the host (expiry against `now`, smart-routing
// material); an unsigned one gets the connect start and canonical routing
// lists and loses app rules the host does not apply.
QString normalizeRuntimeBundleForHost(const QString& text, UtcInstant connectStart, UtcInstant now,
                                      const QString& platform);

nlohmann::ordered_json nativeProofRequirementsForHost(const runtime::RuntimeConfig& config,
                                                      const QString& platform);

// Fails with "smart_tunnel routing asset is unavailable" or "... has no
// domestic selectors" for a preparation that cannot start a smart tunnel.
void checkPreparedRoutingAsset(const catalog::RoutingAssetPrepareResult& result);

QString wrapVerifiedRoutingAssetForHost(const QString& text,
                                        const catalog::RoutingAssetPrepareResult& result,
                                        const QString& platform);

QString hostHandoffForSignedBundle(const QString& text, UtcInstant connectStart,
                                   const std::optional<nlohmann::ordered_json>& appRules,
                                   const std::optional<nlohmann::ordered_json>& siteRules);

// Does the top level of the text (or its runtime object) carry an
// `authenticity` object?
bool isSignedBundleText(const QString& text);

// Steps 7 to 15 of building the envelope: the fixed members around `text`.
QString completeHostHandoff(const QString& text, const runtime::RuntimeConfig& config,
                            const settings::SettingsSnapshot& settings, const QString& platform,
                            UtcInstant connectStart,
                            const std::optional<QString>& initialAttemptId);

}  // namespace qm::client::vpn
