/*
 * Reads the machine's network state in two independent ways. The native path queries adapters and
 * routes through IP Helper, converts them to normalised text records, and from these derives
 * either one interface's snapshot or a digest of everything. The other path runs a PowerShell
 * script, decodes its JSON strictly and reduces it to a report on a single physical network, which
 * is then written as JSON. The native path returns errors to its caller, while the physical path
 * turns each failure into a default report. Neither keeps state between calls.
 */
#include "service/netguard/network_inventory.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto/crypto.hpp"
#include "common/json/json.hpp"
#include "common/net/net.hpp"
#include "common/text/text.hpp"
#include "service/netguard/network_values.hpp"
#include "service/netguard/powershell_output_runner.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/system_error.hpp"

namespace qm::netguard {
namespace {

// Only the first guess: when it is too small, the answer names the size for the next call.
constexpr std::uint32_t kAdapterBufferStart = 15360;
// Adapters that keep appearing between the size query and the copy get a
// few more tries, as the system's own guidance has it.
constexpr int kAdapterCalls = 4;
// Anycast and multicast addresses are skipped because the inventory has no place for them.
constexpr std::uint32_t kAdapterFlags = platform::kGaaFlagIncludeAllInterfaces |
                                        platform::kGaaFlagSkipAnycast |
                                        platform::kGaaFlagSkipMulticast;
// The next-hop text of a route whose next hop is of no known family.
constexpr std::string_view kUnsupportedNextHop = "<unsupported>";

Result<std::vector<platform::NetworkAdapter>> readAdapters(platform::IpHelper& ipHelper) {
  std::uint32_t size = kAdapterBufferStart;
  for (int call = 1;; ++call) {
    auto answer = ipHelper.GetAdaptersAddresses(platform::kAfUnspec, kAdapterFlags, size);
    if (!answer) return fail(answer.error());
    // Up to three overflows lead to another try. An overflow on the fourth call falls through and
    // is returned as a Windows error, so the loop always ends.
    if (answer->status == platform::winerr::kBufferOverflow && call < kAdapterCalls) {
      size = answer->requiredSize;
      continue;
    }
    if (answer->status != 0) return fail(platform::windowsError(answer->status));
    return std::move(answer->adapters);
  }
}

nativeWindowsNetworkAdapter inventoryAdapter(const platform::NetworkAdapter& a) {
  nativeWindowsNetworkAdapter out;
  out.LUID = a.luid;
  out.Alias = a.friendlyName;
  // The system gives one index here, and each family's field takes it only if the adapter has that
  // family; 0 stands for an absent one.
  out.Index = a.ipv4.present ? a.index : 0;
  out.IPv6Index = a.ipv6.present ? a.index : 0;
  out.Status = a.up ? platform::kIfOperStatusUp : platform::kIfOperStatusDown;
  out.IPv4Metric = a.metric;
  out.IPv6Metric = a.ipv6Metric;
  std::vector<std::string> addresses;
  for (const std::string& text : a.addresses) {
    auto p = net::Prefix::parse(text);
    if (!p || p->addr().isUnspecified()) continue;
    std::string entry = fmt::format("{}/{}", p->addr().toString(), p->bits());
    // The states are keyed by the adapter's original text, so the lookup uses that and not the
    // rewritten entry. The result is stored under the rewritten entry because snapshot() looks
    // states up by the values of Addresses. An address with no recorded state counts as preferred.
    auto state = a.dadStates.find(text);
    out.AddressStates[entry] = state == a.dadStates.end() ? kDadStatePreferred : state->second;
    addresses.push_back(std::move(entry));
  }
  out.Addresses = normalizeNetworkValues(addresses);
  std::vector<std::string> dns;
  // Both families end up in one list; servers that do not parse are left out.
  for (const auto* list : {&a.dnsServers, &a.ipv6DnsServers}) {
    for (const std::string& text : *list) {
      if (auto addr = net::Address::parse(text)) dns.push_back(addr->toString());
    }
  }
  out.DNSServers = normalizeNetworkValues(dns);
  return out;
}

// Writes a compact JSON array; an empty list gives "[]".
void appendStringList(std::string& out, const std::vector<std::string>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += json::quoteValueString(values[i]);
  }
  out.push_back(']');
}

// The record is composed by hand so that key order and spacing stay fixed. The text feeds
// fingerprint(), so any change to the format changes the digest of an unchanged machine. The lists
// are normalised again here, which covers inventories that were not filled by inventoryAdapter().
std::string adapterLine(const nativeWindowsNetworkAdapter& a) {
  std::string line = fmt::format(
      "adapter:{{\"LUID\":{},\"Alias\":{},\"Index\":{},\"IPv6Index\":{},\"Status\":{},"
      "\"IPv4Metric\":{},\"IPv6Metric\":{},\"Addresses\":",
      a.LUID, json::quoteValueString(a.Alias), a.Index, a.IPv6Index, a.Status, a.IPv4Metric,
      a.IPv6Metric);
  appendStringList(line, normalizeNetworkValues(a.Addresses));
  line += ",\"AddressStates\":{";
  bool first = true;
  for (const auto& [address, state] : a.AddressStates) {  // a map: keys sorted
    if (!first) line.push_back(',');
    first = false;
    line += json::quoteValueString(address);
    line += fmt::format(":{}", state);
  }
  line += "},\"DNSServers\":";
  appendStringList(line, normalizeNetworkValues(a.DNSServers));
  line.push_back('}');
  return line;
}

std::string routeLine(const nativeWindowsNetworkRoute& r) {
  return fmt::format("route:{{\"LUID\":{},\"Prefix\":{},\"NextHop\":{},\"Metric\":{}}}", r.LUID,
                     json::quoteValueString(r.Prefix), json::quoteValueString(r.NextHop), r.Metric);
}

}  // namespace

