#include "common/net/net.hpp"

#include <algorithm>

#include "common/text/text.hpp"

namespace qm::net {
namespace {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes4 = std::array<std::uint8_t, 4>;

// The last four bytes are left zero here; fromV4 overwrites them with the address.
constexpr Bytes16 kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Returns an empty reason on success.
std::string parseV4(std::string_view s, Bytes4& out) {
  std::size_t field = 0;
  int value = 0;
  std::size_t digits = 0;
  // The loop runs one step past the end so that the last field is closed by the same branch as
  // those ending in a dot.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (digits == 0) return "IPv4 field must have at least one digit";
      // A dot after the fourth field is refused before the write below, which keeps field within
      // the four bytes of out.
      if (field == 3 && i != s.size()) return "IPv4 address too long";
      out[field++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    const char c = s[i];
    if (c < '0' || c > '9') return "unexpected character in IPv4 address";
    // A lone "0" is accepted; a second digit after it is not, so "01" fails here.
    if (digits == 1 && value == 0) return "IPv4 field has octet with leading zero";
    value = value * 10 + (c - '0');
    // Checking after each digit keeps value small however long the run of digits is.
    if (value > 255) return "IPv4 field has value >255";
    ++digits;
  }
  if (field != 4) return "IPv4 address too short";
  return {};
}

// Fields are written from the left as they are read, and the position of "::" is only remembered.
// Once the text is used up, the fields after it are moved to the end.
std::string parseV6(std::string_view s, Bytes16& out, std::string& zone) {
  if (const auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return "zone must be a non-empty string";
  }
  out = {};
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // The text was just "::", and out is already all zeros.
    if (s.empty()) return {};
  }
  std::size_t i = 0;
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      const int h = text::hexDigitValue(s[off]);
      if (h < 0) break;
      // Reached only when a fifth hex digit is found, so acc never exceeds 0xFFFF.
      if (off == 4) return "each colon-separated field must have at most 4 hex digits";
      acc = acc * 16 + static_cast<unsigned>(h);
    }
    if (off == 0) return "each colon-separated field must have at least one digit";
    // A dot means the digits just scanned as hex were the first decimal field. The value in acc is
    // dropped and parseV4 reads again from the start of that field.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the six fields before the IPv4 tail must fill exactly 12 bytes; with it,
      // fewer may have been read.
      if (ellipsis < 0 && i != 12) {
        return "embedded IPv4 address must replace the final 2 fields of the address";
      }
      if (i + 4 > 16) return "too many hex fields to fit an embedded IPv4 at the end";
      Bytes4 v4;
      if (std::string why = parseV4(s, v4); !why.empty()) return why;
      std::copy(v4.begin(), v4.end(), out.begin() + static_cast<std::ptrdiff_t>(i));
      i += 4;
      s = {};
      break;
    }
    out[i] = static_cast<std::uint8_t>(acc >> 8);
    out[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return "unexpected character, want colon";
    if (s.size() == 1) return "colon must be followed by more characters";
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      // A trailing "::" as in "1::" ends the text here, with i and ellipsis both 2.
      if (s.empty()) break;
    }
  }
  // Text is left over when all 16 bytes are filled, as with the ninth field of
  // "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return "trailing garbage after address";
  if (i < 16) {
    if (ellipsis < 0) return "address string too short";
    // Slide the fields after "::" to the end and fill the gap with zeros.
    const std::size_t gap = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and gap 12: bytes 2 and 3 move to 14 and 15, then bytes 2 to
    // 13 are zeroed. Copying runs from the back because source and target can overlap.
    const auto e = static_cast<std::size_t>(ellipsis);
    for (std::size_t j = i; j-- > e;) out[j + gap] = out[j];
    for (std::size_t j = e; j < e + gap; ++j) out[j] = 0;
  } else if (ellipsis >= 0) {
    return "the :: must expand to at least one field of zeros";
  }
  return {};
}

// Whether the first bits of a and b agree.
bool samePrefix(const Bytes16& a, const Bytes16& b, int bits) {
  // For 20 bits, two whole bytes are compared, then the top four bits of the third under mask
  // 0xF0.
  const auto whole = static_cast<std::size_t>(bits / 8);
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) {
    return false;
  }
  const int rest = bits % 8;
  // This return also keeps a[whole] in range: for 128 bits, whole is 16, one past the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

// ---- Address ----------------------------------------------------------------

Address Address::fromV4(const std::array<std::uint8_t, 4>& bytes) {
  Address a;
  a.bytes_ = kMappedPrefix;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  a.family_ = Family::V4;
  return a;
}

Address Address::fromV6(const std::array<std::uint8_t, 16>& bytes, std::string zone) {
  Address a;
  a.bytes_ = bytes;
  a.family_ = Family::V6;
  a.zone_ = std::move(zone);
  return a;
}

