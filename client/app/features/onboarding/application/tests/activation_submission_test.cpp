/*
 * Checks how a failed activation becomes an ActivationSubmissionResult, with no network involved:
 * a status and body, or some other exception, is wrapped in an exception_ptr and given to
 * mapActivationError. The device-limit bodies mostly start from one coherent three-device reply,
 * to which a case adds fields that refine or contradict it. The remaining tests build the
 * device-limit state directly, to see its counts corrected, and compare the texts shown for error
 * codes.
 */
#include "client/app/features/onboarding/application/activation_submission.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/core/errors.hpp"

namespace qm::client::onboarding {
namespace {

using product_truth::CustomerConnectFailureReason;
using Status = ActivationSubmissionStatus;

// A bare object member without outer braces, to be placed inside a larger body. One timestamp has
// milliseconds and two do not, so both forms must be readable for all three devices to be listed.
constexpr char kThreeDevices[] =
    R"("active_devices":[
      {"device_id":"a","platform":"windows","device_name":"Desk","last_seen_at":"2026-01-02T03:04:05.000Z"},
      {"device_id":"b","platform":"android","device_name":"Phone","last_seen_at":"2026-01-03T03:04:05Z"},
      {"device_id":"c","platform":"ios","device_name":"Pad","last_seen_at":"2026-01-04T00:00:00Z"}])";

// make_exception_ptr hands the mapper a stored exception, so the test needs no throw and catch of
// its own.
ActivationSubmissionResult mapped(int status, const QString& body) {
  return mapActivationError(std::make_exception_ptr(network::ControlPlaneException(status, body)));
}

// A non-empty extra has to bring its own leading comma, as it is pasted right after the device
// array. The three-argument arg() fills all markers in one pass, so a percent sign inside an
// inserted text is not taken for a marker.
QString limitBody(const QString& extra, const char* code = "DEVICE_LIMIT_EXCEEDED") {
  return QStringLiteral(R"({"code":"%1","device_limit":3,%2%3})")
      .arg(QString::fromLatin1(code), QString::fromLatin1(kThreeDevices), extra);
}

TEST(ActivationSubmissionTest, ReadsACoherentDeviceLimitReply) {
  const auto result = mapped(409, limitBody(QString()));
  // ASSERT stops the test here; going on with another status could dereference an empty
  // deviceLimitState.
  ASSERT_EQ(result.status, Status::deviceLimitExceeded);
  EXPECT_EQ(result.connectFailureReason, std::nullopt);
  const auto& state = *result.deviceLimitState;
  EXPECT_EQ(state.deviceLimit(), 3);
  ASSERT_EQ(state.replaceableDevices().size(), 3);
  EXPECT_EQ(state.replaceableDevices()[1],
            (ActivationReplaceableDevice{QStringLiteral("b"), QStringLiteral("android"),
                                         QStringLiteral("Phone")}));
  // The body gives no counts, so they follow from the list: 3 listed devices and none unmanaged
  // make 3 occupied, and 3 against a limit of 3 is 0 over. Without a recovery object, retry counts
  // as supported.
  EXPECT_EQ(state.occupiedDeviceCount(), 3);
  EXPECT_EQ(state.unmanagedDeviceCount(), 0);
  EXPECT_EQ(state.overLimitBy(), 0);
  EXPECT_FALSE(state.canManageDevices());
  EXPECT_TRUE(state.retrySupported());
}

TEST(ActivationSubmissionTest, DeviceLimitCountsAndRecovery) {
  struct Case {
    const char* name;
    QString body;
    std::int64_t occupied, unmanaged, over;
    bool manage, retry;
  };
  // One of the three entries is usable: "yesterday" is no timestamp and the id 7 is no text. That
  // leaves 1 managed plus 2 unmanaged, so 3 occupied, which is 1 over the limit of 2.
  const QString oneManaged = QStringLiteral(
      R"({"code":"DEVICE_LIMIT_EXCEEDED","device_limit":2,"active_devices":[)"
      R"({"device_id":"a","platform":"p","device_name":"n","last_seen_at":"2026-01-02T03:04:05Z"},)"
      R"({"device_id":"x","platform":"p","device_name":"n","last_seen_at":"yesterday"},)"
      R"({"device_id":7,"platform":"p","device_name":"n","last_seen_at":"2026-01-02T03:04:05Z"}],)"
      R"("unmanaged_occupancy":{"count":2}})");
  // With three listed devices, 5.0 occupied leaves 5 - 3 = 2 unmanaged. In the row of unusable
  // numbers all fields are dropped and the plain 3, 0, 0 returns. Managing devices takes both the
  // action and a path that is not blank, and "no" is not a boolean, so retry keeps its default of
  // true.
  const Case cases[] = {
      {"unmanaged occupancy adds to the managed", oneManaged, 3, 2, 1, false, true},
      {"whole floats count",
       limitBody(QStringLiteral(R"(,"occupied_device_count":5.0,"over_limit_by":2.0)")), 5, 2, 2,
       false, true},
      {"fractions, negatives, huge numbers and texts are ignored",
       limitBody(QStringLiteral(
           R"(,"occupied_device_count":3.5,"over_limit_by":-1,"managed_device_count":1e30,"unmanaged_occupancy":{"count":"3"})")),
       3, 0, 0, false, true},
      {"manage devices with a path",
       limitBody(QStringLiteral(
           R"(,"recovery":{"action":"MANAGE_DEVICES","account_path":"/devices","retry_supported":false})")),
       3, 0, 0, true, false},
      {"blank path",
       limitBody(QStringLiteral(
           R"(,"recovery":{"action":"MANAGE_DEVICES","account_path":"  ","retry_supported":"no"})")),
       3, 0, 0, false, true},
  };
  for (const auto& tc : cases) {
    const auto result = mapped(409, tc.body);
    ASSERT_EQ(result.status, Status::deviceLimitExceeded) << tc.name;
    const auto& state = *result.deviceLimitState;
    EXPECT_EQ(state.occupiedDeviceCount(), tc.occupied) << tc.name;
    EXPECT_EQ(state.unmanagedDeviceCount(), tc.unmanaged) << tc.name;
    EXPECT_EQ(state.overLimitBy(), tc.over) << tc.name;
    EXPECT_EQ(state.canManageDevices(), tc.manage) << tc.name;
    EXPECT_EQ(state.retrySupported(), tc.retry) << tc.name;
  }
  // The dropped entries must be missing from the list as well, not just from the counts.
  EXPECT_EQ(mapped(409, oneManaged).deviceLimitState->replaceableDevices().size(), 1);
}

