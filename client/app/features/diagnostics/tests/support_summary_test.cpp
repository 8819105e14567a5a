/*
 * Covers the classification of app state into a support category and the reduced blocks built for
 * the quick, support and deep diagnostics tiers. Classification starts from an idle baseline that
 * each case alters, then compares category, primary signal and the needs-support flag. The tier
 * tests compare serialised JSON, so key order and omitted fields count as part of the result.
 */
#include "client/app/features/diagnostics/domain/support_summary.hpp"

#include <gtest/gtest.h>

#include "client/app/features/diagnostics/domain/diagnostics_tiers.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/subscription/domain/subscription_refresh_status.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;
using tunnel::TunnelErrorCode;
using tunnel::TunnelPhase;

// A baseline in which nothing is wrong: built unchanged it yields category unknown with signal
// idle and no need for support. The notification status is marked as checked, so a case can
// simulate a denial by changing granted alone.
struct Inputs {
  vpn::ConnectTelemetryStatus telemetry;
  vpn::ConnectivityProbeStatus probe;
  vpn::ForegroundNotificationPermissionStatus notification{.checked = true};
  vpn::RuntimeRefreshStatus runtime;
  settings::SettingsSnapshot settings;
  subscription::SubscriptionRefreshStatus subscription;
  tunnel::TunnelSnapshot::Fields snapshot{.phase = TunnelPhase::idle};

  // The snapshot is made from its fields at this point, so changes have to be applied before
  // build() is called.
  DiagnosticsSupportSummary build() const {
    return buildDiagnosticsSupportSummary(telemetry, probe, notification, runtime, settings,
                                          subscription, tunnel::TunnelSnapshot(snapshot));
  }
};

TEST(SupportSummaryTest, ClassificationRules) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> set;
    DiagnosticsSupportCategory category;
    const char* primarySignal;
    bool needsSupport;
  };
  // Each case changes as little as possible from the baseline, so the expected category can be
  // traced to the fields it sets. The connected case without a probe needs support although its
  // category is unknown, whereas idle does not. A checked subscription with canConnect left unset
  // stays unknown; it takes an explicit false to get the subscription category.
  const Case cases[] = {
      {"network before engine",
       [](Inputs& in) {
         // Two errors compete here. The raw DNS text decides the category, networkPath, while the
         // typed code still supplies the primary signal.
         in.snapshot.lastErrorCode = TunnelErrorCode::killSwitchArmFailed;
         in.snapshot.rawLastErrorCode = QStringLiteral("dns_probe_failed");
       },
       DiagnosticsSupportCategory::networkPath, "kill_switch_arm_failed", true},
      {"connected, probe not run", [](Inputs& in) { in.snapshot.phase = TunnelPhase::connected; },
       DiagnosticsSupportCategory::unknown, "connected", true},
      {"idle", [](Inputs&) {}, DiagnosticsSupportCategory::unknown, "idle", false},
      {"healthy",
       [](Inputs& in) {
         // All three are needed for connectionOk: without a probe result, the earlier connected
         // case stays unknown.
         in.snapshot.phase = TunnelPhase::connected;
         in.probe.hasProbe = true;
         in.probe.success = true;
       },
       DiagnosticsSupportCategory::connectionOk, "connected_probe_ok", false},
      {"can connect unknown", [](Inputs& in) { in.subscription.checked = true; },
       DiagnosticsSupportCategory::unknown, "idle", false},
      {"cannot connect", [](Inputs& in) { in.subscription.canConnect = false; },
       DiagnosticsSupportCategory::subscription, "idle", true},
      {"raw runtime family",
       [](Inputs& in) {
         // Matching tolerates upper case, the hyphen and outer spaces, but the reported signal is
         // just trimmed and keeps its original spelling.
         in.snapshot.rawLastErrorCode = QStringLiteral(" Runtime-Bundle Expired ");
       },
       DiagnosticsSupportCategory::runtimeProfile, "Runtime-Bundle Expired", true},
      {"notifications denied", [](Inputs& in) { in.notification.granted = false; },
       DiagnosticsSupportCategory::permission, "post_notifications_denied", true},
      {"permission phase", [](Inputs& in) { in.snapshot.phase = TunnelPhase::permissionRequired; },
       DiagnosticsSupportCategory::permission, "permissionRequired", true},
      {"update",
       [](Inputs& in) { in.snapshot.rawLastErrorCode = QStringLiteral("MIN_CLIENT_VERSION"); },
       DiagnosticsSupportCategory::update, "MIN_CLIENT_VERSION", true},
      {"local state",
       [](Inputs& in) { in.snapshot.lastErrorCode = TunnelErrorCode::noActiveSession; },
       DiagnosticsSupportCategory::localState, "no_active_session", true},
      {"runtime due without lease",
       [](Inputs& in) {
         // A runtime refresh that is supported and due is enough for the runtimeProfile category,
         // even while the tunnel is idle and no error is recorded.
         in.runtime.supported = true;
         in.runtime.due = true;
       },
       DiagnosticsSupportCategory::runtimeProfile, "idle", true},
  };
  // A fresh Inputs for each case keeps one case's changes from leaking into the next.
  for (const auto& c : cases) {
    Inputs in;
    c.set(in);
    const auto s = in.build();
    EXPECT_EQ(s.category, c.category) << c.name;
    EXPECT_EQ(s.primarySignal.toStdString(), c.primarySignal) << c.name;
    EXPECT_EQ(s.needsSupport, c.needsSupport) << c.name;
  }
}

