/*
 * Checks an instruction's text and adds up the packet bytes its tags stand for, without building a
 * packet. validateInstruction() walks the text from one tag to the next and passes the inside of
 * each to parseAWGCPSTagBytes(), which splits it into words and lets the keyword choose the size
 * parser. The parsers return a byte count or an error; the first error ends the walk and is
 * returned with the instruction's name in front.
 */
#include "common/awg/instruction.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "common/text/text.hpp"

namespace qm::awg {
namespace {

using qm::text::quote;
using qm::text::trimSpace;

constexpr std::size_t kMaxInstructionBytes = 4096;
constexpr std::int64_t kMaxPacketBytes = 1280;
constexpr std::int64_t kMaxTagBytes = 1000;

Result<std::int64_t> parseAWGStaticBytesTag(std::string_view text) {
  if (!qm::text::startsWith(text, "0x") && !qm::text::startsWith(text, "0X")) {
    return fail("static bytes tag must start with 0x");
  }
  const std::string_view digits = text.substr(2);
  if (digits.empty() || digits.size() % 2 != 0) {
    return fail("static bytes tag must contain an even number of hex digits");
  }
  for (char c : digits) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return fail("static bytes tag contains non-hex characters");
  }
  // Two digits make a byte, so 2000 digits are the most a tag can hold.
  const auto bytes = static_cast<std::int64_t>(digits.size() / 2);
  if (bytes > kMaxTagBytes) {
    return fail(fmt::format("static bytes tag must be <= {} bytes", kMaxTagBytes));
  }
  return bytes;
}

Result<std::int64_t> parseAWGCPSSize(std::string_view text) {
  if (text.empty()) return fail("random tag size is required");
  // Signs are refused here too, so the loop below sees only the digits 0 to 9.
  for (char c : text) {
    if (c < '0' || c > '9') return fail("random tag size must be a non-negative integer");
  }
  std::int64_t n = 0;
  for (char c : text) {
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With twenty nines, n is
    // 999999999999999999 after eighteen, already above the bound of 922337203685477579, so the
    // nineteenth is refused.
    if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      return fail(
          fmt::format("random tag size is invalid: parsing {}: value out of range", quote(text)));
    }
    n = n * 10 + digit;
  }
  if (n > kMaxTagBytes) {
    return fail(fmt::format("random tag size must be between 0 and {}", kMaxTagBytes));
  }
  return n;
}

// Splits at runs of white space, dropping empty words.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < s.size();) {
    auto r = qm::text::decodeRune(s, i);
    if (qm::text::isSpace(r.rune)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has unspecified content, so it must be cleared before the next word.
      current.clear();
    } else {
      current.append(s.substr(i, r.length));
    }
    i += r.length;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

Result<std::int64_t> parseAWGCPSTagBytes(std::string_view body) {
  const std::vector<std::string> w = words(body);
  // Only "t" stands alone; a "b" or "r" without its argument ends here as an unsupported tag.
  if (w.size() == 1) {
    if (w[0] == "t") return 4;
    return fail("unsupported tag");
  }
  if (w.size() != 2) return fail("unsupported tag");
  const std::string& keyword = w[0];
  if (keyword == "b") return parseAWGStaticBytesTag(w[1]);
  if (keyword == "r" || keyword == "rc" || keyword == "rd") return parseAWGCPSSize(w[1]);
  return fail(fmt::format("unsupported tag {}", quote(keyword)));
}

}  // namespace

Status validateInstruction(std::string_view name, std::string_view raw) {
  const std::string text = trimSpace(raw);
  if (text.empty()) return {};
  if (text.size() > kMaxInstructionBytes) {
    return fail(
        fmt::format("awg {} cps instruction must be <= {} bytes", name, kMaxInstructionBytes));
  }
  // Unsigned, so that bytes from 0x80 up do not turn negative and count as control characters. A
  // tab between words is refused here, before words() could split at it.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      return fail(fmt::format("awg {} cps instruction contains control characters", name));
    }
  }
  std::int64_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '<') {
      return fail(
          fmt::format("awg {} cps instruction must be a contiguous sequence of tags", name));
    }
    const std::size_t close = text.find('>', i + 1);
    if (close == std::string::npos || close == i + 1) {
      return fail(fmt::format("awg {} cps instruction has an invalid tag", name));
    }
    auto bytes =
        parseAWGCPSTagBytes(trimSpace(std::string_view(text).substr(i + 1, close - i - 1)));
    if (!bytes) {
      return fail(qm::wrapf(bytes.error(), "awg {} cps instruction: {}", name, bytes.error()));
    }
    total += *bytes;
    // Checked after every tag. As a tag adds at most 1000, the sum cannot overflow.
    if (total > kMaxPacketBytes) {
      return fail(fmt::format("awg {} cps packet exceeds {} bytes", name, kMaxPacketBytes));
    }
    i = close + 1;
  }
  return {};
}

}  // namespace qm::awg
