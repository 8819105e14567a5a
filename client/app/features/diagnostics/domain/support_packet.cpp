/*
 * Checks what a person typed for support and joins it with a diagnostics document into one JSON
 * packet. The input objects validate themselves while being built and throw a
 * SupportPacketValidationException carrying a short code, so a SupportPacketIntake is made from
 * values that already passed. buildSupportPacket first demands the document's privacy flags, then
 * derives the correlation values, the attachment list and the client status once and reuses them
 * across sections, which keeps those sections in agreement. Optional parts that are absent are
 * left out rather than written as null. The JSON type keeps insertion order, so the order of
 * assignments is the order of the output.
 */
#include "client/app/features/diagnostics/domain/support_packet.hpp"

#include <QRegularExpression>

#include "client/app/core/observability/redaction.hpp"
#include "client/app/features/diagnostics/domain/diagnostics_tiers.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"
#include "common/crypto/crypto.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;
using product_truth::valueName;

// ECMAScript's white space.
#define QM_WS \
  R"([\t\n\x{0B}\f\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF}])"

// Patterns shared by the contact checks and the message redaction. The email, phone and telegram
// patterns are anchored at both ends and must cover the whole text; the others search inside a
// longer one.
struct ContactPatterns {
  // "$" of a single-line ECMAScript pattern is the end of the text only.
  QRegularExpression email{QStringLiteral(R"(^[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\z)"),
                           QRegularExpression::CaseInsensitiveOption};
  // After an optional plus, 7 to 32 characters are needed, and spaces, parentheses and hyphens
  // count toward them: "555-0100" has 8 and matches, "555-01" has 6 and does not.
  QRegularExpression phone{QStringLiteral(R"(^\+?[0-9 ()-]{7,32}\z)")};
  // The leading @ is optional and does not count toward the 5 to 32 characters, so "abcde" matches
  // and "@abcd" does not.
  QRegularExpression telegram{QStringLiteral(R"(^@?[A-Za-z0-9_]{5,32}\z)")};
  // One underscore, space or hyphen, or nothing, may stand between the words: "device id",
  // "Device-ID" and "deviceid" all match.
  QRegularExpression sensitiveWord{
      QStringLiteral(R"(\b(?:hwid|device[_ -]?id|client[_ -]?device[_ -]?id)\b)"),
      QRegularExpression::CaseInsensitiveOption};
  QRegularExpression bearerMarker{QStringLiteral(R"(\bBearer)" QM_WS R"(+\[REDACTED\])")};
  // The prefixed names need their own alternatives: an underscore is a word character, so \b finds
  // no boundary before "token" in "auth_token".
  QRegularExpression tokenMarker{QStringLiteral(R"(\b(?:token|auth_token|api_token)=\[REDACTED\])"),
                                 QRegularExpression::CaseInsensitiveOption};
};
#undef QM_WS

// The patterns are built on the first call and shared afterwards. Initialisation of a
// function-local static is thread-safe, and the returned reference stays valid for the callers'
// whole use.
const ContactPatterns& contactPatterns() {
  static const ContactPatterns p;
  return p;
}

// Tabs and line breaks lie below 0x20, so a text of several lines counts as having a control
// character. Both callers trim first, so a line break at either end does no harm.
bool hasControlCharacter(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  }
  return false;
}

// Being [[noreturn]], this can stand as a plain statement in a check: the code after it may rely
// on the condition having been met.
[[noreturn]] void refusePacket(const char* code) {
  throw SupportPacketValidationException(QString::fromLatin1(code));
}

// Tells whether the text holds something beyond the contact value that its method calls for. It
// runs redactLogLine and compares: an unchanged text is accepted, and a changed one is accepted
// only if the change is the one expected for a whole, well-formed value.
bool containsSensitiveContactValue(const QString& text, SupportContactMethod method) {
  const ContactPatterns& p = contactPatterns();
  if (p.sensitiveWord.match(text).hasMatch()) return true;
  // A text that is a phone number from end to end is accepted here, before redactLogLine gets to
  // judge its digits.
  if (method == SupportContactMethod::phone && p.phone.match(text).hasMatch()) return false;
  const QString redacted = redactLogLine(text);
  if (redacted == text) return false;
  if (method == SupportContactMethod::email) {
    const QString expected =
        p.email.match(text).hasMatch() ? QStringLiteral("[REDACTED_EMAIL]") : text;
    return redacted != expected;
  }
  // Telegram and other contacts have no expected rewrite, so the mere fact that redaction changed
  // the text is enough to refuse it.
  if (method != SupportContactMethod::phone) return true;
  const QString expected =
      p.phone.match(text).hasMatch() ? QStringLiteral("[REDACTED_PHONE]") : text;
  return redacted != expected;
}

