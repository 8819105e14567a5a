/*
 * Tests how the diagnostics document is put together from host text and client readings, and when
 * the network diagnosis inside it is posted. DocumentWorld supplies the readings through closures
 * and runs applyShellRedaction on a virtual clock, so the bounded wait for the update state takes
 * no real time. PersistWorld does the like for persistNetworkDiagnosis, with sources that answer
 * at once and a post that is merely recorded. The closures read the world's fields when called, so
 * a test sets the fields first and keeps the world alive until the task has ended.
 */
#include "client/app/features/diagnostics/application/diagnostics_document.hpp"

#include <gtest/gtest.h>

#include "client/app/core/observability/redaction.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Scripted readings on virtual time: every source answers at once unless a
// test says otherwise; the update state never comes unless given.
struct DocumentWorld {
  VirtualScheduler clock;
  std::optional<settings::UpdateRequirementState> updateState;
  subscription::SubscriptionRefreshStatus subscription;
  settings::SettingsSnapshot settings;
  catalog::VpnSelection selection;
  QStringList logs;

  // Lets the waits the bound gave up on end too.
  ~DocumentWorld() { clock.advance(120s); }

  // Sleeps well past the two-second bound and then fails. The 120 s advanced by the destructor
  // exceed these 60 s, so the coroutine ends while the clock it refers to still exists.
  QCoro::Task<settings::UpdateRequirementState> lateUpdateState() {
    co_await sleepFor(clock, 60s);
    throw StateError(QStringLiteral("never"));
  }

  // The result holds the address of the clock and closures over this world, so it must not be used
  // after the world is gone.
  std::shared_ptr<DiagnosticsDocumentSources> sources() {
    auto s = std::make_shared<DiagnosticsDocumentSources>();
    s->scheduler = &clock;
    s->clientPlatform = QStringLiteral("windows");
    s->appVersion = QStringLiteral("0.3.11");
    s->buildNumber = QStringLiteral("141");
    s->buildInfo = [] {
      DiagnosticsBuildInfo info;
      info.flavor = QStringLiteral("prod");
      info.channel = QStringLiteral("stable");
      return info;
    };
    s->currentUpdateState = [this] { return updateState; };
    // The controller has no value and brings none within the bound.
    s->nextUpdateState = [this] { return lateUpdateState(); };
    s->transitionProof = [] { return shell::initialDesktopTransitionNotificationsProof(); };
    s->subscriptionRefresh = [this] { return subscription; };
    s->controllerReadings = [] { return DiagnosticsControllerReadings{}; };
    // This lambda is itself a coroutine and captures nothing: captures live in the closure object,
    // not in the coroutine frame, and could dangle across a suspension.
    s->notificationStatus = []() -> QCoro::Task<vpn::ForegroundNotificationPermissionStatus> {
      vpn::ForegroundNotificationPermissionStatus status;
      status.checked = true;
      co_return status;
    };
    s->routingAssets = [] { return std::optional<std::pair<json, json>>(); };
    s->loadSettings = [this] { return testing::readyTask(settings); };
    s->currentSnapshot = [] { return vpn::defaultIdleSnapshot(); };
    s->restoreSelection = [this] { return testing::readyTask(selection); };
    s->log = [this](const QString& line) { logs << line; };
    return s;
  }

  // The document text after the waits the assembly makes on virtual time.
  QString assemble(const QString& hostText) {
    // The task is started before the clock moves, so that its wait is already counting when time
    // advances. Three seconds cover the two-second bound but leave the 60 s sleep of
    // lateUpdateState() pending.
    auto result = SharedResult<QString>::fromTask(applyShellRedaction(hostText, sources()));
    clock.advance(3s);
    // EXPECT is needed here because a fatal ASSERT returns no value and does not compile in a
    // function returning QString.
    EXPECT_TRUE(result.isCompleted());
    return testing::runTask(result.get());
  }
};

// The ordered json type keeps members in the order of the text, which the key-order checks below
// rely on. Malformed text throws, so a document that is not JSON fails the test.
json parse(const QString& text) {
  return json::parse(text.toStdString());
}

