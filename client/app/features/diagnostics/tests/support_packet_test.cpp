/*
 * Exercises the path from customer input to a finished support packet. Message, contact and
 * attachment inputs are validated as they are constructed, and then buildSupportPacket combines
 * them with a diagnostics document, its hash and a timestamp. Rejections are compared by their
 * stable code, accepted input by the resulting JSON. The tests also check that customer text is
 * redacted in the packet and that a document without its privacy proof is refused.
 */
#include "client/app/features/diagnostics/domain/support_packet.hpp"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "client/app/core/observability/redaction.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;

// The smallest baseline these tests rely on: it carries the full set of privacy flags and no
// sensitive text, so a test can break one thing at a time and know which rule answered. The two
// ring_log entries are what later gives a line_count of 2.
json cleanDocument() {
  return json::parse(R"({"format":"quellmark.diagnostics.v1","platform":"windows",)"
                     R"("build":{"commit_sha":"0123456789012345abcdef0123456789abcdef01"},)"
                     R"("support_summary":{"category":"engine","observations":{"phase":"idle"}},)"
                     R"("ring_log":["a","b"],)"
                     R"("privacy":{"privacy_mode":true,"endpoint_values_masked":true,)"
                     R"("raw_runtime_bundle_included":false,"raw_contact_included":false,)"
                     R"("raw_credentials_included":false,"raw_hwid_included":false,)"
                     R"("raw_subscription_links_included":false,)"
                     R"("raw_vpn_profile_uris_included":false,)"
                     R"("raw_network_identifiers_included":false}})");
}

// The message deliberately holds a token and an IP address, so each packet built from it also
// exercises message redaction.
SupportPacketIntake intake(std::optional<SupportContactInput> contact = std::nullopt,
                           QList<SupportManualAttachment> attachments = {}) {
  return SupportPacketIntake(SupportIssueType::connection,
                             SupportMessageInput(QStringLiteral("token=abc fails at 1.2.3.4")),
                             std::move(contact), product_truth::resolveClientStatusPresentation({}),
                             attachments);
}

// Turns a validation failure into its code and returns an empty string when nothing was thrown. An
// exception of another type is not caught here and fails the test by itself. On the way it also
// checks that what() is the type name, a colon and the code.
QString codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const SupportPacketValidationException& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()),
              QStringLiteral("SupportPacketValidationException: ") + e.code());
    return e.code();
  }
  return {};
}

TEST(SupportIntakeTest, MessageAndContactValidation) {
  const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
  // An empty code means the input must be accepted. The message limit counts UTF-16 units after
  // trimming: 250 emoji of two units make 500 and pass even with spaces around them, while one
  // more x makes 501 and fails. For contacts, a sensitive phrase is reported ahead of the format
  // error, as the email followed by "device id" shows.
  const struct {
    std::function<void()> f;
    const char* code;
  } cases[] = {
      {[&] { SupportMessageInput(QStringLiteral("  ") + smile.repeated(250) + u' '); }, ""},
      {[&] { SupportMessageInput(smile.repeated(250) + u'x'); }, "support_message_too_long"},
      {[] { SupportMessageInput(QStringLiteral(" \t ")); }, "support_message_empty"},
      {[] { SupportMessageInput(QStringLiteral("a\x01b")); },
       "support_message_contains_control_character"},
      {[] { SupportContactInput::email(QStringLiteral(" Bob@Example.com ")); }, ""},
      {[] { SupportContactInput::email(QStringLiteral("bob@example.com device id")); },
       "support_contact_contains_sensitive_value"},
      {[] { SupportContactInput::email(QStringLiteral("bob@example.com api.example.com:443")); },
       "support_contact_contains_sensitive_value"},
      {[] { SupportContactInput::email(QStringLiteral("bob at example")); },
       "support_contact_email_invalid"},
      {[] { SupportContactInput::phone(QStringLiteral("+12345678901")); }, ""},
      {[] { SupportContactInput::phone(QStringLiteral("call me")); },
       "support_contact_phone_invalid"},
      {[] { SupportContactInput::telegram(QStringLiteral("@abcd")); },
       "support_contact_telegram_invalid"},
      {[] { SupportContactInput::telegram(QStringLiteral("@abcde")); }, ""},
      {[] { SupportContactInput::other(QStringLiteral("HWID please")); },
       "support_contact_contains_sensitive_value"},
      {[] { SupportContactInput::other(QString(121, u'a')); }, "support_contact_too_long"},
      {[] {
         // Four entries but three distinct kinds: the repeated screenshot does not count towards
         // the limit.
         intake(std::nullopt, {{SupportAttachmentKind::screenshot},
                               {SupportAttachmentKind::screenshot},
                               {SupportAttachmentKind::paymentReceipt},
                               {SupportAttachmentKind::orderConfirmation}});
       },
       ""},
      {[] {
         // Four distinct kinds exceed the limit of three.
         intake(std::nullopt, {{SupportAttachmentKind::screenshot},
                               {SupportAttachmentKind::screenRecording},
                               {SupportAttachmentKind::paymentReceipt},
                               {SupportAttachmentKind::orderConfirmation}});
       },
       "support_attachment_limit_exceeded"},
  };
  int i = 0;
  for (const auto& c : cases) EXPECT_EQ(codeOf(c.f).toStdString(), c.code) << "case " << i++;
  // The stored address is the trimmed, lowercased form, not the text as typed.
  EXPECT_EQ(SupportContactInput::email(QStringLiteral(" Bob@Example.com ")).value(),
            QStringLiteral("bob@example.com"));
}

