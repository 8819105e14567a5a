// The little of the DNS wire format the filtering forwarder needs: the
// header, the first question (names may use compression pointers), the
// OPT record's Extended DNS Error option, the probe query and the
// server-failure copy of a query.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::engine::dnsforwarder {

struct DNSHeader {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authorities = 0;
  std::uint16_t additionals = 0;

  bool response() const { return (flags & 0x8000) != 0; }
  int rcode() const { return flags & 0x000F; }
};

struct DNSQuestion {
  // The name's labels as they appear, each with its length byte, ending in
  // the root label; compression pointers followed.
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;

  bool operator==(const DNSQuestion&) const = default;
};

std::optional<DNSHeader> parseHeader(std::string_view msg);
// The header and the first question.
std::optional<std::pair<DNSHeader, DNSQuestion>> parseHeaderAndQuestion(std::string_view msg);

// Whether the whole message parses as a response whose additional section
// holds an OPT record with an Extended DNS Error of info code 15 (Blocked)
// or 17 (Filtered).
bool hasShieldBlockSignal(std::string_view msg);

// The query with QR set and response code 2; every other bit unchanged.
// The query must be at least 12 bytes long.
std::string serverFailureCopy(std::string_view query);

// The 62-byte health probe "<16 hex>.quellmark-dns-probe.invalid" (A, IN)
// from 8 random bytes.
std::string buildDNSFilteringProbeQuery(const std::array<std::uint8_t, 8>& random);
// Same, with bytes from the system's random source, or the current time in
// Unix nanoseconds (big-endian) when it fails.
std::string buildDNSFilteringProbeQuery();

}  // namespace qm::engine::dnsforwarder