TEST(ActivationSubmissionTest, MapsOtherFailures) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    Status status;
    std::optional<CustomerConnectFailureReason> reason;
  };
  const auto cpe = [](int status, const QString& body) {
    return std::make_exception_ptr(network::ControlPlaneException(status, body));
  };
  // The first three rows break the sums: 0 occupied or 1 managed against 3 listed, then 4 occupied
  // where 3 listed and 2 unmanaged need 5. Such a reply gives unexpectedError, not a device
  // choice. With the pending-reconciliation code the same bad count still gives networkError with
  // its own reason. The 400, 423 and 426 rows have empty bodies, so the status alone decides.
  const Case cases[] = {
      {"no occupied slot", cpe(409, limitBody(QStringLiteral(R"(,"occupied_device_count":0)"))),
       Status::unexpectedError, std::nullopt},
      {"fewer managed than listed",
       cpe(409, limitBody(QStringLiteral(R"(,"managed_device_count":1)"))), Status::unexpectedError,
       std::nullopt},
      {"occupied below managed and unmanaged",
       cpe(409, limitBody(QStringLiteral(
                    R"(,"occupied_device_count":4,"unmanaged_occupancy":{"count":2})"))),
       Status::unexpectedError, std::nullopt},
      {"pending reconciliation, incoherent",
       cpe(409, limitBody(QStringLiteral(R"(,"occupied_device_count":0)"),
                          "DEVICE_SLOT_PENDING_RECONCILIATION")),
       Status::networkError, CustomerConnectFailureReason::deviceAllocationPending},
      {"limit missing",
       cpe(409, QStringLiteral(R"({"code":"DEVICE_LIMIT_EXCEEDED","active_devices":[]})")),
       Status::unexpectedError, std::nullopt},
      {"409 other code", cpe(409, QStringLiteral(R"({"code":"SOMETHING_ELSE"})")),
       Status::unexpectedError, std::nullopt},
      {"400", cpe(400, QString()), Status::invalidCode, std::nullopt},
      {"401", cpe(401, QStringLiteral(R"({"code":"INVALID_ACTIVATION_CODE"})")),
       Status::invalidCode, std::nullopt},
      {"423", cpe(423, QString()), Status::expiredCode, std::nullopt},
      {"500", cpe(500, QStringLiteral(R"({"code":"NOT_A_KNOWN_CODE"})")), Status::networkError,
       CustomerConnectFailureReason::serverUnavailable},
      {"426", cpe(426, QString()), Status::networkError,
       CustomerConnectFailureReason::updateRequired},
      {"time-out", std::make_exception_ptr(TimeoutException(QStringLiteral("slow"))),
       Status::networkError, CustomerConnectFailureReason::apiUnreachable},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), Status::networkError,
       CustomerConnectFailureReason::unknown},
  };
  for (const auto& tc : cases) {
    const auto result = mapActivationError(tc.error);
    EXPECT_EQ(result.status, tc.status) << tc.name;
    EXPECT_EQ(result.connectFailureReason, tc.reason) << tc.name;
    // A rejected reply must not leave a partly read device list behind, so the state is checked
    // along with the status.
    EXPECT_EQ(result.deviceLimitState, std::nullopt) << tc.name;
  }
}

TEST(ActivationSubmissionTest, DeviceLimitStateNormalisesCounts) {
  // The numbers contradict the two listed devices: 1 is too low and -4 and -1 are negative. The
  // state must come out as 2 occupied, 0 unmanaged and 0 over.
  const ActivationDeviceLimitState state(
      2, {{QStringLiteral("a"), QString(), QString()}, {QStringLiteral("b"), QString(), QString()}},
      1, -4, -1, false, true);
  EXPECT_EQ(state.occupiedDeviceCount(), 2);
  EXPECT_EQ(state.unmanagedDeviceCount(), 0);
  EXPECT_EQ(state.overLimitBy(), 0);
}

TEST(ActivationSubmissionTest, ErrorTextsInBothLanguages) {
  EXPECT_EQ(activationUiErrorText(ActivationUiErrorCode::invalidFormat, false),
            QStringLiteral("Use the format QM-XXXX-XXXX-XXXX-XXXX"));
  EXPECT_EQ(activationUiErrorText(ActivationUiErrorCode::expiredCode, true),
            QStringLiteral("Код неверный или устарел."));
  // Expired and invalid stay separate codes but share one wording.
  EXPECT_EQ(activationUiErrorText(ActivationUiErrorCode::expiredCode, false),
            activationUiErrorText(ActivationUiErrorCode::invalidCode, false));
}

}  // namespace
}  // namespace qm::client::onboarding
