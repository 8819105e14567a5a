// IPv4 and IPv6 addresses and prefixes: strict parsing, canonical text,
// classification, masking and containment.
//
// Texts are read strictly: IPv4 only as four decimal fields without leading
// zeros; IPv6 with hexadecimal fields, one "::", an optional embedded IPv4
// tail and an optional "%zone". Addresses are written canonically: IPv4 in
// dotted decimal, IPv6 in the compressed lower-case form of RFC 5952 (an
// IPv4-mapped address as "::ffff:a.b.c.d"). A prefix keeps the address bits as
// written ("10.1.2.3/8" stays so); masked() clears the host bits.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error/error.hpp"

namespace qm::net {

class Prefix;

class Address {
 public:
  // No address: isValid() is false, and it orders before every address.
  Address() = default;
  static Address fromV4(const std::array<std::uint8_t, 4>& bytes);
  // An IPv6 address; an IPv4-mapped one stays IPv6 (is4In6).
  static Address fromV6(const std::array<std::uint8_t, 16>& bytes, std::string zone = {});

  // Errors read "invalid IP address \"<text>\": <reason>".
  static Result<Address> parse(std::string_view text);

  bool isValid() const { return family_ != Family::None; }
  bool is4() const { return family_ == Family::V4; }
  bool is6() const { return family_ == Family::V6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  // The IPv4 address inside an IPv4-mapped one (zone dropped); any other
  // address unchanged.
  Address unmap() const;
  // 32, 128, or 0 for no address.
  int bitLen() const;

  // The IPv6 zone ("eth0" of "fe80::1%eth0"); empty when there is none.
  const std::string& zone() const { return zone_; }
  Address withoutZone() const;

  // The four bytes of an IPv4 address (or of the one an IPv4-mapped address
  // holds); zeros for any other address.
  std::array<std::uint8_t, 4> as4() const;
  // Sixteen bytes; an IPv4 address in its IPv4-mapped form.
  const std::array<std::uint8_t, 16>& as16() const { return bytes_; }

  // Canonical text, zone included ("fe80::1%eth0"); empty for no address.
  std::string toString() const;

  // Classification. An IPv4-mapped address is judged as the IPv4 address it
  // holds; no address is none of these.
  bool isUnspecified() const;              // 0.0.0.0, ::
  bool isLoopback() const;                 // 127.0.0.0/8, ::1
  bool isPrivate() const;                  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isLinkLocalUnicast() const;         // 169.254.0.0/16, fe80::/10
  bool isMulticast() const;                // 224.0.0.0/4, ff00::/8
  bool isLinkLocalMulticast() const;       // 224.0.0.0/24, ffX2::/16
  bool isInterfaceLocalMulticast() const;  // ffX1::/16 (IPv6 only)
  // Any unicast address that is not unspecified, loopback, link-local or the
  // IPv4 broadcast address; private addresses count.
  bool isGlobalUnicast() const;

  // The prefix of the given length holding this address, host bits cleared.
  // Fails when bits is outside 0..bitLen() or there is no address.
  Result<Prefix> prefix(int bits) const;

  friend bool operator==(const Address&, const Address&) = default;
  // IPv4 before IPv6, then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const Address& a, const Address& b);

 private:
  enum class Family : std::uint8_t { None, V4, V6 };
  std::array<std::uint8_t, 16> bytes_{};
  Family family_ = Family::None;
  std::string zone_;
};

class Prefix {
 public:
  // No prefix: isValid() is false.
  Prefix() = default;
  // A prefix of the address (its zone dropped) and length; invalid when the
  // address is invalid or bits lies outside 0..bitLen().
  Prefix(const Address& addr, int bits);

  // "address/length". The address must carry no zone; the length is decimal
  // without sign or leading zeros. Errors read
  // "invalid IP prefix \"<text>\": <reason>".
  static Result<Prefix> parse(std::string_view text);

  bool isValid() const { return bits_ >= 0; }
  const Address& addr() const { return addr_; }
  int bits() const { return bits_; }
  // A prefix of the full length (/32 or /128).
  bool isSingleIP() const { return isValid() && bits_ == addr_.bitLen(); }

  // The same prefix with the host bits cleared.
  Prefix masked() const;
  // Whether the address lies in the prefix. Families must match (an
  // IPv4-mapped address is not in an IPv4 prefix: unmap it first) and an
  // address with a zone is in no prefix.
  bool contains(const Address& a) const;
  // Whether the two prefixes share any address (same family only).
  bool overlaps(const Prefix& other) const;

  // "address/length" with the address as written, canonical; empty for no
  // prefix.
  std::string toString() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  // Invalid first, then IPv4 before IPv6, then shorter lengths, then address.
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b);

 private:
  Address addr_;
  int bits_ = -1;
};

}  // namespace qm::net

template <>
struct fmt::formatter<qm::net::Address> : fmt::formatter<std::string_view> {
  auto format(const qm::net::Address& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.toString(), ctx);
  }
};

template <>
struct fmt::formatter<qm::net::Prefix> : fmt::formatter<std::string_view> {
  auto format(const qm::net::Prefix& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.toString(), ctx);
  }
};