TEST(SupportSummaryTest, JsonAndObservations) {
  Inputs idle;
  // Only the start of the output is compared, up to the observations key, so this fixes the order
  // and values of the leading fields without tying the test to the contents of observations.
  const std::string head =
      R"({"format":"quellmark.support_summary.v1","category":"unknown","severity":"info",)"
      R"("primary_signal":"idle","needs_support":false,"support_topic":"unknown","observations")";
  EXPECT_EQ(idle.build().toJson().dump().substr(0, head.size()), head);

  Inputs in;
  in.snapshot.phase = TunnelPhase::connected;
  // The code carries an address on purpose. It must still classify as engine, although the tunnel
  // is connected, while observations reduce it to a flag saying that a raw code was present.
  in.snapshot.rawLastErrorCode = QStringLiteral("engine_crashed at 10.0.0.1");
  in.settings.killSwitch = settings::KillSwitchMode::off;
  const json j = in.build().toJson();
  EXPECT_EQ(j["category"], "engine");
  EXPECT_EQ(j["next_user_action"],
            "Перезапустите Quellmark. Если ошибка повторится, соберите отчёт и отправьте его в "
            "поддержку.");
  EXPECT_EQ(j["triage_hints"].size(), 3u);
  const json& o = j["observations"];
  EXPECT_EQ(o["raw_last_error_code_present"], true);
  EXPECT_EQ(o["kill_switch_requested"], false);
  EXPECT_EQ(o["settings_routing_mode"], "smart_tunnel");
  EXPECT_EQ(o.dump().find("10.0.0.1"), std::string::npos);
  EXPECT_EQ(o.begin().key(), "phase");
}

TEST(DiagnosticsTiersTest, SanitizedSummaryAndBlocks) {
  // Fields are kept by name and type and written in a fixed order: needs_support comes before
  // category in the input but after it in the output. The numeric severity and the free-text
  // next_user_action are dropped, while strings and booleans pass for the kept fields.
  EXPECT_EQ(sanitizeSupportSummary(
                json::parse(R"({"severity":3,"needs_support":"yes","category":"engine",)"
                            R"("primary_signal":true,"next_user_action":"x"})"))
                ->dump(),
            R"({"category":"engine","primary_signal":true,"needs_support":"yes"})");
  // When no accepted field remains, or the input is not an object, the result is empty rather than
  // an empty object.
  EXPECT_FALSE(
      sanitizeSupportSummary(json::parse(R"({"next_user_action":"x","observations":{}})")));
  EXPECT_FALSE(sanitizeSupportSummary(json::array()));

  // Lists are trimmed, stripped of blanks and deduplicated after trimming: " a ", "a", "c" become
  // a and c. The null string and the summary that sanitises to nothing leave no key behind.
  const json quick = buildQuickDiagnosticsSnapshot(
      {QStringLiteral(" b "), QStringLiteral("")}, QStringLiteral("connected"),
      QStringLiteral("fresh"), QString(),
      {QStringLiteral(" a "), QStringLiteral("a"), QStringLiteral("c")},
      json::parse(R"({"next_user_action":"x"})"));
  EXPECT_EQ(quick.dump(), R"({"format":"quellmark.diagnostics_tier.quick.v1","tier":"quick",)"
                          R"("current_state":"connected","last_sync_freshness":"fresh",)"
                          R"("stable_check_ids":["a","c"],"attention":["b"]})");

  // Attachments are cut down to name and source, so size_bytes and kind disappear, but
  // attachment_count still reports both entries.
  const json support = buildSupportTierMetadata(
      json::parse(R"([{"name":"a.zip","size_bytes":3,"source":"s"},{"kind":1,"name":"n"}])"),
      QStringLiteral("quellmark:other:abc"), QStringLiteral("other"),
      json::parse(R"({"category":"engine"})"), QStringLiteral("QM-OTHER-ABC"));
  EXPECT_EQ(support.dump(), R"({"format":"quellmark.diagnostics_tier.support.v1","tier":"support",)"
                            R"("issue_type":"other","support_tag":"QM-OTHER-ABC",)"
                            R"("correlation_handle":"quellmark:other:abc","attachment_count":2,)"
                            R"("attachments":[{"name":"a.zip","source":"s"},{"name":"n"}],)"
                            R"("support_summary":{"category":"engine"}})");

  // The unavailable section b has no check_id and therefore does not degrade the result. With
  // ring_log empty, the host_diagnostics entry is what makes includes_structured_logs true.
  EXPECT_EQ(buildDeepDiagnosticsTierMetadata(
                json::parse(R"({"ring_log":[],"host_diagnostics":{"k":1},"section_availability":[)"
                            R"({"section":"a","state":"available","check_id":"x"},)"
                            R"({"section":"b","state":"unavailable"}]})"))
                .dump(),
            R"({"format":"quellmark.diagnostics_tier.deep.v1","tier":"deep",)"
            R"("availability_state":"available","includes_structured_logs":true})");
  // The same unavailable section now has a check_id, so the state becomes degraded and the section
  // is listed, without its empty reason. With no host diagnostics and an empty log, the structured
  // logs flag turns false.
  EXPECT_EQ(
      buildDeepDiagnosticsTierMetadata(
          json::parse(R"({"ring_log":[],"section_availability":[)"
                      R"({"section":"b","state":"unavailable","check_id":"c","reason":""}]})"))
          .dump(),
      R"({"format":"quellmark.diagnostics_tier.deep.v1","tier":"deep",)"
      R"("availability_state":"degraded","includes_structured_logs":false,)"
      R"("section_availability":[{"section":"b","state":"unavailable","check_id":"c"}]})");
}

}  // namespace
}  // namespace qm::client::diagnostics
