/*
 * Installs, removes and inspects the kill switch rules in the Windows Filtering Platform. Applying
 * a profile adds the provider, the two sublayers and the new filters, and only then deletes owned
 * filters of other generations, so the old rules stay until the new set is in. The generation is
 * carried as a suffix of each filter's display name, which both the stale check and the
 * completeness check read. Apply, removal and inspection each open their own engine session and
 * are serialized by one ContextMutex. Inspection judges the filters found in the engine, not a
 * remembered state.
 */
#include "service/netguard/wfp_backend.hpp"

#include <charconv>
#include <map>
#include <set>
#include <string_view>

#include "common/text/text.hpp"
#include "service/platform/system_error.hpp"

namespace qm::netguard {
namespace {

using platform::Guid;
using platform::WfpAction;
using platform::WfpDataType;
using platform::WfpFilter;
using platform::WfpMatch;
namespace wfp = platform::wfp;
namespace fwperr = platform::fwperr;

constexpr std::chrono::milliseconds kEngineLockWait{5000};

platform::FilterEngineSessionOptions sessionOptions(std::string name, std::string description) {
  return {std::move(name), std::move(description), false, kEngineLockWait};
}

// WFP keeps persistent objects across a reboot, so they remain until RemoveAll() deletes them.
platform::WfpProvider provider() {
  return {kWFPProviderKey, "Quellmark Tunnel Service", "Quellmark VPN service-owned WFP provider",
          wfp::kFlagPersistent};
}

// Refers to the provider by key, so the provider must be added first. 0xFFFF is the highest weight
// a sublayer can have.
platform::WfpSublayer sublayer() {
  return {
      kWFPSublayerKey,      "Quellmark Kill Switch", "Quellmark VPN kill switch permit/block rules",
      wfp::kFlagPersistent, kWFPProviderKey,         0xFFFF};
}

// WFP arbitrates inside each sublayer before combining the results, so DNS filters kept here do
// not compete by weight with those of the main sublayer.
platform::WfpSublayer dnsSublayer() {
  return {kWFPDNSSublayerKey,
          "Quellmark DNS Kill Switch",
          "Quellmark VPN DNS permit/block rules",
          wfp::kFlagPersistent,
          kWFPProviderKey,
          0xFFFF};
}

// An object that already exists counts as added, which lets a profile be applied again over the
// persistent provider and sublayers. Other errors are returned unchanged for the caller to wrap.
Status added(const Status& st) {
  if (st || platform::systemErrorCode(st.error()) == fwperr::kAlreadyExists) return {};
  return st;
}

// Releases a lock the caller already holds; it does not acquire one. Create it only after lock()
// has succeeded. Copying is disabled because a copy would unlock twice.
class Unlock {
 public:
  explicit Unlock(ContextMutex& mu) : mu_(mu) {}
  ~Unlock() { mu_.unlock(); }
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;

