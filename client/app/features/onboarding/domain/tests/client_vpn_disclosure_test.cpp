/*
 * Pins down the VPN data disclosure inventory and the record of a user's acceptance of it. The
 * inventory is turned into a canonical JSON text and a fingerprint, and an acceptance carries that
 * fingerprint with the schema and version, so it stops matching once the disclosed content
 * changes. The tests compare both forms with a stored fixture, alter copies of the current entries
 * to see what moves the fingerprint, and feed the acceptance parser good, malformed and foreign
 * texts.
 */
#include "client/app/features/onboarding/domain/client_vpn_disclosure.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <QFile>

#include "client/core/errors.hpp"

namespace qm::client::onboarding {
namespace {

// sha256sum of testdata/onboarding/disclosure-v1.json, a canonical text
// written by hand from the inventory's tables.
constexpr char kFixtureDigest[] =
    "c398366891d359803582b4904157997adfbaa301684cf76bb913f6de21d000e9";

// Keeps the current schema and version, so a difference between the result and the current
// inventory can come only from the entries passed in.
ClientVpnDisclosureInventory rebuilt(std::vector<ClientVpnDisclosureEntry> entries) {
  const auto& current = currentClientVpnDisclosureInventory();
  return ClientVpnDisclosureInventory(current.schema(), current.version(), std::move(entries));
}

TEST(ClientVpnDisclosureTest, CanonicalTextAndFingerprintMatchTheHandWrittenFixture) {
  QFile file(QString::fromUtf8(QM_SOURCE_DIR) +
             QStringLiteral("/testdata/onboarding/disclosure-v1.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto& inventory = currentClientVpnDisclosureInventory();
  // The whole file is compared, so even a trailing line break in the fixture would count. Any
  // change to the disclosed entries needs both the file and the digest constant updated together.
  EXPECT_EQ(inventory.canonicalJson(), QString::fromUtf8(file.readAll()));
  EXPECT_EQ(inventory.fingerprint(), QLatin1String(kFixtureDigest));
}

TEST(ClientVpnDisclosureTest, OrderDoesNotCountButEveryValueDoes) {
  const auto& current = currentClientVpnDisclosureInventory();
  auto entries = current.entries();
  std::reverse(entries.begin(), entries.end());
  // Reversed entries give the same digest, so the fingerprint does not depend on the order in
  // which entries are listed.
  EXPECT_EQ(rebuilt(entries).fingerprint(), QLatin1String(kFixtureDigest));

  // After the reversal this is the inventory's last entry. The check needs that entry to have had
  // another retention before, otherwise nothing would change.
  entries[0].retention = ClientVpnDisclosureRetention::activeConnectionOnly;
  const auto changed = rebuilt(entries);
  EXPECT_NE(changed.fingerprint(), QLatin1String(kFixtureDigest));
  // Schema and version are still equal here, so the acceptance must be refusing on the fingerprint
  // alone.
  EXPECT_FALSE(ClientVpnDisclosureAcceptance::forInventory(current).accepts(changed));
}

TEST(ClientVpnDisclosureTest, StringsEscapeOnlyQuoteBackslashAndControls) {
  auto entries = currentClientVpnDisclosureInventory().entries();
  entries[0].fieldId = QStringLiteral("a\"b\\c\n\u0001/\u00e9");
  EXPECT_TRUE(rebuilt(entries).canonicalJson().contains(
      QStringLiteral("\"field_id\":\"a\\\"b\\\\c\\n\\u0001/\u00e9\"")));
}

TEST(ClientVpnDisclosureTest, ConstructionRefusesBlankSchemaAndBadFieldIds) {
  const auto entries = currentClientVpnDisclosureInventory().entries();
  auto duplicate = entries;
  // The edits at indexes 1 and 2 need an inventory of at least three entries.
  duplicate[1].fieldId = duplicate[0].fieldId;
  auto blank = entries;
  blank[2].fieldId = QStringLiteral("  ");
  for (const auto& bad : {duplicate, blank}) {
    try {
      rebuilt(bad);
      // Reached only when the constructor did not throw, so a missing exception fails the test
      // instead of passing unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.name(), QStringLiteral("entries"));
      EXPECT_EQ(error.reason(), QStringLiteral("field IDs must be non-empty and unique"));
    }
  }
  try {
    // The entries are valid here, so the error must name the schema. A single space counts as
    // empty.
    ClientVpnDisclosureInventory(QStringLiteral(" "), 1, entries);
    ADD_FAILURE() << "accepted";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.name(), QStringLiteral("schema"));
    EXPECT_EQ(error.reason(), QStringLiteral("must not be empty"));
  }
}

TEST(ClientVpnDisclosureTest, EncodedAcceptanceReadsBackAndAccepts) {
  const auto& current = currentClientVpnDisclosureInventory();
  const auto text = ClientVpnDisclosureAcceptance::forInventory(current).encode();
  // The encoded form is exact: keys in alphabetical order and no whitespace between tokens.
  EXPECT_EQ(text, QStringLiteral("{\"inventory_fingerprint\":\"%1\",\"schema\":\"quellmark.client-"
                                 "vpn-data-disclosure.v1\",\"version\":1}")
                      .arg(QLatin1String(kFixtureDigest)));
  const auto parsed = ClientVpnDisclosureAcceptance::tryParse(text);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->accepts(current));
}

TEST(ClientVpnDisclosureTest, TryParseRefusesMalformedAndParsesForeignVersions) {
  const QString digest = QLatin1String(kFixtureDigest);
  // Schema and version are inserted as raw JSON, so a case can pass a number, a quoted string or
  // 1.0 in either place. The fingerprint is always put inside quotes.
  const auto acceptance = [&](const QString& fingerprint, const QString& schema,
                              const QString& version) {
    return QStringLiteral("{\"schema\":%1,\"version\":%2,\"inventory_fingerprint\":\"%3\"}")
        .arg(schema, version, fingerprint);
  };
  const QString schema = QStringLiteral("\"quellmark.client-vpn-data-disclosure.v1\"");
  // The version must be written as a plain positive integer: 1.0 and 1e0 equal 1 in value but are
  // refused, as are 0 and the string "1". The fingerprint must be 64 lowercase hex digits, so the
  // uppercase digest and its first 63 digits both fail.
  const std::optional<QString> refused[] = {
      std::nullopt,
      QStringLiteral("  "),
      QStringLiteral("true"),
      QStringLiteral("1"),
      QStringLiteral("[]"),
      QStringLiteral("{\"schema\""),
      acceptance(digest.toUpper(), schema, QStringLiteral("1")),
      acceptance(digest.left(63), schema, QStringLiteral("1")),
      // A line break after the digits is not part of a 64-digit fingerprint.
      acceptance(digest + QStringLiteral("\\n"), schema, QStringLiteral("1")),
      acceptance(digest, schema, QStringLiteral("1.0")),
      acceptance(digest, schema, QStringLiteral("1e0")),
      acceptance(digest, schema, QStringLiteral("0")),
      acceptance(digest, schema, QStringLiteral("\"1\"")),
      acceptance(digest, QStringLiteral("\" \""), QStringLiteral("1")),
      acceptance(digest, QStringLiteral("7"), QStringLiteral("1")),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(ClientVpnDisclosureAcceptance::tryParse(text))
        << text.value_or(QString()).toStdString();
  }

  const auto& current = currentClientVpnDisclosureInventory();
  const auto spaced = ClientVpnDisclosureAcceptance::tryParse(
      QStringLiteral(" { \"inventory_fingerprint\" : \"%1\" , \"schema\" : %2 , \"version\" : 1 } ")
          .arg(digest, schema));
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(spaced->accepts(current));
  // Parsing checks only the form, and accepts() then compares with the inventory. A well-formed
  // record for version 2 or for another schema is therefore read back but does not count as
  // acceptance, even with the right fingerprint.
  for (const auto& [schemaText, version] :
       {std::pair{schema, QStringLiteral("2")},
        std::pair{QStringLiteral("\"other.v1\""), QStringLiteral("1")}}) {
    const auto parsed =
        ClientVpnDisclosureAcceptance::tryParse(acceptance(digest, schemaText, version));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->accepts(current));
  }
}

}  // namespace
}  // namespace qm::client::onboarding