TEST(SupportPacketTest, PacketShapeAndCorrelation) {
  const auto contact = SupportContactInput::email(QStringLiteral("secret.person@example.com"));
  const auto in = intake(contact, {{SupportAttachmentKind::screenshot}});
  const QString sha =
      QStringLiteral("9b1c0d7e0123456789012345f0e1d2c3b4a5968778695a4b3c2d1e0f9a8b7c6d");
  // The two instants differ by 123 microseconds and all other packet inputs are equal, so
  // differences between p1 and p2 come from the timestamp. A whole second is written with three
  // fractional digits; the microsecond value needs six.
  const auto t1 = *parseIso8601(u"2026-04-01T12:00:00Z");
  const auto t2 = *parseIso8601(u"2026-04-01T12:00:00.000123Z");
  const json p1 = buildSupportPacket(t1, cleanDocument(), sha, 1234, in);
  const json p2 = buildSupportPacket(t2, cleanDocument(), sha, 1234, in);
  EXPECT_EQ(p1["created_at"], "2026-04-01T12:00:00.000Z");
  EXPECT_EQ(p2["created_at"], "2026-04-01T12:00:00.000123Z");
  // The creation time takes part in the correlation key, so two reports from the same data still
  // get separate keys and tags.
  EXPECT_NE(p1["correlation_key_sha256"], p2["correlation_key_sha256"]);
  EXPECT_NE(p1["support_tag"], p2["support_tag"]);
  const QString tag = QString::fromStdString(p1["support_tag"].get<std::string>());
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^QM-CONNECTION-[0-9A-F]{12}$")).match(tag).hasMatch());
  // The handle uses the first 12 characters of the key exactly as they are, while the tag's hex
  // part must be upper case.
  const std::string key = p1["correlation_key_sha256"];
  EXPECT_EQ(p1["correlation_handle"], "quellmark:connection:" + key.substr(0, 12));

  // ordered_json iterates in insertion order, so this comparison fixes the order of the top-level
  // keys as well as their presence.
  std::vector<std::string> keys;
  for (auto it = p1.begin(); it != p1.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "format", "tier", "created_at", "issue_type", "client_status",
                      "correlation_key_sha256", "correlation_handle", "support_tag", "contact",
                      "message", "support_summary", "diagnostics_log_metadata", "tier_metadata",
                      "attachments", "continuation", "privacy"}));
  // The length of 25 is that of the original address, 13 characters before the @ and 11 after it,
  // so it is taken before masking.
  EXPECT_EQ(
      p1["contact"].dump(),
      R"({"method":"email","redacted":"[REDACTED_EMAIL]","length":25,"fingerprint_included":false})");
  // The name and value of token=abc collapse into one placeholder, and the address gets its own
  // kind.
  EXPECT_EQ(p1["message"]["redacted"], "[REDACTED] fails at [REDACTED_IP]");
  EXPECT_EQ(p1["diagnostics_log_metadata"]["line_count"], 2);
  // One screenshot was supplied, yet there are two entries: the packet puts one of its own ahead
  // of it, so the customer's item is at index 1.
  EXPECT_EQ(p1["attachments"].size(), 2u);
  EXPECT_EQ(p1["attachments"][1]["name"], "customer-screenshot");
  EXPECT_EQ(p1["tier_metadata"]["attachment_count"], 2);
  EXPECT_EQ(p1["continuation"]["release_commit_sha"], "0123456789012345abcdef0123456789abcdef01");
  EXPECT_EQ(p1["continuation"]["operator_continuity"]["customer_contact_redacted"],
            "[REDACTED_EMAIL]");
  EXPECT_EQ(p1.dump().find("secret.person"), std::string::npos);
  EXPECT_FALSE(diagnosticsHasUnredactedSensitiveFields(p1));

  // An empty commit hash is treated as absent: the key is left out in both places instead of being
  // written as an empty string.
  json noBuild = cleanDocument();
  noBuild["build"]["commit_sha"] = "";
  const json p3 = buildSupportPacket(t1, noBuild, sha, 1, intake());
  EXPECT_FALSE(p3["continuation"].contains("release_commit_sha"));
  EXPECT_FALSE(p3["continuation"]["operator_continuity"].contains("release_commit_sha"));
  EXPECT_EQ(p3["continuation"]["operator_continuity"]["message_redacted"], true);
}

// Each document breaks one rule. The first lacks a single privacy flag, which is enough to void
// the proof. The second keeps the flags but has an email address in an unrelated note, so the
// content is scanned as well and the flags are not taken at their word.
TEST(SupportPacketTest, PrivacyPrecondition) {
  json missing = cleanDocument();
  missing["privacy"].erase("raw_network_identifiers_included");
  json leaking = cleanDocument();
  leaking["note"] = "mail bob@example.com";
  const auto sha = QString(64, u'a');
  EXPECT_EQ(codeOf([&] { buildSupportPacket({}, missing, sha, 1, intake()); }),
            QStringLiteral("support_diagnostics_privacy_proof_missing"));
  EXPECT_EQ(codeOf([&] { buildSupportPacket({}, leaking, sha, 1, intake()); }),
            QStringLiteral("support_diagnostics_secret_field_not_redacted"));
}

}  // namespace
}  // namespace qm::client::diagnostics
