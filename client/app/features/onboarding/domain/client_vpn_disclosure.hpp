#pragma once
// The machine-readable inventory of the data the VPN function touches, and
// the acceptance the client stores for it. The inventory is fixed in the
// build and is never shown or sent: its canonical JSON text is hashed, and an
// acceptance names that hash, so any change to an entry asks the person again.

#include <optional>
#include <set>
#include <vector>

#include <QString>

namespace qm::client::onboarding {

inline constexpr char kClientVpnDisclosureSchema[] = "quellmark.client-vpn-data-disclosure.v1";
inline constexpr int kClientVpnDisclosureVersion = 1;

enum class ClientVpnDisclosureDataClass {
  packetPayload,
  destinationMetadata,
  connectionProof,
  accountAndDeviceContext
};
enum class ClientVpnDisclosureSource {
  operatingSystemVpnInterface,
  dnsAndRoutingEngine,
  nativeTunnelRuntime,
  quellmarkControlPlane
};
enum class ClientVpnDisclosurePurpose {
  encryptedVpnTransport,
  dnsAndRouting,
  protectionStateAndRecovery,
  authenticationEntitlementAndRuntimeIssuance
};
enum class ClientVpnDisclosureDestination {
  localProcessMemory,
  selectedVpnEndpoint,
  localEncryptedStorage,
  quellmarkControlPlane
};
enum class ClientVpnDisclosureRetention {
  transientUntilProcessed,
  activeConnectionOnly,
  boundedSupportDiagnosticsOnly,
  currentSessionOrAccountLifecycle
};
enum class ClientVpnDisclosureRedaction {
  neverPersistedOrLogged,
  trafficContentsExcluded,
  lowCardinalityStateOnly,
  secretsAndIdentifiersRedacted
};
enum class ClientVpnDisclosureSharing {
  vpnDeliveryInfrastructureOnly,
  contractedServiceProcessorsOnly
};
enum class ClientVpnDisclosureDeletion {
  automaticAfterPacketProcessing,
  automaticOnDisconnectOrProcessEnd,
  explicitDiagnosticsDeletion,
  logoutOrAccountDeletion
};
enum class ClientStorePrivacyDataType {
  otherUserContent,
  browsingOrDestinationActivity,
  diagnostics,
  deviceOrOtherIdentifiers
};
enum class ClientStorePrivacyPurpose {
  appFunctionality,
  securityAndFraudPrevention,
  customerSupportOnlyWithSeparateUpload,
  analyticsOnlyWithSeparateConsent
};

struct ClientVpnDisclosureExclusionPolicy {
  bool excludesTrafficContents = true;
  bool excludesRawDestinations = true;
  bool excludesCredentials = true;
  bool excludesRawIdentifiers = true;

  QString canonicalJson() const;
};

struct ClientVpnDisclosureStorePrivacyMapping {
  ClientStorePrivacyDataType dataType{};
  std::set<ClientStorePrivacyPurpose> purposes;
  bool collected = false;
  bool linkedToIdentity = false;
  bool sharedWithThirdParties = false;

  QString canonicalJson() const;
};

struct ClientVpnDisclosureEntry {
  QString fieldId;
  ClientVpnDisclosureDataClass dataClass{};
  ClientVpnDisclosureSource source{};
  ClientVpnDisclosurePurpose purpose{};
  std::set<ClientVpnDisclosureDestination> destinations;
  ClientVpnDisclosureRetention retention{};
  ClientVpnDisclosureRedaction redaction{};
  ClientVpnDisclosureSharing sharing{};
  ClientVpnDisclosureDeletion deletion{};
  ClientVpnDisclosureExclusionPolicy diagnosticsExclusion;
  ClientVpnDisclosureExclusionPolicy telemetryExclusion;
  ClientVpnDisclosureStorePrivacyMapping storePrivacyMapping;

  QString canonicalJson() const;
};

class ClientVpnDisclosureInventory {
 public:
  // Throws ArgumentError "schema" ("must not be empty") for a blank schema,
  // then ArgumentError "entries" ("field IDs must be non-empty and unique").
  ClientVpnDisclosureInventory(QString schema, int version,
                               std::vector<ClientVpnDisclosureEntry> entries);

  const QString& schema() const { return schema_; }
  int version() const { return version_; }
  const std::vector<ClientVpnDisclosureEntry>& entries() const { return entries_; }

  // Keys in code-unit order, entries by field ID, no white space.
  QString canonicalJson() const;
  // Lower-case hexadecimal SHA-256 of the UTF-8 canonical text; computed on
  // every call.
  QString fingerprint() const;

 private:
  QString schema_;
  int version_;
  std::vector<ClientVpnDisclosureEntry> entries_;
};

// The inventory of this build.
const ClientVpnDisclosureInventory& currentClientVpnDisclosureInventory();

struct ClientVpnDisclosureAcceptance {
  QString schema;
  qint64 version = 0;
  QString inventoryFingerprint;

  static ClientVpnDisclosureAcceptance forInventory(const ClientVpnDisclosureInventory& inventory);
  // The stored text, or none for anything that is not a well-formed
  // acceptance (an old, damaged or foreign value counts as no acceptance).
  static std::optional<ClientVpnDisclosureAcceptance> tryParse(const std::optional<QString>& text);

  QString encode() const;
  bool accepts(const ClientVpnDisclosureInventory& inventory) const;
};

}  // namespace qm::client::onboarding
