/*
 * Brings address, DNS and route lists into one sorted, duplicate-free text form, so that comparing
 * them is plain string comparison. Routes first lose their host bits and then take the same path
 * as other values, and both comparison functions normalise their two arguments themselves, so
 * callers may pass raw lists.
 */
#include "service/netguard/network_values.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/net/net.hpp"
#include "common/text/text.hpp"

namespace qm::netguard {

std::vector<std::string> normalizeNetworkValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  std::unordered_set<std::string> seen;
  for (const std::string& raw : values) {
    std::string value = text::toLower(text::trimSpace(raw));
    if (value.empty()) continue;
    if (auto addr = net::Address::parse(value)) {
      value = addr->toString();
    } else if (auto prefix = net::Prefix::parse(value)) {
      value = prefix->toString();
    }
    if (seen.insert(value).second) out.push_back(std::move(value));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> normalizeNetworkRoutes(const std::vector<std::string>& values) {
  std::vector<std::string> masked;
  masked.reserve(values.size());
  for (const std::string& raw : values) {
    if (auto prefix = net::Prefix::parse(text::trimSpace(raw))) {
      masked.push_back(prefix->masked().toString());
    } else {
      masked.push_back(raw);
    }
  }
  return normalizeNetworkValues(masked);
}

bool sameNetworkValues(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return normalizeNetworkValues(a) == normalizeNetworkValues(b);
}

bool hasAllNetworkValues(const std::vector<std::string>& observed,
                         const std::vector<std::string>& wanted) {
  const std::vector<std::string> have = normalizeNetworkRoutes(observed);
  const std::unordered_set<std::string> set(have.begin(), have.end());
  for (const std::string& w : normalizeNetworkRoutes(wanted)) {
    if (!set.contains(w)) return false;
  }
  return true;
}

std::vector<std::string> runtimeIPv4Addresses(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& raw : values) {
    auto prefix = net::Prefix::parse(text::trimSpace(raw));
    if (!prefix) continue;
    const net::Address& addr = prefix->addr();
    if (!addr.is4() && !addr.is4In6()) continue;
    out.push_back(addr.unmap().toString());
  }
  return normalizeNetworkValues(out);
}

}  // namespace qm::netguard
