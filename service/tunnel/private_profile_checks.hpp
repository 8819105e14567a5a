// The service's own checks of a private profile around its connect: the
// pre-flight (the engine the profile needs is offered and verified, and the
// endpoint is pinned to one address) and, once the engine runs an
// "xray.reality" profile, the proof that return traffic comes back through
// the tunnel.
//
// The service runtime's bundle pre-flight hands a private profile's envelope
// to preflightPrivateProfile in place of its authenticity, signature and
// execution checks; its connected proof, after the network and handshake
// proofs, ends with provePrivateProfile on the configuration it rebuilt.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.hpp"
#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "common/net/net.hpp"
#include "service/runtime/attempt_records.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/tunnel/engine_router.hpp"
#include "service/tunnel/engine_status.hpp"

namespace qm::tunnel {

inline constexpr std::string_view kPrivateProfileNativeTUNUnavailable =
    "private_profile_native_tun_unavailable";
inline constexpr std::string_view kPrivateProfileCoreUnverified = "private_profile_core_unverified";
inline constexpr std::string_view kPrivateProfileEndpointUnresolved =
    "private_profile_endpoint_unresolved";

inline constexpr auto kPrivateEndpointResolveLimit = std::chrono::seconds(8);
inline constexpr auto kPrivateTrafficProofLimit = std::chrono::seconds(40);
inline constexpr auto kPrivateTrafficProofPoll = std::chrono::milliseconds(250);

// The system resolver, asked for IPv4 and IPv6 addresses together.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses in the resolver's order; fails when the name does not
  // resolve or the context ends first.
  virtual Result<std::vector<net::Address>> LookupIP(const Context& ctx, std::string_view host) = 0;
};

// The operating system's resolver. A lookup that outlives its context is
// abandoned: the caller gets the context's error at once.
std::shared_ptr<HostResolver> systemHostResolver();

// Where the traffic proof reads the engine's telemetry: the engine router.
class EngineTelemetrySource {
 public:
  virtual ~EngineTelemetrySource() = default;
  virtual void RefreshAWGTelemetry(const Context& ctx) = 0;
  virtual EngineStatus Status() = 0;
};

std::shared_ptr<EngineTelemetrySource> routerTelemetrySource(std::shared_ptr<EngineRouter> router);

// What the installation offers a profile that runs on the Xray core.
struct PrivateProfileInstall {
  bool NativeTUN = false;      // the installation offers native Windows TUN
  std::string NativeTUNError;  // why native TUN cannot be used; empty when it can
  bool XrayAvailable = false;  // the readiness found the Xray core
  std::string XrayBinaryPath;
};

// A check of the Xray core executable at the given path.
using CoreExecutableCheck = std::function<Status(const std::string& path)>;

struct PrivateProfileCheckDeps {
  PrivateProfileInstall install;
  CoreExecutableCheck verifyNativeXrayVersion;
  CoreExecutableCheck verifyDesktopAWGCore;
  std::shared_ptr<HostResolver> resolver;
  // Absent when the service has no engine router.
  std::shared_ptr<EngineTelemetrySource> telemetry;
  // Measures the resolver's limit; the system clock when absent.
  std::shared_ptr<Clock> clock;
};

class PrivateProfileChecks {
 public:
  explicit PrivateProfileChecks(PrivateProfileCheckDeps deps);

  // Checks the engine a private profile needs and pins its endpoint: a
  // routing-core profile needs native TUN and a verified Xray core (and then
  // marks the envelope for the native lane); a host name is resolved once to
  // its first global unicast address, which becomes the only bootstrap IP of
  // the envelope's configuration, so a second run resolves nothing.
  Status preflightPrivateProfile(desktopruntime::runtimeBundleEnvelope& env) const;

  // Polls the engine until it reports the configuration's session with fresh
  // proxy counters that show traffic coming back, and returns those
  // counters. Fails with a transient "handshake_timeout" when there is no
  // engine router or nothing is seen within 40 s, or with the caller's
  // context error when that ends first.
  Result<desktopruntime::PrivateProxyTelemetry> waitForPrivateProxyTraffic(
      const Context& ctx, const desktopruntime::RuntimeConfig& cfg) const;

  // The private profile's part of the connected proof: an "xray.reality"
  // profile must show return traffic (its counters are kept in the
  // envelope); every private profile that gets through is marked proven.
  // Does nothing for other bundles.
  Status provePrivateProfile(const Context& ctx, desktopruntime::runtimeBundleEnvelope& env,
                             const desktopruntime::RuntimeConfig& cfg) const;

 private:
  Status requireNativeCore() const;
  Status pinEndpoint(desktopruntime::RuntimeConfig& stored) const;

  PrivateProfileCheckDeps deps_;
};

// Whether the counters prove return traffic of the current core process at
// `nowMs`: started, read no earlier than the start, at most 5 s old and at
// most 1 s ahead, and with bytes received.
bool privateProxyTrafficSeen(const desktopruntime::PrivateProxyTelemetry& t, std::int64_t nowMs);

}  // namespace qm::tunnel
