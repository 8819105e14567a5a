#pragma once
// The reporter that posts each connect attempt's network diagnosis to the
// backend while the person consents to diagnostics and a session is signed
// in. Best effort: it never delays or fails a connect, nothing is retried or
// stored, and a failure is one debug line naming the error's type.

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>

#include "client/app/features/vpn/application/network_diagnosis.hpp"

namespace qm::client {
class Scheduler;
}

namespace qm::client::vpn {
struct ConnectTelemetryStatus;
struct ConnectivityProbeStatus;
}  // namespace qm::client::vpn

namespace qm::client::diagnostics {

// The host's diagnostics export is waited for this long per attempt; a
// slower host leaves the report without it.
inline constexpr std::chrono::milliseconds kAttemptHostExportBound{500};

class DefaultNetworkDiagnosisReporter final
    : public NetworkDiagnosisReporter,
      public std::enable_shared_from_this<DefaultNetworkDiagnosisReporter> {
 public:
  struct Dependencies {
    // Posts the request body with the access token as bearer.
    std::function<QCoro::Task<void>(QString accessToken, nlohmann::ordered_json body)> post;
    // The signed-in session's access token, or none.
    std::function<QCoro::Task<std::optional<QString>>()> readAccessToken;
    // Whether the person allowed diagnostics.
    std::function<QCoro::Task<bool>()> readConsent;
    // The host's diagnostics export as JSON text; may be empty.
    std::function<QCoro::Task<QString>()> exportHostDiagnostics;
    QString clientPlatform = QStringLiteral("windows");
    Scheduler* scheduler = nullptr;
    // One debug line; the process's throttled console when empty.
    std::function<void(const QString&)> log;
  };

  explicit DefaultNetworkDiagnosisReporter(Dependencies deps);

  QCoro::Task<void> recordAttempt(NetworkDiagnosisAttempt attempt) override;

 private:
  QCoro::Task<void> report(NetworkDiagnosisAttempt attempt);
  QCoro::Task<std::optional<nlohmann::ordered_json>> hostDiagnostics();

  Dependencies deps_;
};

// The attempt's telemetry and probe as the coordinator hands them over (the
// records' own JSON forms read into maps), read back into the records.
vpn::ConnectTelemetryStatus connectTelemetryFromMap(const QVariantMap& map);
vpn::ConnectivityProbeStatus connectivityProbeFromMap(const QVariantMap& map);

}  // namespace qm::client::diagnostics