// Returns the cleaned contact or throws. The checks run from general to specific, and the first
// one that fails decides the code the caller sees.
QString validateContact(const QString& raw, SupportContactMethod method) {
  QString text = raw.trimmed();
  if (text.isEmpty()) refusePacket("support_contact_empty");
  // The limit counts UTF-16 code units after trimming: 120 pass, 121 are refused.
  if (text.size() > 120) refusePacket("support_contact_too_long");
  if (hasControlCharacter(text)) refusePacket("support_contact_contains_control_character");
  // Standing before the format check, this gives a text that is both malformed and sensitive the
  // sensitive-value code rather than the format one.
  if (containsSensitiveContactValue(text, method)) {
    refusePacket("support_contact_contains_sensitive_value");
  }
  const ContactPatterns& p = contactPatterns();
  switch (method) {
    case SupportContactMethod::email:
      // Only the email is lower-cased; a telegram name keeps its case and its leading @ if one was
      // typed.
      text = text.toLower();
      if (!p.email.match(text).hasMatch()) refusePacket("support_contact_email_invalid");
      break;
    case SupportContactMethod::phone:
      if (!p.phone.match(text).hasMatch()) refusePacket("support_contact_phone_invalid");
      break;
    case SupportContactMethod::telegram:
      if (!p.telegram.match(text).hasMatch()) refusePacket("support_contact_telegram_invalid");
      break;
    // There is no pattern for this method; the general checks above are what it has to pass.
    case SupportContactMethod::other:
      break;
  }
  return text;
}

// Redaction has to come first, because the two replacements look for the markers it leaves. They
// fold the label into the marker: "token=[REDACTED]" becomes "[REDACTED]", as does "Bearer
// [REDACTED]".
QString redactSupportMessage(const QString& text) {
  const ContactPatterns& p = contactPatterns();
  QString out = redactUnstructuredDiagnostics(text);
  out.replace(p.bearerMarker, QStringLiteral("[REDACTED]"));
  out.replace(p.tokenMarker, QStringLiteral("[REDACTED]"));
  return out;
}

