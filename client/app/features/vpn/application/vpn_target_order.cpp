/*
 * Turns the server catalogue, the platform, the routing mode and the person's selection into the
 * ordered list of targets a connect may try. For each permitted transport the policy names a
 * protocol; the servers offering it are filtered, sorted best first and turned into targets.
 * Rescue variants are then added and, for an automatic choice, the transports are interleaved. A
 * forced transport fails at once with its own reason, while an automatic one remembers its first
 * failure and throws it only if no transport gives a target. The working lists hold pointers into
 * the caller's catalogue, which must stay unchanged during the call.
 */
#include "client/app/features/vpn/application/vpn_target_order.hpp"

#include <algorithm>
#include <utility>

#include <QVariantMap>

#include "client/app/features/catalog/domain/vpn_capabilities.hpp"
#include "client/app/features/catalog/domain/vpn_catalog_server.hpp"
#include "client/core/logging.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::vpn {
namespace {

using product_truth::CustomerConnectFailureException;
using product_truth::CustomerConnectFailureReason;
using runtime::RoutingMode;
using runtime::TunnelProtocol;

const QString kReality = QStringLiteral("xray.reality");

// The comparison is exact, so callers must bring the value to the case of the set first: lower
// case for health words, upper case for country codes.
bool inSet(const QString& value, std::initializer_list<const char16_t*> members) {
  return std::any_of(members.begin(), members.end(),
                     [&](const char16_t* m) { return value == QStringView(m); });
}

bool isHealthy(const QString& s) {
  return inSet(s, {u"eligible", u"healthy", u"ok", u"online", u"ready"});
}
bool isDegraded(const QString& s) {
  return inSet(s, {u"degraded", u"limited", u"warning"});
}
bool isDistantRegion(const QString& code) {
  return inSet(code, {u"US", u"CA", u"MX", u"BR", u"AR", u"CL", u"AU", u"NZ", u"JP", u"SG"});
}

// A blank code counts as no country at all, so " de " gives "DE" while "  " gives none and the
// search stays global.
std::optional<QString> normalizeCountryCode(const std::optional<QString>& code) {
  if (!code) return std::nullopt;
  const QString c = trimUnicode(*code).toUpper();
  if (c.isEmpty()) return std::nullopt;
  return c;
}

// Unlike a country code, the value keeps its case; only surrounding space is dropped, and a blank
// value becomes none.
std::optional<QString> normalizeSelectionValue(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  const QString v = trimUnicode(*value);
  if (v.isEmpty()) return std::nullopt;
  return v;
}

std::optional<QString> normalizedHealthStatus(const VpnCatalogServer& server) {
  if (!server.healthStatus) return std::nullopt;
  const QString s = trimUnicode(*server.healthStatus).toLower();
  if (s.isEmpty()) return std::nullopt;
  return s;
}

bool isRealityProtocol(const QString& protocol) {
  return protocol == u"xray.reality" || protocol == u"xray.vless.reality";
}

QString canonicalProtocol(const QString& protocol) {
  return isRealityProtocol(protocol) ? kReality : protocol;
}

// Only the server's side is brought to the canonical name, so `protocol` must already be
// canonical: a server listing "xray.vless.reality" matches "xray.reality", but asking for
// "xray.vless.reality" would match no server.
bool supportsProtocol(const VpnCatalogServer& server, const QString& protocol) {
  return std::any_of(server.protocols.begin(), server.protocols.end(),
                     [&](const QString& p) { return canonicalProtocol(p) == protocol; });
}

// The type is checked before the value because QVariant converts freely: the number 1 would
// otherwise pass as true.
bool isBoolean(const QVariant& value, bool expected) {
  return value.typeId() == QMetaType::Bool && value.toBool() == expected;
}

// The shared rule sees the boolean flags; a flag of another kind (a text
// "false", a number) blocks nothing here.
bool hasBlockingBooleanCapability(const VpnCatalogServer& server) {
  VpnCapabilityMap flags;
  for (const auto& [key, value] : server.capabilities) {
    if (value.typeId() == QMetaType::Bool) flags.append({key, value.toBool()});
  }
  return hasBlockingCapability(flags);
}

// Why the server cannot take a connection; none: it can.
std::optional<QString> unselectableReason(const VpnCatalogServer& server) {
  // The checks run in a fixed order and the first hit is the reason told, so a server that is both
  // blocked and full is reported as blocked. A missing figure rules nothing out. The limits are
  // inclusive: a load of 99 passes and 100 does not, one free slot passes and 0 does not.
  if (hasBlockingBooleanCapability(server)) return QStringLiteral("a capability blocks it");
  if (hasUnselectableHealthStatus(server.healthStatus)) {
    return QStringLiteral("health ") + trimUnicode(*server.healthStatus).toLower();
  }
  if (server.availableSlots && *server.availableSlots <= 0) return QStringLiteral("no free slots");
  if (server.capacityRemainingPercent && *server.capacityRemainingPercent <= 0) {
    return QStringLiteral("no capacity left");
  }
  if (server.loadPercent && *server.loadPercent >= 100) return QStringLiteral("fully loaded");
  return std::nullopt;
}

// The skip lines of one resolution, each told once, in order. With a
// country chosen, only its servers' skips are told: the rest were never in
// question.
class SkipNotes {
 public:
  SkipNotes(const std::function<void(const QString&)>& sink, std::optional<QString> country)
      : sink_(sink), country_(std::move(country)) {}
  bool wanted() const { return static_cast<bool>(sink_); }
  void skipped(const VpnCatalogServer& server, const QString& protocol, const QString& why) {
    if (!sink_) return;
    if (country_ && trimUnicode(server.countryCode).toUpper() != *country_) return;
    tell(QStringLiteral("[CONNECT-SELECT] skipped ") + server.id + QStringLiteral(" (") +
         trimUnicode(server.countryCode).toUpper() + QStringLiteral(") for ") + protocol +
         QStringLiteral(": ") + why);
  }
  void tell(const QString& line) {
    // The whole line is the key. An automatic resolution may go through the same protocol in two
    // passes, and without this check each skip would be told again in the second.
    if (!sink_ || told_.contains(line)) return;
    told_.append(line);
    sink_(line);
  }

