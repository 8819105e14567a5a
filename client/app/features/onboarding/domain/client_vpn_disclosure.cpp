/*
 * Describes which data the VPN handles as a fixed inventory, and checks whether a stored
 * acceptance still fits it. The inventory is written as JSON with a fixed key order, sorted lists
 * and fixed escapes, and the SHA-256 of that text is its fingerprint. An acceptance holds a
 * schema, a version and that fingerprint: forInventory creates one, encode and tryParse move it to
 * and from text, and accepts compares it with an inventory. Since the hash covers the whole text,
 * changing a name, a flag or an entry makes earlier acceptances stop matching.
 */
#include "client/app/features/onboarding/domain/client_vpn_disclosure.hpp"

#include <algorithm>
#include <map>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QStringList>

#include "client/core/errors.hpp"

namespace qm::client::onboarding {
namespace {

// The names returned by these overloads go into the hashed JSON, so they are data rather than
// labels: changing one changes the fingerprint. The switches have no default case, so a compiler
// that warns about unhandled enumerators points to a new one that lacks a name.
QString disclosureName(ClientVpnDisclosureDataClass v) {
  switch (v) {
    case ClientVpnDisclosureDataClass::packetPayload:
      return QStringLiteral("packetPayload");
    case ClientVpnDisclosureDataClass::destinationMetadata:
      return QStringLiteral("destinationMetadata");
    case ClientVpnDisclosureDataClass::connectionProof:
      return QStringLiteral("connectionProof");
    case ClientVpnDisclosureDataClass::accountAndDeviceContext:
      return QStringLiteral("accountAndDeviceContext");
  }
  // Only a value outside the enumerators gets here; it would be written to the JSON as an empty
  // string.
  return {};
}
QString disclosureName(ClientVpnDisclosureSource v) {
  switch (v) {
    case ClientVpnDisclosureSource::operatingSystemVpnInterface:
      return QStringLiteral("operatingSystemVpnInterface");
    case ClientVpnDisclosureSource::dnsAndRoutingEngine:
      return QStringLiteral("dnsAndRoutingEngine");
    case ClientVpnDisclosureSource::nativeTunnelRuntime:
      return QStringLiteral("nativeTunnelRuntime");
    case ClientVpnDisclosureSource::quellmarkControlPlane:
      return QStringLiteral("quellmarkControlPlane");
  }
  return {};
}
QString disclosureName(ClientVpnDisclosurePurpose v) {
  switch (v) {
    case ClientVpnDisclosurePurpose::encryptedVpnTransport:
      return QStringLiteral("encryptedVpnTransport");
    case ClientVpnDisclosurePurpose::dnsAndRouting:
      return QStringLiteral("dnsAndRouting");
    case ClientVpnDisclosurePurpose::protectionStateAndRecovery:
      return QStringLiteral("protectionStateAndRecovery");
    case ClientVpnDisclosurePurpose::authenticationEntitlementAndRuntimeIssuance:
      return QStringLiteral("authenticationEntitlementAndRuntimeIssuance");
  }
  return {};
}
// The control plane has the same name here as among the sources. That causes no clash, because the
// enum type selects the overload and the JSON key tells the two apart.
QString disclosureName(ClientVpnDisclosureDestination v) {
  switch (v) {
    case ClientVpnDisclosureDestination::localProcessMemory:
      return QStringLiteral("localProcessMemory");
    case ClientVpnDisclosureDestination::selectedVpnEndpoint:
      return QStringLiteral("selectedVpnEndpoint");
    case ClientVpnDisclosureDestination::localEncryptedStorage:
      return QStringLiteral("localEncryptedStorage");
    case ClientVpnDisclosureDestination::quellmarkControlPlane:
      return QStringLiteral("quellmarkControlPlane");
  }
  return {};
}
QString disclosureName(ClientVpnDisclosureRetention v) {
  switch (v) {
    case ClientVpnDisclosureRetention::transientUntilProcessed:
      return QStringLiteral("transientUntilProcessed");
    case ClientVpnDisclosureRetention::activeConnectionOnly:
      return QStringLiteral("activeConnectionOnly");
    case ClientVpnDisclosureRetention::boundedSupportDiagnosticsOnly:
      return QStringLiteral("boundedSupportDiagnosticsOnly");
    case ClientVpnDisclosureRetention::currentSessionOrAccountLifecycle:
      return QStringLiteral("currentSessionOrAccountLifecycle");
  }
  return {};
}
QString disclosureName(ClientVpnDisclosureRedaction v) {
  switch (v) {
    case ClientVpnDisclosureRedaction::neverPersistedOrLogged:
      return QStringLiteral("neverPersistedOrLogged");
    case ClientVpnDisclosureRedaction::trafficContentsExcluded:
      return QStringLiteral("trafficContentsExcluded");
    case ClientVpnDisclosureRedaction::lowCardinalityStateOnly:
      return QStringLiteral("lowCardinalityStateOnly");
    case ClientVpnDisclosureRedaction::secretsAndIdentifiersRedacted:
      return QStringLiteral("secretsAndIdentifiersRedacted");
  }
  return {};
}
QString disclosureName(ClientVpnDisclosureSharing v) {
  switch (v) {
    case ClientVpnDisclosureSharing::vpnDeliveryInfrastructureOnly:
      return QStringLiteral("vpnDeliveryInfrastructureOnly");
    case ClientVpnDisclosureSharing::contractedServiceProcessorsOnly:
      return QStringLiteral("contractedServiceProcessorsOnly");
  }
  return {};
}
QString disclosureName(ClientVpnDisclosureDeletion v) {
  switch (v) {
    case ClientVpnDisclosureDeletion::automaticAfterPacketProcessing:
      return QStringLiteral("automaticAfterPacketProcessing");
    case ClientVpnDisclosureDeletion::automaticOnDisconnectOrProcessEnd:
      return QStringLiteral("automaticOnDisconnectOrProcessEnd");
    case ClientVpnDisclosureDeletion::explicitDiagnosticsDeletion:
      return QStringLiteral("explicitDiagnosticsDeletion");
    case ClientVpnDisclosureDeletion::logoutOrAccountDeletion:
      return QStringLiteral("logoutOrAccountDeletion");
  }
  return {};
}
QString disclosureName(ClientStorePrivacyDataType v) {
  switch (v) {
    case ClientStorePrivacyDataType::otherUserContent:
      return QStringLiteral("otherUserContent");
    case ClientStorePrivacyDataType::browsingOrDestinationActivity:
      return QStringLiteral("browsingOrDestinationActivity");
    case ClientStorePrivacyDataType::diagnostics:
      return QStringLiteral("diagnostics");
    case ClientStorePrivacyDataType::deviceOrOtherIdentifiers:
      return QStringLiteral("deviceOrOtherIdentifiers");
  }
  return {};
}
// disclosureNameList calls this overload and the one for destinations. An overload for another
// enumeration used in a set must also stand above that template: argument-dependent lookup does
// not search the unnamed namespace, so a later one would not be found.
QString disclosureName(ClientStorePrivacyPurpose v) {
  switch (v) {
    case ClientStorePrivacyPurpose::appFunctionality:
      return QStringLiteral("appFunctionality");
    case ClientStorePrivacyPurpose::securityAndFraudPrevention:
      return QStringLiteral("securityAndFraudPrevention");
    case ClientStorePrivacyPurpose::customerSupportOnlyWithSeparateUpload:
      return QStringLiteral("customerSupportOnlyWithSeparateUpload");
    case ClientStorePrivacyPurpose::analyticsOnlyWithSeparateConsent:
      return QStringLiteral("analyticsOnlyWithSeparateConsent");
  }
  return {};
}

// Escapes only the quote, the backslash and control characters; every other
// character is written as itself, so the hashed bytes do not depend on a
// library's choice of escapes.
QString disclosureString(const QString& text) {
  QString out;
  // Room for the text and its two quotes; escapes make the string longer and let it grow as
  // needed.
  out.reserve(text.size() + 2);
  out += QLatin1Char('"');
  for (const QChar c : text) {
    // Works on UTF-16 code units. Both halves of a surrogate pair lie far above 0x20, so such a
    // character passes through unchanged.
    const char16_t u = c.unicode();
    if (u == u'"') {
      out += QStringLiteral("\\\"");
    } else if (u == u'\\') {
      out += QStringLiteral("\\\\");
    } else if (u == u'\n') {
      out += QStringLiteral("\\n");
    } else if (u == u'\r') {
      out += QStringLiteral("\\r");
    } else if (u == u'\t') {
      out += QStringLiteral("\\t");
    } else if (u == u'\b') {
      out += QStringLiteral("\\b");
    } else if (u == u'\f') {
      out += QStringLiteral("\\f");
    } else if (u < 0x20) {
      out += QStringLiteral("\\u%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  out += QLatin1Char('"');
  return out;
}

QString disclosureBool(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A JSON array of names, sorted by code units whatever the set's order.
template <typename Enum>
QString disclosureNameList(const std::set<Enum>& values) {
  QStringList names;
  for (const Enum v : values) names << disclosureName(v);
  // The set is ordered by enumerator value, so without this sort moving an enumerator in its
  // declaration would change the fingerprint. For the connection proof purposes the result is
  // analyticsOnlyWithSeparateConsent, appFunctionality, customerSupportOnlyWithSeparateUpload. An
  // empty set gives "[]".
  std::sort(names.begin(), names.end());
  QStringList quoted;
  for (const QString& name : names) quoted << disclosureString(name);
  return QLatin1Char('[') + quoted.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Writes an object whose keys the caller gives already in code-unit order.
QString disclosureObject(std::initializer_list<std::pair<const char*, QString>> members) {
  QStringList parts;
  for (const auto& [key, value] : members) {
    // Only the key is quoted and escaped here. The value goes in as it stands, so callers must
    // pass finished JSON: a quoted string, a number, true or false, a list or another object.
    // Nothing checks the key order, and no white space is written between the parts.
    parts << disclosureString(QString::fromLatin1(key)) + QLatin1Char(':') + value;
  }
  return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// Fills an entry from its arguments. The diagnostics and telemetry exclusions are not among them
// and keep the defaults of their type, yet they are part of the entry's JSON, so changing those
// defaults changes the fingerprint as well.
ClientVpnDisclosureEntry disclosureEntry(
    const char* fieldId, ClientVpnDisclosureDataClass dataClass, ClientVpnDisclosureSource source,
    ClientVpnDisclosurePurpose purpose, std::set<ClientVpnDisclosureDestination> destinations,
    ClientVpnDisclosureRetention retention, ClientVpnDisclosureRedaction redaction,
    ClientVpnDisclosureSharing sharing, ClientVpnDisclosureDeletion deletion,
    ClientVpnDisclosureStorePrivacyMapping mapping) {
  ClientVpnDisclosureEntry entry;
  entry.fieldId = QString::fromLatin1(fieldId);
  entry.dataClass = dataClass;
  entry.source = source;
  entry.purpose = purpose;
  entry.destinations = std::move(destinations);
  entry.retention = retention;
  entry.redaction = redaction;
  entry.sharing = sharing;
  entry.deletion = deletion;
  entry.storePrivacyMapping = std::move(mapping);
  return entry;
}

// The raw text of each top-level member of an object that already parsed as
// JSON, the last one winning for a repeated key, so that a number keeps the
// way it was written.
std::map<QString, QString> disclosureTopLevelMembers(const QString& text) {
  std::map<QString, QString> members;
  const qsizetype n = text.size();
  // In a valid object the first brace is the one that opens it, so the scan starts just behind it.
  qsizetype i = text.indexOf(QLatin1Char('{')) + 1;
  auto skipSpace = [&] {
    // These four are the characters JSON allows as white space between tokens.
    while (i < n && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r'))
      ++i;
  };
  auto skipString = [&] {  // at the opening quote
    // A backslash moves the position two places on, so the quote in "a\"b" does not end the
    // string. Afterwards the position is just behind the closing quote.
    ++i;
    while (i < n && text[i] != u'"') i += text[i] == u'\\' ? 2 : 1;
    ++i;
  };
  while (i < n) {
    skipSpace();
    // No quote where a key should start means the closing brace was reached, also for an empty
    // object.
    if (i >= n || text[i] != u'"') break;
    const qsizetype keyStart = i;
    skipString();
    const QString keyText = text.mid(keyStart, i - keyStart);
    const auto keyDoc =
        QJsonDocument::fromJson((QLatin1Char('[') + keyText + QLatin1Char(']')).toUtf8());
    skipSpace();
    ++i;  // the colon
    skipSpace();
    const qsizetype valueStart = i;
    // Counts the brackets open inside the value. In {"a":[1,{"b":2}],"version":1} the commas and
    // braces within the list are met at depth 1 or more, so the value of "a" ends only at the
    // comma after "]".
    int depth = 0;
    while (i < n) {
      const char16_t c = text[i].unicode();
      if (c == u'"') {
        // Strings are skipped as a whole, so commas and brackets inside them neither end the value
        // nor change the depth.
        skipString();
        continue;
      }
      if (c == u'{' || c == u'[') ++depth;
      if (c == u'}' || c == u']') {
        // A closing bracket at depth 0 belongs to the enclosing object and ends its last value.
        if (depth == 0) break;
        --depth;
      }
      if (c == u',' && depth == 0) break;
      ++i;
    }
    // Stores the raw text without surrounding white space, so 1.0 stays "1.0" and a string keeps
    // its quotes. Assigning through the index replaces what an earlier member of the same name
    // left.
    members[keyDoc.array().at(0).toString()] = text.mid(valueStart, i - valueStart).trimmed();
    if (i < n && text[i] == u',') ++i;
  }
  return members;
}

// Gives the decoded text of a member, or none when it is missing or not a string. The stored text
// is trimmed, so its first character is enough to recognise a string.
std::optional<QString> disclosureStringMember(const std::map<QString, QString>& members,
                                              const char* key) {
  const auto it = members.find(QString::fromLatin1(key));
  if (it == members.end() || !it->second.startsWith(QLatin1Char('"'))) return std::nullopt;
  const auto doc =
      QJsonDocument::fromJson((QLatin1Char('[') + it->second + QLatin1Char(']')).toUtf8());
  return doc.array().at(0).toString();
}

}  // namespace

// The keys stand in code-unit order, which disclosureObject relies on. A new key belongs at its
// sorted place, and adding one changes the fingerprint of any inventory that has entries.
QString ClientVpnDisclosureExclusionPolicy::canonicalJson() const {
  return disclosureObject({{"excludes_credentials", disclosureBool(excludesCredentials)},
                           {"excludes_raw_destinations", disclosureBool(excludesRawDestinations)},
                           {"excludes_raw_identifiers", disclosureBool(excludesRawIdentifiers)},
                           {"excludes_traffic_contents", disclosureBool(excludesTrafficContents)}});
}

// The flags and the data type are written in key order, not grouped by meaning. The purposes are
// sorted by name, so the order in which they were given does not show.
QString ClientVpnDisclosureStorePrivacyMapping::canonicalJson() const {
  return disclosureObject({{"collected", disclosureBool(collected)},
                           {"data_type", disclosureString(disclosureName(dataType))},
                           {"linked_to_identity", disclosureBool(linkedToIdentity)},
                           {"purposes", disclosureNameList(purposes)},
                           {"shared_with_third_parties", disclosureBool(sharedWithThirdParties)}});
}

// The nested policies and the store mapping arrive as finished JSON and are inserted unquoted. The
// two exclusion policies have the same shape and are told apart only by their keys.
QString ClientVpnDisclosureEntry::canonicalJson() const {
  return disclosureObject({{"data_class", disclosureString(disclosureName(dataClass))},
                           {"deletion", disclosureString(disclosureName(deletion))},
                           {"destinations", disclosureNameList(destinations)},
                           {"diagnostics_exclusion", diagnosticsExclusion.canonicalJson()},
                           {"field_id", disclosureString(fieldId)},
                           {"purpose", disclosureString(disclosureName(purpose))},
                           {"redaction", disclosureString(disclosureName(redaction))},
                           {"retention", disclosureString(disclosureName(retention))},
                           {"sharing", disclosureString(disclosureName(sharing))},
                           {"source", disclosureString(disclosureName(source))},
                           {"store_privacy_mapping", storePrivacyMapping.canonicalJson()},
                           {"telemetry_exclusion", telemetryExclusion.canonicalJson()}});
}

// Takes over the entries and then checks them. A failed check throws, so no inventory with a blank
// schema, a blank field ID or a repeated one can come out of this constructor.
ClientVpnDisclosureInventory::ClientVpnDisclosureInventory(
    QString schema, int version, std::vector<ClientVpnDisclosureEntry> entries)
    : schema_(std::move(schema)), version_(version), entries_(std::move(entries)) {
  if (schema_.trimmed().isEmpty()) {
    throw ArgumentError(QStringLiteral("schema"), QStringLiteral("must not be empty"));
  }
  std::set<QString> seen;
  for (const auto& entry : entries_) {
    // Unique IDs keep the fingerprint stable: canonicalJson sorts by this ID, and std::sort leaves
    // the order of equal elements open. IDs are compared as written, since trimming serves only
    // the test for blank ones.
    if (entry.fieldId.trimmed().isEmpty() || !seen.insert(entry.fieldId).second) {
      throw ArgumentError(QStringLiteral("entries"),
                          QStringLiteral("field IDs must be non-empty and unique"));
    }
  }
}

QString ClientVpnDisclosureInventory::canonicalJson() const {
  std::vector<const ClientVpnDisclosureEntry*> sorted;
  // Sorts pointers rather than entries, so nothing is copied and entries_ keeps its own order. The
  // pointers are used only within this call.
  for (const auto& entry : entries_) sorted.push_back(&entry);
  // QString's operator< compares UTF-16 code units.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->fieldId < b->fieldId; });
  QStringList entryTexts;
  for (const auto* entry : sorted) entryTexts << entry->canonicalJson();
  // The schema and version are part of the text, so either of them alone changes the hash. The
  // version is written as a number without quotes.
  return disclosureObject(
      {{"entries", QLatin1Char('[') + entryTexts.join(QLatin1Char(',')) + QLatin1Char(']')},
       {"schema", disclosureString(schema_)},
       {"version", QString::number(version_)}});
}

// Hashes the UTF-8 bytes of the canonical text. The 32 bytes of SHA-256 become 64 hexadecimal
// digits in lower case, the form that tryParse demands. The text is built and hashed anew on each
// call.
QString ClientVpnDisclosureInventory::fingerprint() const {
  return QString::fromLatin1(
      QCryptographicHash::hash(canonicalJson().toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Built on the first call and kept until the program ends, so the returned reference can be held.
// The constructor's checks run on that first call too.
const ClientVpnDisclosureInventory& currentClientVpnDisclosureInventory() {
  using D = ClientVpnDisclosureDestination;
  using P = ClientStorePrivacyPurpose;
  // The order of the entries here does not affect the fingerprint: canonicalJson writes them by
  // field ID, which for these four is the reverse of the order below. Their contents do affect it,
  // so an edit invalidates stored acceptances even if the version constant stays the same.
  static const ClientVpnDisclosureInventory inventory(
      QString::fromLatin1(kClientVpnDisclosureSchema), kClientVpnDisclosureVersion,
      {
          disclosureEntry("vpn.packet_payload", ClientVpnDisclosureDataClass::packetPayload,
                          ClientVpnDisclosureSource::operatingSystemVpnInterface,
                          ClientVpnDisclosurePurpose::encryptedVpnTransport,
                          {D::localProcessMemory, D::selectedVpnEndpoint},
                          ClientVpnDisclosureRetention::transientUntilProcessed,
                          ClientVpnDisclosureRedaction::neverPersistedOrLogged,
                          ClientVpnDisclosureSharing::vpnDeliveryInfrastructureOnly,
                          ClientVpnDisclosureDeletion::automaticAfterPacketProcessing,
                          {ClientStorePrivacyDataType::otherUserContent,
                           {P::appFunctionality, P::securityAndFraudPrevention},
                           false,
                           false,
                           false}),
          disclosureEntry("vpn.destination_metadata",
                          ClientVpnDisclosureDataClass::destinationMetadata,
                          ClientVpnDisclosureSource::dnsAndRoutingEngine,
                          ClientVpnDisclosurePurpose::dnsAndRouting,
                          {D::localProcessMemory, D::selectedVpnEndpoint},
                          ClientVpnDisclosureRetention::activeConnectionOnly,
                          ClientVpnDisclosureRedaction::trafficContentsExcluded,
                          ClientVpnDisclosureSharing::vpnDeliveryInfrastructureOnly,
                          ClientVpnDisclosureDeletion::automaticOnDisconnectOrProcessEnd,
                          {ClientStorePrivacyDataType::browsingOrDestinationActivity,
                           {P::appFunctionality, P::securityAndFraudPrevention},
                           false,
                           false,
                           false}),
          disclosureEntry("vpn.connection_proof", ClientVpnDisclosureDataClass::connectionProof,
                          ClientVpnDisclosureSource::nativeTunnelRuntime,
                          ClientVpnDisclosurePurpose::protectionStateAndRecovery,
                          {D::localEncryptedStorage},
                          ClientVpnDisclosureRetention::boundedSupportDiagnosticsOnly,
                          ClientVpnDisclosureRedaction::lowCardinalityStateOnly,
                          ClientVpnDisclosureSharing::contractedServiceProcessorsOnly,
                          ClientVpnDisclosureDeletion::explicitDiagnosticsDeletion,
                          {ClientStorePrivacyDataType::diagnostics,
                           {P::appFunctionality, P::customerSupportOnlyWithSeparateUpload,
                            P::analyticsOnlyWithSeparateConsent},
                           true,
                           false,
                           false}),
          disclosureEntry("vpn.account_device_context",
                          ClientVpnDisclosureDataClass::accountAndDeviceContext,
                          ClientVpnDisclosureSource::quellmarkControlPlane,
                          ClientVpnDisclosurePurpose::authenticationEntitlementAndRuntimeIssuance,
                          {D::localEncryptedStorage, D::quellmarkControlPlane},
                          ClientVpnDisclosureRetention::currentSessionOrAccountLifecycle,
                          ClientVpnDisclosureRedaction::secretsAndIdentifiersRedacted,
                          ClientVpnDisclosureSharing::contractedServiceProcessorsOnly,
                          ClientVpnDisclosureDeletion::logoutOrAccountDeletion,
                          {ClientStorePrivacyDataType::deviceOrOtherIdentifiers,
                           {P::appFunctionality, P::securityAndFraudPrevention},
                           true,
                           true,
                           false}),
      });
  return inventory;
}

// Schema and version come from the constants, as in accepts, and only the fingerprint comes from
// the inventory given. An inventory built with another schema or version still differs through its
// fingerprint, which covers both.
ClientVpnDisclosureAcceptance ClientVpnDisclosureAcceptance::forInventory(
    const ClientVpnDisclosureInventory& inventory) {
  return {QString::fromLatin1(kClientVpnDisclosureSchema), kClientVpnDisclosureVersion,
          inventory.fingerprint()};
}

// Reads a stored record and gives none for anything malformed instead of throwing. Qt first
// confirms that the text is a JSON object; the raw scan then supplies the members, because a
// parsed number would no longer show how it was written.
std::optional<ClientVpnDisclosureAcceptance> ClientVpnDisclosureAcceptance::tryParse(
    const std::optional<QString>& text) {
  if (!text || text->trimmed().isEmpty()) return std::nullopt;
  QJsonParseError error{};
  const auto doc = QJsonDocument::fromJson(text->toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  // Must come after the check above: the scan does no syntax checks of its own and relies on a
  // valid object.
  const auto members = disclosureTopLevelMembers(text->trimmed());

  const auto schema = disclosureStringMember(members, "schema");
  if (!schema || schema->trimmed().isEmpty()) return std::nullopt;

  // Only digits: a version written with a fraction or an exponent is refused
  // even when its value is whole.
  static const QRegularExpression integer(QStringLiteral("^-?[0-9]+$"));
  const auto version = members.find(QStringLiteral("version"));
  // Works on the raw text, so 1.0 and 1e0 are refused, and so is "1" in quotes, whose first
  // character is not a digit.
  if (version == members.end() || !integer.match(version->second).hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 versionValue = version->second.toLongLong(&ok);
  // A number beyond the 64-bit range, such as 9223372036854775808, leaves ok false. Zero and
  // negative numbers match the pattern above and are refused here.
  if (!ok || versionValue <= 0) return std::nullopt;

  // Anchored to the whole text: a bare "$" would also match before a final
  // line break.
  static const QRegularExpression hex(
      QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
  const auto fingerprint = disclosureStringMember(members, "inventory_fingerprint");
  // Capital digits are refused, in line with the lower-case output of fingerprint; accepts
  // compares the two strings exactly.
  if (!fingerprint || !hex.match(*fingerprint).hasMatch()) return std::nullopt;

  // The record is well formed, which does not yet mean that it is current. One with another schema
  // or an older version is returned as well, and accepts turns it down.
  return ClientVpnDisclosureAcceptance{*schema, versionValue, *fingerprint};
}

// Writes the three members that tryParse reads, with the keys in code-unit order. The fields are
// not checked here, so a record with a version of 0 can be written but not read back.
QString ClientVpnDisclosureAcceptance::encode() const {
  return disclosureObject({{"inventory_fingerprint", disclosureString(inventoryFingerprint)},
                           {"schema", disclosureString(schema)},
                           {"version", QString::number(version)}});
}

// All three parts must match. The cheap comparisons stand first, so the inventory is written out
// and hashed only when schema and version already agree.
bool ClientVpnDisclosureAcceptance::accepts(const ClientVpnDisclosureInventory& inventory) const {
  return schema == QLatin1String(kClientVpnDisclosureSchema) &&
         version == kClientVpnDisclosureVersion && inventoryFingerprint == inventory.fingerprint();
}

}  // namespace qm::client::onboarding
