/*
 * Checks which combinations of channel, territory, provider state, receipt readiness, actions and
 * reasons form a consistent commerce authority. Reading has two stages: members are first parsed
 * in a fixed order, each with its own message, and then the whole is matched against the permitted
 * shapes, where any mismatch gives one common message. The tests derive their inputs from one
 * valid document, either by single edits or through a helper that replaces nearly all of it. The
 * last test goes the other way, from record to JSON and back.
 */
#include "client/app/core/network/commerce_authority.hpp"

#include "client/app/core/network/tests/test_support.hpp"

namespace qm::client::network {
namespace {

using testing::Change;
using testing::edited;
using testing::formatMessage;
using testing::J;
using testing::Json;

// The external-account shape on the Windows direct channel.
const Json& externalAccount() {
  // The order of the members matters, because the round-trip test compares the written text with
  // this document's dump.
  static const Json authority = J(R"({
    "schema": "quellmark.client-commerce-authority.v1",
    "territory": "RU",
    "compiled_channel": "windows_direct",
    "provider_availability": "available",
    "receipt_readiness": "not_required",
    "purchase": {"allowed": true, "reason_code": "external_account_available"},
    "restore": {"allowed": true, "reason_code": "restore_available"},
    "external_management": {"allowed": true, "reason_code": "external_account_available"},
    "reason_codes": ["external_account_available", "restore_available"]
  })");
  return authority;
}

// The arguments are JSON texts, so a string needs its own quotes inside the raw literal, as in
// R"("BY")". All eight have the same type and the compiler will not notice a swap; mind that
// external comes before restore. Only the schema is kept from the base document.
Json shape(const char* channel, const char* territory, const char* provider, const char* readiness,
           const char* purchase, const char* external, const char* restore, const char* reasons) {
  return edited(externalAccount(), {{"/compiled_channel", channel},
                                    {"/territory", territory},
                                    {"/provider_availability", provider},
                                    {"/receipt_readiness", readiness},
                                    {"/purchase", purchase},
                                    {"/external_management", external},
                                    {"/restore", restore},
                                    {"/reason_codes", reasons}});
}

// Used for purchase, external management and restore at once: in the shape for an invalid context,
// restore is refused as well.
constexpr const char* kInvalidNo = R"({"allowed":false,"reason_code":"compiled_context_invalid"})";
constexpr const char* kBlockedNo = R"({"allowed":false,"reason_code":"territory_blocked"})";
constexpr const char* kProviderNo = R"({"allowed":false,"reason_code":"provider_unavailable"})";
constexpr const char* kExternalYes =
    R"({"allowed":true,"reason_code":"external_account_available"})";
// In the store shapes both purchase and external management are refused with this reason, while
// restore stays allowed.
constexpr const char* kRestoreOnlyNo = R"({"allowed":false,"reason_code":"channel_restore_only"})";
constexpr const char* kRestoreYes = R"({"allowed":true,"reason_code":"restore_available"})";

// Near misses differ from an accepted shape in a detail or two, so each shows that this detail is
// compared. All values are valid by themselves; a misspelt one would stop in the first stage with
// another message.
TEST(CommerceAuthorityTest, AcceptedShapesAndTheirNearMisses) {
  struct Case {
    const char* name;
    Json json;
    bool valid;
  };
  // The reason list is compared with its order, so the swapped pair is refused. In the accepted
  // rows direct channels go with not_required and stores with ready or not_ready. The blocked
  // shape needs BY, yet a store that is ready is accepted there too, as it sells nothing. The
  // invalid-context shape is accepted for BY with the provider unavailable, so neither of these
  // rules it out.
  const Case cases[] = {
      {"external account", externalAccount(), true},
      {"external account, reasons swapped",
       edited(externalAccount(),
              {{"/reason_codes", R"(["restore_available","external_account_available"])"}}),
       false},
      {"external account in BY", edited(externalAccount(), {{"/territory", R"("BY")"}}), false},
      {"external account with provider unavailable",
       edited(externalAccount(), {{"/provider_availability", R"("unavailable")"}}), false},
      {"external account, readiness ready",
       edited(externalAccount(), {{"/receipt_readiness", R"("ready")"}}), false},
      {"external account, restore refused",
       edited(externalAccount(), {{"/restore/allowed", "false"}}), false},
      {"external account, empty reasons", edited(externalAccount(), {{"/reason_codes", "[]"}}),
       false},
      {"territory blocked",
       shape(R"("windows_direct")", R"("BY")", R"("available")", R"("not_required")", kBlockedNo,
             kBlockedNo, kRestoreYes, R"(["territory_blocked","restore_available"])"),
       true},
      {"territory blocked outside BY",
       shape(R"("windows_direct")", R"("RU")", R"("available")", R"("not_required")", kBlockedNo,
             kBlockedNo, kRestoreYes, R"(["territory_blocked","restore_available"])"),
       false},
      {"provider unavailable",
       shape(R"("macos_direct")", R"("GLOBAL")", R"("unavailable")", R"("not_required")",
             kProviderNo, kProviderNo, kRestoreYes,
             R"(["provider_unavailable","restore_available"])"),
       true},
      {"compiled context invalid, direct",
       shape(R"("windows_direct")", R"("BY")", R"("unavailable")", R"("not_required")", kInvalidNo,
             kInvalidNo, kInvalidNo, R"(["compiled_context_invalid"])"),
       true},
      {"compiled context invalid, direct, not_ready",
       shape(R"("windows_direct")", R"("RU")", R"("available")", R"("not_ready")", kInvalidNo,
             kInvalidNo, kInvalidNo, R"(["compiled_context_invalid"])"),
       false},
      {"compiled context invalid, store, not_ready",
       shape(R"("google_play")", R"("RU")", R"("available")", R"("not_ready")", kInvalidNo,
             kInvalidNo, kInvalidNo, R"(["compiled_context_invalid"])"),
       true},
      {"store not ready",
       shape(R"("google_play")", R"("GLOBAL")", R"("unavailable")", R"("not_ready")",
             kRestoreOnlyNo, kRestoreOnlyNo, kRestoreYes,
             R"(["channel_restore_only","receipt_verification_not_ready","restore_available"])"),
       true},
      {"store ready in BY",
       shape(R"("app_store")", R"("BY")", R"("available")", R"("ready")", kRestoreOnlyNo,
             kRestoreOnlyNo, kRestoreYes, R"(["channel_restore_only","restore_available"])"),
       true},
      {"store ready with the not-ready reasons",
       shape(R"("app_store")", R"("RU")", R"("available")", R"("ready")", kRestoreOnlyNo,
             kRestoreOnlyNo, kRestoreYes,
             R"(["channel_restore_only","receipt_verification_not_ready","restore_available"])"),
       false},
      {"store not_required",
       shape(R"("google_play")", R"("RU")", R"("available")", R"("not_required")", kRestoreOnlyNo,
             kRestoreOnlyNo, kRestoreYes, R"(["channel_restore_only","restore_available"])"),
       false},
      {"store, compiled context invalid, not_required",
       shape(R"("google_play")", R"("RU")", R"("available")", R"("not_required")", kInvalidNo,
             kInvalidNo, kInvalidNo, R"(["compiled_context_invalid"])"),
       false},
      {"store with the external-account actions",
       shape(R"("app_store")", R"("RU")", R"("available")", R"("ready")", kExternalYes,
             kExternalYes, kRestoreYes, R"(["channel_restore_only","restore_available"])"),
       false},
  };
  for (const Case& c : cases) {
    // Refused rows share one message, so the name is what tells them apart in the output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatMessage([&] { ClientCommerceAuthority::fromJson(c.json); }),
              c.valid ? "<accepted>" : "commerce authority is contradictory");
  }
}

