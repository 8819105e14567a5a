/*
 * Drives a real DefaultNetworkDiagnosisReporter through injected callbacks, with a virtual clock
 * in place of real waiting. A test sets the fields of a ReporterWorld, builds an attempt and hands
 * it to report(), which runs the coroutine and moves time on, so that posts, logs and read
 * counters can be checked straight afterwards. Telemetry and probe records enter as variant maps
 * made from their own JSON text. The last test needs no world and checks only that those maps read
 * back into the same records.
 */
#include "client/app/features/vpn/application/network_diagnosis_reporter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QJsonDocument>
#include <QJsonObject>

#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The coordinator's hand-over form of a record's JSON text.
QVariantMap mapOf(const QString& text) {
  // Text that does not parse, or whose top level is not an object, ends as an empty map here
  // rather than as an error.
  return QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap();
}

struct Post {
  QString token;
  json body;
};

// The reporter over scripted readers, exporter and backend on virtual time.
struct ReporterWorld {
  // The reporter keeps a pointer to this clock. Members are destroyed in reverse order, so the
  // reporter, declared last, goes first.
  VirtualScheduler clock;
  bool consent = true;
  // The padding is deliberate: a post is expected to carry "token-1", so the reporter has to trim
  // what it reads.
  std::optional<QString> token = QStringLiteral(" token-1 ");
  std::chrono::milliseconds exportDelay{10};
  QString exportText = QStringLiteral(R"({"runtime_network_monitor":{"network_class":"wifi"}})");
  // Null lets the post succeed; otherwise post() throws this and records nothing.
  std::exception_ptr postFailure;
  int consentReads = 0;
  int tokenReads = 0;
  int exports = 0;
  std::vector<Post> posts;
  QStringList logs;
  std::shared_ptr<DefaultNetworkDiagnosisReporter> reporter;

  // The callbacks capture this, so a world has to stay at its address for as long as its reporter
  // can run.
  ReporterWorld() {
    DefaultNetworkDiagnosisReporter::Dependencies deps;
    deps.post = [this](QString t, json body) { return post(std::move(t), std::move(body)); };
    deps.readAccessToken = [this] { return readToken(); };
    deps.readConsent = [this] { return readConsent(); };
    deps.exportHostDiagnostics = [this] { return exportHost(); };
    deps.scheduler = &clock;
    deps.log = [this](const QString& line) { logs << line; };
    reporter = std::make_shared<DefaultNetworkDiagnosisReporter>(std::move(deps));
  }

  QCoro::Task<bool> readConsent() {
    ++consentReads;
    auto copy = consent;
    co_return copy;
  }
  QCoro::Task<std::optional<QString>> readToken() {
    ++tokenReads;
    // Copies: the task's return moves from what it is given.
    std::optional<QString> copy = token;
    co_return copy;
  }
  QCoro::Task<QString> exportHost() {
    ++exports;
    // Waits on the same clock as the reporter's own time limit, so the delay decides exactly which
    // of the two ends first.
    co_await sleepFor(clock, exportDelay);
    QString copy = exportText;
    co_return copy;
  }
  QCoro::Task<void> post(QString t, json body) {
    // Suspending first makes a failure arrive later through the awaited task, as a network error
    // would.
    co_await sleepFor(clock, 5ms);
    if (postFailure) std::rethrow_exception(postFailure);
    posts.push_back({std::move(t), std::move(body)});
  }

  // The coroutine is detached, so nothing awaits it. Two virtual seconds outlast the slowest path
  // used here, a 600 ms export followed by the 5 ms post, and the results are settled on return.
  void report(NetworkDiagnosisAttempt attempt) {
    detach(reporter->recordAttempt(std::move(attempt)));
    clock.advance(2s);
  }
};

vpn::ConnectTelemetryStatus finishedTelemetry() {
  vpn::ConnectTelemetryStatus t;
  t.hasAttempt = true;
  // Start and finish lie 2.5 s apart, in agreement with totalMs below.
  t.startedAt = *parseIso8601(u"2026-03-01T10:00:00.000Z");
  t.finishedAt = *parseIso8601(u"2026-03-01T10:00:02.500Z");
  t.totalMs = 2500;
  t.protocol = QStringLiteral("xray_reality");
  return t;
}

