/*
 * Checks how the body text of a refused request becomes a machine code and a readable message, and
 * which fixed texts the client's own refusals carry. The first two tests are tables of bodies
 * passed with a status to one constructor, so a new case is a new row. An empty, cut-off or
 * non-object body gives no code and no message instead of an error. The last test builds refusals
 * without a server and reads them back through the same accessors.
 */
#include "client/app/core/network/control_plane_exception.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/app/core/network/tests/test_support.hpp"

namespace qm::client::network {
namespace {

using testing::str;

TEST(ControlPlaneExceptionTest, CodeAndMessageFromEveryErrorShape) {
  struct Case {
    const char* body;
    const char* code;
    const char* message;
  };
  // A message list keeps its strings, joined by line breaks, and drops the number 5. An empty
  // message string still counts as the message, while a list without strings falls back to error.
  const Case cases[] = {
      {R"({"code":"DEVICE_LIMIT_EXCEEDED","message":"Too many devices"})", "DEVICE_LIMIT_EXCEEDED",
       "Too many devices"},
      // A lower-case code is no machine code; the upper-case error is both.
      {R"({"code":"device_limit","error":"RATE_LIMIT_EXCEEDED"})", "RATE_LIMIT_EXCEEDED",
       "RATE_LIMIT_EXCEEDED"},
      {R"({"message":{"error":"ACTIVATION_DEVICE_MISMATCH"}})", "ACTIVATION_DEVICE_MISMATCH",
       "ACTIVATION_DEVICE_MISMATCH"},
      {R"({"message":["Plain sentence.","REFRESH_RECOVERY_REQUIRED",5]})",
       "REFRESH_RECOVERY_REQUIRED", "Plain sentence.\nREFRESH_RECOVERY_REQUIRED"},
      // A machine code has at least two characters.
      {R"({"message":"A"})", "<none>", "A"},
      {R"({"message":"TRIAL_USED"})", "TRIAL_USED", "TRIAL_USED"},
      {R"({"message":"","error":"X_Y"})", "X_Y", ""},
      {R"({"message":[1,2],"error":"plain"})", "<none>", "plain"},
      {R"({"code":"1ABC","error":"ab"})", "<none>", "ab"},
      // A blank key voids the whole body, valid code included.
      {R"({"code":"VPN_SCOPE_DENIED"," ":1})", "<none>", "<none>"},
      {"", "<none>", "<none>"},
      {"Service Unavailable", "<none>", "<none>"},
      {R"(["CODE"])", "<none>", "<none>"},
      {R"({"code":"ABC")", "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ControlPlaneException e(409, QString::fromUtf8(c.body));
    EXPECT_EQ(str(e.apiErrorCode()), c.code);
    EXPECT_EQ(str(e.apiMessage()), c.message);
  }
  EXPECT_FALSE(ControlPlaneException(400, QStringLiteral("[1]")).jsonBody());
  EXPECT_FALSE(ControlPlaneException(400, QStringLiteral(R"({"a":1,"":2})")).jsonBody());
  // Keys stay in the order received: b comes first here, where a sorted object would start with a.
  const auto body = ControlPlaneException(400, QStringLiteral(R"({"b":1,"a":2})")).jsonBody();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->begin().key(), "b");
}

// The code counts whether it is found in code, error or a message list, but the same words in
// lower case do not.
TEST(ControlPlaneExceptionTest, AllocationPendingCodesAreExactUpperCase) {
  struct Case {
    const char* body;
    bool pending;
  };
  const Case cases[] = {
      {R"({"code":"RUNTIME_DEVICE_ALLOCATION_CLEANUP_PENDING"})", true},
      {R"({"error":"RUNTIME_DEVICE_RECONCILIATION_PENDING"})", true},
      {R"({"message":["RUNTIME_DEVICE_ALLOCATION_CONFIRMATION_UNAVAILABLE"]})", true},
      {R"({"code":"runtime_device_allocation_cleanup_pending"})", false},
      {R"({"code":"DEVICE_LIMIT_EXCEEDED"})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(
        ControlPlaneException(409, QString::fromUtf8(c.body)).isRuntimeDeviceAllocationPending(),
        c.pending);
  }
}

TEST(ControlPlaneExceptionTest, TextFormsAndClientMadeRefusals) {
  // The text holds the status alone, whatever the body says.
  for (const char* body : {"", R"({"code":"X_Y"})", "oops"}) {
    const ControlPlaneException e(503, QString::fromUtf8(body));
    EXPECT_EQ(e.toString(), QStringLiteral("ControlPlaneException(503)"));
    EXPECT_STREQ(e.what(), "ControlPlaneException(503)");
  }
  EXPECT_EQ(ControlPlaneException(503, {}).typeName(), QStringLiteral("ControlPlaneException"));

  const ControlPlaneException& denied = vpnScopeDenied();
  // Comparing addresses shows that both calls return one shared object, not equal copies.
  EXPECT_EQ(&denied, &vpnScopeDenied());
  EXPECT_EQ(denied.statusCode(), 403);
  EXPECT_EQ(denied.body(),
            QStringLiteral(R"({"code":"VPN_SCOPE_DENIED","error":"vpn_scope_denied"})"));
  EXPECT_EQ(str(denied.apiErrorCode()), "VPN_SCOPE_DENIED");
  EXPECT_EQ(str(denied.apiMessage()), "vpn_scope_denied");

  // The reason is embedded in JSON, so its quotes must come out escaped while the accented letter
  // stays as it is.
  const auto malformed = malformedResponse(QStringLiteral("port must be in 1..65535 \"\u00e9\""));
  EXPECT_EQ(malformed.statusCode(), 502);
  EXPECT_EQ(
      malformed.body(),
      QStringLiteral(
          R"({"code":"MALFORMED_RESPONSE","error":"MALFORMED_RESPONSE","message":"port must be in 1..65535 \"é\""})"));
  EXPECT_EQ(str(malformed.apiErrorCode()), "MALFORMED_RESPONSE");

  EXPECT_EQ(ControlPlaneResponseTooLargeException().toString(),
            QStringLiteral("ControlPlaneResponseTooLargeException"));
  EXPECT_EQ(RefreshOutcomeUnknownException().toString(),
            QStringLiteral("RefreshOutcomeUnknownException"));
  EXPECT_EQ(RefreshOutcomeUnknownException().typeName(),
            QStringLiteral("RefreshOutcomeUnknownException"));
}

}  // namespace
}  // namespace qm::client::network
