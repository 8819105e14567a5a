// The address, DNS server and route lists that the network checks compare:
// one normal form for what the runtime configuration asks for and what the
// machine reports, so that spelling never counts as a difference.
#pragma once

#include <string>
#include <vector>

namespace qm::netguard {

// Each value trimmed and lower-cased, empty ones skipped; an IP address in
// its canonical text, an IP prefix in canonical text with its host bits as
// written, anything else as it is. Repeats dropped (the first counts), the
// rest sorted by bytes.
std::vector<std::string> normalizeNetworkValues(const std::vector<std::string>& values);
// As normalizeNetworkValues, with every prefix's host bits cleared first
// (10.0.0.5/24 becomes 10.0.0.0/24).
std::vector<std::string> normalizeNetworkRoutes(const std::vector<std::string>& values);
// The two lists hold the same normalised values.
bool sameNetworkValues(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Every wanted route or value is among the observed ones; extra observed ones
// are allowed.
bool hasAllNetworkValues(const std::vector<std::string>& observed,
                         const std::vector<std::string>& wanted);
// The IPv4 addresses (IPv4-mapped ones included) of values written as
// address and prefix length, without the length; a bare address is skipped.
std::vector<std::string> runtimeIPv4Addresses(const std::vector<std::string>& values);

}  // namespace qm::netguard
