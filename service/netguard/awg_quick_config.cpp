/*
 * Turns quick-config text into an AwgQuickConfig and derives from it the UAPI text for the device
 * and a stable adapter GUID; a separate reader condenses the device's UAPI status. The parser
 * walks the text line by line, hands each key to the handler of its section and stops at the first
 * bad line. Keys are held as 32 raw bytes after parsing, and the rendering step writes them as
 * hex. The GUID hashes a sorted view of the peers, so its input encoding and order must stay fixed
 * for the same tunnel to get the same adapter identity.
 */
#include "service/netguard/awg_quick_config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "qm/build_settings.hpp"
#include "service/platform/awg_values.hpp"

namespace qm::netguard {

namespace {

// Length of the raw private, public, preshared and header protection keys, and also of the digest
// expected for the GUID.
constexpr std::size_t kKeySize = 32;

// The AmneziaWG device parameters of the [Interface] section beside the
// private key, the junk packet count, the addresses and the DNS: quick-config
// key and UAPI key.
struct ParamKey {
  // Compared with a key that the parser has already lower-cased, so an entry with a capital letter
  // would never match.
  std::string_view quick;
  std::string_view uapi;
  // Decides the check and the stored form: Number must fit 32 bits, Range passes isUnsignedRange,
  // Text is taken unchecked, Flag becomes true or false, and Key goes from base64 to hex.
  enum Kind { Number, Range, Text, Flag, Key } kind;
};
// The array size must equal the number of entries: a larger size leaves entries with an empty
// name, which would match a line that has nothing before its equals sign.
constexpr std::array<ParamKey, 24> kParams = {{
    {"jmin", "jmin", ParamKey::Number},
    {"jmax", "jmax", ParamKey::Number},
    {"s1", "s1", ParamKey::Number},
    {"s2", "s2", ParamKey::Number},
    {"s3", "s3", ParamKey::Number},
    {"s4", "s4", ParamKey::Number},
    {"h1", "h1", ParamKey::Range},
    {"h2", "h2", ParamKey::Range},
    {"h3", "h3", ParamKey::Range},
    {"h4", "h4", ParamKey::Range},
    {"i1", "i1", ParamKey::Text},
    {"i2", "i2", ParamKey::Text},
    {"i3", "i3", ParamKey::Text},
    {"i4", "i4", ParamKey::Text},
    {"i5", "i5", ParamKey::Text},
    {"headerprotectionkey", "header_protection_key", ParamKey::Key},
    {"randomtrailers", "random_trailers", ParamKey::Flag},
    {"disablecookies", "disable_cookies", ParamKey::Flag},
    {"contentpaddingaddition", "content_padding_addition", ParamKey::Range},
    {"rekeyaftertime", "rekey_after_time", ParamKey::Range},
    {"rekeytimeout", "rekey_timeout", ParamKey::Range},
    {"rejectaftertime", "reject_after_time", ParamKey::Range},
    {"keepalivetimeout", "keepalive_timeout", ParamKey::Range},
    {"maxhandshakeattempts", "max_handshake_attempts", ParamKey::Range},
}};

using platform::isUnsignedRange;
using platform::parseUnsigned;

// Items are trimmed and empty ones dropped, so "a, ,b," gives "a" and "b", and an empty value
// gives an empty list rather than an error.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string item = text::trimSpace(s.substr(start, comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

// Checks the length after decoding, since valid base64 can still hold too few or too many bytes.
// The error leaves out the value, so key material does not reach the message.
Result<std::string> decodeKey(std::string_view value) {
  auto raw = base64::decode(value, base64::Variant::StdPadded);
  if (!raw || raw->size() != kKeySize) return fail("key is not 32 bytes of base64");
  return raw;
}

Result<net::Prefix> parseAddressOrPrefix(std::string_view s) {
  if (s.find('/') != std::string_view::npos) return net::Prefix::parse(s);
  auto a = net::Address::parse(s);
  if (!a) return fail(a.error());
  return net::Prefix(*a, a->bitLen());
}

// Expects the key in lower case. A repeated single-value key replaces the earlier one, while
// addresses, DNS entries and device parameters accumulate. A failure may leave the config partly
// filled; the parser then returns only the error.
Status interfaceKey(AwgQuickConfig& c, const std::string& key, std::string_view value) {
  if (key == "privatekey") {
    auto k = decodeKey(value);
    if (!k) return fail("PrivateKey: " + k.error().text());
    c.privateKey = std::move(*k);
    return {};
  }
  if (key == "address") {
    for (const auto& item : splitList(value)) {
      auto p = parseAddressOrPrefix(item);
      if (!p) return fail("Address: " + p.error().text());
      c.addresses.push_back(*p);
    }
    return {};
  }
  if (key == "dns") {
    for (const auto& item : splitList(value)) {
      if (auto a = net::Address::parse(item)) {
        c.dnsServers.push_back(*a);
      } else {
        c.dnsSearch.push_back(item);
      }
    }
    return {};
  }
  if (key == "mtu") {
    auto m = parseUnsigned<std::uint32_t>(value);
    if (!m || *m > 65535) return fail("MTU is not a number from 0 to 65535");
    c.mtu = *m;
    return {};
  }
  if (key == "table") {
    // Only "off", in any case, sets the flag; another value clears it again, so the last Table
    // line decides.
    c.tableOff = text::equalFold(value, "off");
    return {};
  }
  if (key == "listenport") {
    auto p = parseUnsigned<std::uint16_t>(value);
    if (!p) return fail("ListenPort is not a port");
    c.listenPort = *p;
    return {};
  }
  if (key == "jc") {
    auto n = parseUnsigned<std::uint32_t>(value);
    if (!n) return fail("Jc is not a count");
    c.junkPacketCount = *n;
    return {};
  }
  for (const auto& p : kParams) {
    if (key != p.quick) continue;
    // Number, Range and Text values are kept as written; only the Flag and Key cases below replace
    // this copy.
    std::string v(value);
    switch (p.kind) {
      case ParamKey::Number:
        if (!parseUnsigned<std::uint32_t>(value))
          return fail(fmt::format("{} is not a number", key));
        break;
      case ParamKey::Range:
        if (!isUnsignedRange(value)) return fail(fmt::format("{} is not a number or range", key));
        break;
      case ParamKey::Text:
        break;
      case ParamKey::Flag:
        if (text::equalFold(value, "on") || text::equalFold(value, "true")) {
          v = "true";
        } else if (text::equalFold(value, "off") || text::equalFold(value, "false")) {
          v = "false";
        } else {
          return fail(fmt::format("{} is neither on nor off", key));
        }
        break;
      case ParamKey::Key: {
        auto k = decodeKey(value);
        if (!k) return fail(fmt::format("{}: {}", key, k.error().text()));
        v = crypto::toHex(*k);
        break;
      }
    }
    // Stored under the UAPI name in file order, which is also the order renderAwgUAPI writes them
    // in.
    c.awgParams.emplace_back(std::string(p.uapi), std::move(v));
    return {};
  }
  return fail(fmt::format("unknown key {} in [Interface]", key));
}

// Fills the peer opened by the latest [Peer] header. AllowedIPs may be repeated and accumulates;
// the other keys overwrite.
Status peerKey(AwgQuickPeer& p, const std::string& key, std::string_view value) {
  if (key == "publickey") {
    auto k = decodeKey(value);
    if (!k) return fail("PublicKey: " + k.error().text());
    p.publicKey = std::move(*k);
  } else if (key == "presharedkey") {
    auto k = decodeKey(value);
    if (!k) return fail("PresharedKey: " + k.error().text());
    p.presharedKey = std::move(*k);
  } else if (key == "allowedips") {
    for (const auto& item : splitList(value)) {
      auto pr = parseAddressOrPrefix(item);
      if (!pr) return fail("AllowedIPs: " + pr.error().text());
      p.allowedIPs.push_back(*pr);
    }
  } else if (key == "endpoint") {
    if (value.empty()) return fail("Endpoint is empty");
    // Kept as text here; the address and port are checked only when renderAwgUAPI calls
    // uapiEndpoint, so a host name passes parsing but fails rendering.
    p.endpoint = std::string(value);
  } else if (key == "persistentkeepalive") {
    if (text::equalFold(value, "off")) {
      // Zero is how "off" is stored, and it is written out as an explicit interval of 0.
      p.persistentKeepalive = 0;
    } else {
      auto n = parseUnsigned<std::uint16_t>(value);
      if (!n) return fail("PersistentKeepalive is not a number of seconds");
      p.persistentKeepalive = *n;
    }
  } else {
    return fail(fmt::format("unknown key {} in [Peer]", key));
  }
  return {};
}

// "1.2.3.4:51820" or "[v6]:51820" as address and port.
std::optional<std::string> uapiEndpoint(std::string_view ep) {
  // The last colon separates the port, because an IPv6 host has colons of its own:
  // "[fd00::1]:51820" splits into "[fd00::1]" and 51820.
  const auto colon = ep.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parseUnsigned<std::uint16_t>(ep.substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  std::string_view host = ep.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto addr = net::Address::parse(host);
  if (!addr || addr->isUnspecified()) return std::nullopt;
  // An IPv6 address needs its brackets, since in "fd00::1:51820" the last group could belong to
  // the address or be the port.
  if (!addr->is4() && !bracketed) return std::nullopt;
  if (addr->is4()) return fmt::format("{}:{}", addr->toString(), *port);
  return fmt::format("[{}]:{}", addr->toString(), *port);
}

void feedText(EVP_MD_CTX* h, std::string_view s) {
  const std::string nfc = text::toNFC(s);
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(nfc.size(), UINT32_MAX));
  const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n >> 16),
                                static_cast<unsigned char>(n >> 24)};
  EVP_DigestUpdate(h, len, 4);
  EVP_DigestUpdate(h, nfc.data(), nfc.size());
}

