/*
 * Parses the header, questions and records of a DNS message, and builds a probe query and a
 * failure reply. The readers share a cursor, pos, that each moves past what it has read; after a
 * false return the message is malformed or cut short and pos is of no further use. Records have to
 * be walked in order, since the place of each follows only from the lengths before it.
 */
#include "service/engine/dnsforwarder/dns_wire.hpp"

#include <sys/random.h>

#include <chrono>

namespace qm::engine::dnsforwarder {
namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint16_t kTypeOPT = 41;
constexpr std::uint16_t kOptionEDE = 15;

std::uint16_t be16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(m[at]) << 8) |
                                    static_cast<std::uint8_t>(m[at + 1]));
}

// Reads a name at pos; on success pos is just past the name as written
// (past the first pointer when there is one). Pointers must go backwards,
// which rules out loops.
bool readName(std::string_view m, std::size_t& pos, std::string* out) {
  std::size_t at = pos;
  std::size_t wireLen = 0;
  bool jumped = false;
  // Shrinks to the target at each jump, so the next pointer must lead further back. With a
  // three-letter label at 20 and a pointer at 24 back to 20, the first jump is taken; the second
  // time 20 is not below the limit of 20 and the name is refused.
  std::size_t limit = m.size();  // pointers must point before this
  for (;;) {
    if (at >= m.size()) return false;
    const auto len = static_cast<std::uint8_t>(m[at]);
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size()) return false;
      const std::size_t target = be16(m, at) & 0x3FFF;
      if (target < kHeaderBytes || target >= at || target >= limit) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      limit = target;
      at = target;
      continue;
    }
    // Length bytes starting with bits 01 or 10 are no plain labels; past this check len is at most
    // 63.
    if ((len & 0xC0) != 0) return false;
    if (at + 1 + len > m.size()) return false;
    // Counts the expanded name, with length bytes and root, so pointers cannot stretch it beyond
    // 255 bytes.
    wireLen += 1 + len;
    if (wireLen > 255) return false;
    if (out) out->append(m.substr(at, 1 + len));
    at += 1 + len;
    if (len == 0) break;
  }
  if (!jumped) pos = at;
  return true;
}

bool readQuestion(std::string_view m, std::size_t& pos, DNSQuestion* q) {
  if (!readName(m, pos, q ? &q->name : nullptr)) return false;
  if (pos + 4 > m.size()) return false;
  if (q) {
    q->type = be16(m, pos);
    q->klass = be16(m, pos + 2);
  }
  pos += 4;
  return true;
}

// One resource record; opt receives the record's data when it is an OPT.
bool readRecord(std::string_view m, std::size_t& pos, std::optional<std::string_view>* opt) {
  if (!readName(m, pos, nullptr)) return false;
  if (pos + 10 > m.size()) return false;
  const std::uint16_t type = be16(m, pos);
  // Type, class and TTL take eight bytes, so the data length stands at offset 8 of the ten fixed
  // bytes.
  const std::size_t rdlen = be16(m, pos + 8);
  pos += 10;
  if (pos + rdlen > m.size()) return false;
  if (opt) *opt = type == kTypeOPT ? std::optional(m.substr(pos, rdlen)) : std::nullopt;
  pos += rdlen;
  return true;
}

// Each option is a two-byte code, a two-byte length and its data. The bytes 00 0F 00 02 00 0F give
// code 15, length 2 and info 15, hence true; an option running past the end gives false.
bool optionsCarryBlock(std::string_view data) {
  std::size_t at = 0;
  while (at + 4 <= data.size()) {
    const std::uint16_t code = be16(data, at);
    const std::size_t len = be16(data, at + 2);
    at += 4;
    if (at + len > data.size()) return false;
    if (code == kOptionEDE && len >= 2) {
      const std::uint16_t info = be16(data, at);
      if (info == 15 || info == 17) return true;
    }
    at += len;
  }
  return false;
}

}  // namespace

std::optional<DNSHeader> parseHeader(std::string_view m) {
  if (m.size() < kHeaderBytes) return std::nullopt;
  return DNSHeader{be16(m, 0), be16(m, 2), be16(m, 4), be16(m, 6), be16(m, 8), be16(m, 10)};
}

std::optional<std::pair<DNSHeader, DNSQuestion>> parseHeaderAndQuestion(std::string_view m) {
  auto h = parseHeader(m);
  if (!h || h->questions == 0) return std::nullopt;
  std::size_t pos = kHeaderBytes;
  DNSQuestion q;
  if (!readQuestion(m, pos, &q)) return std::nullopt;
  return std::pair{*h, std::move(q)};
}

bool hasShieldBlockSignal(std::string_view m) {
  const auto h = parseHeader(m);
  if (!h || !h->response()) return false;
  std::size_t pos = kHeaderBytes;
  for (unsigned i = 0; i < h->questions; ++i)
    if (!readQuestion(m, pos, nullptr)) return false;
  // Added as unsigned, since two 16-bit counts can reach 131070.
  for (unsigned i = 0; i < unsigned{h->answers} + h->authorities; ++i)
    if (!readRecord(m, pos, nullptr)) return false;
  bool signal = false;
  for (unsigned i = 0; i < h->additionals; ++i) {
    std::optional<std::string_view> opt;
    if (!readRecord(m, pos, &opt)) return false;
    // No early return: a later record that does not parse must still turn the result to false.
    if (opt && optionsCarryBlock(*opt)) signal = true;
  }
  return signal;
}

std::string serverFailureCopy(std::string_view query) {
  std::string out(query);
  if (out.size() < kHeaderBytes) return out;
  out[2] = static_cast<char>(static_cast<std::uint8_t>(out[2]) | 0x80);
  // The high four bits stay and the response code becomes 2, so a query with flags 0x0100 comes
  // back with 0x8102.
  out[3] = static_cast<char>((static_cast<std::uint8_t>(out[3]) & 0xF0) | 0x02);
  return out;
}

std::string buildDNSFilteringProbeQuery(const std::array<std::uint8_t, 8>& r) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q;
  // 2 bytes of id, 10 for the rest of the header, 17, 20 and 8 for the labels, and 5 for root,
  // type and class make 62.
  q.reserve(62);
  q.push_back(static_cast<char>(r[0]));
  q.push_back(static_cast<char>(r[1]));
  // Asks for recursion and announces one question. The explicit length is needed because the
  // literal holds zero bytes.
  q.append("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  q.push_back(16);
  for (std::uint8_t b : r) {
    q.push_back(kHex[b >> 4]);
    q.push_back(kHex[b & 0x0F]);
  }
  q.push_back(19);
  q.append("quellmark-dns-probe");
  q.push_back(7);
  q.append("invalid");
  q.append("\x00\x00\x01\x00\x01", 5);
  return q;
}

std::string buildDNSFilteringProbeQuery() {
  std::array<std::uint8_t, 8> r{};
  if (::getrandom(r.data(), r.size(), 0) != static_cast<ssize_t>(r.size())) {
    const auto ns =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    for (int i = 0; i < 8; ++i)
      r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ns >> (56 - 8 * i));
  }
  return buildDNSFilteringProbeQuery(r);
}

}  // namespace qm::engine::dnsforwarder
