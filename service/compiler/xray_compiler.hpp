// The Xray configuration compiler: a validated runtime configuration and the
// session's options turned into the Xray core's JSON document (log, DNS,
// routing, inbounds and outbounds, and for private profiles statistics and
// policy). The compiler is a pure function of its two inputs: it keeps no
// state, does no I/O and copies every list it takes, and equal inputs give
// identical bytes.
//
// NewSessionSOCKSEndpoint makes the per-session local SOCKS endpoint; its
// loopback port probe is the only I/O here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "service/compiler/xray_options.hpp"
#include "service/compiler/xray_routing.hpp"
#include "service/runtime/runtime_config.hpp"

namespace desktopruntime {
class ValidatedRuntimeConfig;
}  // namespace desktopruntime

namespace qm::compiler {

struct XrayCompiler {
  // The document as compact JSON, or the first failure and no bytes. The
  // configuration is validated for its engine first.
  Result<std::string> CompileWithOptions(const desktopruntime::RuntimeConfig& cfg,
                                         const XrayCompileOptions& options) const;
  // The same for a configuration already validated for its protocol (the
  // bundle mapping's result): the engine validation is not run again.
  Result<std::string> CompileWithOptions(const desktopruntime::ValidatedRuntimeConfig& cfg,
                                         const XrayCompileOptions& options) const;
};

// A free loopback port (the system picks it; the probe listener is closed
// again), a 24-character hex user name and a 48-character hex password.
Result<SOCKSEndpoint> NewSessionSOCKSEndpoint();

// The builders the compiler is made of.
std::vector<XrayJson> buildInbounds(const desktopruntime::RuntimeConfig& cfg,
                                    const XrayCompileOptions& options);
XrayJson buildStreamSettings(const desktopruntime::XrayConfig& xray,
                             const XrayJson& realitySettings);
// streamSettings is absent when the configuration has no Xray block.
Result<std::vector<XrayJson>> buildOutbounds(const std::optional<XrayJson>& streamSettings,
                                             const desktopruntime::RuntimeConfig& cfg,
                                             const domesticBypassMatchers& matchers,
                                             const XrayCompileOptions& options);

}  // namespace qm::compiler
