// The Xray core's control channel: a loopback HTTP proxy inbound with one
// per-core account whose traffic the core's first routing rule hands to its
// management API, the environment that points the core's own command-line
// client at that inbound, the management command, and the comparison that
// tells whether a live core swap keeps everything but the proxy outbound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "service/compiler/xray_options.hpp"

namespace qm {
class Context;
}

namespace qm::engine {

inline constexpr std::string_view kCoreControlTag = "quellmark-core-control";
inline constexpr std::string_view kDefaultBlockTag = "quellmark-default-block";

// Adds the API block, the control inbound and the rule that routes it to the
// API; renames the "proxy" outbound and its rules to proxyTag; puts the
// default blackhole first unless keepOutbounds. Fails with "invalid core
// control endpoint" for a bad endpoint.
Result<std::string> addCoreControl(std::string_view document,
                                   const compiler::SOCKSEndpoint& control, bool keepOutbounds,
                                   std::string_view proxyTag);

// "<scheme>://<user>:<password>@127.0.0.1:<port>" for a loopback proxy
// inbound; the account is percent-encoded so the address always parses.
std::string loopbackProxyURL(std::string_view scheme, const compiler::SOCKSEndpoint& endpoint);

// The environment of the core's management client: `env` in order without
// any proxy variable (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY) or
// variable beginning with GRPC_, in any letter case, then exactly one
// HTTPS_PROXY naming the control inbound with its account.
std::vector<std::string> coreControlEnvironment(const std::vector<std::string>& env,
                                                const compiler::SOCKSEndpoint& control);

// Runs one management command with exactly the given environment, bound to
// the context, output discarded. Fails with the context's error once it has
// ended, else "xray management command failed".
qm::Status execXrayAPI(const Context& ctx, std::string_view path,
                       const std::vector<std::string>& args, const std::vector<std::string>& env);

// Whether two compiled documents are equal once their routing and their
// outbounds tagged exactly "proxy" are left out. A document that does not
// parse as an object answers no.
bool sameRetainedCoreConfig(std::string_view first, std::string_view second);

}  // namespace qm::engine
