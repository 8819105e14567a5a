#pragma once
// A routing asset document and the checks that turn its bytes into the
// domestic-bypass selectors the tunnel may use. The checks are pure: they
// either return the verified rules or raise at the first failed check.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/core/client_error.hpp"

namespace qm::client::catalog {

// Every refusal of a routing asset or of its preparation. Its text form is
// the message alone.
class RoutingAssetUnavailableException : public ClientException {
 public:
  explicit RoutingAssetUnavailableException(QString message);
  QString typeName() const override;
};

struct RoutingAssetRules {
  runtime::RoutingMode mode = runtime::RoutingMode::smartTunnel;
  QList<QString> domainSuffixes{};
  QList<QString> exceptionHosts{};
  QList<QString> ipCidrs{};
  std::optional<nlohmann::ordered_json> formats{};

  bool hasDomesticBypassSelectors() const {
    return !domainSuffixes.isEmpty() || !exceptionHosts.isEmpty() || !ipCidrs.isEmpty();
  }
  // {mode, domain_suffixes, exception_hosts, ip_cidrs, formats when present}.
  nlohmann::ordered_json toJson() const;
};

// Verifies the asset bytes against the identity the signed bundle announced.
// Raises RoutingAssetUnavailableException, or the routing block reader's
// format error (runtime::FormatError) unchanged.
RoutingAssetRules parseVerifiedRoutingAssetRules(const QByteArray& bytes,
                                                 const QString& expectedAssetSetId,
                                                 std::int64_t expectedVersion);

// 64 lower-case hexadecimal digits.
QString routingAssetSha256Hex(const QByteArray& bytes);
bool isRoutingAssetSha256Hex(const QString& value);

// The source digest's canonical text: no whitespace, object members sorted
// by the UTF-16 code units of their keys, integers as plain digits and
// other numbers in their shortest round-trip form.
std::string routingAssetCanonicalJson(const nlohmann::ordered_json& value);

// Trimmed, lower-cased, every leading dot removed ("*." stays).
QString routingAssetEngineDomainSuffix(const QString& suffix);

}  // namespace qm::client::catalog