 private:
  ContextMutex& mu_;
};

Status removeStaleQuellmarkWFPRules(platform::FilterEngineSession& session,
                                    std::uint64_t generation) {
  auto filters = session.EnumFilters();
  if (!filters) return fail(wrapf(filters.error(), "enumerate WFP rules: {}", filters.error()));
  for (const WfpFilter& f : *filters) {
    if (!shouldRemoveStaleQuellmarkWFPRule(&f, generation)) continue;
    auto st = session.DeleteFilterByKey(f.key);
    // A filter that disappeared after the enumeration is already in the wanted state. Any other
    // error stops the loop and leaves the remaining filters in place.
    if (!st && !isWFPNotFound(st.error())) {
      return fail(
          wrapf(st.error(), "delete stale WFP rule {}: {}", text::quote(f.name), st.error()));
    }
  }
  return {};
}

// Deletes in reverse order of creation: filters, then sublayers, then the provider. WFP refuses to
// delete an object that others still refer to. Missing objects are skipped, so a repeated or
// partly finished removal can run through.
Status removeQuellmarkWFPObjects(platform::FilterEngineSession& session) {
  auto filters = session.EnumFilters();
  if (!filters) return fail(wrapf(filters.error(), "enumerate WFP rules: {}", filters.error()));
  for (const WfpFilter& f : *filters) {
    if (!isQuellmarkOwnedWFPFilter(f)) continue;
    auto st = session.DeleteFilterByKey(f.key);
    if (!st && !isWFPNotFound(st.error())) {
      return fail(wrapf(st.error(), "delete WFP rule {}: {}", text::quote(f.name), st.error()));
    }
  }
  for (const Guid& key : {kWFPDNSSublayerKey, kWFPSublayerKey}) {
    auto st = session.DeleteSublayerByKey(key);
    if (!st && !isWFPNotFound(st.error())) {
      return fail(wrapf(st.error(), "delete WFP sublayer {}: {}", key.toString(), st.error()));
    }
  }
  auto st = session.DeleteProviderByKey(kWFPProviderKey);
  if (!st && !isWFPNotFound(st.error())) {
    return fail(wrapf(st.error(), "delete WFP provider: {}", st.error()));
  }
  return {};
}

// The generation text of a display name: between its last " [" and the
// final "]", a decimal number other than 0.
std::optional<std::string_view> generationText(std::string_view name, std::string_view& base) {
  // For "x [7]" open is 1, the digits start at 3 and have length 5 - 1 - 3 = 1, giving "7" and the
  // base "x". The bounds test keeps that subtraction from wrapping.
  auto open = name.rfind(" [");
  if (open == std::string_view::npos || !name.ends_with(']') || open + 2 > name.size() - 1) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(open + 2, name.size() - open - 3);
  std::uint64_t value = 0;
  // Parsing must consume all the digits, so "7a" is rejected, as are a sign, a blank and a value
  // too large for 64 bits.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0) {
    return std::nullopt;
  }
  // Set only on success. Both views point into the caller's string, which has to outlive them.
  base = name.substr(0, open);
  return digits;
}

}  // namespace

// ---- The lock ---------------------------------------------------------------------------

void ContextMutex::lock() {
  // mu_ guards only the flag and is released on return; the lock itself is locked_. This overload
  // waits without regard to cancellation.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !locked_; });
  locked_ = true;
}

bool ContextMutex::lock(const Context& ctx) {
  std::unique_lock lk(mu_);
  // Returns false only if a stop is requested while the lock is still taken; nothing is held then,
  // so unlock() must not follow. A free lock is granted even to a cancelled context.
  if (!cv_.wait(lk, ctx.stopToken(), [&] { return !locked_; })) return false;
  locked_ = true;
  return true;
}

void ContextMutex::unlock() {
  {
    std::lock_guard lk(mu_);
    locked_ = false;
  }
  // Notifies after mu_ is released, so woken waiters need not block on it. One of them sets the
  // flag and the others find it set and wait again.
  cv_.notify_all();
}

// ---- Ownership, staleness, completeness ------------------------------------------------------

bool isQuellmarkOwnedWFPFilter(const WfpFilter& f) {
  // One matching key is enough, so a filter placed in either sublayer under another provider
  // counts as owned and is removed too.
  return f.providerKey == kWFPProviderKey || f.sublayerKey == kWFPSublayerKey ||
         f.sublayerKey == kWFPDNSSublayerKey;
}

bool shouldRemoveStaleQuellmarkWFPRule(const WfpFilter* f, std::uint64_t generation) {
  if (f == nullptr || !isQuellmarkOwnedWFPFilter(*f)) return false;
  // An owned filter with no generation suffix at all is stale as well.
  return !f->name.ends_with(wfpGenerationSuffix(generation));
}

// Looks through the whole chain, so a not-found code is recognised even beneath added context.
bool isWFPNotFound(const Error& err) {
  bool found = false;
  findInChain(err, [&](const Error& e) {
    const auto* s = e.payload<platform::SystemError>();
    if (s && (s->code == fwperr::kNotFound || s->code == fwperr::kFilterNotFound ||
              s->code == fwperr::kSublayerNotFound || s->code == fwperr::kProviderNotFound)) {
      found = true;
    }
    return found;
  });
  return found;
}