 private:
  // Held by reference, so the function given to the constructor must outlive this object; in the
  // resolution it belongs to the caller's options.
  const std::function<void(const QString&)>& sink_;
  std::optional<QString> country_;
  QStringList told_;
};

// Lower is better. A missing status and a word in neither set both rank 2, behind a degraded
// server, because nothing is known in their favour.
int healthRank(const VpnCatalogServer& server) {
  const auto status = normalizedHealthStatus(server);
  if (status && isHealthy(*status)) return 0;
  if (status && isDegraded(*status)) return 1;
  return 2;
}

// -1 when a comes first, 1 when b does, 0 when this key does not decide.
// A missing value always comes after a present one.
int compareOptional(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b,
                    bool descending) {
  // Presence is settled before direction, so a missing value loses in both orders. After that,
  // descending 80 against 50 gives -1 (80 is not less, and the flag turns that round), and
  // ascending 20 against 60 gives -1 as well.
  if (a.has_value() != b.has_value()) return a ? -1 : 1;
  if (!a || *a == *b) return 0;
  return (*a < *b) != descending ? -1 : 1;
}

// Returns whether a goes before b, as std::sort needs: the same keys are read from both sides and
// equal servers give false. The first key that differs decides, so a server recommending this
// protocol beats one with more capacity left, and load counts only when the capacity figures tie.
// Distant regions matter only after all the measured figures are equal. The name and then the id
// make the order repeatable for servers with different ids.
bool compareAutoCandidates(const VpnCatalogServer& a, const VpnCatalogServer& b,
                           const QString& protocol) {
  if (healthRank(a) != healthRank(b)) return healthRank(a) < healthRank(b);
  const auto recommends = [&](const VpnCatalogServer& s) {
    return s.recommendedProtocol && !s.recommendedProtocol->isEmpty() &&
           canonicalProtocol(*s.recommendedProtocol) == protocol;
  };
  if (recommends(a) != recommends(b)) return recommends(a);
  for (const int order :
       {compareOptional(a.capacityRemainingPercent, b.capacityRemainingPercent, true),
        compareOptional(a.loadPercent, b.loadPercent, false),
        compareOptional(a.latencyHintMs, b.latencyHintMs, false),
        compareOptional(a.availableSlots, b.availableSlots, true)}) {
    if (order != 0) return order < 0;
  }
  const int regionA = isDistantRegion(trimUnicode(a.countryCode).toUpper()) ? 1 : 0;
  const int regionB = isDistantRegion(trimUnicode(b.countryCode).toUpper()) ? 1 : 0;
  if (regionA != regionB) return regionA < regionB;
  if (a.displayName != b.displayName) return a.displayName < b.displayName;
  return a.id < b.id;
}

// One candidate together with the selection to record on its target. `server` points into the
// caller's catalogue and is not owned.
struct ServerSelection {
  const VpnCatalogServer* server;
  std::optional<QString> selectionCountryCode;
  std::optional<QString> selectionServerId;
};

[[noreturn]] void fail(CustomerConnectFailureReason reason, const QString& message) {
  throw CustomerConnectFailureException(reason, message);
}

std::vector<ServerSelection> resolveServerCandidates(
    bool allowGlobalFallback, const QList<const VpnCatalogServer*>& catalogue,
    const QString& protocol, const VpnTargetSelection& selection, SkipNotes& notes) {
  const auto country = normalizeCountryCode(selection.countryCode);
  QList<const VpnCatalogServer*> supporting;
  for (const auto* s : catalogue) {
    if (supportsProtocol(*s, protocol)) {
      supporting.append(s);
    } else {
      notes.skipped(*s, protocol, QStringLiteral("protocol not offered"));
    }
  }
  // Checked before availability so that the two failures stay apart: here no server offers the
  // protocol, below some do but none can take a connection.
  if (supporting.isEmpty()) {
    fail(CustomerConnectFailureReason::protocolUnsupported,
         QStringLiteral("No server supports ") + protocol);
  }
  QList<const VpnCatalogServer*> selectable;
  for (const auto* s : supporting) {
    if (const auto why = unselectableReason(*s)) {
      notes.skipped(*s, protocol, *why);
    } else {
      selectable.append(s);
    }
  }
  if (selectable.isEmpty()) {
    // Maintenance is reported only when it explains every server that offers the protocol. With
    // one server draining and another fully loaded, the failure is the general serverUnavailable.
    const bool allMaintenance =
        std::all_of(supporting.begin(), supporting.end(), [](const VpnCatalogServer* s) {
          return s->healthStatus &&
                 inSet(s->healthStatus->toLower(), {u"maintenance", u"draining"});
        });
    if (allMaintenance) {
      fail(CustomerConnectFailureReason::maintenance,
           QStringLiteral("Every ") + protocol + QStringLiteral(" server is in maintenance"));
    }
    fail(CustomerConnectFailureReason::serverUnavailable,
         QStringLiteral("No ") + protocol + QStringLiteral(" server can take a connection"));
  }
  const auto serverId = normalizeSelectionValue(selection.serverId);
  // A stored server id does not pin the choice. It is used for this line alone, and the sort below
  // picks the server whether or not a country is set.
  if (!country && serverId) {
    debugPrintThrottled(
        QStringLiteral("[CONNECT-SELECT] stored server ") + *serverId +
        QStringLiteral(" treated as last concrete node; selecting global best for ") + protocol);
  }
  // Takes the list by value, so the caller's list keeps its catalogue order and a sorted copy
  // comes back.
  const auto sorted = [&protocol](QList<const VpnCatalogServer*> servers) {
    std::sort(servers.begin(), servers.end(),
              [&protocol](const VpnCatalogServer* a, const VpnCatalogServer* b) {
                return compareAutoCandidates(*a, *b, protocol);
              });
    return servers;
  };
  std::vector<ServerSelection> out;
  if (country) {
    QList<const VpnCatalogServer*> scoped;
    for (const auto* s : selectable) {
      if (s->countryCode.toUpper() == *country) scoped.append(s);
    }
    if (!scoped.isEmpty()) {
      scoped = sorted(scoped);
      // Each candidate records the best server's id as the selection, not its own. With A sorted
      // before B in the chosen country, the targets are A and B, and both carry A, so moving on to
      // B leaves the recorded selection alone.
      for (const auto* s : scoped) out.push_back({s, country, scoped.front()->id});
      return out;
    }
    // In the first automatic pass this failure is caught by the caller, which lets the other
    // transport try the same country before any transport leaves it.
    if (!allowGlobalFallback) {
      fail(CustomerConnectFailureReason::serverUnavailable,
           QStringLiteral("No ") + protocol + QStringLiteral(" server in ") + *country);
    }
    const QString fallback = QStringLiteral("[CONNECT-SELECT] no healthy ") + protocol +
                             QStringLiteral(" server in ") + *country +
                             QStringLiteral("; falling back to global best");
    // Going through the notes keeps the line to once per resolution; without a sink it goes to the
    // rate-limited console print instead.
    if (notes.wanted()) {
      notes.tell(fallback);
    } else {
      debugPrintThrottled(fallback);
    }
  }
  // After a fallback the chosen country is still recorded although the server lies elsewhere, and
  // the server id stays empty, so the target shows what was asked for. With no country chosen both
  // are empty.
  for (const auto* s : sorted(selectable)) out.push_back({s, country, std::nullopt});
  return out;
}

QVariantMap capabilityMap(const VpnCatalogServer& server) {
  QVariantMap map;
  for (const auto& [key, value] : server.capabilities) {
    // QVariantMap::insert replaces an existing value, so this check is what makes the first of
    // several entries with the same key win.
    if (!map.contains(key)) map.insert(key, value);
  }
  return map;
}

}  // namespace

