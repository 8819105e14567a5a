/*
 * Checks how a network monitor document is reduced to a network class, which wire strings a
 * handful of diagnosis enums produce, and that the recording reporter keeps what it is given. The
 * class cases feed parsed JSON through the derivation and compare its wire name, so derivation and
 * naming are tested together.
 */
#include "client/app/features/diagnostics/network_diagnosis.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/core/testing/client_test.hpp"

namespace qm::client::diagnostics {
namespace {

TEST(NetworkDiagnosisTest, NetworkClassFromTheFirstMonitor) {
  // The runtime monitor wins over the plain one, and values are trimmed and lowercased: " WiFi "
  // gives wifi although the second monitor says ethernet. Punctuation is not normalised, so
  // "Wi-Fi" is unknown. A monitor of the wrong type, here an array, is passed over, and a
  // non-string network_class of 7 falls through to access_class.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"runtime_network_monitor":{"network_class":" WiFi "},"network_monitor":{"network_class":"ethernet"}})",
       "wifi"},
      {R"({"runtime_network_monitor":{"network_class":"Wi-Fi"}})", "unknown"},
      {R"({"runtime_network_monitor":{"network_class":" WIFI "}})", "wifi"},
      {R"({"runtime_network_monitor":[],"network_monitor":{"access_class":"Cellular"}})",
       "cellular"},
      {R"({"manifest":{"network_monitor":{"transport":"ethernet"}}})", "ethernet"},
      {R"({"network_monitor":{"network_class":7,"access_class":"bluetooth"}})", "other"},
      {R"({"network_monitor":{"transport":"other"}})", "other"},
      {R"({"network_monitor":{"network_class":"satellite"}})", "unknown"},
      {R"({"network_monitor":{}})", "unknown"},
      {R"([1])", "unknown"},
  };
  for (const auto& [document, expected] : cases) {
    EXPECT_EQ(wireName(deriveNetworkDiagnosisNetworkClass(nlohmann::json::parse(document))),
              QString::fromLatin1(expected))
        << document;
  }
}

TEST(NetworkDiagnosisTest, WireNamesAndRecording) {
  EXPECT_EQ(wireName(NetworkDiagnosisConnectionStage::localEngineTunReadiness),
            QStringLiteral("local_engine_tun_readiness"));
  EXPECT_EQ(wireName(NetworkDiagnosisEarlyDisconnectOutcome::within30s),
            QStringLiteral("within_30s"));
  EXPECT_EQ(wireName(NetworkDiagnosisEarlyDisconnectOutcome::notObserved),
            QStringLiteral("not_observed"));
  EXPECT_EQ(wireName(NetworkDiagnosisStageResult::timedOut), QStringLiteral("timed_out"));
  EXPECT_EQ(wireName(NetworkDiagnosisCandidateClass::rescue), QStringLiteral("rescue"));

  RecordingNetworkDiagnosisReporter reporter;
  NetworkDiagnosisAttempt attempt;
  attempt.earlyDisconnectOutcome = NetworkDiagnosisEarlyDisconnectOutcome::after30s;
  attempt.targetServerId = QStringLiteral("de-1");
  // The task has to finish before attempts() is read, so it is run to completion here.
  client::testing::runTask(reporter.recordAttempt(attempt));
  // An assertion rather than an expectation, because the lines below index element 0.
  ASSERT_EQ(reporter.attempts().size(), 1u);
  EXPECT_EQ(reporter.attempts()[0].earlyDisconnectOutcome,
            NetworkDiagnosisEarlyDisconnectOutcome::after30s);
  EXPECT_EQ(reporter.attempts()[0].targetServerId, QStringLiteral("de-1"));
}

}  // namespace
}  // namespace qm::client::diagnostics
