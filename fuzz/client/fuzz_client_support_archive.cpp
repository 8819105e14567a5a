// Feeds arbitrary text, as the diagnostics document, to the support
// archive's export: the document's decoding (with its check for repeated
// keys), its format, size and clean proof, and the support packet and
// manifest built from it. The archive is never written (there is no
// temporary directory), so a document that passes every check ends at that
// refusal; any other refusal is one of the export's own codes. A document
// that passes must be an object of the diagnostics format with nothing left
// unredacted. Seeds: fuzz/client/seeds/support_archive,
// fuzz/client/seeds/diagnostics.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <QSet>
#include <QString>
#include <nlohmann/json.hpp>

#include "client/app/core/observability/redaction.hpp"
#include "client/app/features/diagnostics/data/diagnostics_file_exporter.hpp"
#include "client/app/features/diagnostics/domain/diagnostics_tiers.hpp"
#include "client/app/features/diagnostics/domain/support_packet.hpp"
#include "client/app/features/product_truth/domain/client_status_taxonomy.hpp"
#include "client/core/iso8601.hpp"

namespace diag = qm::client::diagnostics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QSet<QString> kRefusals = {
      QStringLiteral("diagnostics_json_malformed"),
      QStringLiteral("diagnostics_json_not_object"),
      QStringLiteral("diagnostics_json_format_unsupported"),
      QStringLiteral("diagnostics_json_too_large"),
      QStringLiteral("diagnostics_secret_field_not_redacted"),
      QStringLiteral("support_packet_secret_field_not_redacted"),
      QStringLiteral("diagnostics_zip_too_large"),
      // The support packet's checks of the document.
      QStringLiteral("support_diagnostics_privacy_proof_missing"),
      QStringLiteral("support_diagnostics_secret_field_not_redacted"),
  };
  static const qm::client::UtcMicros kNow =
      *qm::client::parseIso8601(QStringLiteral("2026-05-06T07:08:09.5Z"));
  const diag::DiagnosticsFileExporter exporter([] { return std::optional<QString>(); },
                                               [] { return kNow; });
  const diag::SupportPacketIntake intake(
      diag::SupportIssueType::diagnostics, std::nullopt, std::nullopt,
      qm::client::product_truth::resolveClientStatusPresentation({}), {});
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    (void)exporter.writeDiagnosticsBundle(text, intake);
    std::abort();  // written without a directory
  } catch (const diag::DiagnosticsFileSystemException&) {
    const QByteArray bytes = text.toUtf8();
    const auto document = nlohmann::ordered_json::parse(
        bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!document.is_object() || diag::diagnosticsHasUnredactedSensitiveFields(document)) {
      std::abort();
    }
    const auto format = document.find("format");
    if (format == document.end() || *format != "quellmark.diagnostics.v1") std::abort();
  } catch (const diag::DiagnosticsFileExportException& e) {
    if (!kRefusals.contains(e.code())) std::abort();
  }
  return 0;
}