VpnCatalogServer VpnCatalogServer::fromRecord(const catalog::VpnCatalogServer& server) {
  VpnCatalogServer out;
  out.id = server.id();
  out.displayName = server.displayName();
  out.countryCode = server.countryCode();
  out.latencyHintMs = server.latencyHintMs();
  out.loadPercent = server.loadPercent();
  out.availableSlots = server.availableSlots();
  out.capacityRemainingPercent = server.capacityRemainingPercent();
  out.healthStatus = server.healthStatus();
  out.protocols = server.protocols();
  out.recommendedProtocol = server.recommendedProtocol();
  // Flags are wrapped in QVariant because the resolver's own list can also hold values that are
  // not booleans. Order and repeated names are kept as they come.
  for (const auto& [name, enabled] : server.capabilities()) {
    out.capabilities.emplace_back(name, QVariant(enabled));
  }
  return out;
}

// Derives from the general connect failure, so a handler for that type catches an empty catalogue
// too.
NoVpnServersAvailableException::NoVpnServersAvailableException()
    : CustomerConnectFailureException(CustomerConnectFailureReason::noServers,
                                      QStringLiteral("No VPN servers available")) {}

QList<ResolvedVpnConnectTarget> resolveVpnConnectCandidates(
    const QList<VpnCatalogServer>& catalogue, const QString& platform, RoutingMode routingMode,
    const VpnTargetSelection& selection, const ResolveVpnConnectOptions& options) {
  if (catalogue.isEmpty()) throw NoVpnServersAvailableException();
  // An override for this one connect takes the place of the stored preference completely; the
  // stored one is then not looked at.
  const VpnProtocolPreference preference =
      options.transportModeOverride
          ? vpnProtocolPreferenceForTransport(*options.transportModeOverride)
          : selection.preference;
  const bool automatic = preference == VpnProtocolPreference::automatic;
  const bool linux = managedFastRequiresFullTunnel(platform);
  const QString smartCore = QStringLiteral("awg_smart_core_v1");
  const bool hostKnown = options.nativeRuntimeCapabilities.has_value();
  // A host that has not reported its capabilities is assumed to have the smart core, so the
  // missing report alone does not rule smart routing out. A host that reported a set without it is
  // taken at its word.
  const std::set<QString> host =
      hostKnown ? *options.nativeRuntimeCapabilities : std::set<QString>{smartCore};

  QList<const VpnCatalogServer*> whole;
  QList<const VpnCatalogServer*> smart;
  for (const VpnCatalogServer& server : catalogue) {
    whole.append(&server);
    if (managedAwgSmartRoutingEnabled(platform, host, capabilityMap(server))) {
      smart.append(&server);
    }
  }
  const bool smartAvailable = !smart.isEmpty();
  SkipNotes notes(options.noteSkipped, normalizeCountryCode(selection.countryCode));
  // Refuses a forced fast transport with smart routing before any server is looked at. The server
  // condition applies only when the host has reported the smart core, so that an unknown host is
  // not refused on an assumption.
  if (preference == VpnProtocolPreference::fast && routingMode == RoutingMode::smartTunnel &&
      (linux || (hostKnown && host.contains(smartCore) && !smartAvailable))) {
    fail(CustomerConnectFailureReason::protocolUnsupported,
         QStringLiteral("Fast transport with smart routing is not available"));
  }

  std::vector<VpnTransportMode> transports;
  if (preference != VpnProtocolPreference::fast) transports.push_back(VpnTransportMode::stable);
  if (preference != VpnProtocolPreference::stable) transports.push_back(VpnTransportMode::fast);

  QList<ResolvedVpnConnectTarget> targets;
  std::optional<CustomerConnectFailureException> firstFailure;
  // An automatic choice first tries all transports inside the chosen country and opens the search
  // to other countries only if that gave no target. A forced transport has no second transport to
  // try, so its single pass allows the fallback at once.
  const std::vector<bool> passes =
      automatic ? std::vector<bool>{false, true} : std::vector<bool>{true};
  for (const bool allowGlobalFallback : passes) {
    if (!targets.isEmpty()) break;
    for (const VpnTransportMode t : transports) {
      if (automatic && t == VpnTransportMode::fast && routingMode == RoutingMode::smartTunnel &&
          linux) {
        continue;
      }
      const ResolvedVpnConnectPolicy policy =
          resolveVpnConnectPolicy(platform, smartAvailable, routingMode, t);
      // The policy may answer with a different transport from the one asked for. For a forced
      // choice that is an error, not a silent switch; an automatic one skips the entry below, and
      // also skips it when the routing mode was changed.
      if (!automatic && policy.transportMode != t) {
        fail(CustomerConnectFailureReason::protocolUnsupported,
             QStringLiteral("Fast transport is not available on ") + platform);
      }
      if (automatic && (policy.transportMode != t ||
                        static_cast<int>(policy.routingMode) != static_cast<int>(routingMode))) {
        continue;
      }
      const bool smartAwg = policy.tunnelProtocol == TunnelProtocol::amneziawg &&
                            policy.routingMode == RoutingMode::smartTunnel;
      const QString protocol = policy.tunnelProtocol.wireName();
      // The candidate search for smart routing sees only the `smart` list, so servers left out of
      // it would vanish without a line unless they are told here.
      if (smartAwg && notes.wanted()) {
        for (const VpnCatalogServer* server : whole) {
          if (smart.contains(server) || !supportsProtocol(*server, protocol)) continue;
          notes.skipped(*server, protocol, QStringLiteral("smart routing capability missing"));
        }
      }
      try {
        for (const ServerSelection& s : resolveServerCandidates(
                 allowGlobalFallback, smartAwg ? smart : whole, protocol, selection, notes)) {
          targets.append(ResolvedVpnConnectTarget{
              s.server->id, protocol, std::nullopt, s.server->countryCode, policy.routingMode,
              policy.transportMode, s.selectionCountryCode, s.selectionServerId});
        }
      } catch (const CustomerConnectFailureException& e) {
        // A failed search throws before it has added a target, so an automatic resolution can
        // simply go on to the next transport. Only the first failure is kept, which makes the
        // final error the one from the earliest transport tried.
        if (!automatic) throw;
        if (!firstFailure) firstFailure.emplace(e);
      }
    }
  }
  if (targets.isEmpty()) {
    if (firstFailure) throw *firstFailure;
    fail(CustomerConnectFailureReason::protocolUnsupported,
         QStringLiteral("No transport can be connected"));
  }
  // Rescue variants must exist before the ordering, which places each one by its base target.
  targets = addXhttpRescueCandidates(targets, catalogue, platform, options.allowXhttpRescue);
  return automatic ? orderAutomaticVpnCandidates(targets) : targets;
}

