// What commerce actions the backend lets the client offer, for one territory
// and one compiled distribution channel. Only a small set of self-consistent
// shapes is accepted: a wrong statement could offer payment where none is
// allowed, so anything else is refused as contradictory, never repaired.
#pragma once

#include <cstddef>
#include <optional>

#include <QList>
#include <QString>
#include <nlohmann/json_fwd.hpp>

namespace qm::client::network {

enum class ClientCommerceProviderAvailability { available, unavailable };
enum class ClientCommerceReceiptReadiness { ready, notReady, notRequired };
enum class ClientCommerceReasonCode {
  compiledContextInvalid,
  territoryBlocked,
  channelRestoreOnly,
  providerUnavailable,
  receiptVerificationNotReady,
  externalAccountAvailable,
  restoreAvailable,
};

// Text forms: the enumeration's name, a dot and the value's name.
QString toString(ClientCommerceProviderAvailability v);
QString toString(ClientCommerceReceiptReadiness v);
QString toString(ClientCommerceReasonCode v);

// The code whose wire name equals the value exactly; anything else fails
// "commerce authority reason is invalid".
ClientCommerceReasonCode parseClientCommerceReasonCode(const nlohmann::ordered_json* value);
const char* clientCommerceReasonCodeWire(ClientCommerceReasonCode code);

class ClientCommerceActionAuthority {
 public:
  ClientCommerceActionAuthority(bool allowed, ClientCommerceReasonCode reasonCode)
      : allowed_(allowed), reasonCode_(reasonCode) {}

  static ClientCommerceActionAuthority fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  bool allowed() const noexcept { return allowed_; }
  ClientCommerceReasonCode reasonCode() const noexcept { return reasonCode_; }

  bool operator==(const ClientCommerceActionAuthority&) const = default;
  std::size_t hash() const noexcept;

 private:
  bool allowed_;
  ClientCommerceReasonCode reasonCode_;
};

class ClientCommerceAuthority {
 public:
  static constexpr const char* kSchema = "quellmark.client-commerce-authority.v1";

  ClientCommerceAuthority(QString territory, QString compiledChannel,
                          ClientCommerceProviderAvailability providerAvailability,
                          ClientCommerceReceiptReadiness receiptReadiness,
                          ClientCommerceActionAuthority purchase,
                          ClientCommerceActionAuthority restore,
                          ClientCommerceActionAuthority externalManagement,
                          QList<ClientCommerceReasonCode> reasonCodes);

  // Raises FormatException; the last step is the shape check.
  static ClientCommerceAuthority fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  const QString& territory() const noexcept { return territory_; }
  const QString& compiledChannel() const noexcept { return compiledChannel_; }
  ClientCommerceProviderAvailability providerAvailability() const noexcept {
    return providerAvailability_;
  }
  ClientCommerceReceiptReadiness receiptReadiness() const noexcept { return receiptReadiness_; }
  const ClientCommerceActionAuthority& purchase() const noexcept { return purchase_; }
  const ClientCommerceActionAuthority& restore() const noexcept { return restore_; }
  const ClientCommerceActionAuthority& externalManagement() const noexcept {
    return externalManagement_;
  }
  const QList<ClientCommerceReasonCode>& reasonCodes() const noexcept { return reasonCodes_; }

  bool operator==(const ClientCommerceAuthority&) const = default;

 private:
  QString territory_;
  QString compiledChannel_;
  ClientCommerceProviderAvailability providerAvailability_;
  ClientCommerceReceiptReadiness receiptReadiness_;
  ClientCommerceActionAuthority purchase_;
  ClientCommerceActionAuthority restore_;
  ClientCommerceActionAuthority externalManagement_;
  QList<ClientCommerceReasonCode> reasonCodes_;
};

// True when the authority has one of the accepted shapes.
bool isValidClientCommerceAuthority(const ClientCommerceAuthority& authority);

// True when readiness, the three actions and the reason list (same order,
// same length) all equal the expected ones.
bool matchesClientCommerceAuthority(const ClientCommerceAuthority& authority,
                                    bool externalManagementAllowed,
                                    ClientCommerceReasonCode externalManagementCode,
                                    bool purchaseAllowed, ClientCommerceReasonCode purchaseCode,
                                    const QList<ClientCommerceReasonCode>& reasonCodes,
                                    ClientCommerceReceiptReadiness receiptReadiness,
                                    bool restoreAllowed, ClientCommerceReasonCode restoreCode);

}  // namespace qm::client::network
