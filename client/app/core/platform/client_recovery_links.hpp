#pragma once
// The support and status links of the build's web address, the choice of a
// support link the server offers, and the two fixed pages of the maker's
// domain that are opened without the allow-list.

#include <optional>

#include <QString>

namespace qm::client::platform {

struct ClientRecoveryLinks {
  QString supportUrl;
  QString statusUrl;

  // From the build's web base address: its https origin when it is on the
  // maker's domain, else the maker's own web address. A language "en" or "fr"
  // is carried as the support link's `locale`.
  static ClientRecoveryLinks fromWebBase(const QString& webBase,
                                         const std::optional<QString>& languageCode);
  // The same against a given web domain (the build's goes through the above).
  static ClientRecoveryLinks fromWebBaseFor(const QString& webBase,
                                            const std::optional<QString>& languageCode,
                                            const QString& webDomain);

  // The support link to open for a server-offered candidate: the candidate
  // when it is an approved https link, with this build's query parameters
  // merged in when it is this support page; `supportUrl` otherwise.
  QString resolveSupportUrl(const std::optional<QString>& candidate) const;

  bool operator==(const ClientRecoveryLinks&) const = default;
};

// The captive-portal probe page ("http://captive.<web domain>/"): served over
// plain http only, so that a captive portal can intercept it.
QString captivePortalProbeUrl();

// The maker's fixed service status page ("https://<web domain>/status"),
// whatever web base address the build has.
QString fixedServiceStatusUrl();

}  // namespace qm::client::platform