QList<ResolvedVpnConnectTarget> addXhttpRescueCandidates(
    const QList<ResolvedVpnConnectTarget>& targets, const QList<VpnCatalogServer>& catalogue,
    const QString& platform, bool allowXhttpRescue) {
  if (!allowXhttpRescue || (platform != u"android" && platform != u"windows")) return targets;
  QList<ResolvedVpnConnectTarget> out;
  for (const ResolvedVpnConnectTarget& target : targets) {
    out.append(target);
    // A target that is already a rescue gets no rescue of its own, and only the reality protocol,
    // in either spelling, has one.
    if (target.transportRescue || !isRealityProtocol(target.protocol)) continue;
    const auto server =
        std::find_if(catalogue.begin(), catalogue.end(),
                     [&](const VpnCatalogServer& s) { return s.id == target.serverId; });
    if (server == catalogue.end()) continue;
    const bool offersRescue =
        std::any_of(server->capabilities.begin(), server->capabilities.end(), [](const auto& c) {
          return c.first == u"xhttp_rescue_available" && isBoolean(c.second, true);
        });
    if (!offersRescue) continue;
    // The rescue is a copy that differs only in `transportRescue`. The ordering relies on this: it
    // finds the base again by server id and protocol.
    ResolvedVpnConnectTarget rescue = target;
    rescue.transportRescue = QStringLiteral("xhttp");
    out.append(rescue);
  }
  return out;
}

