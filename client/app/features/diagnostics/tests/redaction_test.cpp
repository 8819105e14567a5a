/*
 * Pins the exact text produced by two redactors: one that masks device identity values and a
 * broader one that also masks credentials, addresses and URL tokens. Both take free text that may
 * hold JSON fragments, so the tests compare whole strings to show that the surrounding text
 * survives.
 */
#include "client/app/features/diagnostics/redaction.hpp"

#include <gtest/gtest.h>

namespace qm::client::diagnostics {
namespace {

TEST(RedactDeviceContinuityTest, ObjectsAndIdentityFields) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A nested object or array is replaced as a whole, while a bare value ends at whitespace:
  // machine_guid=ABC-123 next keeps next. Existing placeholders stay as they are, so a second pass
  // adds nothing. Near matches such as device_id and continuity_hint are left alone.
  const Case cases[] = {
      {R"(device {"continuity":{"source":"s","digest":"d"},"name":"pc"})",
       R"(device {"continuity":"[REDACTED]","name":"pc"})"},
      {"'Continuity' = {source: s}", R"("continuity":"[REDACTED]")"},
      {"machine_guid=ABC-123 next", "machine_guid=[REDACTED] next"},
      {R"("userSid": "S-1-5-21")", R"("userSid": "[REDACTED]")"},
      {"raw_stable_id: [1,2,3] tail", R"(raw_stable_id: "[REDACTED]" tail)"},
      {"platform-uuid='u-1'", "platform-uuid='[REDACTED]'"},
      {R"("Android_ID":"[REDACTED:abc]")", R"("Android_ID":"[REDACTED:abc]")"},
      {"machineId=[REDACTED] continuityRawId=x", "machineId=[REDACTED] continuityRawId=[REDACTED]"},
      {R"(note="machine_id=abc" ok)", R"(note="machine_id=[REDACTED]" ok)"},
      {"device_id=abc continuity_hint=x", "device_id=abc continuity_hint=x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactDeviceContinuity(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  }
}

TEST(RedactUnstructuredDiagnosticsTest, MasksSecretsAddressesAndIdentity) {
  // The scheme word and the credential each become a placeholder, hence two after Authorization.
  // In the query string token is masked and ok=1 stays.
  const QString out = redactUnstructuredDiagnostics(QStringLiteral(
      R"(Authorization: Bearer abc.def {"access_token":"t","server_address":"1.2.3.4",)"
      R"("machine_id":"m"} /x?token=z&ok=1)"));
  EXPECT_EQ(out.toStdString(),
            QStringLiteral(R"(Authorization: [REDACTED] [REDACTED] {"access_token":"[REDACTED]",)"
                           R"("server_address":"[REDACTED]","machine_id":"[REDACTED]"} )"
                           R"(/x?token=[REDACTED]&ok=1)")
                .toStdString());
}

}  // namespace
}  // namespace qm::client::diagnostics
