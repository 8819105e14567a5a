/*
 * Checks how a network diagnosis is derived, written out and read back. Derivation takes connect
 * telemetry, a probe result, a host diagnostics document and a tunnel snapshot, and turns them
 * into enumerated fields. The result has a snake_case form that leaves out unset optional fields
 * and a camelCase persistence form that fills them in, and the sanitiser accepts or refuses a
 * snake_case document. Most tests are tables of literal inputs and expected results, so a changed
 * rule shows up as a failing row. None of them needs a clock or a host.
 */
#include "client/app/features/vpn/application/network_diagnosis.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_target_order.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;
using tunnel::TunnelErrorCode;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

TunnelSnapshot snapshot(TunnelPhase phase, std::optional<TunnelErrorCode> code = std::nullopt,
                        std::optional<QString> raw = std::nullopt) {
  TunnelSnapshot::Fields f{.phase = phase};
  f.lastErrorCode = code;
  f.rawLastErrorCode = raw;
  return TunnelSnapshot(f);
}

// Without a value there has been no probe at all, which differs from a probe that failed: only the
// latter points to a transport failure.
vpn::ConnectivityProbeStatus probe(std::optional<bool> success) {
  vpn::ConnectivityProbeStatus p;
  p.hasProbe = success.has_value();
  p.success = success;
  return p;
}

// The rows pin precedence as well as mapping. The first has both a captive portal code and a
// failed probe, and the portal wins. A raw error that mentions TLS gives dnsTlsPath, while
// "handshake-timeout" gives transportFailure. In the last row captive_portal is the string "true",
// not a boolean, and so does not count.
TEST(NetworkDiagnosisTest, TaxonomyRulesInOrder) {
  struct Case {
    std::optional<TunnelErrorCode> code;
    std::optional<QString> raw;
    std::optional<bool> probeSuccess;
    const char* monitor;
    NetworkDiagnosisTaxonomy expected;
  };
  const Case cases[] = {
      {TunnelErrorCode::networkCaptivePortal,
       {},
       false,
       "{}",
       NetworkDiagnosisTaxonomy::captivePortal},
      {{}, {}, {}, R"({"captive_portal":true})", NetworkDiagnosisTaxonomy::captivePortal},
      {TunnelErrorCode::networkSuspended, {}, {}, "{}", NetworkDiagnosisTaxonomy::accessBlocked},
      {{}, QStringLiteral("TLS Handshake failed"), {}, "{}", NetworkDiagnosisTaxonomy::dnsTlsPath},
      {{},
       QStringLiteral("handshake-timeout"),
       {},
       "{}",
       NetworkDiagnosisTaxonomy::transportFailure},
      {{}, {}, false, "{}", NetworkDiagnosisTaxonomy::transportFailure},
      {{}, {}, std::nullopt, "{}", NetworkDiagnosisTaxonomy::unknown},
      {{}, {}, true, R"({"captive_portal":"true"})", NetworkDiagnosisTaxonomy::unknown},
  };
  for (const auto& c : cases) {
    // The doubled braces make an object with one member, not an array.
    json document = {{"network_monitor", json::parse(c.monitor)}};
    const auto d = deriveNetworkDiagnosis({}, probe(c.probeSuccess), document,
                                          snapshot(TunnelPhase::error, c.code, c.raw));
    EXPECT_EQ(d.taxonomy, c.expected)
        << c.monitor << " " << c.raw.value_or(QString()).toStdString();
  }
}