QList<ResolvedVpnConnectTarget> orderAutomaticVpnCandidates(
    const QList<ResolvedVpnConnectTarget>& targets) {
  QList<ResolvedVpnConnectTarget> bases;
  for (const auto& t : targets) {
    if (!t.transportRescue) bases.append(t);
  }
  // Guards the `front()` below. An empty list, or one with rescue variants only, is returned as it
  // came.
  if (bases.isEmpty()) return targets;
  const VpnTransportMode first = bases.front().transportMode;
  QList<ResolvedVpnConnectTarget> p;
  QList<ResolvedVpnConnectTarget> q;
  // The first base decides which transport leads, so `p` is never empty, while `q` stays empty
  // when a single transport was found.
  for (const auto& t : bases) (t.transportMode == first ? p : q).append(t);
  QList<ResolvedVpnConnectTarget> interleaved;
  // Takes one from each side in turn and lets the longer side run on: stable S1, S2, S3 with fast
  // F1, F2 gives S1, F1, S2, F2, S3.
  for (qsizetype i = 0; i < std::max(p.size(), q.size()); ++i) {
    if (i < p.size()) interleaved.append(p[i]);
    if (i < q.size()) interleaved.append(q[i]);
  }
  QList<ResolvedVpnConnectTarget> expanded;
  for (const auto& x : interleaved) {
    expanded.append(x);
    for (const auto& t : targets) {
      // A rescue follows directly behind its base. One whose base is not in the list is dropped,
      // because only bases are walked.
      if (t.transportRescue && t.serverId == x.serverId && t.protocol == x.protocol) {
        expanded.append(t);
      }
    }
  }
  // Puts the other transport's best target second, ahead of any rescue of the first: S1, S1
  // rescue, F1, S2 becomes S1, F1, S1 rescue, S2. The second attempt then changes transport. The
  // target is copied before the erase, which invalidates the iterator, and index 1 is valid
  // because the leading base is still in the list.
  if (!q.isEmpty()) {
    const auto it = std::find(expanded.begin(), expanded.end(), q.front());
    if (it != expanded.end()) {
      const ResolvedVpnConnectTarget moved = *it;
      expanded.erase(it);
      expanded.insert(1, moved);
    }
  }
  return expanded;
}

}  // namespace qm::client::vpn