// Uses the same 4-byte little-endian form as the text lengths, clamped to the 32-bit maximum. The
// count marks where a variable-length list ends in the hash input.
void feedCount(EVP_MD_CTX* h, std::size_t count) {
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
  const unsigned char b[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                              static_cast<unsigned char>(n >> 16),
                              static_cast<unsigned char>(n >> 24)};
  EVP_DigestUpdate(h, b, 4);
}

bool allowedIPLess(const net::Prefix& a, const net::Prefix& b) {
  const bool a4 = a.addr().is4() || a.addr().is4In6();
  const bool b4 = b.addr().is4() || b.addr().is4In6();
  if (a4 != b4) return a4;
  if (a.bits() != b.bits()) return a.bits() < b.bits();
  if (a4) return a.addr().as4() < b.addr().as4();
  return a.addr().as16() < b.addr().as16();
}

// Returns a view into the caller's text without copying. The carriage return is included because
// files are read in binary mode, so CRLF lines arrive with it at their end.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Needs exactly one [Interface] section with a PrivateKey, and a PublicKey in each peer. A config
// without peers is accepted.
Result<AwgQuickConfig> parseAwgQuickConfig(std::string_view name, std::string_view text) {
  AwgQuickConfig c;
  c.name = std::string(name);
  enum class Section { None, Interface, Peer } section = Section::None;
  bool sawInterface = false;
  std::size_t lineNo = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    // The comment is cut before the line is split, so no value can contain a '#'.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trimView(line);
    if (line.empty()) continue;
    // Adds the line number, counted from 1 with blank and comment lines included, to errors from
    // here and from the key handlers.
    auto bad = [&](const std::string& why) {
      return fail(fmt::format("line {}: {}", lineNo, why));
    };
    if (line.front() == '[') {
      if (text::equalFold(line, "[Interface]")) {
        if (sawInterface) return bad("second [Interface] section");
        sawInterface = true;
        section = Section::Interface;
      } else if (text::equalFold(line, "[Peer]")) {
        section = Section::Peer;
        // The peer is added at its header, so peers.back() is valid for each key line that follows
        // in this section.
        c.peers.emplace_back();
      } else {
        return bad("unknown section");
      }
      continue;
    }
    // Splits at the first equals sign, which leaves the padding at the end of a base64 key in the
    // value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return bad("expected key = value");
    const std::string key = text::toLowerAscii(trimView(line.substr(0, eq)));
    const std::string_view value = trimView(line.substr(eq + 1));
    Status s;
    switch (section) {
      case Section::None:
        return bad("key outside a section");
      case Section::Interface:
        s = interfaceKey(c, key, value);
        break;
      case Section::Peer:
        s = peerKey(c.peers.back(), key, value);
        break;
    }
    if (!s) return bad(s.error().text());
  }
  if (!sawInterface) return fail("no [Interface] section");
  if (c.privateKey.empty()) return fail("[Interface] has no PrivateKey");
  // Can only be checked after the last line, as a peer's keys may come in any order. Peers are
  // numbered from 1 in file order.
  for (std::size_t i = 0; i < c.peers.size(); ++i) {
    if (c.peers[i].publicKey.empty()) return fail(fmt::format("peer {} has no PublicKey", i + 1));
  }
  return c;
}

