/*
 * Pins the order and content of the connect targets that resolveVpnConnectCandidates derives from
 * a server catalogue, a platform, a routing mode and a saved selection. The tests build servers
 * with one helper, change the few fields that matter, and flatten the targets to short strings so
 * that order, protocol and rescue variant are compared at once. They move from ordering and
 * country fallback to the failure reasons when nothing can be offered, then to the skip log and to
 * smart routing with a known or unknown host. Only constants are shared, so the tests do not
 * depend on their order.
 */
#include "client/app/features/vpn/application/vpn_target_order.hpp"

#include <gtest/gtest.h>

namespace qm::client::vpn {
namespace {

using product_truth::CustomerConnectFailureException;
using product_truth::CustomerConnectFailureReason;
using runtime::RoutingMode;

const QString kWindows = QStringLiteral("windows");

// Gives a healthy server with no load, capacity, slots or capabilities set by this helper, and the
// id as its display name. Two such servers differ only by name, so a case that sets one field
// shows the effect of that field alone.
VpnCatalogServer server(const char* id, QStringList protocols, const char* country = "DE") {
  VpnCatalogServer s;
  s.id = QString::fromLatin1(id);
  s.displayName = s.id;
  s.countryCode = QString::fromLatin1(country);
  s.healthStatus = QStringLiteral("healthy");
  s.protocols = std::move(protocols);
  return s;
}

const QStringList kStable{QStringLiteral("xray.reality")};
const QStringList kFast{QStringLiteral("amneziawg")};

// "<id>/<protocol>[+xhttp]" per target.
QStringList names(const QList<ResolvedVpnConnectTarget>& targets) {
  QStringList out;
  for (const auto& t : targets) {
    out.append(t.serverId + u'/' + t.protocol +
               (t.transportRescue ? QStringLiteral("+xhttp") : QString()));
  }
  return out;
}

// The stable lane is s0, s1 and the fast lane f0, f1, both by rising load. Merged they give s0,
// f0, s1, f1. The rescue of s0 waits until f0 has had its turn, so both transports are tried
// before any rescue, while the rescue of s1 directly follows its base.
TEST(VpnTargetOrderTest, AutomaticInterleavesTransportsWithRescueVariantsAfterTheirBase) {
  auto s0 = server("s0", kStable);
  s0.loadPercent = 10;
  s0.capabilities = {{QStringLiteral("xhttp_rescue_available"), true}};
  auto s1 = server("s1", kStable);
  s1.loadPercent = 20;
  s1.capabilities = {{QStringLiteral("xhttp_rescue_available"), true}};
  auto f0 = server("f0", kFast);
  f0.loadPercent = 10;
  auto f1 = server("f1", kFast);
  f1.loadPercent = 20;
  // The catalogue is listed worst first on purpose: the expected order can then come only from
  // sorting, not from the input order.
  const QList<VpnCatalogServer> catalogue{f1, s1, f0, s0};
  ResolveVpnConnectOptions options;
  options.allowXhttpRescue = true;
  const auto targets = resolveVpnConnectCandidates(catalogue, kWindows, RoutingMode::fullTunnel,
                                                   VpnTargetSelection{}, options);
  EXPECT_EQ(names(targets),
            (QStringList{"s0/xray.reality", "f0/amneziawg", "s0/xray.reality+xhttp",
                         "s1/xray.reality", "s1/xray.reality+xhttp", "f1/amneziawg"}));
  // Each target carries its own transport mode, so one automatic result can mix stable and fast.
  // With no country in the selection, the targets name none either.
  EXPECT_EQ(targets[1].transportMode, VpnTransportMode::fast);
  EXPECT_FALSE(targets[0].selectionCountryCode);

  // Rescue only where allowed, and only on the rescue platforms.
  options.allowXhttpRescue = false;
  // Without rescue the six targets shrink to four: the two stable and two fast bases stay, and the
  // two xhttp variants go.
  EXPECT_EQ(names(resolveVpnConnectCandidates(catalogue, kWindows, RoutingMode::fullTunnel,
                                              VpnTargetSelection{}, options))
                .size(),
            4);
  options.allowXhttpRescue = true;
  // The option is on again and the servers still grant the capability, yet macos gets no rescue
  // variants: platform, option and server must all agree.
  EXPECT_EQ(
      names(resolveVpnConnectCandidates(catalogue, QStringLiteral("macos"), RoutingMode::fullTunnel,
                                        VpnTargetSelection{}, options))
          .size(),
      4);
}

// Each case starts from two servers that tie except for their names, and its setup bends one rule.
// An expected list with one id means the other server was not selectable; two ids show the sort
// order.
TEST(VpnTargetOrderTest, SelectabilityAndSortingKeys) {
  struct Case {
    const char* what;
    std::function<void(VpnCatalogServer& a, VpnCatalogServer& b)> setup;
    QStringList expected;  // ids in order
  };
  const Case cases[] = {
      {"ordinal display names",
       [](auto& a, auto& b) {
         // Names compare character by character, so "Berlin 10" comes before "Berlin 2" because
         // '1' sorts below '2'. A number-aware comparison would turn this round.
         a.displayName = QStringLiteral("Berlin 2");
         b.displayName = QStringLiteral("Berlin 10");
       },
       {"b", "a"}},
      {"load 100 is not selectable, 99 is",
       [](auto& a, auto& b) {
         // The load limit is exclusive: 99 still passes and 100 drops the server from the list
         // altogether, not just to its end.
         a.loadPercent = 100;
         b.loadPercent = 99;
       },
       {"b"}},
      {"padded Maintenance capability true blocks",
       [](auto& a, auto&) {
         // Capability names are matched after trimming and without regard to case, so this padded
         // spelling blocks the server just as "maintenance" does.
         a.capabilities = {{QStringLiteral(" Maintenance "), true}};
       },
       {"b"}},
      {"selectable false blocks",
       [](auto& a, auto&) {
         a.capabilities = {{QStringLiteral("selectable"), false}};
       },
       {"b"}},
      {"selectable as the text false does not block",
       [](auto& a, auto& b) {
         // Only a boolean false blocks. The text "false" is ignored, so a stays in the list and
         // leads with load 10 against 50.
         a.capabilities = {{QStringLiteral("selectable"), QStringLiteral("false")}};
         a.loadPercent = 10;
         b.loadPercent = 50;
       },
       {"a", "b"}},
      {"healthy before degraded before unknown",
       [](auto& a, auto& b) {
         // A padded "Warning" counts as degraded and a missing status as unknown. Degraded ranks
         // higher, and a load of 90 does not push a behind b.
         a.healthStatus = QStringLiteral(" Warning ");
         b.healthStatus = std::nullopt;
         a.loadPercent = 90;
       },
       {"a", "b"}},
      {"recommended protocol, Reality alias",
       [](auto&, auto& b) { b.recommendedProtocol = QStringLiteral("xray.vless.reality"); },
       {"b", "a"}},
      {"capacity before load, missing last",
       [](auto& a, auto& b) {
         // By load alone a would win with 1 per cent. A known remaining capacity, even one as low
         // as 5, ranks ahead of a missing one, and capacity is compared first.
         a.loadPercent = 1;
         b.capacityRemainingPercent = 5;
       },
       {"b", "a"}},
      {"distant region ranked last",
       [](auto& a, auto& b) {
         // The country code is padded and in lower case, yet it is still recognised as the distant
         // one. By name a would otherwise come first.
         a.countryCode = QStringLiteral(" us");
         b.countryCode = QStringLiteral("DE");
       },
       {"b", "a"}},
  };
  for (const Case& c : cases) {
    // The two servers spell the stable protocol differently. Both spellings must count as the same
    // protocol, or a would be missing from every expected list that names it.
    auto a = server("a", {QStringLiteral("xray.vless.reality")});
    auto b = server("b", kStable);
    c.setup(a, b);
    VpnTargetSelection selection;
    // A fixed stable preference keeps the result to one lane, so the ids map straight to the sort
    // order with no interleaving.
    selection.preference = VpnProtocolPreference::stable;
    const auto targets =
        resolveVpnConnectCandidates({a, b}, kWindows, RoutingMode::fullTunnel, selection);
    QStringList ids;
    for (const auto& t : targets) ids.append(t.serverId);
    EXPECT_EQ(ids, c.expected) << c.what;
  }
}

// One catalogue serves four selections: two stable servers in DE, one fast server in NL, and a
// stable NL server that is down and must never appear.
TEST(VpnTargetOrderTest, CountryScopeAndFallback) {
  auto de1 = server("de1", kStable, "DE");
  de1.loadPercent = 30;
  auto de2 = server("de2", kStable, "DE");
  de2.loadPercent = 10;
  auto nl = server("nl", kFast, "NL");
  auto nlDown = server("nl-down", kStable, "NL");
  nlDown.healthStatus = QStringLiteral("down");
  const QList<VpnCatalogServer> catalogue{de1, de2, nl, nlDown};

  // Automatic with a country that has stable servers only: no fast target.
  VpnTargetSelection germany{QStringLiteral(" de "), std::nullopt,
                             VpnProtocolPreference::automatic};
  // The padded lower-case " de " matches DE. Load decides between the two servers, 10 before 30,
  // and the fast server in NL is not mixed in, because the country already has something to offer.
  auto targets = resolveVpnConnectCandidates(catalogue, kWindows, RoutingMode::fullTunnel, germany);
  EXPECT_EQ(names(targets), (QStringList{"de2/xray.reality", "de1/xray.reality"}));
  EXPECT_EQ(targets[1].selectionCountryCode, QStringLiteral("DE"));
  // The selection fields describe the choice, not the target that carries them: the target for de1
  // still names de2, the best server of the country.
  EXPECT_EQ(targets[1].selectionServerId, QStringLiteral("de2"));

  // Automatic where nothing of the country is selectable: the global best of
  // both transports, still carrying the saved country.
  VpnTargetSelection france{QStringLiteral("FR"), std::nullopt, VpnProtocolPreference::automatic};
  targets = resolveVpnConnectCandidates(catalogue, kWindows, RoutingMode::fullTunnel, france);
  // With nothing in FR, both lanes are built from the whole catalogue: de2 and de1 for stable, nl
  // for fast, merged in turn. The targets keep FR as the chosen country but name no selected
  // server, since FR has none.
  EXPECT_EQ(names(targets), (QStringList{"de2/xray.reality", "nl/amneziawg", "de1/xray.reality"}));
  EXPECT_EQ(targets[0].selectionCountryCode, QStringLiteral("FR"));
  EXPECT_FALSE(targets[0].selectionServerId);

  // Fast preferred in a country without fast servers: the global best.
  VpnTargetSelection fastGermany{QStringLiteral("DE"), QStringLiteral("de1"),
                                 VpnProtocolPreference::fast};
  // The saved server de1 speaks only the stable protocol, so it cannot serve a fast preference.
  // The search leaves DE and does not switch the transport.
  targets = resolveVpnConnectCandidates(catalogue, kWindows, RoutingMode::fullTunnel, fastGermany);
  EXPECT_EQ(names(targets), QStringList{"nl/amneziawg"});

  // A saved server without a country plays no part.
  VpnTargetSelection idOnly{std::nullopt, QStringLiteral("de1"), VpnProtocolPreference::stable};
  // Were the saved id honoured, de1 would lead. Without a country it is ignored, so de2 wins with
  // load 10 against 30.
  targets = resolveVpnConnectCandidates(catalogue, kWindows, RoutingMode::fullTunnel, idOnly);
  EXPECT_EQ(targets[0].serverId, QStringLiteral("de2"));
  EXPECT_FALSE(targets[0].selectionCountryCode);
}

TEST(VpnTargetOrderTest, FailuresNameTheirReason) {
  // Draining and "Maintenance" both count as maintenance, whatever their case. The full server is
  // healthy but has no free slots, which makes it unavailable for a different reason.
  auto draining = server("d", kStable);
  draining.healthStatus = QStringLiteral("draining");
  auto maintenance = server("m", kStable);
  maintenance.healthStatus = QStringLiteral("Maintenance");
  auto full = server("f", kStable);
  full.availableSlots = 0;
  VpnTargetSelection stable{std::nullopt, std::nullopt, VpnProtocolPreference::stable};
  struct Case {
    const char* what;
    QList<VpnCatalogServer> catalogue;
    VpnTargetSelection selection;
    QString platform;
    CustomerConnectFailureReason reason;
  };
  // Maintenance is reported only if it explains every candidate: draining with maintenance gives
  // it, while draining with a full server gives serverUnavailable. The "web" case fails although
  // its server offers amneziawg, because the platform does not support the fast transport.
  const Case cases[] = {
      {"no servers", {}, stable, kWindows, CustomerConnectFailureReason::noServers},
      {"no server supports it",
       {server("x", kFast)},
       stable,
       kWindows,
       CustomerConnectFailureReason::protocolUnsupported},
      {"all in maintenance",
       {draining, maintenance},
       stable,
       kWindows,
       CustomerConnectFailureReason::maintenance},
      {"none selectable",
       {draining, full},
       stable,
       kWindows,
       CustomerConnectFailureReason::serverUnavailable},
      {"fast where there is none",
       {server("x", kFast)},
       {std::nullopt, std::nullopt, VpnProtocolPreference::fast},
       QStringLiteral("web"),
       CustomerConnectFailureReason::protocolUnsupported},
      {"automatic, nothing anywhere",
       {draining, maintenance},
       {std::nullopt, std::nullopt, VpnProtocolPreference::automatic},
       kWindows,
       CustomerConnectFailureReason::maintenance},
  };
  for (const Case& c : cases) {
    try {
      resolveVpnConnectCandidates(c.catalogue, c.platform, RoutingMode::fullTunnel, c.selection);
      // Reaching this line means a target list came back where an exception was due. Without it
      // such a case would pass unnoticed, as the checks sit in the catch block.
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const CustomerConnectFailureException& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.what;
      if (c.reason == CustomerConnectFailureReason::noServers) {
        EXPECT_STREQ(e.what(), "No VPN servers available");
      }
    }
  }
}

// Stable chosen with a country whose only server speaks the fast protocol:
// the connect falls back to another country, and the log says which servers
// of the chosen country were left out and why, each once.
TEST(VpnTargetOrderTest, SkippedServersOfTheChosenCountryAreToldWithTheirReason) {
  // Each LV server fails the stable choice for a reason of its own: wrong protocol, load of 100, a
  // blocking capability, and a status that is down. That gives one log line for each, in catalogue
  // order, and then the fallback line.
  auto lv = server("lv-1", kFast, "LV");
  auto lvFull = server("lv-2", kStable, "LV");
  lvFull.loadPercent = 100;
  auto lvBlocked = server("lv-3", kStable, "LV");
  lvBlocked.capabilities = {{QStringLiteral("maintenance"), true}};
  auto lvDown = server("lv-4", kStable, "LV");
  lvDown.healthStatus = QStringLiteral(" Down ");
  auto de = server("de-1", kStable, "DE");
  auto nl = server("nl-1", kFast, "NL");
  const QList<VpnCatalogServer> catalogue{lv, lvFull, lvBlocked, lvDown, de, nl};
  struct Case {
    const char* what;
    VpnTargetSelection selection;
    QStringList targets;
    QStringList told;
  };
  // For a fast choice lv-1 qualifies, so there is no fallback line. The other three are reported
  // as not offering the protocol, although they are also full, blocked or down: the protocol is
  // checked first. The DE and NL servers lie outside the chosen country and are not mentioned.
  const Case cases[] = {
      {"stable in Latvia",
       {QStringLiteral("lv"), std::nullopt, VpnProtocolPreference::stable},
       {"de-1/xray.reality"},
       {"[CONNECT-SELECT] skipped lv-1 (LV) for xray.reality: protocol not offered",
        "[CONNECT-SELECT] skipped lv-2 (LV) for xray.reality: fully loaded",
        "[CONNECT-SELECT] skipped lv-3 (LV) for xray.reality: a capability blocks it",
        "[CONNECT-SELECT] skipped lv-4 (LV) for xray.reality: health down",
        "[CONNECT-SELECT] no healthy xray.reality server in LV; falling back to global best"}},
      {"fast in Latvia: nothing passed over is told but the other protocol's servers",
       {QStringLiteral("LV"), std::nullopt, VpnProtocolPreference::fast},
       {"lv-1/amneziawg"},
       {"[CONNECT-SELECT] skipped lv-2 (LV) for amneziawg: protocol not offered",
        "[CONNECT-SELECT] skipped lv-3 (LV) for amneziawg: protocol not offered",
        "[CONNECT-SELECT] skipped lv-4 (LV) for amneziawg: protocol not offered"}},
  };
  for (const Case& c : cases) {
    QStringList told;
    ResolveVpnConnectOptions options;
    // The callback writes to a local list by reference, which holds because the resolver calls it
    // before returning.
    options.noteSkipped = [&told](const QString& line) { told.append(line); };
    const auto targets = resolveVpnConnectCandidates(catalogue, kWindows, RoutingMode::fullTunnel,
                                                     c.selection, options);
    EXPECT_EQ(names(targets), c.targets) << c.what;
    EXPECT_EQ(told, c.told) << c.what;
  }
}

// Smart routing leans on what the host runs. A host that answered without
// the smart core keeps a country out of the smart lane; a host that could not
// be read (unknown) drops nothing: the server's own capability decides, and
// no routing mode is changed or refused on its account.
TEST(VpnTargetOrderTest, AHostWhoseAbilitiesAreUnknownDropsNothingFromTheSmartLane) {
  auto lv = server("lv-1", kFast, "LV");
  lv.capabilities = {{QStringLiteral("awg_smart_core_v1_windows"), true}};
  const auto de = server("de-1", kStable, "DE");
  const std::set<QString> smartCore{QStringLiteral("awg_smart_core_v1")};
  // An optional without a value means the host was not read. An empty set means the host answered
  // and has no capabilities. The two must stay distinct, as the cases below expect different
  // targets for them.
  const std::optional<std::set<QString>> unknown;
  const VpnTargetSelection latvia{QStringLiteral("LV"), std::nullopt,
                                  VpnProtocolPreference::automatic};
  struct Case {
    const char* what;
    std::optional<std::set<QString>> host;
    QStringList targets;
  };
  // The LV server is fast only, so smart routing there needs the smart core. When the host is
  // known to lack it, LV has nothing left and the stable server in DE takes over.
  const Case cases[] = {
      {"the smart core", smartCore, {"lv-1/amneziawg"}},
      {"no smart core", std::set<QString>{}, {"de-1/xray.reality"}},
      {"unknown", unknown, {"lv-1/amneziawg"}},
  };
  for (const Case& c : cases) {
    ResolveVpnConnectOptions options;
    options.nativeRuntimeCapabilities = c.host;
    const auto targets =
        resolveVpnConnectCandidates({lv, de}, kWindows, RoutingMode::smartTunnel, latvia, options);
    EXPECT_EQ(names(targets), c.targets) << c.what;
    // The mode stays smart in all three cases, also for the stable fallback, so losing the country
    // does not cost the person the chosen routing.
    EXPECT_EQ(targets.front().routingMode, RoutingMode::smartTunnel) << c.what;
  }

  // Fast and smart with no smart server: refused for a host with the smart
  // core; with the host unknown, the full tunnel for this connect alone.
  const VpnTargetSelection fast{std::nullopt, std::nullopt, VpnProtocolPreference::fast};
  ResolveVpnConnectOptions options;
  options.nativeRuntimeCapabilities = smartCore;
  // The fi-1 server lacks the windows smart capability. With a capable host the missing part is
  // certain, so the resolver throws and does not weaken the routing.
  EXPECT_THROW(resolveVpnConnectCandidates({server("fi-1", kFast, "FI")}, kWindows,
                                           RoutingMode::smartTunnel, fast, options),
               CustomerConnectFailureException);
  options.nativeRuntimeCapabilities = unknown;
  const auto targets = resolveVpnConnectCandidates({server("fi-1", kFast, "FI")}, kWindows,
                                                   RoutingMode::smartTunnel, fast, options);
  EXPECT_EQ(names(targets), QStringList{"fi-1/amneziawg"});
  // The routing mode is read from the target, not from the request, so the downgrade to the full
  // tunnel is visible to whoever uses the target.
  EXPECT_EQ(targets.front().routingMode, RoutingMode::fullTunnel);
}

}  // namespace
}  // namespace qm::client::vpn