// Most rows with two faults pair neighbouring steps. Together they give the order schema,
// territory, channel, reasons, provider, readiness, purchase, with restore after purchase.
TEST(CommerceAuthorityTest, ReadErrorsInTheirOrder) {
  struct Case {
    std::initializer_list<Change> changes;
    const char* expected;
  };
  // The nine reasons are all known names, so the complaint is about the list, whereas "promo" is a
  // fault of one entry and gives the singular message. An empty list is no reading error; it fails
  // later as contradictory. Wire names are exact: "ru", "Available" and "notReady" are refused. An
  // array in place of restore counts as missing, and the text "true" is not a boolean.
  const Case cases[] = {
      {{{"/schema", R"("quellmark.client-commerce-authority.v2")"}, {"/territory", "1"}},
       "commerce authority schema is unsupported"},
      {{{"/territory", R"("ru")"}, {"/compiled_channel", "1"}},
       "commerce authority territory is invalid"},
      {{{"/compiled_channel", "7"}, {"/reason_codes", "1"}},
       "commerce authority channel is invalid"},
      {{{"/compiled_channel", R"("rustore")"}}, "commerce authority channel is invalid"},
      {{{"/reason_codes",
         R"(["restore_available","restore_available","restore_available","restore_available","restore_available","restore_available","restore_available","restore_available","restore_available"])"},
        {"/provider_availability", "1"}},
       "commerce authority reasons are invalid"},
      {{{"/reason_codes", R"({})"}}, "commerce authority reasons are invalid"},
      {{{"/reason_codes", R"(["promo"])"}, {"/provider_availability", "1"}},
       "commerce authority reason is invalid"},
      {{{"/provider_availability", R"("Available")"}, {"/receipt_readiness", "1"}},
       "commerce authority provider availability is invalid"},
      {{{"/receipt_readiness", R"("notReady")"}, {"/purchase", nullptr}},
       "commerce authority receipt readiness is invalid"},
      {{{"/purchase", nullptr}, {"/restore", nullptr}}, "purchase is required"},
      {{{"/restore", "[]"}}, "restore is required"},
      {{{"/external_management", nullptr}}, "external_management is required"},
      {{{"/purchase/allowed", R"("true")"}}, "commerce authority allowed is invalid"},
      {{{"/purchase/reason_code", nullptr}}, "commerce authority reason is invalid"},
      {{{"/restore/reason_code", "null"}}, "commerce authority reason is invalid"},
  };
  for (const Case& c : cases) {
    const Json json = edited(externalAccount(), c.changes);
    SCOPED_TRACE(json.dump());
    // The full document is used in each row, so an edit that no reading step catches would show up
    // as "contradictory" or "<accepted>" instead of the expected message.
    EXPECT_EQ(formatMessage([&] { ClientCommerceAuthority::fromJson(json); }), c.expected);
  }
}