TEST(NetworkDiagnosisTest, DerivedAttributes) {
  vpn::ConnectTelemetryStatus telemetry;
  telemetry.hasAttempt = true;
  telemetry.protocol = QStringLiteral("xray.vless.reality");
  // Ten minutes is the largest connect time kept. One millisecond more, set further down, leaves
  // connectTimeMs empty instead of clamping it.
  telemetry.totalMs = 600000;
  // The monitor sits under "manifest" here, and the values are in mixed case with a space, so the
  // lookup and the normalising of names are tested together.
  const json document = json::parse(
      R"({"client_platform":"Windows","manifest":{"network_monitor":{"access_class":"WiFi",)"
      R"("region_class":"Mobile Operator","recovery_state":"Recovered"}}})");
  const auto d =
      deriveNetworkDiagnosis(telemetry, probe(true), document, snapshot(TunnelPhase::connected));
  EXPECT_EQ(d.protocol, NetworkDiagnosisProtocol::xrayReality);
  EXPECT_EQ(d.transport, NetworkDiagnosisTransport::tcpControl);
  EXPECT_EQ(d.platform, NetworkDiagnosisPlatform::windows);
  EXPECT_EQ(d.clientFamily, NetworkDiagnosisClientFamily::managed);
  EXPECT_EQ(d.networkClass, NetworkDiagnosisNetworkClass::wifi);
  EXPECT_EQ(d.ispRegionClass, NetworkDiagnosisIspRegionClass::mobileOperator);
  EXPECT_EQ(d.recovery, NetworkDiagnosisRecovery::recovered);
  EXPECT_EQ(d.controlResult, NetworkDiagnosisResultState::success);
  EXPECT_EQ(d.candidateResult, NetworkDiagnosisResultState::success);
  EXPECT_EQ(d.connectTimeMs, 600000);
  EXPECT_EQ(d.earlyDisconnectOutcome, NetworkDiagnosisEarlyDisconnectOutcome::notObserved);

  telemetry.totalMs = 600001;
  // A probe still in flight has no verdict yet: its success value of false is ignored and the
  // control result is notRun.
  auto inFlight = probe(false);
  inFlight.inFlight = true;
  const auto failed =
      deriveNetworkDiagnosis(telemetry, inFlight, json::object(), snapshot(TunnelPhase::error));
  EXPECT_FALSE(failed.connectTimeMs.has_value());
  EXPECT_EQ(failed.controlResult, NetworkDiagnosisResultState::notRun);
  // The document is empty this time, so this value cannot come from a recovery_state member.
  EXPECT_EQ(failed.recovery, NetworkDiagnosisRecovery::failed);
  EXPECT_EQ(failed.candidateResult, NetworkDiagnosisResultState::failed);
}

// The gap is counted in whole seconds: 30.9 s is cut to 30 and is still within30s, while 31 s is
// after30s. An idle event dated before the connected one also counts as within30s, and a time that
// cannot be parsed gives unknown.
TEST(NetworkDiagnosisTest, EarlyDisconnectFromTheStateTrace) {
  // "Idle" is capitalised on purpose, since phase names are matched without regard to case.
  const auto trace = [](const char* idleAt) {
    return json{{"state_trace",
                 {{"events", json::array({{{"phase", "connected"}, {"at", "2026-01-01T10:00:00Z"}},
                                          {{"phase", "Idle"}, {"at", idleAt}}})}}}};
  };
  const std::pair<const char*, NetworkDiagnosisEarlyDisconnectOutcome> cases[] = {
      {"2026-01-01T10:00:30.9Z", NetworkDiagnosisEarlyDisconnectOutcome::within30s},
      {"2026-01-01T10:00:31Z", NetworkDiagnosisEarlyDisconnectOutcome::after30s},
      {"2026-01-01T09:59:00Z", NetworkDiagnosisEarlyDisconnectOutcome::within30s},
      {"not a time", NetworkDiagnosisEarlyDisconnectOutcome::unknown},
  };
  for (const auto& [at, expected] : cases) {
    EXPECT_EQ(deriveNetworkDiagnosis({}, {}, trace(at), snapshot(TunnelPhase::idle))
                  .earlyDisconnectOutcome,
              expected)
        << at;
  }
  // With no connected event in the trace the answer is notConnected, not unknown.
  const json untimed = {{"state_trace", {{"events", json::array({{{"phase", "degraded"}}})}}}};
  EXPECT_EQ(
      deriveNetworkDiagnosis({}, {}, untimed, snapshot(TunnelPhase::idle)).earlyDisconnectOutcome,
      NetworkDiagnosisEarlyDisconnectOutcome::notConnected);
}

