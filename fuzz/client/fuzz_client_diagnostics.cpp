// Feeds arbitrary bytes to the diagnostics readers: as text to the scrubber
// (twice: on its own output too; that a second pass leaves ordinary lines as
// they are is checked over a corpus by the tests, since contrived runs of
// address-like text can still be masked further), the clean proof and the support contact and
// description checks, and, when it parses as JSON, to document masking and
// to the sanitisers of the network diagnosis and the support summary, whose
// results must be stable when sanitised again. Seeds:
// fuzz/client/seeds/diagnostics/ (one file per scrubber rule),
// testdata/diagnostics/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include <nlohmann/json.hpp>

#include "client/app/core/observability/redaction.hpp"
#include "client/app/features/diagnostics/domain/diagnostics_tiers.hpp"
#include "client/app/features/diagnostics/domain/support_packet.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"

namespace diag = qm::client::diagnostics;
using json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* chars = reinterpret_cast<const char*>(data);
  const QString text = QString::fromUtf8(chars, static_cast<qsizetype>(size));
  // The same bytes as UTF-16, so unpaired surrogate halves reach the patterns.
  const QString units =
      QString::fromUtf16(reinterpret_cast<const char16_t*>(data), static_cast<qsizetype>(size / 2));
  for (const QString& t : {text, units}) {
    const QString once = diag::redactUnstructuredDiagnostics(t);
    (void)diag::redactUnstructuredDiagnostics(once);
    (void)diag::redactDeviceContinuity(t);
    (void)diag::isDiagnosticsRedactedFieldName(t);
    (void)diag::diagnosticsHasUnredactedSensitiveFields(json(once.toStdString()));
    try {
      (void)diag::SupportContactInput::email(t);
    } catch (const diag::SupportPacketValidationException&) {
    }
    try {
      (void)diag::SupportMessageInput(t).toJson();
    } catch (const diag::SupportPacketValidationException&) {
    }
  }

  const json value = json::parse(chars, chars + size, nullptr, false);
  if (value.is_discarded()) return 0;
  const json masked = diag::redactHostDiagnostics(value);
  (void)diag::diagnosticsHasUnredactedSensitiveFields(masked);
  if (const auto diagnosis = diag::sanitizeNetworkDiagnosis(value)) {
    if (diag::sanitizeNetworkDiagnosis(*diagnosis) != diagnosis) std::abort();
  }
  if (const auto summary = diag::sanitizeSupportSummary(value)) {
    if (diag::sanitizeSupportSummary(*summary) != summary) std::abort();
  }
  (void)diag::buildDeepDiagnosticsTierMetadata(value);
  return 0;
}
