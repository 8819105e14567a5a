/*
 * Picks the tunnel's DNS servers by returning from the first source that applies, so the order of
 * the checks is their precedence.
 */
#include "service/runtime/tunnel_dns.hpp"

#include "service/runtime/runtime_bundle.hpp"

namespace desktopruntime {

std::vector<std::string> preferDNS(const runtimeBundleEnvelope* env) {
  if (env == nullptr) return {};
  if (!env->DNS.servers.empty()) return env->DNS.servers;
  if (!env->usesRoutingCore()) return env->AWG ? env->AWG->DNS : std::vector<std::string>{};
  return {"1.1.1.1", "9.9.9.9"};
}

}  // namespace desktopruntime
