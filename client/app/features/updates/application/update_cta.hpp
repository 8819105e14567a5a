#pragma once
// What the person can do about an update. A manifest artifact that passes
// every trust check becomes a managed install through the updater; one that
// fails any check becomes an inert placeholder, so an untrusted download is
// never offered; without a manifest the official download page is offered.
// Pure: no input or output, no state, no exceptions.

#include <QString>

#include "client/app/features/updates/application/update_requirement_controller.hpp"

namespace qm::client::network {
struct ClientUpdateManifestResponse;
}
namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::vpn {

// The registrable domain whose "download." hosts serve update artifacts, and
// the (lower-case) common name of the code-signing identity: build settings.
QString trustedUpdateDomain();
QString trustedPublisherCommonName();

// The call to action for a manifest; `webBaseUrl` is the environment's
// effective web base URL. Only "windows" is built here; other platform names
// give the Windows placeholder.
settings::UpdateCta resolvePlatformUpdateCta(settings::AndroidDistributionChannel channel,
                                             const QString& webBaseUrl,
                                             const network::ClientUpdateManifestResponse& manifest,
                                             const QString& platform);
// The official download page (no manifest).
settings::UpdateCta resolvePlatformFallbackUpdateCta(settings::AndroidDistributionChannel channel,
                                                     const QString& webBaseUrl,
                                                     const QString& platform);
// "play", "rustore", anything else direct (trimmed, lower-cased).
settings::AndroidDistributionChannel resolveAndroidDistributionChannel(const QString& channel);

QString localizedUpdateCtaLabel(const l10n::AppLocalizations& l10n, const settings::UpdateCta& cta);
QString localizedUpdateCtaDescription(const l10n::AppLocalizations& l10n,
                                      const settings::UpdateCta& cta);

}  // namespace qm::client::vpn
