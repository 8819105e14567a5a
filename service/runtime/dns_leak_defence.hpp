// DNS leak defence and survivability: strict DNS must come with resolvers
// and without a plaintext fallback, the platform leak-defence switches must
// not be turned off, bootstrap and encrypted resolvers must be well formed,
// and the DNS survivability contract must hold when the bundle carries one.
// Also the helpers the engines and the network protection share: the Xray
// DNS server list and the two Windows native TUN helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace desktopruntime {

struct RuntimeConfig;
struct DNSConfig;

qm::Status validateDNSLeakDefense(RuntimeConfig cfg);
qm::Status validatePlatformLeakDefense(RuntimeConfig cfg);
// strictDNS and plaintextFallback are the flags derived from the DNS block
// and the leak-defence policy together.
qm::Status validateDNSSurvivability(RuntimeConfig cfg, bool strictDNS, bool plaintextFallback);

// The resolvers handed to Xray: secure servers, then servers; trimmed,
// blank entries skipped, each value once regardless of letter case.
std::vector<std::string> XrayServerEntries(const DNSConfig& dns);

bool isSafeEncryptedDNSResolverURL(std::string_view text);
bool isSafeDNSProbeHostname(std::string_view text);

// The private and local IPv4 ranges the Xray engine of the native TUN lane
// must not reach when LAN access is off.
std::vector<std::string> NativeTUNLANIPv4Prefixes();
// The tunnel DNS of the native TUN lane: at least one entry, each a unicast
// IPv4 literal exactly as given.
qm::Status ValidateNativeTUNDNS(std::vector<std::string> servers);

}  // namespace desktopruntime