// Hashes the UTF-8 bytes, not the UTF-16 units. The byte array is a named local because the
// string_view only points into it and must not outlive it.
std::string hex256(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return crypto::sha256Hex(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

json actionJson(const product_truth::ClientStatusAction& action) {
  json out = json::object();
  out["id"] = valueName(action.id).toStdString();
  out["label_ru"] = action.labelRu.toStdString();
  return out;
}

json tagsJson(const product_truth::ClientStatusPresentation& status) {
  json tags = json::array();
  for (const auto tag : status.diagnosticsTags) tags.push_back(valueName(tag).toStdString());
  return tags;
}

// operatorContinuity reads "id", "diagnostics_tags" and "support_escalation" back out of this
// object, so renaming or dropping one of them here must be matched there.
json clientStatusJson(const product_truth::ClientStatusPresentation& status) {
  json out = json::object();
  out["format"] = "quellmark.client_status_presentation.v1";
  out["id"] = status.id.toStdString();
  out["severity"] = valueName(status.severity).toStdString();
  out["label_ru"] = status.labelRu.toStdString();
  out["primary_action"] = actionJson(status.primaryAction);
  json secondary = json::array();
  for (const auto& action : status.secondaryActions) secondary.push_back(actionJson(action));
  out["secondary_actions"] = std::move(secondary);
  out["diagnostics_tags"] = tagsJson(status);
  out["support_escalation"] = valueName(status.supportEscalation).toStdString();
  return out;
}

// A missing key or a value of another type fails whichever answer is expected. A flag that is not
// there therefore does not pass for false: the string "false" and null fail as well.
bool flagIs(const json& object, const char* key, bool expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>() == expected;
}

// Throws unless the document passes two separate tests: the scan for unredacted fields, then the
// explicit flags in its "privacy" object. The flags are a positive statement, so a document that
// says nothing about them is refused too.
void requireAttachedDiagnosticsPrivacy(const json& document) {
  if (diagnosticsHasUnredactedSensitiveFields(document)) {
    refusePacket("support_diagnostics_secret_field_not_redacted");
  }
  // The empty iterator is there only to give both branches a type. It is not compared or
  // dereferenced, since the condition below tests is_object() first and stops.
  const auto privacy = document.is_object() ? document.find("privacy") : json::const_iterator{};
  bool ok = document.is_object() && privacy != document.end() && privacy->is_object() &&
            flagIs(*privacy, "privacy_mode", true) &&
            flagIs(*privacy, "endpoint_values_masked", true);
  for (const char* key :
       {"raw_runtime_bundle_included", "raw_contact_included", "raw_credentials_included",
        "raw_hwid_included", "raw_subscription_links_included", "raw_vpn_profile_uris_included",
        "raw_network_identifiers_included"}) {
    // ok must stay on the left: it guards the dereference of privacy, which may be the end
    // iterator when an earlier test failed.
    ok = ok && flagIs(*privacy, key, false);
  }
  if (!ok) refusePacket("support_diagnostics_privacy_proof_missing");
}

// Reads a count, or nothing if the key is missing, negative or not an integer; 12.0 is a
// floating-point value in JSON terms and yields nothing.
std::optional<std::int64_t> nonNegativeInteger(const json& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end() || !it->is_number_integer()) return std::nullopt;
  // is_number_integer() is true for both storage kinds, so the unsigned one is handled separately.
  // Values above the signed maximum are clamped to it, where a plain cast would turn them
  // negative.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(u);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

// An absent or null "ring_log" falls back to "log_lines". A "ring_log" of some other type that is
// not an array does not fall back and yields nothing.
std::optional<std::int64_t> logListLength(const json& document) {
  auto it = document.find("ring_log");
  if (it == document.end() || it->is_null()) it = document.find("log_lines");
  if (it == document.end() || !it->is_array()) return std::nullopt;
  return static_cast<std::int64_t>(it->size());
}

// Extracts counters about the log, not its lines. If none of the five sources is usable the result
// is empty and the packet gets no log section; a single usable one is enough, and the rest take
// defaults.
std::optional<json> diagnosticsLogMetadata(const json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto lines = nonNegativeInteger(document, "ring_log_line_count");
  const auto omitted = nonNegativeInteger(document, "ring_log_omitted_line_count");
  const auto truncated = nonNegativeInteger(document, "ring_log_truncated_line_count");
  const auto limit = nonNegativeInteger(document, "ring_log_limit_bytes");
  const auto length = logListLength(document);
  if (!lines && !omitted && !truncated && !limit && !length) return std::nullopt;
  json out = json::object();
  out["format"] = "quellmark.diagnostics.log_metadata.v1";
  // A stated count wins over the length of the list, and both are capped: a list of 350 lines
  // without a count gives 200, a count of 40 beside the same list gives 40.
  out["line_count"] = std::min<std::int64_t>(lines.value_or(length.value_or(0)), 200);
  out["omitted_line_count"] = omitted.value_or(0);
  out["truncated_line_count"] = truncated.value_or(0);
  // The default is 9 * 1024 * 1024 bytes.
  out["limit_bytes"] = limit.value_or(9437184);
  return out;
}

// Yields the commit only as a non-empty string inside a "build" object; otherwise the packet
// leaves its release_commit_sha keys out. The type test has to precede get_ref, which throws on a
// mismatch.
std::optional<std::string> releaseCommitSha(const json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto build = document.find("build");
  if (build == document.end() || !build->is_object()) return std::nullopt;
  const auto sha = build->find("commit_sha");
  if (sha == build->end() || !sha->is_string() || sha->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return sha->get<std::string>();
}

// Returns a reference without copying: into the document, or to one shared null value. The null
// has to be static for that reference to stay valid, and the document must outlive the use of the
// result.
const json& memberOrNull(const json& document, const char* key) {
  static const json null;
  if (!document.is_object()) return null;
  const auto it = document.find(key);
  return it == document.end() ? null : *it;
}

// With packet set, the block also carries the retention period, the kind of proof demanded and the
// runtime bundle flag. SupportPacketIntake::toJson writes its own list of the shared flags, so a
// new one has to be added in both places.
json privacyJson(bool packet) {
  json out = json::object();
  out["privacy_mode"] = true;
  out["support_packet_mode"] = "explicit_user_export";
  out["endpoint_values_masked"] = true;
  if (packet) {
    out["support_diagnostics_retention_days"] = 30;
    out["attached_diagnostics_privacy_proof"] = "explicit_raw_exclusion_flags";
    out["raw_runtime_bundle_included"] = false;
  }
  for (const char* key : {"raw_contact_included", "raw_credentials_included", "raw_hwid_included",
                          "raw_subscription_links_included", "raw_vpn_profile_uris_included",
                          "raw_network_identifiers_included"}) {
    out[key] = false;
  }
  return out;
}

}  // namespace

// The enumerator's position is the index into the table. A new or moved enumerator needs the same
// change here, or the lookup returns another name or reads past the end; the other tables below
// work the same way.
QString wireName(SupportIssueType value) {
  static const char* const names[] = {"connection",  "subscription", "permissions",
                                      "diagnostics", "payment",      "other"};
  return QString::fromLatin1(names[static_cast<int>(value)]);
}

QString wireName(SupportAttachmentKind value) {
  static const char* const names[] = {"screenshot", "screen_recording", "payment_receipt",
                                      "order_confirmation"};
  return QString::fromLatin1(names[static_cast<int>(value)]);
}

QString wireName(SupportContactMethod value) {
  static const char* const names[] = {"email", "telegram", "phone", "other"};
  return QString::fromLatin1(names[static_cast<int>(value)]);
}

// The email and phone entries are the same texts that containsSensitiveContactValue expects from
// redaction.
QString placeholder(SupportContactMethod method) {
  static const char* const names[] = {"[REDACTED_EMAIL]", "[REDACTED_TELEGRAM]", "[REDACTED_PHONE]",
                                      "[REDACTED_CONTACT]"};
  return QString::fromLatin1(names[static_cast<int>(method)]);
}

// The base class is initialised before code_, so the text is read for the message before it is
// moved away.
SupportPacketValidationException::SupportPacketValidationException(QString code)
    : ClientException(QStringLiteral("SupportPacketValidationException: ") + code),
      code_(std::move(code)) {}

// Trimming comes first, so a text of blanks is refused as empty and outer spaces do not count
// toward the limit. A line break inside the text is refused as a control character.
SupportMessageInput::SupportMessageInput(const QString& text) : text_(text.trimmed()) {
  if (text_.isEmpty()) refusePacket("support_message_empty");
  if (text_.size() > 500) refusePacket("support_message_too_long");
  if (hasControlCharacter(text_)) refusePacket("support_message_contains_control_character");
}

// The digest covers exactly the text stored under "redacted", so a reader can recompute it from
// the packet. "length" may differ from that text's length, since markers replace what was typed.
json SupportMessageInput::toJson() const {
  const QString redacted = redactSupportMessage(text_);
  json out = json::object();
  out["redacted"] = redacted.toStdString();
  out["sha256"] = hex256(redacted);
  out["length"] = text_.size();
  return out;
}

// The constructor is private, so a contact comes into being through these four factories and has
// passed validateContact for the method it is stored with.
SupportContactInput SupportContactInput::email(const QString& text) {
  return {SupportContactMethod::email, validateContact(text, SupportContactMethod::email)};
}
SupportContactInput SupportContactInput::telegram(const QString& text) {
  return {SupportContactMethod::telegram, validateContact(text, SupportContactMethod::telegram)};
}
SupportContactInput SupportContactInput::phone(const QString& text) {
  return {SupportContactMethod::phone, validateContact(text, SupportContactMethod::phone)};
}
SupportContactInput SupportContactInput::other(const QString& text) {
  return {SupportContactMethod::other, validateContact(text, SupportContactMethod::other)};
}

json SupportContactInput::toJson() const {
  json out = json::object();
  out["method"] = wireName(method_).toStdString();
  out["redacted"] = placeholder(method_).toStdString();
  out["length"] = value_.size();
  out["fingerprint_included"] = false;
  return out;
}

json SupportManualAttachment::toJson() const {
  json out = json::object();
  out["kind"] = wireName(kind).toStdString();
  out["source"] = "customer_manual_attachment";
  out["state"] = "pending_manual_attach";
  return out;
}

SupportPacketIntake::SupportPacketIntake(SupportIssueType issueType,
                                         std::optional<SupportMessageInput> message,
                                         std::optional<SupportContactInput> contact,
                                         product_truth::ClientStatusPresentation clientStatus,
                                         const QList<SupportManualAttachment>& requested)
    : issueType_(issueType),
      message_(std::move(message)),
      contact_(std::move(contact)),
      clientStatus_(std::move(clientStatus)) {
  // Duplicates are dropped before the limit is tested. Two screenshots, a receipt and an order
  // confirmation leave three entries and pass; one of each of the four kinds leaves four and is
  // refused.
  for (const SupportManualAttachment& a : requested) {
    const bool seen =
        std::any_of(attachments_.cbegin(), attachments_.cend(),
                    [&](const SupportManualAttachment& b) { return b.kind == a.kind; });
    if (!seen) attachments_.append(a);
  }
  if (attachments_.size() > 3) refusePacket("support_attachment_limit_exceeded");
}

json SupportPacketIntake::toJson() const {
  json out = json::object();
  out["format"] = "quellmark.support_intake.v1";
  out["issue_type"] = wireName(issueType_).toStdString();
  if (contact_) out["contact"] = contact_->toJson();
  if (message_) out["message"] = message_->toJson();
  out["client_status"] = clientStatusJson(clientStatus_);
  if (!attachments_.isEmpty()) {
    json list = json::array();
    for (const auto& a : attachments_) list.push_back(a.toJson());
    out["requested_attachments"] = std::move(list);
  }
  json privacy = json::object();
  privacy["privacy_mode"] = true;
  privacy["support_packet_mode"] = "explicit_user_export";
  privacy["endpoint_values_masked"] = true;
  for (const char* key : {"raw_contact_included", "raw_credentials_included", "raw_hwid_included",
                          "raw_subscription_links_included", "raw_vpn_profile_uris_included",
                          "raw_network_identifiers_included"}) {
    privacy[key] = false;
  }
  out["privacy"] = std::move(privacy);
  return out;
}

namespace {

// The packet's correlation: the key over the issue, the archive's digest and
// the creation time, and the handle and support tag made from its head.
struct Correlation {
  std::string key;
  std::string tag;
  std::string handle;
};

// The same issue, digest and time give the same key. For issue "payment" and a key starting with
// 0123456789ab, the tag is "QM-PAYMENT-0123456789AB" and the handle
// "quellmark:payment:0123456789ab".
Correlation correlationOf(const std::string& issue, const QString& diagnosticsSha256,
                          const std::string& createdText) {
  const std::string key =
      crypto::sha256Hex(issue + "|" + diagnosticsSha256.toStdString() + "|" + createdText);
  const std::string head = key.substr(0, 12);
  const std::string tag =
      "QM-" + QString::fromStdString(issue).toUpper().replace(u'_', u'-').toStdString() + "-" +
      QString::fromStdString(head).toUpper().toStdString();
  const std::string handle = "quellmark:" + issue + ":" + head;
  return {key, tag, handle};
}

// The diagnostics archive, then each attachment the customer will add.
json packetAttachments(const QString& diagnosticsSha256, std::int64_t diagnosticsByteSize,
                       const SupportPacketIntake& intake) {
  json attachments = json::array();
  json archive = json::object();
  archive["name"] = "quellmark-diagnostics.zip";
  archive["mime_type"] = "application/zip";
  archive["source"] = "redacted_host_diagnostics";
  archive["state"] = "attached_local_bundle";
  archive["size_bytes"] = diagnosticsByteSize;
  archive["sha256"] = diagnosticsSha256.toStdString();
  attachments.push_back(std::move(archive));
  for (const auto& a : intake.requestedAttachments()) {
    json entry = json::object();
    // These entries carry no size or digest, unlike the archive: they stand for files still to be
    // added by hand. A receipt is named "customer-payment_receipt".
    entry["name"] = "customer-" + wireName(a.kind).toStdString();
    entry["mime_type"] = "application/octet-stream";
    entry["source"] = "customer_manual_attachment";
    entry["state"] = "pending_manual_attach";
    entry["kind"] = wireName(a.kind).toStdString();
    attachments.push_back(std::move(entry));
  }

  return attachments;
}

// What the support operator reads to tie the packet to its thread.
json operatorContinuity(const Correlation& c, const std::optional<std::string>& commit,
                        const SupportPacketIntake& intake, const json& status) {
  const std::string& key = c.key;
  const std::string& tag = c.tag;
  const std::string& handle = c.handle;
  json continuity = json::object();
  continuity["source"] = "quellmark_client_diagnostics";
  continuity["support_tag"] = tag;
  continuity["correlation_handle"] = handle;
  continuity["correlation_key_sha256"] = key;
  if (commit) continuity["release_commit_sha"] = *commit;
  if (intake.contact()) {
    continuity["customer_contact_redacted"] = placeholder(intake.contact()->method()).toStdString();
  }
  // True when the intake has a message and false when it has none.
  continuity["message_redacted"] = intake.message().has_value();
  json statusRef = json::object();
  // status is const, and reading a missing key through operator[] of a const object is undefined,
  // so these keys must be present in what clientStatusJson builds.
  statusRef["id"] = status["id"];
  statusRef["diagnostics_tags"] = status["diagnostics_tags"];
  statusRef["support_escalation"] = status["support_escalation"];
  continuity["client_status"] = std::move(statusRef);
  return continuity;
}

// Where the packet stands on its way to support.
json continuationOf(const Correlation& c, const std::optional<std::string>& commit,
                    const SupportPacketIntake& intake, const json& status) {
  json continuation = json::object();
  continuation["customer_visible_thread_state"] = "local_packet_ready_for_explicit_upload";
  continuation["admin_packet_state"] = "pending_explicit_upload";
  continuation["collect_state"] = "redacted_bundle_collected";
  continuation["send_state"] = "explicit_client_upload_available";
  continuation["upload_contract_format"] = "quellmark.support_upload_contract.v1";
  continuation["upload_state"] = "explicit_client_upload_available";
  continuation["support_entrypoint"] = "quellmark_client";
  // Every inner pair starts with a string, so the library reads the outer braces as an object with
  // two keys, not as an array of arrays.
  continuation["support_channel"] = {{"type", "first_party_client"},
                                     {"authentication", "client_bearer"}};
  continuation["live_upload_supported"] = true;
  continuation["diagnostics_auto_attached"] = true;
  continuation["manual_attachment_count"] = intake.requestedAttachments().size();
  if (commit) continuation["release_commit_sha"] = *commit;
  continuation["operator_continuity"] = operatorContinuity(c, commit, intake, status);
  continuation["missing_live_proof"] = json::array(
      {"support_ticket_id", "diagnostics_attachment_sha256_verified", "admin_dossier_visible"});
  return continuation;
}

}  // namespace

// Throws before building anything if the privacy proof fails. The digest and size come from the
// caller and are written as given.
json buildSupportPacket(UtcMicros createdAt, const json& diagnostics,
                        const QString& diagnosticsSha256, std::int64_t diagnosticsByteSize,
                        const SupportPacketIntake& intake) {
  requireAttachedDiagnosticsPrivacy(diagnostics);
  // This one text goes into both the correlation key and "created_at". A reader can thus recompute
  // the key from the packet's issue type, the archive's digest and the creation time.
  const std::string createdText = formatIso8601Utc(createdAt).toStdString();
  const std::string issue = wireName(intake.issueType()).toStdString();
  const Correlation correlation = correlationOf(issue, diagnosticsSha256, createdText);
  const std::string& key = correlation.key;
  const std::string& tag = correlation.tag;
  const std::string& handle = correlation.handle;
  const json attachments = packetAttachments(diagnosticsSha256, diagnosticsByteSize, intake);
  const json status = clientStatusJson(intake.clientStatus());
  const json& rawSummary = memberOrNull(diagnostics, "support_summary");
  json packet = json::object();
  packet["format"] = "quellmark.support_packet.v1";
  packet["tier"] = "support";
  packet["created_at"] = createdText;
  packet["issue_type"] = issue;
  packet["client_status"] = status;
  packet["correlation_key_sha256"] = key;
  packet["correlation_handle"] = handle;
  packet["support_tag"] = tag;
  if (intake.contact()) packet["contact"] = intake.contact()->toJson();
  if (intake.message()) packet["message"] = intake.message()->toJson();
  // An empty result from a sanitizer leaves its section out; the packet is still built.
  if (auto summary = sanitizeSupportSummary(rawSummary)) packet["support_summary"] = *summary;
  if (auto diagnosis = sanitizeNetworkDiagnosis(memberOrNull(diagnostics, "network_diagnosis"))) {
    packet["network_diagnosis"] = *diagnosis;
  }
  if (auto log = diagnosticsLogMetadata(diagnostics)) packet["diagnostics_log_metadata"] = *log;
  packet["tier_metadata"] = buildSupportTierMetadata(attachments, QString::fromStdString(handle),
                                                     QString::fromStdString(issue), rawSummary,
                                                     QString::fromStdString(tag));
  packet["attachments"] = attachments;
  packet["continuation"] =
      continuationOf(correlation, releaseCommitSha(diagnostics), intake, status);
  packet["privacy"] = privacyJson(true);
  return packet;
}

}  // namespace qm::client::diagnostics