// Demands three things: one generation across all owned filters, the four unconditional default
// blocks, and either engine permits for both IP versions or one packet block that covers both.
bool hasCompleteQuellmarkWFPProtection(const std::vector<WfpFilter>& filters) {
  static const std::map<std::string_view, Guid> defaultBlocks = {
      {"quellmark-killswitch-block-outbound-ipv4", wfp::kLayerAleAuthConnectV4},
      {"quellmark-killswitch-block-outbound-ipv6", wfp::kLayerAleAuthConnectV6},
      {"quellmark-killswitch-block-inbound-ipv4", wfp::kLayerAleAuthRecvAcceptV4},
      {"quellmark-killswitch-block-inbound-ipv6", wfp::kLayerAleAuthRecvAcceptV6}};
  std::set<Guid> blockedLayers;
  unsigned engine = 0;
  std::map<std::string, unsigned> packetBlocks;
  std::optional<std::string_view> seenGeneration;

  for (const WfpFilter& f : filters) {
    if (!isQuellmarkOwnedWFPFilter(f)) continue;
    std::string_view base;
    auto gen = generationText(f.name, base);
    if (!gen) return false;
    // A mix such as "[3]" and "[4]", as an interrupted apply can leave, is incomplete whatever
    // else is present. The comparison is on text, and disabled filters take part in it.
    if (seenGeneration && *seenGeneration != *gen) return false;
    seenGeneration = gen;

    // Stricter than ownership: provider and main sublayer must both match and the filter must be
    // enabled. DNS sublayer filters therefore matter only for the generation check above.
    const bool ours =
        f.providerKey == kWFPProviderKey && f.sublayerKey == kWFPSublayerKey && f.enabled();
    if (ours && f.action == WfpAction::Permit && f.weight == kWFPDefaultRuleWeight &&
        std::string_view(f.name).starts_with("quellmark-killswitch-allow-engine-") &&
        (f.layerKey == wfp::kLayerAleAuthConnectV4 || f.layerKey == wfp::kLayerAleAuthConnectV6)) {
      for (const auto& c : f.conditions) {
        if (c.field == wfp::kConditionAleAppId && c.match == WfpMatch::Equal &&
            c.value.type == WfpDataType::ByteBlob && !c.value.bytes.empty()) {
          // Bit 1 stands for IPv4 and bit 2 for IPv6, so a value of 3 means both are permitted.
          engine |= f.layerKey == wfp::kLayerAleAuthConnectV4 ? 1u : 2u;
        }
      }
    }
    if (!ours || f.action != WfpAction::Block || f.weight != 100) continue;
    // A block with conditions would cover only part of the traffic, so it does not count, nor does
    // a known name on the wrong layer.
    if (auto it = defaultBlocks.find(base);
        it != defaultBlocks.end() && it->second == f.layerKey && f.conditions.empty()) {
      blockedLayers.insert(f.layerKey);
    }
    unsigned bit = 0;
    if (f.layerKey == wfp::kLayerOutboundIppacketV4) bit = 1;
    if (f.layerKey == wfp::kLayerOutboundIppacketV6) bit = 2;
    if (bit == 0) continue;
    if (f.conditions.empty() &&
        ((bit == 1 && base == "quellmark-killswitch-block-outbound-ipv4-packet") ||
         (bit == 2 && base == "quellmark-killswitch-block-outbound-ipv6-packet"))) {
      packetBlocks["default"] |= bit;
    } else if (base.starts_with("quellmark-killswitch-block-physical-packet-") &&
               f.conditions.size() == 1 && f.conditions[0].match == WfpMatch::NotEqual) {
      const auto& c = f.conditions[0];
      const bool index = c.field == wfp::kConditionInterfaceIndex &&
                         c.value.type == WfpDataType::Uint32 && c.value.number != 0;
      const bool luid = c.field == wfp::kConditionIpLocalInterface &&
                        c.value.type == WfpDataType::Uint64 && c.value.number != 0;
      if (index || luid)
        packetBlocks[c.field.toString() + ":" + std::to_string(c.value.number)] |= bit;
    }
  }
  // The set holds distinct layers, so duplicates count once and 4 means that each default block
  // was found.
  if (blockedLayers.size() != 4) return false;
  if (engine == 3) return true;
  for (const auto& [key, bits] : packetBlocks) {
    if (bits == 3) return true;
  }
  return false;
}

// ---- Operations ---------------------------------------------------------------------------