Result<Address> Address::parse(std::string_view text) {
  const auto refuse = [&](std::string_view why) {
    return fail(errorf("invalid IP address {}: {}", qm::text::quote(text), why));
  };
  for (const char c : text) {
    if (c == '.') {
      Bytes4 v4;
      if (std::string why = parseV4(text, v4); !why.empty()) return refuse(why);
      return fromV4(v4);
    }
    if (c == ':') {
      Bytes16 v6;
      std::string zone;
      if (std::string why = parseV6(text, v6, zone); !why.empty()) return refuse(why);
      return fromV6(v6, std::move(zone));
    }
    if (c == '%') return refuse("missing IPv6 address");
  }
  return refuse("unable to parse IP");
}

bool Address::is4In6() const {
  // The family test is needed because a plain IPv4 address carries the same 12 leading bytes.
  return is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.begin() + 12, bytes_.begin());
}

Address Address::unmap() const {
  return is4In6() ? fromV4(as4()) : *this;
}

int Address::bitLen() const {
  switch (family_) {
    case Family::V4:
      return 32;
    case Family::V6:
      return 128;
    case Family::None:
      break;
  }
  return 0;
}

Address Address::withoutZone() const {
  Address a = *this;
  a.zone_.clear();
  return a;
}

std::array<std::uint8_t, 4> Address::as4() const {
  if (!is4() && !is4In6()) return {};
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string Address::toString() const {
  if (is4()) return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  if (!is6()) return {};
  std::string out;
  if (is4In6()) {
    // unmap() gives an IPv4 address, so the nested call takes the dotted branch at once. It also
    // drops the zone, which is appended below from this address.
    out = "::ffff:" + unmap().toString();
  } else {
    std::array<unsigned, 8> groups{};
    for (std::size_t g = 0; g < 8; ++g) groups[g] = bytes_[2 * g] << 8 | bytes_[2 * g + 1];
    // The longest run of two or more zero groups (the first of equal runs)
    // becomes "::".
    int bestStart = -1, bestLen = 0;
    for (int g = 0; g < 8;) {
      if (groups[static_cast<std::size_t>(g)] != 0) {
        ++g;
        continue;
      }
      int end = g;
      while (end < 8 && groups[static_cast<std::size_t>(end)] == 0) ++end;
      // The strict comparison keeps the first of equal runs, and a single zero group is never
      // shortened.
      if (end - g > bestLen && end - g >= 2) {
        bestStart = g;
        bestLen = end - g;
      }
      g = end;
    }
    for (int g = 0; g < 8; ++g) {
      if (g == bestStart) {
        out += "::";
        // The loop's own ++g skips the last group of the run.
        g += bestLen - 1;
        continue;
      }
      // No separator is wanted at the start or straight after "::", which already ends in a colon.
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", groups[static_cast<std::size_t>(g)]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

bool Address::isUnspecified() const {
  const Address a = unmap();
  if (!a.isValid()) return false;
  // For IPv4 the scan starts at byte 12, since the 0xFF bytes of the mapped prefix would otherwise
  // make it fail.
  return std::all_of(a.bytes_.begin() + (a.is4() ? 12 : 0), a.bytes_.end(),
                     [](std::uint8_t b) { return b == 0; });
}

bool Address::isLoopback() const {
  const Address a = unmap();
  if (a.is4()) return a.bytes_[12] == 127;
  if (!a.is6()) return false;
  Bytes16 one{};
  one[15] = 1;
  return a.bytes_ == one;
}

bool Address::isPrivate() const {
  const Address a = unmap();
  if (a.is4()) {
    const auto b0 = a.bytes_[12], b1 = a.bytes_[13];
    // The mask on the second byte covers 172.16 to 172.31: 31 & 0xF0 is 16, whereas 32 & 0xF0 is
    // 32.
    return b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168);
  }
  return a.is6() && (a.bytes_[0] & 0xFE) == 0xFC;
}

bool Address::isLinkLocalUnicast() const {
  const Address a = unmap();
  if (a.is4()) return a.bytes_[12] == 169 && a.bytes_[13] == 254;
  // The prefix is 10 bits long, so only the top two bits of the second byte count: febf matches,
  // fec0 does not.
  return a.is6() && a.bytes_[0] == 0xFE && (a.bytes_[1] & 0xC0) == 0x80;
}

bool Address::isMulticast() const {
  const Address a = unmap();
  if (a.is4()) return (a.bytes_[12] & 0xF0) == 0xE0;
  return a.is6() && a.bytes_[0] == 0xFF;
}

bool Address::isLinkLocalMulticast() const {
  const Address a = unmap();
  if (a.is4()) return a.bytes_[12] == 224 && a.bytes_[13] == 0 && a.bytes_[14] == 0;
  // Only the low four bits of the second byte, the scope, are tested, so ff02 and ff12 both match.
  return a.is6() && a.bytes_[0] == 0xFF && (a.bytes_[1] & 0x0F) == 0x02;
}

bool Address::isInterfaceLocalMulticast() const {
  const Address a = unmap();
  return a.is6() && a.bytes_[0] == 0xFF && (a.bytes_[1] & 0x0F) == 0x01;
}

bool Address::isGlobalUnicast() const {
  const Address a = unmap();
  if (!a.isValid()) return false;
  if (a.is4() && a.as4() == Bytes4{255, 255, 255, 255}) return false;
  return !a.isUnspecified() && !a.isLoopback() && !a.isMulticast() && !a.isLinkLocalUnicast();
}

Result<Prefix> Address::prefix(int bits) const {
  if (!isValid()) return fail("invalid IP address: no address");
  // The range is checked here to give an error with a reason; the Prefix constructor would just
  // produce an invalid prefix.
  if (bits < 0 || bits > bitLen()) {
    return fail(errorf("prefix length {} out of range for {}", bits, toString()));
  }
  return Prefix(*this, bits).masked();
}

std::strong_ordering operator<=>(const Address& a, const Address& b) {
  if (auto c = a.bitLen() <=> b.bitLen(); c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

// ---- Prefix -----------------------------------------------------------------

Prefix::Prefix(const Address& addr, int bits) {
  // Returning early leaves the default members, an empty address and bits_ of -1, so invalid
  // prefixes compare equal whatever they were built from.
  if (!addr.isValid() || bits < 0 || bits > addr.bitLen()) return;
  addr_ = addr.withoutZone();
  bits_ = bits;
}

Result<Prefix> Prefix::parse(std::string_view text) {
  const auto refuse = [&](std::string_view why) {
    return fail(errorf("invalid IP prefix {}: {}", qm::text::quote(text), why));
  };
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return refuse("no '/'");
  auto addr = Address::parse(text.substr(0, slash));
  if (!addr)
    return fail(wrapf(addr.error(), "invalid IP prefix {}: {}", qm::text::quote(text),
                      addr.error().text()));
  if (!addr->zone().empty()) return refuse("IPv6 zones cannot be present in a prefix");
  const std::string_view digits = text.substr(slash + 1);
  int bits = 0;
  // At most three digits are let through, so bits stays below 1000. The size tests come before the
  // digit scan, which fills bits as it goes.
  const bool wellFormed = !digits.empty() && digits.size() <= 3 &&
                          (digits.size() == 1 || digits[0] != '0') &&
                          std::all_of(digits.begin(), digits.end(), [&](char c) {
                            if (c < '0' || c > '9') return false;
                            bits = bits * 10 + (c - '0');
                            return true;
                          });
  if (!wellFormed) return refuse(fmt::format("bad bits after slash: {}", qm::text::quote(digits)));
  if (bits > addr->bitLen()) return refuse("prefix length out of range");
  return Prefix(*addr, bits);
}

Prefix Prefix::masked() const {
  if (!isValid()) return {};
  std::array<std::uint8_t, 16> bytes = addr_.as16();
  // IPv4 bits start at byte 12 of the mapped form.
  const int offset = addr_.is4() ? 96 : 0;
  for (int bit = offset + bits_; bit < 128; ++bit) {
    bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  }
  if (addr_.is4())
    return Prefix(Address::fromV4({bytes[12], bytes[13], bytes[14], bytes[15]}), bits_);
  return Prefix(Address::fromV6(bytes), bits_);
}

bool Prefix::contains(const Address& a) const {
  // Without the length test an IPv4 prefix would accept the mapped IPv6 form of its addresses, as
  // the bytes are the same.
  if (!isValid() || !a.zone().empty() || a.bitLen() != addr_.bitLen()) return false;
  const int offset = addr_.is4() ? 96 : 0;
  return samePrefix(addr_.as16(), a.as16(), offset + bits_);
}

bool Prefix::overlaps(const Prefix& other) const {
  if (!isValid() || !other.isValid() || addr_.bitLen() != other.addr_.bitLen()) return false;
  const int offset = addr_.is4() ? 96 : 0;
  return samePrefix(addr_.as16(), other.addr_.as16(), offset + std::min(bits_, other.bits_));
}

std::string Prefix::toString() const {
  if (!isValid()) return {};
  return fmt::format("{}/{}", addr_.toString(), bits_);
}

std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
  // False orders before true, which places invalid prefixes first.
  if (auto c = a.isValid() <=> b.isValid(); c != 0) return c;
  if (auto c = a.addr_.bitLen() <=> b.addr_.bitLen(); c != 0) return c;
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  return a.addr_ <=> b.addr_;
}

}  // namespace qm::net