TEST(DiagnosticsDocumentTest, HostTextThatIsNoObjectIsOnlyScrubbed) {
  // Three ways of not being an object: plain text, valid JSON whose top level is a list, and an
  // object cut short.
  const QString cases[] = {
      QStringLiteral("engine log: token=abcdef1234567890 at 10.1.2.3"),
      QStringLiteral(R"([{"access_token":"abcdef1234567890"}])"),
      QStringLiteral(R"({"unterminated": )"),
  };
  for (const QString& host : cases) {
    SCOPED_TRACE(host.toStdString());
    DocumentWorld w;
    const QString document = w.assemble(host);
    EXPECT_EQ(document, redactUnstructuredDiagnostics(host));
    EXPECT_FALSE(document.contains(QStringLiteral("client_platform")));
    // None of the inputs holds a line break, so one found here would have been added on the way.
    EXPECT_FALSE(document.contains(QLatin1Char('\n')));
  }
}

TEST(DiagnosticsDocumentTest, TheServicesEnvelopeIsOpenedSoTheDocumentNamesItsFormat) {
  // The service's answer as the host hands it on: the document as the text
  // of one "diagnostics" member.
  const json service = {{"format", "quellmark.diagnostics.v1"},
                        {"scope", "active_console_summary"},
                        {"current_phase", "idle"}};
  DocumentWorld w;
  // The service's document is dumped to text and that text becomes a string value, so the host
  // text is JSON within JSON and takes two parses to open.
  const json document =
      parse(w.assemble(QString::fromStdString(json({{"diagnostics", service.dump(2)}}).dump())));
  EXPECT_EQ(document["format"], "quellmark.diagnostics.v1");
  // The opened members come first and the client's are added behind them, so the format stays the
  // leading key.
  EXPECT_EQ(document.begin().key(), "format");
  EXPECT_EQ(document["current_phase"], "idle");
  EXPECT_FALSE(document.contains("diagnostics"));
  EXPECT_EQ(document["client_platform"], "windows");

  // Anything else under that name is the host's own key, kept as it came.
  for (const QString& host : {QStringLiteral(R"({"diagnostics":"not json"})"),
                              QStringLiteral(R"({"diagnostics":"[1,2]"})"),
                              QStringLiteral(R"({"diagnostics":"{}","other":1})")}) {
    // The first value is not JSON, the second is a list, and the third does hold an object but has
    // another member beside it, so the host text is not a plain envelope.
    SCOPED_TRACE(host.toStdString());
    DocumentWorld other;
    const json kept = parse(other.assemble(host));
    EXPECT_TRUE(kept.contains("diagnostics"));
    EXPECT_FALSE(kept.contains("format"));
  }
}

TEST(DiagnosticsDocumentTest, HostIdentityIsKeptWhileManifestAndPrivacyAreTheClients) {
  DocumentWorld w;
  const json document = parse(w.assemble(QStringLiteral(
      R"({"client_platform":"host-os","build":{"flavor":"host"},"build_number":"9",)"
      R"("client_update_manifest":{"status":"host"},"privacy":{"privacy_mode":false}})")));
  EXPECT_EQ(document["client_platform"], "host-os");
  // Comparing the whole object shows that the host's build is taken as it is: the client's channel
  // and build number are not merged into it, unlike the product settings, which are filled member
  // by member.
  EXPECT_EQ(document["build"], json({{"flavor", "host"}}));
  EXPECT_EQ(document["build_number"], "9");
  // Filled where the host said nothing.
  EXPECT_EQ(document["client_family"], "managed");
  EXPECT_EQ(document["app_version"], "0.3.11");
  EXPECT_EQ(document["client_update_manifest"]["platform"], "windows");
  EXPECT_EQ(document["privacy"]["privacy_mode"], true);
  EXPECT_EQ(document["privacy"]["raw_credentials_included"], false);

  // The host's keys keep their places; the client's follow in their order.
  std::vector<std::string> keys;
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  // ASSERT ends the test here if there are too few keys, before the indexing below could run past
  // the end of the vector.
  ASSERT_GE(keys.size(), 8u);
  EXPECT_EQ(keys[0], "client_platform");
  EXPECT_EQ(keys[1], "build");
  EXPECT_EQ(keys[2], "build_number");
  // The manifest and privacy values were replaced by the client's, yet they stay at positions 3
  // and 4, because assigning to an existing key of an ordered object does not move it.
  EXPECT_EQ(keys[3], "client_update_manifest");
  EXPECT_EQ(keys[4], "privacy");
  EXPECT_EQ(keys[5], "client_family");
  EXPECT_EQ(keys[6], "app_version");
}

