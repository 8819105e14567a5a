/*
 * Checks what the client derives about its device: a display name, and a digest that ties the
 * device to a machine GUID and a user SID. Both are computed from values passed in, so the tests
 * need no real machine. Input that does not fit gives an empty result and not an exception.
 */
#include "client/app/features/session/domain/device_identity.hpp"

#include <gtest/gtest.h>

#include "client/app/core/product/product_contract.hpp"
#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"

namespace qm::client::session {
namespace {

using product_truth::CompiledClientProductContract;

const QString kGuid = QStringLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
const QString kSid = QStringLiteral("S-1-5-21-1004336348-1177238915-682003330-1001");

// The result stays optional because the derivation takes an optional contract and gives no proof
// for an empty one.
std::optional<CompiledClientProductContract> windowsContract() {
  return CompiledClientProductContract::fromBuild(QStringLiteral("direct"),
                                                  QStringLiteral("windows"));
}

TEST(DeviceIdentityTest, DeviceNamesFallFromComputerNameToModelToThePlatformName) {
  struct Case {
    std::optional<QString> computer;
    std::optional<QString> model;
    QString platform;
    QString name;
  };
  // A domain suffix is dropped before the name is judged, in either letter case: localhost.LAN
  // becomes localhost, which is too general, so the model is used, and without a model the
  // platform's name. "Windows PC" is passed over in the same way.
  const Case cases[] = {
      {"office.local", "X1", "WINDOWS", "office"},
      {"localhost.LAN", "Vendor Box 9", "WINDOWS", "Vendor Box 9"},
      {"localhost.LAN", std::nullopt, "WINDOWS", "Windows PC"},
      {" Windows PC ", "System Product Name", "WINDOWS", "System Product Name"},
      {"macbook-pro", std::nullopt, "WINDOWS", "macbook-pro"},
      {"MacBook Pro.home.arpa", std::nullopt, "IOS", "iPhone"},
      // Only A-Z fold: a Kelvin sign does not make "unknown".
      {QStringLiteral("UN\u212ANOWN"), std::nullopt, "WINDOWS", QStringLiteral("UN\u212ANOWN")},
      {std::nullopt, std::nullopt, "other os", "Quellmark device"},
  };
  for (const Case& c : cases) {
    tunnel_api::DeviceMetadata metadata;
    metadata.deviceName = c.computer;
    metadata.model = c.model;
    EXPECT_EQ(resolveClientDeviceProfileForPlatform(std::nullopt, metadata, c.platform).deviceName,
              c.name)
        << c.computer.value_or(QStringLiteral("<none>")).toStdString();
  }
}

TEST(DeviceIdentityTest, TheContinuityDigestCoversTheIdentityExactlyAsGiven) {
  const QString identity = kGuid + QLatin1Char(':') + kSid;
  const auto proof = deriveDeviceContinuity(windowsContract(), QStringLiteral("WINDOWS"), identity);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->source, QStringLiteral("windows_machine_guid_sid"));
  // The digest input is joined with bars: a version label, the platform, the build and the
  // identity. SHA-256 gives 32 bytes, which are 43 characters in unpadded base64url.
  const std::string text =
      "quellmark-continuity-v1|WINDOWS|windows_direct|"
      "3f2504e0-4f89-11d3-9a0c-0305e82c3301:"
      "S-1-5-21-1004336348-1177238915-682003330-1001";
  EXPECT_EQ(proof->digest.toStdString(),
            base64::encode(crypto::sha256(text), base64::Variant::UrlUnpadded));
  EXPECT_EQ(proof->digest.size(), 43);

  // The same GUID with one letter in upper case must give another digest, so the caller has to
  // supply one constant spelling.
  QString upper = identity;
  upper[0] = QLatin1Char('3');
  upper[1] = QLatin1Char('F');
  const auto other = deriveDeviceContinuity(windowsContract(), QStringLiteral("WINDOWS"), upper);
  ASSERT_TRUE(other);
  EXPECT_NE(other->digest, proof->digest);
}

TEST(DeviceIdentityTest, IdentitiesThatDoNotFitGiveNoProof) {
  const QString zeros = QStringLiteral("00000000-0000-0000-0000-000000000000");
  // An all-zero GUID, a third part, an absent or short SID, a leading space, an overlong SID and a
  // final line break are each refused.
  const std::optional<QString> refused[] = {
      std::nullopt,
      zeros + QLatin1Char(':') + kSid,
      kGuid + QLatin1Char(':') + kSid + QStringLiteral(":1"),
      kGuid,
      kGuid + QStringLiteral(":S-1"),
      QLatin1Char(' ') + kGuid + QLatin1Char(':') + kSid,
      kGuid + QLatin1Char(':') + kSid + QString(300, QLatin1Char('1')),
      kGuid + QLatin1Char(':') + kSid + QLatin1Char('\n'),
  };
  for (const auto& identity : refused) {
    EXPECT_FALSE(deriveDeviceContinuity(windowsContract(), QStringLiteral("WINDOWS"), identity))
        << identity.value_or(QStringLiteral("<none>")).toStdString();
  }
  // The identity is valid here, so the absent contract or the other platform must be the cause.
  const QString good = kGuid + QLatin1Char(':') + kSid;
  EXPECT_FALSE(deriveDeviceContinuity(std::nullopt, QStringLiteral("WINDOWS"), good));
  EXPECT_FALSE(deriveDeviceContinuity(windowsContract(), QStringLiteral("LINUX"), good));
}

}  // namespace
}  // namespace qm::client::session