// The one flag sets the attempt's verdict, the probe's success and the stage result together, so
// they cannot contradict each other unless a test changes a field afterwards.
NetworkDiagnosisAttempt attemptOf(bool connected, const vpn::ConnectTelemetryStatus& telemetry) {
  NetworkDiagnosisAttempt a;
  a.candidateClass = NetworkDiagnosisCandidateClass::primary;
  a.connected = connected;
  a.connectTelemetry = mapOf(telemetry.toJsonText());
  vpn::ConnectivityProbeStatus probe;
  probe.hasProbe = true;
  probe.success = connected;
  a.connectivityProbe = mapOf(probe.toJsonText());
  a.snapshot = vpn::defaultIdleSnapshot();
  a.stageResult =
      connected ? NetworkDiagnosisStageResult::success : NetworkDiagnosisStageResult::failed;
  a.targetServerId = QStringLiteral("srv-1");
  // Spelled with a dot, unlike the telemetry's "xray_reality". A report that has to fall back on
  // the target must still come out with the underscore form.
  a.targetProtocol = QStringLiteral("xray.reality");
  a.stage = NetworkDiagnosisConnectionStage::authenticatedTransport;
  return a;
}

// The read counters show the order of the checks: with consent off the token is not even read, and
// in the other cases it is read once. The host export stays untouched throughout, so a refused
// attempt costs no host work, and refusing writes no log line.
TEST(NetworkDiagnosisReporterTest, NothingLeavesWithoutConsentSessionOrTelemetryOfASuccess) {
  struct Case {
    const char* name;
    bool consent;
    std::optional<QString> token;
    bool connected;
    bool telemetry;
    int tokenReads;
  };
  const Case cases[] = {
      {"consent off", false, QStringLiteral("t"), false, true, 0},
      {"signed out", true, std::nullopt, false, true, 1},
      {"blank token", true, QStringLiteral("  "), false, true, 1},
      {"success without telemetry", true, QStringLiteral("t"), true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReporterWorld w;
    w.consent = c.consent;
    w.token = c.token;
    w.report(
        attemptOf(c.connected, c.telemetry ? finishedTelemetry() : vpn::ConnectTelemetryStatus{}));
    EXPECT_EQ(w.consentReads, 1);
    EXPECT_EQ(w.tokenReads, c.tokenReads);
    EXPECT_EQ(w.exports, 0);
    EXPECT_TRUE(w.posts.empty());
    EXPECT_TRUE(w.logs.isEmpty());
  }
}

TEST(NetworkDiagnosisReporterTest, PostsTheCamelCaseReportAtTheAttemptsFinish) {
  ReporterWorld w;
  // The finish becomes 10:00:02.500123, while the report is expected to say .500Z: the
  // microseconds are cut off.
  vpn::ConnectTelemetryStatus telemetry = finishedTelemetry();
  *telemetry.finishedAt += std::chrono::microseconds{123};
  w.report(attemptOf(true, telemetry));
  ASSERT_EQ(w.posts.size(), 1u);
  EXPECT_EQ(w.posts[0].token, QStringLiteral("token-1"));
  const json& body = w.posts[0].body;
  EXPECT_EQ(body.at("schemaVersion"), 2);
  EXPECT_EQ(body.at("occurredAt"), "2026-03-01T10:00:02.500Z");
  EXPECT_EQ(body.at("networkClass"), "wifi");
  EXPECT_EQ(body.at("candidateResult"), "success");
  EXPECT_EQ(body.at("candidateClass"), "primary");
  EXPECT_EQ(body.at("connectTimeMs"), 2500);
  EXPECT_EQ(body.at("platform"), "windows");
}

// The limit lies between the two delays: 499 ms still counts and 600 ms does not. A late or
// unusable export costs only the network class, which becomes "unknown"; the report is still
// posted and nothing is logged.
TEST(NetworkDiagnosisReporterTest, TheHostExportIsBoundedAndOptional) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    QString text;
    const char* networkClass;
  };
  const QString wifi = QStringLiteral(R"({"runtime_network_monitor":{"network_class":"wifi"}})");
  const Case cases[] = {
      {"in time", 499ms, wifi, "wifi"},
      {"slower than the bound", 600ms, wifi, "unknown"},
      {"not an object", 10ms, QStringLiteral("[1]"), "unknown"},
      {"not JSON", 10ms, QStringLiteral("{"), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReporterWorld w;
    w.exportDelay = c.delay;
    w.exportText = c.text;
    w.report(attemptOf(true, finishedTelemetry()));
    ASSERT_EQ(w.posts.size(), 1u);
    EXPECT_EQ(w.posts[0].body.at("networkClass"), c.networkClass);
    EXPECT_TRUE(w.logs.isEmpty());
  }
}