TEST(DiagnosticsDocumentTest, WithoutHostIdentityTheBuildIsTheClients) {
  DocumentWorld w;
  const json document = parse(w.assemble(QStringLiteral("{}")));
  EXPECT_EQ(document["client_platform"], "windows");
  EXPECT_EQ(document["build_number"], "141");
  EXPECT_EQ(document["build"]["build_number"], "141");
  EXPECT_EQ(document["build"]["flavor"], "prod");
  // The sources carry no network check unless a test sets one, and the member is then left out.
  EXPECT_FALSE(document.contains("network_restriction_check"));
  EXPECT_TRUE(document.contains("support_summary"));
  EXPECT_TRUE(document.contains("network_diagnosis"));
  EXPECT_TRUE(document.contains("quick_summary"));
}

TEST(DiagnosticsDocumentTest, HostProductSettingsWinAndTheClientFillsTheRest) {
  DocumentWorld w;
  w.settings.autoConnect = true;
  w.selection.countryCode = QStringLiteral("DE");
  w.selection.protocolPreference = vpn::VpnProtocolPreference::fast;
  const json document = parse(
      w.assemble(QStringLiteral(R"({"product_settings":{"auto_connect":false,"host_only":"x"}})")));
  const json& product = document["product_settings"];
  // The client's own setting is true, so the false here can only have come from the host.
  EXPECT_EQ(product["auto_connect"], false);
  EXPECT_EQ(product["host_only"], "x");
  EXPECT_EQ(product["routing_mode"], "smart_tunnel");
  EXPECT_EQ(product["selected_country_code"], "DE");
  // The selection names a country but no server, and the missing choice is expressed by leaving
  // the member out, not by null.
  EXPECT_FALSE(product.contains("selected_server_id"));
  EXPECT_EQ(product["selected_transport_mode"], "fast");
}