Status wfpFirewallBackend::ApplyProfile(const Context& ctx, const KillSwitchProfile& profile,
                                        std::uint64_t generation) {
  if (ctx.done()) return fail(ctx.err());
  // Built before the lock and the session, so a profile that cannot be turned into rules leaves
  // the engine untouched.
  auto filters = buildWFPRules(generation, profile, system_);
  if (!filters) return fail(filters.error());
  mu_.lock();
  Unlock unlock(mu_);
  // The wait above cannot be cancelled, so the context is checked again before anything is
  // changed.
  if (ctx.done()) return fail(ctx.err());
  auto session = system_.engine->Open(sessionOptions(
      "Quellmark Tunnel Service Kill Switch", "Quellmark service-owned WFP kill switch rules"));
  if (!session) return fail(wrapf(session.error(), "open WFP session: {}", session.error()));
  auto& s = **session;
  if (auto st = added(s.AddProvider(provider())); !st) {
    return fail(wrapf(st.error(), "add WFP provider: {}", st.error()));
  }
  if (auto st = added(s.AddSublayer(sublayer())); !st) {
    return fail(wrapf(st.error(), "add WFP sublayer: {}", st.error()));
  }
  if (auto st = added(s.AddSublayer(dnsSublayer())); !st) {
    return fail(wrapf(st.error(), "add WFP DNS sublayer: {}", st.error()));
  }
  // Unlike the provider and sublayers, a filter that already exists is an error here. An early
  // return leaves the previous generation's filters in place.
  for (const WfpFilter& f : *filters) {
    if (ctx.done()) return fail(ctx.err());
    if (auto id = s.AddFilter(f); !id) {
      return fail(wrapf(id.error(), "add WFP rule {}: {}", text::quote(f.name), id.error()));
    }
  }
  if (ctx.done()) return fail(ctx.err());
  if (auto st = removeStaleQuellmarkWFPRules(s, generation); !st) {
    return fail(wrapf(st.error(), "remove stale WFP rules after apply: {}", st.error()));
  }
  return {};
}

// Refuses single rules, since a lone filter could not form the complete set of one generation that
// inspection requires.
Status wfpFirewallBackend::AddRule(const Context&, const WFPFilterRule&, std::uint64_t) {
  return fail("WFP rules are applied as a complete profile");
}

Status wfpFirewallBackend::RemoveAll(const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  mu_.lock();
  Unlock unlock(mu_);
  if (ctx.done()) return fail(ctx.err());
  auto session =
      system_.engine->Open(sessionOptions("Quellmark Tunnel Service Kill Switch Cleanup",
                                          "Quellmark service-owned WFP kill switch cleanup"));
  if (!session)
    return fail(wrapf(session.error(), "open WFP cleanup session: {}", session.error()));
  return removeQuellmarkWFPObjects(**session);
}

Result<contracts::ProtectionInspection> wfpFirewallBackend::InspectProtection(const Context& ctx) {
  if (ctx.done()) return fail(ctx.err());
  // Inspection gives up waiting when its context is cancelled, whereas ApplyProfile() and
  // RemoveAll() wait for their turn.
  if (!mu_.lock(ctx)) return fail(ctx.err());
  Unlock unlock(mu_);
  auto session =
      system_.engine->Open(sessionOptions("Quellmark Tunnel Service Kill Switch Inspection",
                                          "Quellmark service-owned WFP kill switch inspection"));
  if (!session)
    return fail(wrapf(session.error(), "open WFP inspection session: {}", session.error()));
  auto filters = (*session)->EnumFilters();
  if (!filters) return fail(wrapf(filters.error(), "enumerate WFP rules: {}", filters.error()));
  contracts::ProtectionInspection out;
  for (const WfpFilter& f : *filters) {
    // Counts owned filters in either sublayer, so the number can be above zero while complete is
    // false.
    if (isQuellmarkOwnedWFPFilter(f) && f.enabled()) ++out.enabledFilters;
  }
  out.complete = hasCompleteQuellmarkWFPProtection(*filters);
  return out;
}

Result<bool> wfpFirewallBackend::HasRules(const Context& ctx) {
  auto inspection = InspectProtection(ctx);
  if (!inspection) return fail(inspection.error());
  // Partial protection answers false, even if some owned filters are present.
  return inspection->complete;
}

}  // namespace qm::netguard