Result<nativeWindowsNetworkInventory> readNativeWindowsNetworkInventory(
    const Context& ctx, platform::IpHelper& ipHelper) {
  // The context is not passed to the IP Helper queries, so cancellation takes effect only at the
  // checks between them. Adapters and routes are read one after the other, so a change in between
  // can leave a route whose LUID matches no adapter in the list.
  if (ctx.done()) return fail(ctx.err());
  auto adapters = readAdapters(ipHelper);
  if (!adapters) {
    return fail(wrapf(adapters.error(), "read native network adapters: {}", adapters.error()));
  }
  if (ctx.done()) return fail(ctx.err());
  auto routes = ipHelper.GetIpForwardTable2(platform::kAfUnspec);
  if (!routes) return fail(wrapf(routes.error(), "read native network routes: {}", routes.error()));

  nativeWindowsNetworkInventory inv;
  inv.Adapters.reserve(adapters->size());
  for (const platform::NetworkAdapter& a : *adapters) inv.Adapters.push_back(inventoryAdapter(a));
  inv.Routes.reserve(routes->size());
  for (const platform::IpForwardRow& r : *routes) {
    // A destination of unknown family fails the whole inventory, whereas an unknown next hop
    // merely gets a placeholder text.
    if (!r.destination.isValid()) return fail("native route has an unsupported address family");
    nativeWindowsNetworkRoute route;
    route.LUID = r.luid;
    route.Prefix = fmt::format("{}/{}", r.destination.addr().toString(), r.destination.bits());
    route.NextHop = r.nextHop.isValid() ? r.nextHop.toString() : std::string(kUnsupportedNextHop);
    route.Metric = r.metric;
    inv.Routes.push_back(std::move(route));
  }
  if (ctx.done()) return fail(ctx.err());
  return inv;
}

Result<windowsNetworkSnapshot> nativeWindowsNetworkInventory::snapshot(
    std::string_view alias) const {
  windowsNetworkSnapshot snap;
  const nativeWindowsNetworkAdapter* match = nullptr;
  for (const nativeWindowsNetworkAdapter& a : Adapters) {
    if (!text::equalFold(a.Alias, alias)) continue;
    // The scan goes on after the first match to find a second one. Two matches fail even if one or
    // both of the adapters are down.
    if (match) return fail("network adapter identity is ambiguous");
    match = &a;
  }
  // A missing or inactive interface is not an error: the caller gets an empty snapshot with
  // InterfaceFound false.
  if (!match || match->Status != platform::kIfOperStatusUp) return snap;
  snap.InterfaceFound = true;
  for (const std::string& address : match->Addresses) {
    auto state = match->AddressStates.find(address);
    // Addresses still under duplicate detection, or found to be duplicates, are not reported as
    // usable.
    if (state == match->AddressStates.end() || state->second != kDadStatePreferred) continue;
    auto p = net::Prefix::parse(address);
    if (!p) return fail("native adapter address is invalid");
    const net::Address& addr = p->addr();
    if ((addr.is4() || addr.is4In6()) && !addr.isUnspecified()) {
      snap.IPv4Addresses.push_back(addr.unmap().toString());
    }
  }
  snap.DNSServers = match->DNSServers;
  for (const nativeWindowsNetworkRoute& r : Routes) {
    // Routes are tied to the adapter by LUID, not by index or alias. Prefixes of both families are
    // kept; next hop and metric are not.
    if (r.LUID == match->LUID) snap.Routes.push_back(r.Prefix);
  }
  snap.IPv4Addresses = normalizeNetworkValues(snap.IPv4Addresses);
  snap.DNSServers = normalizeNetworkValues(snap.DNSServers);
  snap.Routes = normalizeNetworkValues(snap.Routes);
  return snap;
}