Result<AwgQuickConfig> loadAwgQuickConfig(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  std::string name = path.filename().string();
  // "home.conf" is named "home", while a file called just ".conf" keeps its full name. The name is
  // part of the GUID input, so renaming the file changes the adapter GUID.
  if (name.size() > 5 && name.ends_with(".conf")) name.resize(name.size() - 5);
  return parseAwgQuickConfig(name, ss.str());
}

// Device keys come first, because in the UAPI format a public_key line starts a peer and the lines
// after it belong to that peer. Sizes are checked again since the config need not come from the
// parser.
Result<std::string> renderAwgUAPI(const AwgQuickConfig& c) {
  if (c.privateKey.size() != kKeySize) return fail("private key is not 32 bytes");
  std::string out = fmt::format("private_key={}\n", crypto::toHex(c.privateKey));
  if (c.listenPort != 0) out += fmt::format("listen_port={}\n", c.listenPort);
  if (c.junkPacketCount != 0) out += fmt::format("jc={}\n", c.junkPacketCount);
  for (const auto& [key, value] : c.awgParams) {
    // Empty and "0" values are left out, but a flag that is off is stored as "false" and so is
    // still written.
    if (value.empty() || value == "0") continue;
    out += fmt::format("{}={}\n", key, value);
  }
  // Makes the device drop the peers it has, so the list below replaces them instead of being
  // merged in.
  out += "replace_peers=true\n";
  for (const auto& p : c.peers) {
    if (p.publicKey.size() != kKeySize) return fail("peer public key is not 32 bytes");
    out += fmt::format("public_key={}\n", crypto::toHex(p.publicKey));
    if (!p.presharedKey.empty()) {
      out += fmt::format("preshared_key={}\n", crypto::toHex(p.presharedKey));
    }
    if (!p.endpoint.empty()) {
      auto ep = uapiEndpoint(p.endpoint);
      if (!ep) return fail("peer endpoint is not an address with a port");
      out += fmt::format("endpoint={}\n", *ep);
    }
    // Written even when 0, so that an interval set earlier on the device is turned off.
    out += fmt::format("persistent_keepalive_interval={}\n", p.persistentKeepalive);
    out += "replace_allowed_ips=true\n";
    for (const auto& ip : p.allowedIPs) out += fmt::format("allowed_ip={}\n", ip.toString());
  }
  return out;
}