TEST(NetworkDiagnosisReporterTest, AFailedXhttpCandidateWithoutTelemetryIsReportedByItsTarget) {
  ReporterWorld w;
  auto attempt = attemptOf(false, vpn::ConnectTelemetryStatus{});
  attempt.candidateClass = NetworkDiagnosisCandidateClass::rescue;
  attempt.targetTransportRescue = QStringLiteral("xhttp");
  // Read before report(), which leaves the clock two seconds further on.
  const auto before = w.clock.nowUtc();
  w.report(std::move(attempt));
  ASSERT_EQ(w.posts.size(), 1u);
  const json& body = w.posts[0].body;
  EXPECT_EQ(body.at("candidateResult"), "failed");
  EXPECT_EQ(body.at("controlResult"), "failed");
  EXPECT_EQ(body.at("transport"), "xhttp");
  EXPECT_EQ(body.at("protocol"), "xray_reality");
  EXPECT_EQ(body.at("candidateClass"), "rescue");
  // No finish time: the time of the report, once the host export is in.
  EXPECT_EQ(body.at("occurredAt"), formatIso8601Utc(before + w.exportDelay).toStdString());
}

TEST(NetworkDiagnosisReporterTest, AFailureIsOneLineNamingOnlyTheErrorType) {
  ReporterWorld w;
  // The message text must not reach the log. Comparing the whole list also rules out a second line
  // that might carry it.
  w.postFailure = std::make_exception_ptr(TimeoutException(QStringLiteral("secret detail")));
  w.report(attemptOf(true, finishedTelemetry()));
  EXPECT_TRUE(w.posts.empty());
  EXPECT_EQ(w.logs, QStringList{QStringLiteral(
                        "[DIAGNOSTICS] Network diagnosis report skipped: TimeoutException")});
}

TEST(NetworkDiagnosisReporterTest, TheAttemptsRecordsReadBackFromTheirJsonForms) {
  vpn::ConnectTelemetryStatus t = finishedTelemetry();
  t.stageTimingsMs = {{QStringLiteral("handshake"), 120}};
  t.outcome = QStringLiteral("connected");
  const auto back = connectTelemetryFromMap(mapOf(t.toJsonText()));
  // Comparing the JSON texts covers whatever the record writes, including fields this test leaves
  // unset.
  EXPECT_EQ(back.toJsonText(), t.toJsonText());

  vpn::ConnectivityProbeStatus p;
  p.hasProbe = true;
  p.success = false;
  p.reasonCode = QStringLiteral("dns_timeout");
  p.elapsedMs = 900;
  p.probeUrls = {QStringLiteral("https://example.invalid/")};
  const auto probe = connectivityProbeFromMap(mapOf(p.toJsonText()));
  EXPECT_EQ(probe.toJsonText(), p.toJsonText());

  // A wrong type or a fraction is no value.
  const auto odd = connectTelemetryFromMap(
      {{QStringLiteral("has_attempt"), QStringLiteral("true")}, {QStringLiteral("total_ms"), 1.5}});
  EXPECT_FALSE(odd.hasAttempt);
  EXPECT_FALSE(odd.totalMs);
}

}  // namespace
}  // namespace qm::client::diagnostics
