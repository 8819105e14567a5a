// The DNS servers a tunnel uses: what the runtime configuration lists as its
// DNS servers and what the kill switch lets through as tunnel DNS.
#pragma once

#include <string>
#include <vector>

namespace desktopruntime {

struct runtimeBundleEnvelope;

// The bundle's "dns.servers" when it lists any; else, for a runtime that does
// not run on the Xray routing core, the DNS servers of its AmneziaWG block;
// else the public resolvers "1.1.1.1" and "9.9.9.9". Empty without a bundle.
std::vector<std::string> preferDNS(const desktopruntime::runtimeBundleEnvelope* env);

}  // namespace desktopruntime