TEST(NetworkDiagnosisTest, AttemptAndJsonForms) {
  vpn::ResolvedVpnConnectTarget target;
  target.transportRescue = QStringLiteral("xhttp");
  vpn::ConnectTelemetryStatus telemetry;
  telemetry.hasAttempt = true;
  telemetry.protocol = QStringLiteral("trojan");
  telemetry.totalMs = 1200;
  // The probe succeeded and the snapshot says connected, but the attempt itself is given as not
  // connected. That verdict decides, so both results below are failed.
  const auto d = buildNetworkDiagnosisAttempt(
      NetworkDiagnosisCandidateClass::rescue, false, QStringLiteral("windows"), telemetry,
      probe(true), NetworkDiagnosisEarlyDisconnectOutcome::notConnected, std::nullopt,
      NetworkDiagnosisStageResult::timedOut, target, NetworkDiagnosisConnectionStage::tunneledDns,
      snapshot(TunnelPhase::connected));
  EXPECT_EQ(d.transport, NetworkDiagnosisTransport::xhttp);
  EXPECT_EQ(d.controlResult, NetworkDiagnosisResultState::failed);
  EXPECT_EQ(d.candidateResult, NetworkDiagnosisResultState::failed);
  // ordered_json keeps insertion order, so this comparison fixes the order of the keys too. The
  // region class was never set and therefore has no member.
  EXPECT_EQ(d.toJson().dump(),
            R"({"format":"quellmark.network_diagnosis.v2","schema_version":2,)"
            R"("taxonomy":"unknown","network_class":"unknown","recovery":"recovered",)"
            R"("platform":"windows","terminal_stage":"tunneled_dns","stage_result":"timed_out",)"
            R"("candidate_class":"rescue","client_family":"managed","protocol":"trojan",)"
            R"("transport":"xhttp","control_result":"failed","candidate_result":"failed",)"
            R"("connect_time_ms":1200,"early_disconnect_outcome":"not_connected"})");
  // A default diagnosis still writes its required members as "unknown" and leaves out the optional
  // ones. The persistence form below writes those as well, as "unknown", or as null for the
  // connect time.
  EXPECT_EQ(NetworkDiagnosis{}.toJson().dump(),
            R"({"format":"quellmark.network_diagnosis.v2","schema_version":2,)"
            R"("taxonomy":"unknown","network_class":"unknown","recovery":"unknown",)"
            R"("terminal_stage":"unknown","stage_result":"unknown","candidate_class":"unknown"})");
  const auto at = *parseIso8601(u"2026-03-01T08:00:00Z");
  EXPECT_EQ(NetworkDiagnosis{}.toPersistenceJson(at).dump(),
            R"({"schemaVersion":2,"taxonomy":"unknown","networkClass":"unknown",)"
            R"("recovery":"unknown","platform":"unknown","terminalStage":"unknown",)"
            R"("stageResult":"unknown","candidateClass":"unknown","clientFamily":"unknown",)"
            R"("protocol":"unknown","transport":"unknown","ispRegionClass":"unknown",)"
            R"("controlResult":"unknown","candidateResult":"unknown","connectTimeMs":null,)"
            R"("earlyDisconnectOutcome":"unknown","occurredAt":"2026-03-01T08:00:00.000Z"})");
  // Both texts are parsed again as plain nlohmann::json, which sorts its keys, because
  // ordered_json would compare unequal on order alone.
  const auto sanitized = sanitizeNetworkDiagnosis(d.toJson());
  ASSERT_TRUE(sanitized);
  // The same members; the sanitiser writes its own key order.
  EXPECT_EQ(nlohmann::json::parse(sanitized->dump()), nlohmann::json::parse(d.toJson().dump()));
}

