// Feeds arbitrary input to the client's readers of update records: the
// updater's report (as the launcher reads it while an update runs), the
// stored manifest cache entry and the update manifest reply (when the input
// decodes as a JSON object). A cache entry read must come back equal from its
// own JSON form; a manifest read must give a verdict and a call to action
// without failing. Seeds: fuzz/client/seeds/client_update/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>
#include <nlohmann/json.hpp>

#include "client/app/core/network/update_manifest.hpp"
#include "client/app/features/updates/application/update_cta.hpp"
#include "client/app/features/updates/application/windows_updater_launcher.hpp"
#include "client/app/features/updates/data/client_update_manifest_repository.hpp"
#include "client/app/features/updates/domain/update_enforcement_policy.hpp"

using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    (void)qm::client::vpn::WindowsUpdaterReportSnapshot::fromJsonText(text);
  } catch (...) {
    // Malformed reports read as no report yet.
  }
  const Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return 0;
  try {
    const auto entry = qm::client::vpn::ClientUpdateManifestCacheEntry::fromJson(doc);
    if (!(qm::client::vpn::ClientUpdateManifestCacheEntry::fromJson(entry.toJson()) == entry)) {
      std::abort();
    }
  } catch (const std::exception&) {
  }
  try {
    const auto manifest = qm::client::network::ClientUpdateManifestResponse::fromJson(doc);
    (void)qm::client::vpn::evaluateUpdateEnforcement(QStringLiteral("stable"),
                                                     QStringLiteral("windows"), manifest);
    (void)qm::client::vpn::resolvePlatformUpdateCta(
        qm::client::settings::AndroidDistributionChannel::direct,
        QStringLiteral("https://quellmark.net"), manifest, QStringLiteral("windows"));
  } catch (const std::exception&) {
  }
  return 0;
}