TEST(DiagnosticsDocumentTest, NoUpdateStateWithinTwoSecondsReadsUnavailableAndStale) {
  struct Case {
    const char* name;
    bool subscriptionChecked;
    const char* freshness;
  };
  const Case cases[] = {
      {"checked subscription", true, "stale"},
      {"never checked", false, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentWorld w;
    w.subscription.checked = c.subscriptionChecked;
    // The refresh itself is not stale, so in the checked case "stale" comes from the update state
    // that never arrived. Without a subscription check the freshness is "unknown" instead.
    w.subscription.isStale = false;
    // The task is run by hand because assemble() advances three seconds in one step and would hide
    // the exact bound: still waiting at 1999 ms, finished at 2000 ms.
    auto result =
        SharedResult<QString>::fromTask(applyShellRedaction(QStringLiteral("{}"), w.sources()));
    w.clock.advance(1999ms);
    EXPECT_FALSE(result.isCompleted());
    w.clock.advance(1ms);
    ASSERT_TRUE(result.isCompleted());
    const json document = parse(testing::runTask(result.get()));
    // Equality of the whole object also proves that no check time or latest version is written
    // when there is no state.
    EXPECT_EQ(document["client_update_manifest"],
              json({{"platform", "windows"}, {"enforced", true}, {"status", "unavailable"}}));
    EXPECT_EQ(document["quick_summary"]["last_sync_freshness"], c.freshness);
    // Calling first() on an empty list is invalid, so the test stops here if nothing was logged.
    ASSERT_FALSE(w.logs.isEmpty());
    EXPECT_TRUE(w.logs.first().startsWith(
        QStringLiteral("[DIAGNOSTICS] Update manifest metadata unavailable: ")));
  }
}

TEST(DiagnosticsDocumentTest, UpdateStateMapsToItsStatus) {
  settings::UpdateRequirementState required;
  required.required = true;
  required.latestVersion = QStringLiteral("0.4.0");
  required.fetchedAt = *parseIso8601(u"2026-03-01T10:00:00Z");
  settings::UpdateRequirementState ignored;
  ignored.available = true;
  ignored.ignored = true;
  struct Case {
    const char* name;
    QString platform;
    std::optional<settings::UpdateRequirementState> state;
    const char* status;
  };
  const Case cases[] = {
      {"required", QStringLiteral("windows"), required, "required"},
      {"ignored", QStringLiteral("windows"), ignored, "ignored_available"},
      {"current", QStringLiteral("windows"), settings::UpdateRequirementState{}, "current"},
      {"not enforced", QStringLiteral("ios"), required, "system_managed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json manifest = updateManifestMetadata(c.platform, c.state);
    EXPECT_EQ(manifest["status"], c.status);
  }
  const json manifest = updateManifestMetadata(QStringLiteral("windows"), required);
  // The time was parsed from whole seconds, 10:00:00Z, and is written with three digits of
  // milliseconds.
  EXPECT_EQ(manifest["checked_at"], "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(manifest["latest_version"], "0.4.0");
  // The document and the middle argument are empty, so the single entry expected here stems from
  // the manifest's "required" status alone.
  EXPECT_EQ(quickSummaryAttention(json::object(), {}, manifest),
            QStringList{QStringLiteral("update_required")});
}

TEST(DiagnosticsDocumentTest, NetworkCheckReportAppearsOnlyAfterACheck) {
  DocumentWorld w;
  auto sources = w.sources();
  network::NetworkRestrictionReport report;
  // Set on a sources object held by the test, since assemble() builds its own and offers no way to
  // add a report.
  sources->networkCheck = report;
  auto result = SharedResult<QString>::fromTask(applyShellRedaction(QStringLiteral("{}"), sources));
  w.clock.advance(3s);
  const json document = parse(testing::runTask(result.get()));
  EXPECT_EQ(document["network_restriction_check"], report.toJson());
}

// The post of the document's network diagnosis.
struct PersistWorld {
  bool consent = true;
  std::optional<QString> token = QStringLiteral("token-1");
  std::vector<json> posts;
  QStringList logs;

  // Each step answers at once, so runTask() needs no clock and the closures over this world are
  // finished with before it returns.
  void persist(const QString& document) {
    auto io = std::make_shared<NetworkDiagnosisPersistence>();
    io->loadSettings = [this] {
      settings::SettingsSnapshot s;
      s.diagnosticsConsent = consent;
      return testing::readyTask(s);
    };
    io->mounted = [] { return true; };
    io->accessToken = [this] { return testing::readyTask(token); };
    io->post = [this](QString, json body) {
      posts.push_back(std::move(body));
      return testing::readyTask();
    };
    io->log = [this](const QString& line) { logs << line; };
    testing::runTask(persistNetworkDiagnosis(document, io));
  }
};

// Wraps the diagnosis under the key the assembled document uses, as text, which is the form
// persistNetworkDiagnosis() takes.
QString documentWithDiagnosis(const json& diagnosis) {
  return QString::fromStdString(json({{"network_diagnosis", diagnosis}}).dump(2));
}

json validDiagnosis() {
  NetworkDiagnosis d;
  d.taxonomy = NetworkDiagnosisTaxonomy::transportFailure;
  d.connectTimeMs = 1200;
  return d.toJson();
}

TEST(DiagnosticsDocumentTest, ConsentAndSessionGateTheDiagnosisPost) {
  json tooSlow = validDiagnosis();
  // Only the connect time differs from the valid diagnosis: 600001 in place of 1200 is enough for
  // nothing to be posted.
  tooSlow["connect_time_ms"] = 600001;
  struct Case {
    const char* name;
    bool consent;
    std::optional<QString> token;
    json diagnosis;
    std::size_t posts;
  };
  const Case cases[] = {
      {"consented and signed in", true, QStringLiteral("t"), validDiagnosis(), 1},
      {"consent off", false, QStringLiteral("t"), validDiagnosis(), 0},
      {"signed out", true, std::nullopt, validDiagnosis(), 0},
      {"rejected by the sanitiser", true, QStringLiteral("t"), tooSlow, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistWorld w;
    w.consent = c.consent;
    w.token = c.token;
    w.persist(documentWithDiagnosis(c.diagnosis));
    // Fatal on a mismatch, so that front() below is not called on an empty vector.
    ASSERT_EQ(w.posts.size(), c.posts);
    if (c.posts == 0) continue;
    const json& body = w.posts.front();
    EXPECT_EQ(body["schemaVersion"], 2);
    EXPECT_EQ(body["taxonomy"], "transport_failure");
    // The posted body renames the members, connect_time_ms becoming connectTimeMs, and keeps the
    // value. The loop below checks top-level keys only; values such as "transport_failure" keep
    // their underscores.
    EXPECT_EQ(body["connectTimeMs"], 1200);
    EXPECT_TRUE(body.contains("terminalStage"));
    for (auto it = body.begin(); it != body.end(); ++it) {
      EXPECT_EQ(it.key().find('_'), std::string::npos) << it.key();
    }
    EXPECT_FALSE(body.contains("occurredAt"));
  }
}

}  // namespace
}  // namespace qm::client::diagnostics