TEST(NetworkDiagnosisTest, SanitizerAcceptsAndRefuses) {
  // The members of a valid version 2 document without the braces, so that each row can append one
  // member and close the object.
  const char* v2 =
      R"("schema_version":2,"taxonomy":"unknown","network_class":"wifi","recovery":"Recovered",)"
      R"("terminal_stage":"unknown","candidate_class":"primary","stage_result":"failed")";
  // A null is allowed for the connect time but not for the platform. Case is forgiven in recovery
  // ("Recovered") but not in protocol or, judging by the "Captive Portal" row, in loosely written
  // taxonomy names. Version 2 needs the stage and candidate members; the same short document
  // passes as version 1.
  const std::pair<std::string, bool> cases[] = {
      {std::string("{") + v2 + R"(,"connect_time_ms":600000})", true},
      {std::string("{") + v2 + R"(,"connect_time_ms":600001})", false},
      {std::string("{") + v2 + R"(,"connect_time_ms":null})", true},
      {std::string("{") + v2 + R"(,"connect_time_ms":1.5})", false},
      {std::string("{") + v2 + R"(,"platform":null})", false},
      {std::string("{") + v2 + R"(,"protocol":"XRAY_REALITY"})", false},
      {R"({"schema_version":2,"taxonomy":"unknown","network_class":"wifi","recovery":"failed"})",
       false},
      {R"({"schema_version":1,"taxonomy":"unknown","network_class":"wifi","recovery":"failed"})",
       true},
      {R"({"schema_version":1,"taxonomy":"Captive Portal","network_class":"wifi","recovery":"failed"})",
       false},
      {R"({"schema_version":3,"taxonomy":"unknown","network_class":"wifi","recovery":"failed"})",
       false},
      {R"([1])", false},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(sanitizeNetworkDiagnosis(json::parse(text)).has_value(), accepted) << text;
  }
  // Version 1 output is rebuilt rather than passed through: the format is replaced by the proper
  // name, recovery is trimmed and lowercased, and the bad terminal_stage and the extra member are
  // dropped without refusing the document.
  const auto v1 = sanitizeNetworkDiagnosis(
      json::parse(R"({"format":"x","schema_version":1,"taxonomy":"unknown","network_class":"wifi",)"
                  R"("recovery":" RECOVERED ","terminal_stage":"bogus","extra":1})"));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->dump(), R"({"format":"quellmark.network_diagnosis.v1","schema_version":1,)"
                        R"("taxonomy":"unknown","network_class":"wifi","recovery":"recovered"})");
}

TEST(NetworkDiagnosisTest, NetworkClassFromTheFirstMonitor) {
  // The first monitor that is an object decides, even when its value is not recognised: "Wi-Fi"
  // gives unknown. An array in its place is skipped and the next monitor is used. Within a monitor
  // a value that is not a string is passed over, so the 7 gives way to access_class. "bluetooth"
  // is known and maps to other, while "satellite" is not and gives unknown.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"runtime_network_monitor":{"network_class":" WiFi "},"network_monitor":{"network_class":"ethernet"}})",
       "wifi"},
      {R"({"runtime_network_monitor":{"network_class":"Wi-Fi"}})", "unknown"},
      {R"({"runtime_network_monitor":[],"network_monitor":{"access_class":"Cellular"}})",
       "cellular"},
      {R"({"manifest":{"network_monitor":{"transport":"ethernet"}}})", "ethernet"},
      {R"({"network_monitor":{"network_class":7,"access_class":"bluetooth"}})", "other"},
      {R"({"network_monitor":{"network_class":"satellite"}})", "unknown"},
      {R"([1])", "unknown"},
  };
  for (const auto& [document, expected] : cases) {
    EXPECT_EQ(wireName(deriveNetworkDiagnosisNetworkClass(nlohmann::json::parse(document))),
              QString::fromLatin1(expected))
        << document;
  }
}

TEST(NetworkDiagnosisTest, RecordingReporterKeepsAttempts) {
  RecordingNetworkDiagnosisReporter reporter;
  NetworkDiagnosisAttempt attempt;
  attempt.earlyDisconnectOutcome = NetworkDiagnosisEarlyDisconnectOutcome::after30s;
  // Runs the task to its end, so the attempt is stored before the list is read.
  client::testing::runTask(reporter.recordAttempt(attempt));
  ASSERT_EQ(reporter.attempts().size(), 1u);
  EXPECT_EQ(reporter.attempts()[0].earlyDisconnectOutcome,
            NetworkDiagnosisEarlyDisconnectOutcome::after30s);
}

}  // namespace
}  // namespace qm::client::diagnostics