// Differs from renderAwgUAPI only for a junk packet count of 0, which that function omits: here
// "jc=0" is put in front, so the device is told the count explicitly.
Result<std::string> awgUAPIConfig(const AwgQuickConfig& config) {
  auto text = renderAwgUAPI(config);
  if (!text) return text;
  if (config.junkPacketCount == 0) return "jc=0\n" + *text;
  return text;
}

// Hashes the label, name, own public key and each peer's public key and allowed IPs. Endpoints,
// preshared keys, interface addresses, DNS and device parameters stay out, so editing those keeps
// the GUID.
Result<platform::Guid> deterministicAWGGUID(const AwgQuickConfig& c) {
  auto publicKey = crypto::x25519PublicKey(c.privateKey);
  if (!publicKey || publicKey->size() != kKeySize) return fail("private key is not 32 bytes");
  // The smart pointer frees the hash context on each of the early returns below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!h || EVP_DigestInit_ex(h.get(), EVP_blake2s256(), nullptr) != 1) {
    return fail("adapter GUID: hash unavailable");
  }
  EVP_DigestUpdate(h.get(), build::kAwgAdapterGuidLabel.data(), build::kAwgAdapterGuidLabel.size());
  feedText(h.get(), c.name);
  EVP_DigestUpdate(h.get(), publicKey->data(), publicKey->size());
  feedCount(h.get(), c.peers.size());
  // Sorts pointers, leaving the caller's peers in file order and uncopied. Reordering the [Peer]
  // sections therefore does not change the GUID.
  std::vector<const AwgQuickPeer*> peers;
  for (const auto& p : c.peers) peers.push_back(&p);
  std::sort(peers.begin(), peers.end(), [](const AwgQuickPeer* a, const AwgQuickPeer* b) {
    return a->publicKey < b->publicKey;
  });
  for (const AwgQuickPeer* p : peers) {
    EVP_DigestUpdate(h.get(), p->publicKey.data(), p->publicKey.size());
    feedCount(h.get(), p->allowedIPs.size());
    // Sorted as a copy because the config is const; the order of the AllowedIPs entries has no
    // effect on the result.
    auto ips = p->allowedIPs;
    std::sort(ips.begin(), ips.end(), allowedIPLess);
    for (const auto& ip : ips)
      feedText(h.get(), fmt::format("{}/{}", ip.addr().toString(), ip.bits()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(h.get(), digest, &len) != 1 || len != 32) {
    return fail("adapter GUID: hash failed");
  }
  // The GUID takes the first 16 of the 32 digest bytes.
  return platform::Guid::fromBytes(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

// Pads on the left to nine digits so the text can follow a decimal point: "5000" becomes
// "000005000", that is 5000 ns. Longer input is cut to its first nine characters.
std::string normalizeHandshakeNsec(std::string_view nsec) {
  std::string s = text::trimSpace(nsec);
  if (s.size() < 9) return std::string(9 - s.size(), '0') + s;
  return s.substr(0, 9);
}

bool isZeroHex(std::string_view t) {
  const std::string s = text::trimSpace(t);
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// Reads key=value lines and skips lines without an equals sign and keys it does not know. With
// several peers the allowed IPs of all are collected, while the single fields keep the last value
// seen.
awgIPCStatusSummary summarizeAWGIPCStatus(std::string_view uapiGet) {
  awgIPCStatusSummary s;
  // Start values for a status without handshake lines, which then gives "0.000000000".
  std::string sec = "0", nsec = "0";
  std::size_t start = 0;
  while (start < uapiGet.size()) {
    auto end = uapiGet.find('\n', start);
    if (end == std::string_view::npos) end = uapiGet.size();
    const std::string line = text::trimSpace(uapiGet.substr(start, end - start));
    start = end + 1;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "endpoint") {
      s.endpoint = value;
    } else if (key == "allowed_ip") {
      s.allowedIPs.push_back(value);
    } else if (key == "last_handshake_time_sec") {
      sec = value;
    } else if (key == "last_handshake_time_nsec") {
      nsec = value;
    } else if (key == "tx_bytes") {
      s.txBytes = value;
    } else if (key == "rx_bytes") {
      s.rxBytes = value;
    } else if (key == "persistent_keepalive_interval") {
      s.keepalive = value;
    } else if (key == "preshared_key") {
      // Only the presence of a key is recorded; the key itself does not enter the summary.
      s.presharedKeyPresent = !isZeroHex(value);
    } else if (key == "h1" || key == "h2" || key == "h3" || key == "h4") {
      // For the headers, as for i1 to i5 below, only the name is noted and the value is left out.
      s.headers.push_back(key);
    } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
      s.instructions.push_back(key);
    }
  }
  // Joined after the loop because seconds and nanoseconds arrive on separate lines: 12 and 5000
  // give "12.000005000".
  s.handshake = sec + "." + normalizeHandshakeNsec(nsec);
  return s;
}

}  // namespace qm::netguard