TEST(CommerceAuthorityTest, WriterRoundTripsAndTextForms) {
  const auto authority = ClientCommerceAuthority::fromJson(externalAccount());
  const Json written = authority.toJson();
  // The writer's key order is the fixture's own.
  EXPECT_EQ(written.dump(), externalAccount().dump());
  EXPECT_EQ(ClientCommerceAuthority::fromJson(written), authority);
  // The other record has to be a permitted shape as well, since fromJson would throw on a
  // contradictory one before anything could be compared.
  EXPECT_NE(ClientCommerceAuthority::fromJson(shape(
                R"("windows_direct")", R"("BY")", R"("available")", R"("not_required")", kBlockedNo,
                kBlockedNo, kRestoreYes, R"(["territory_blocked","restore_available"])")),
            authority);

  // An action can be built directly and does not go through the shape check, which belongs to the
  // authority as a whole.
  const ClientCommerceActionAuthority action(true, ClientCommerceReasonCode::restoreAvailable);
  EXPECT_EQ(ClientCommerceActionAuthority::fromJson(action.toJson()), action);
  // Takes the hash of a separately read action, so it has to depend on the values and not on the
  // object.
  EXPECT_EQ(action.hash(), ClientCommerceActionAuthority::fromJson(action.toJson()).hash());
  EXPECT_EQ(toString(ClientCommerceReasonCode::restoreAvailable),
            QStringLiteral("ClientCommerceReasonCode.restoreAvailable"));
  EXPECT_EQ(toString(ClientCommerceReceiptReadiness::notReady),
            QStringLiteral("ClientCommerceReceiptReadiness.notReady"));
  // The wire text is in snake_case and comes as a C string, hence the comparison by content;
  // EXPECT_EQ would compare pointers.
  EXPECT_STREQ(clientCommerceReasonCodeWire(ClientCommerceReasonCode::receiptVerificationNotReady),
               "receipt_verification_not_ready");
  // States the external-account shape by hand: allowed flags with their reasons, the full reason
  // list, the readiness and the restore pair. All of it has to agree with the record.
  EXPECT_TRUE(matchesClientCommerceAuthority(
      authority, true, ClientCommerceReasonCode::externalAccountAvailable, true,
      ClientCommerceReasonCode::externalAccountAvailable,
      {ClientCommerceReasonCode::externalAccountAvailable,
       ClientCommerceReasonCode::restoreAvailable},
      ClientCommerceReceiptReadiness::notRequired, true,
      ClientCommerceReasonCode::restoreAvailable));
  // Differs from the call above only in the reason list, which lacks restoreAvailable. The lists
  // must be equal, so a matching beginning is not enough.
  EXPECT_FALSE(matchesClientCommerceAuthority(
      authority, true, ClientCommerceReasonCode::externalAccountAvailable, true,
      ClientCommerceReasonCode::externalAccountAvailable,
      {ClientCommerceReasonCode::externalAccountAvailable},
      ClientCommerceReceiptReadiness::notRequired, true,
      ClientCommerceReasonCode::restoreAvailable));
}

}  // namespace
}  // namespace qm::client::network
