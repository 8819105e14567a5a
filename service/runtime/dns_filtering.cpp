/*
 * Turns the raw JSON text of "dns.filtering" into a checked DNSFiltering record and writes such a
 * record back as JSON. Parsing decodes first and validates second, so a block handed out by
 * ParseDNSFiltering has already passed Validate. Validate judges the block by itself;
 * ValidateBaselineServers compares it with the bundle's secure DNS servers and needs a separate
 * call. Each failure carries the same fixed text, so a caller learns that the block was refused
 * but not by which rule.
 */
#include "service/runtime/dns_filtering.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/json/bind.hpp"
#include "common/net/net.hpp"
#include "common/net/url.hpp"
#include "common/text/text.hpp"
#include "service/runtime/validate_xray.hpp"

namespace desktopruntime {

namespace {

using qm::json::Value;

constexpr std::string_view kInvalidFiltering = "invalid dns.filtering";

qm::Status invalidFiltering() {
  return qm::fail(std::string(kInvalidFiltering));
}

// These names go to the readers in decodeBlock; keep them in step with the reads there and with
// the names MarshalJSON writes.
constexpr std::string_view kBlockMembers[] = {"profile", "version", "fallback", "resolver_groups"};
constexpr std::string_view kGroupMembers[] = {"profile", "secure_servers", "bootstrap_servers"};

// A secure resolver's URL: https, a named host with an optional valid port,
// a path beyond "/", and nothing that could carry credentials or change the
// request (user information, query, fragment).
bool isFilteringResolverURL(const qm::net::Url& url) {
  if (!qm::text::equalsIgnoreCaseAscii(url.scheme, "https")) return false;
  const std::string host = url.hostname();
  if (host.empty() || isIPLiteral(host)) return false;
  if (url.hasUserinfo || url.hasQuery || url.hasFragment) return false;
  if (url.path.empty() || url.path == "/") return false;
  if (const std::string port = url.port(); !port.empty()) {
    // Five characters at most keep n at 99999 or below, so the int cannot overflow. "443" builds
    // 4, 44, 443 and passes; "65536" gets through the loop and is refused by the range check after
    // it.
    if (port.size() > 5) return false;
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

void writeTextList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += qm::json::quoteValueString(list[i]);
  }
  out += ']';
}

// Unknown members are ignored; null members leave their field empty.
qm::Result<DNSFiltering> decodeBlock(const Value& value) {
  qm::json::ObjectReader reader(value, qm::json::BindOptions{}, kBlockMembers);
  DNSFiltering block;
  block.Profile = reader.text("profile");
  block.Version = reader.int64("version");
  block.Fallback = reader.text("fallback");
  for (const auto& g : reader.objectList("resolver_groups", kGroupMembers)) {
    block.ResolverGroups.push_back({.Profile = g.text("profile"),
                                    .SecureServers = g.textList("secure_servers"),
                                    .BootstrapServers = g.textList("bootstrap_servers")});
  }
  // Asked once after all members are read, because the reads themselves hand back plain values and
  // give no sign of a wrong type.
  if (!reader.ok()) return qm::fail(std::string(kInvalidFiltering));
  return block;
}

}  // namespace

qm::Result<std::optional<DNSFiltering>> ParseDNSFiltering(std::string_view raw) {
  // Only empty text means "no block". The text "null" is not empty, so it goes through decoding,
  // and a record left blank by it would fail Validate on its profile.
  if (raw.empty()) return std::optional<DNSFiltering>{};
  auto doc = qm::json::parse(std::string(raw));
  if (!doc) return qm::fail(std::string(kInvalidFiltering));
  auto block = decodeBlock(doc->root());
  if (!block) return qm::fail(block.error());
  if (auto st = block->Validate(); !st) return qm::fail(st.error());
  return std::optional<DNSFiltering>(std::move(*block));
}

qm::Status DNSFiltering::Validate() const {
  if (Profile != "ads" || Version != 1 || Fallback != "baseline" || ResolverGroups.size() < 3 ||
      ResolverGroups.size() > 8) {
    return invalidFiltering();
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < ResolverGroups.size(); ++i) {
    const auto& group = ResolverGroups[i];
    // Only index 0 may and must be "ads". With the 3 to 8 groups required above, a valid block is
    // one filtering group followed by two to seven baseline groups.
    if (group.Profile != (i == 0 ? "ads" : "baseline")) return invalidFiltering();
    if (group.SecureServers.empty() || group.SecureServers.size() > 4 ||
        group.BootstrapServers.empty() || group.BootstrapServers.size() > 8) {
      return invalidFiltering();
    }
    for (const auto& bootstrap : group.BootstrapServers) {
      if (!isIPLiteral(bootstrap)) return invalidFiltering();
    }
    for (const auto& server : group.SecureServers) {
      auto url = qm::net::parseUrl(server);
      if (!url || !isFilteringResolverURL(*url)) return invalidFiltering();
      // The set spans all groups, so a URL cannot be repeated within a group or across two of
      // them. The comparison is on the exact text; hosts are compared in ValidateBaselineServers.
      if (!seen.insert(server).second) return invalidFiltering();
    }
  }
  return {};
}

qm::Status DNSFiltering::ValidateBaselineServers(
    const std::vector<std::string>& secureServers) const {
  std::set<std::string> hosts;
  for (std::size_t i = 0; i < ResolverGroups.size(); ++i) {
    for (const auto& server : ResolverGroups[i].SecureServers) {
      // Group 0 is exempt because it holds the filtering resolvers, which need not be among the
      // bundle's own servers. For the later groups the match is on the exact text of the URL.
      if (i > 0 &&
          std::find(secureServers.begin(), secureServers.end(), server) == secureServers.end()) {
        return invalidFiltering();
      }
      auto url = qm::net::parseUrl(server);
      if (!url) return invalidFiltering();
      // Only the lower-cased host name is the key, so two URLs that differ just in port, path or
      // the host's letter case still collide. Group 0 takes part too, which keeps a filtering
      // resolver and a baseline resolver off the same host.
      if (!hosts.insert(qm::text::toLower(url->hostname())).second) return invalidFiltering();
    }
  }
  return {};
}

// Writes the members in a fixed order and does not validate; an empty list comes out as []. The
// member names must stay those that decodeBlock reads, or the text could not be parsed back.
std::string DNSFiltering::MarshalJSON() const {
  std::string out = "{\"profile\":" + qm::json::quoteValueString(Profile);
  out += fmt::format(",\"version\":{}", Version);
  out += ",\"fallback\":" + qm::json::quoteValueString(Fallback);
  out += ",\"resolver_groups\":[";
  for (std::size_t i = 0; i < ResolverGroups.size(); ++i) {
    const auto& group = ResolverGroups[i];
    if (i > 0) out += ',';
    out += "{\"profile\":" + qm::json::quoteValueString(group.Profile);
    out += ",\"secure_servers\":";
    writeTextList(out, group.SecureServers);
    out += ",\"bootstrap_servers\":";
    writeTextList(out, group.BootstrapServers);
    out += '}';
  }
  out += "]}";
  return out;
}

qm::Status Validate(const std::optional<DNSFiltering>& block) {
  return block ? block->Validate() : qm::Status{};
}

qm::Status ValidateBaselineServers(const std::optional<DNSFiltering>& block,
                                   const std::vector<std::string>& secureServers) {
  return block ? block->ValidateBaselineServers(secureServers) : qm::Status{};
}

}  // namespace desktopruntime