Result<std::string> nativeWindowsNetworkInventory::fingerprint() const {
  std::vector<std::string> lines;
  lines.reserve(Adapters.size() + Routes.size());
  for (const nativeWindowsNetworkAdapter& a : Adapters) lines.push_back(adapterLine(a));
  for (const nativeWindowsNetworkRoute& r : Routes) lines.push_back(routeLine(r));
  // Sorting makes the digest independent of the order in which the system lists adapters and
  // routes.
  std::sort(lines.begin(), lines.end());
  std::size_t total = 0;
  // One byte per line is counted for the separator, one more than needed since the last line has
  // none: lines of 3 and 4 bytes reserve 9 and use 8.
  for (const std::string& l : lines) total += l.size() + 1;
  std::string joined;
  joined.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i];
  }
  return crypto::sha256Hex(joined);
}

// ---- physical network report --------------------------------------------------------------

std::string_view physicalNetworkScript() {
  // Emits one record per network connection that belongs to exactly one physical adapter that is
  // up. Passing @($records) through -InputObject keeps the output an array even for a single
  // record; piping it would unroll the array, and decodeCandidates() accepts nothing but an array.
  // The output encoding is set to UTF-8 so that network names outside ASCII reach the JSON parser
  // intact.
  static constexpr std::string_view kScript =
      "$ErrorActionPreference = 'Stop'\n"
      "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n"
      "$upAdapters = @(Get-NetAdapter -Physical | Where-Object { $_.Status -eq 'Up' })\n"
      "$nlm = [Activator]::CreateInstance([Type]::GetTypeFromCLSID("
      "[Guid]'DCB00C01-570F-4A9B-8D69-199FDBA5723B'))\n"
      "$records = @()\n"
      "foreach ($network in $nlm.GetNetworks(1)) {\n"
      "  foreach ($connection in $network.GetNetworkConnections()) {\n"
      "    $adapterId = [string]$connection.GetAdapterId()\n"
      "    $matched = @($upAdapters | Where-Object { "
      "([string]$_.InterfaceGuid).Trim('{}') -eq $adapterId.Trim('{}') })\n"
      "    if ($matched.Count -ne 1) { continue }\n"
      "    $type = switch ([int]$matched[0].InterfaceType) { 71 { 'wifi' } 6 { 'ethernet' } "
      "243 { 'mobile' } 244 { 'mobile' } default { 'other' } }\n"
      "    $records += [pscustomobject]@{ profile_id = [string]$network.GetNetworkId(); "
      "adapter_id = $adapterId; label = [string]$network.GetName(); type = $type; "
      "internet = [bool]$network.IsConnectedToInternet }\n"
      "  }\n"
      "}\n"
      "ConvertTo-Json -InputObject @($records) -Compress\n";
  return kScript;
}

