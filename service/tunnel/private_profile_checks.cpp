/*
 * Decides whether a private profile may run and whether its tunnel really carries traffic.
 * preflightPrivateProfile checks the native core where the routing needs it and pins the
 * endpoint's host name to one address. provePrivateProfile works with the running engine and, for
 * xray.reality, polls telemetry until fresh return traffic shows up. Both record their results in
 * the bundle envelope they are given. Resolver, telemetry, clock and core checks come in through
 * the deps, and a missing one other than the clock counts as a failure where it is needed.
 */
#include "service/tunnel/private_profile_checks.hpp"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "service/runtime/private_profile.hpp"
#include "service/tunnel/recovery.hpp"

namespace qm::tunnel {

using desktopruntime::PrivateProxyTelemetry;
using desktopruntime::runtimeBundleEnvelope;
using desktopruntime::RuntimeConfig;

namespace {

constexpr std::string_view kHandshakeTimeout = "handshake_timeout";

std::int64_t unixMs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Result<std::vector<net::Address>> lookupBlocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return fail(errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<net::Address> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.push_back(net::Address::fromV4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      std::string zone;
      // A scoped address keeps its interface as the zone, by name or, when the name is unknown, by
      // number: scope 7 becomes "7". firstPinnableAddress skips such addresses.
      if (sin6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        zone = ::if_indextoname(sin6->sin6_scope_id, name) != nullptr
                   ? std::string(name)
                   : std::to_string(sin6->sin6_scope_id);
      }
      out.push_back(net::Address::fromV6(b, std::move(zone)));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

class SystemHostResolver final : public HostResolver {
 public:
  Result<std::vector<net::Address>> LookupIP(const Context& ctx, std::string_view host) override {
    if (ctx.done()) return fail(ctx.err());
    // The lookup cannot be interrupted, so it runs on its own thread and is
    // left behind when the context ends first.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<std::vector<net::Address>>> result;
      bool ended = false;
    };
    // Shared ownership keeps the mutex and the result alive for the detached thread, which may
    // finish long after this call has returned.
    auto shared = std::make_shared<Shared>();
    // The host is copied into the thread, since the caller's view may be gone before the lookup
    // ends.
    std::thread([shared, name = std::string(host)] {
      auto r = lookupBlocking(name);
      std::lock_guard lk(shared->mu);
      shared->result = std::move(r);
      shared->cv.notify_all();
    }).detach();
    DoneRegistration reg = ctx.onDone([shared] {
      std::lock_guard lk(shared->mu);
      shared->ended = true;
      shared->cv.notify_all();
    });
    std::unique_lock lk(shared->mu);
    // The predicate also catches a result or an end that came before the wait began. If both are
    // there, the result wins.
    shared->cv.wait(lk, [&] { return shared->result.has_value() || shared->ended; });
    if (shared->result) return std::move(*shared->result);
    // The context is asked for its error without mu held, because its done callback takes mu.
    lk.unlock();
    return fail(ctx.err());
  }
};

class RouterTelemetrySource final : public EngineTelemetrySource {
 public:
  explicit RouterTelemetrySource(std::shared_ptr<EngineRouter> router)
      : router_(std::move(router)) {}
  void RefreshAWGTelemetry(const Context& ctx) override { router_->RefreshAWGTelemetry(ctx); }
  EngineStatus Status() override { return router_->Status(); }

 private:
  std::shared_ptr<EngineRouter> router_;
};

// The first address a private endpoint may be pinned to: no zone, global
// unicast (private ranges included).
std::optional<net::Address> firstPinnableAddress(const std::vector<net::Address>& addrs) {
  for (const net::Address& a : addrs) {
    if (a.isValid() && a.zone().empty() && a.isGlobalUnicast()) return a;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<HostResolver> systemHostResolver() {
  return std::make_shared<SystemHostResolver>();
}

std::shared_ptr<EngineTelemetrySource> routerTelemetrySource(std::shared_ptr<EngineRouter> router) {
  // A null router gives a null source, which waitForPrivateProxyTraffic reports as missing proof,
  // so the wrapper never holds a null router.
  if (!router) return nullptr;
  return std::make_shared<RouterTelemetrySource>(std::move(router));
}

bool privateProxyTrafficSeen(const PrivateProxyTelemetry& t, std::int64_t nowMs) {
  // The sample must come from the current process run and be fresh: with nowMs at 100000,
  // observation times from 95000 to 101000 pass. The second of slack ahead allows for small clock
  // differences. Bytes must have come down; sent traffic alone proves nothing.
  return t.ProcessStartedAtMs > 0 && t.ObservedAtMs >= t.ProcessStartedAtMs &&
         t.ObservedAtMs >= nowMs - 5000 && t.ObservedAtMs <= nowMs + 1000 && t.BytesDown > 0;
}

PrivateProfileChecks::PrivateProfileChecks(PrivateProfileCheckDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = systemClock();
}

Status PrivateProfileChecks::requireNativeCore() const {
  const PrivateProfileInstall& in = deps_.install;
  // An error text refuses the install even when both flags are set.
  if (!in.NativeTUN || !in.XrayAvailable || !in.NativeTUNError.empty()) {
    return fail(std::string(kPrivateProfileNativeTUNUnavailable));
  }
  // A missing check counts as a failed one: an unverified core never runs a
  // profile that has no signature behind it.
  if (!deps_.verifyNativeXrayVersion || !deps_.verifyNativeXrayVersion(in.XrayBinaryPath)) {
    return fail(std::string(kPrivateProfileCoreUnverified));
  }
  if (!deps_.verifyDesktopAWGCore || !deps_.verifyDesktopAWGCore(in.XrayBinaryPath)) {
    return fail(std::string(kPrivateProfileCoreUnverified));
  }
  return {};
}

Status PrivateProfileChecks::pinEndpoint(RuntimeConfig& stored) const {
  const std::string endpoint = stored.SelectedEndpointHost();
  // A literal address needs no lookup, and the stored config is left unchanged.
  if (net::Address::parse(endpoint)) return {};
  if (!deps_.resolver) return fail(std::string(kPrivateProfileEndpointUnresolved));
  // The lookup has its own time limit on a background context, so it does not end with any
  // caller's context.
  Context lookupCtx =
      Context::withTimeout(Context::background(deps_.clock), kPrivateEndpointResolveLimit);
  auto addrs = deps_.resolver->LookupIP(lookupCtx, endpoint);
  lookupCtx.cancel();
  if (!addrs) return fail(std::string(kPrivateProfileEndpointUnresolved));
  auto pinned = firstPinnableAddress(*addrs);
  if (!pinned) return fail(std::string(kPrivateProfileEndpointUnresolved));
  // Replaces the whole list, so the one pinned address is the only bootstrap address left.
  stored.Server.BootstrapIPs = {pinned->toString()};
  return {};
}

Status PrivateProfileChecks::preflightPrivateProfile(runtimeBundleEnvelope& env) const {
  auto cfg = desktopruntime::privateRuntimeConfig(env);
  if (!cfg) return fail(cfg.error());
  if (desktopruntime::UsesRoutingCoreExecution(cfg->Protocol, cfg->Routing.Mode, "")) {
    if (auto st = requireNativeCore(); !st) return st;
    env.localNativeTUN = true;
  }
  // The pin goes into the config stored in the envelope, since cfg is local to this call.
  return pinEndpoint(*env.privateConfig);
}

Result<PrivateProxyTelemetry> PrivateProfileChecks::waitForPrivateProxyTraffic(
    const Context& ctx, const RuntimeConfig& cfg) const {
  if (!deps_.telemetry) {
    return fail(
        reconnectError(kHandshakeTimeout, "private profile traffic proof unavailable", true));
  }
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool tick = false;
    bool ended = false;
  };
  // The ticker and done callbacks share ownership of this block, so it outlives any callback still
  // holding it.
  auto wake = std::make_shared<Wake>();
  Context proofCtx = Context::withTimeout(ctx, kPrivateTrafficProofLimit);
  // Declared first so that it runs last: the ticker and the registration are
  // gone before the derived context (and its deadline timer) is released.
  struct Release {
    Context c;
    ~Release() { c.cancel(); }
  } release{proofCtx};
  Ticker ticker = ctx.clock().newTicker(kPrivateTrafficProofPoll, [wake] {
    std::lock_guard lk(wake->mu);
    wake->tick = true;
    wake->cv.notify_all();
  });
  DoneRegistration reg = proofCtx.onDone([wake] {
    std::lock_guard lk(wake->mu);
    wake->ended = true;
    wake->cv.notify_all();
  });

  for (;;) {
    // The first pass runs at once, without waiting for a tick.
    if (ctx.done()) return fail(ctx.err());
    deps_.telemetry->RefreshAWGTelemetry(proofCtx);
    const EngineStatus status = deps_.telemetry->Status();
    // The refresh may use up the time limit, so the limit is tested again before a sample is
    // accepted.
    if (!proofCtx.done() && validateEngineStatusForConfig(status, cfg) &&
        status.PrivateProxyTelemetry &&
        privateProxyTrafficSeen(*status.PrivateProxyTelemetry, unixMs(ctx.clock().now()))) {
      return PrivateProxyTelemetry(*status.PrivateProxyTelemetry);
    }
    {
      std::unique_lock lk(wake->mu);
      wake->cv.wait(lk, [&] { return wake->tick || wake->ended; });
      // Cleared under the lock: a tick that arrives during the next refresh starts another pass at
      // once, and several such ticks merge into one.
      wake->tick = false;
    }
    // The caller's context is tested first because its end also ends proofCtx; the other order
    // would report a cancelled connect as a handshake timeout.
    if (ctx.done()) return fail(ctx.err());
    if (proofCtx.done()) {
      return fail(reconnectError(
          kHandshakeTimeout, "private profile protected return traffic was not observed", true));
    }
  }
}

Status PrivateProfileChecks::provePrivateProfile(const Context& ctx, runtimeBundleEnvelope& env,
                                                 const RuntimeConfig& cfg) const {
  // Other bundles succeed here without any mark in the envelope.
  if (!env.isPrivateProfile()) return {};
  if (cfg.Protocol == "xray.reality") {
    auto seen = waitForPrivateProxyTraffic(ctx, cfg);
    if (!seen) return fail(seen.error());
    // Set only after traffic was seen; a failed wait returns earlier and leaves both marks
    // untouched. Protocols other than xray.reality skip the wait and get only the mark below.
    env.localPrivateProxy = *seen;
  }
  env.localPrivateProof = true;
  return {};
}

}  // namespace qm::tunnel