namespace {

// All capabilities are false here, which tells a failed reading apart from a successful one that
// found no usable network.
physicalNetworkSnapshot unreadablePhysicalNetwork() {
  return physicalNetworkSnapshot{};
}

physicalNetworkCapabilities decodedCapabilities() {
  // The values go by position: internet validation, monitoring and Wi-Fi identity are on, captive
  // portal detection and background auto-connect are off. Reordering the fields of the struct
  // would change their meaning without a compile error.
  return {true, false, true, true, false};
}

// A text member as a decoder of the script's records reads it: absent or
// null leaves it empty, any other kind makes the record unreadable.
bool readText(const json::Value& record, std::string_view name, std::string& out) {
  const json::Value* v = record.findFolded(name);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->string();
  return true;
}

// All or nothing: one malformed record discards the whole output, so a partial list can never pass
// for a single network.
std::optional<std::vector<windowsPhysicalNetworkCandidate>> decodeCandidates(
    std::string_view output) {
  auto doc = json::parse(std::string(output));
  if (!doc || !doc->root().isArray()) return std::nullopt;
  std::vector<windowsPhysicalNetworkCandidate> out;
  for (const json::Value& item : doc->root().items()) {
    windowsPhysicalNetworkCandidate c;
    // A null record becomes a blank candidate and still counts. "[null]" therefore gives one
    // candidate without a type, and the report keeps type "none" with its capabilities set.
    if (item.isNull()) {
      out.push_back(c);
      continue;
    }
    if (!item.isObject()) return std::nullopt;
    if (!readText(item, "profile_id", c.profile_id) ||
        !readText(item, "adapter_id", c.adapter_id) || !readText(item, "label", c.label) ||
        !readText(item, "type", c.type)) {
      return std::nullopt;
    }
    if (const json::Value* v = item.findFolded("internet"); v && !v->isNull()) {
      if (!v->isBool()) return std::nullopt;
      c.internet = v->boolean();
    }
    out.push_back(std::move(c));
  }
  return out;
}

// True for empty text as well; the caller checks the length of each group first.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string canonicalNetworkGUID(std::string_view text) {
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  // Lower-casing comes before the digit check, which accepts only lower-case hex.
  // "{0A1B2C3D-0000-0000-0000-00000000000F}" becomes "0a1b2c3d-0000-0000-0000-00000000000f".
  const std::string lower = text::toLower(text);
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::string_view rest = lower;
  for (std::size_t i = 0; i < std::size(kGroups); ++i) {
    if (rest.size() < kGroups[i] || !isLowerHex(rest.substr(0, kGroups[i]))) return {};
    rest.remove_prefix(kGroups[i]);
    // A dash must follow each group except the last. Text left over after the last group is caught
    // below the loop.
    if (i + 1 < std::size(kGroups)) {
      if (rest.empty() || rest.front() != '-') return {};
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty() || lower == "00000000-0000-0000-0000-000000000000") return {};
  return lower;
}

physicalNetworkSnapshot decodeWindowsPhysicalNetwork(std::string_view output) {
  auto candidates = decodeCandidates(output);
  if (!candidates) return unreadablePhysicalNetwork();
  physicalNetworkSnapshot report;
  report.Capabilities = decodedCapabilities();
  // With no candidate or several there is no single network to name, so the report stays at type
  // "none" and unavailable, but with its capabilities filled in.
  if (candidates->size() != 1) return report;
  const windowsPhysicalNetworkCandidate& c = candidates->front();
  // The script's "other" type ends here too, before the network is marked available.
  if (c.type != "wifi" && c.type != "mobile" && c.type != "ethernet") return report;
  report.Type = c.type;
  report.Available = true;
  report.Validated = c.internet;
  const std::string profile = canonicalNetworkGUID(c.profile_id);
  const std::string adapter = canonicalNetworkGUID(c.adapter_id);
  if (!profile.empty()) {
    report.HasIdentity = true;
    report.Identity = {profile, c.label};
  }
  // The identifier changes when either the adapter or the profile does. If the profile GUID is not
  // valid, the text ends in the colon and the report has no identity.
  if (!adapter.empty()) report.AttachmentID = adapter + ":" + profile;
  return report;
}

physicalNetworkSnapshot readWindowsPhysicalNetwork(const Context& ctx,
                                                   powershellOutputRunner& runner) {
  PowerShellRun run = runner.RunOutput(ctx, physicalNetworkScript());
  // Output of a failed run is ignored, even if it would decode. The caller cannot tell a failed
  // run from undecodable output.
  if (run.err) return unreadablePhysicalNetwork();
  return decodeWindowsPhysicalNetwork(run.output);
}

physicalNetworkSnapshot readDefaultPhysicalNetwork(const Context& ctx) {
  // The deadline covers the script run; decoding afterwards does not look at the context.
  const Context bounded = Context::withTimeout(ctx, kPhysicalNetworkTimeout);
  execPowerShellOutputRunner runner;
  return readWindowsPhysicalNetwork(bounded, runner);
}

nlohmann::ordered_json physicalNetworkJson(const physicalNetworkSnapshot& report) {
  // An ordered object keeps keys in the order of insertion, so the order of the statements below
  // is the order on the wire.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["platform"] = report.Platform;
  j["type"] = report.Type;
  if (!report.AttachmentID.empty()) j["attachment_id"] = report.AttachmentID;
  if (report.HasIdentity) {
    nlohmann::ordered_json identity = nlohmann::ordered_json::object();
    identity["platform"] = "windows";
    identity["kind"] = "windowsProfile";
    identity["id"] = report.Identity.id;
    if (!report.Identity.label.empty()) identity["label"] = report.Identity.label;
    j["identity"] = std::move(identity);
  } else {
    // The identity key is written even when there is none, as null, unlike attachment_id and
    // label, which are left out when empty.
    j["identity"] = nullptr;
  }
  j["available"] = report.Available;
  j["validated"] = report.Validated;
  j["captive_portal"] = report.CaptivePortal;
  const physicalNetworkCapabilities& c = report.Capabilities;
  // The library reads this list as an object only because each element is a pair that starts with
  // a string; one element of another shape would turn the whole value into an array.
  j["capabilities"] = nlohmann::ordered_json{
      {"internet_validation_supported", c.internetValidationSupported},
      {"captive_portal_detection_supported", c.captivePortalDetectionSupported},
      {"monitoring_supported", c.monitoringSupported},
      {"wifi_identity_supported", c.wifiIdentitySupported},
      {"background_auto_connect_supported", c.backgroundAutoConnectSupported}};
  return j;
}

}  // namespace qm::netguard
