/*
 * Converts between bytes and base64 text, three bytes to four characters of six bits. The variant
 * selects the alphabet and whether '=' fills up the last group. encode() cannot refuse its input;
 * decode() collects characters into groups of four and stops at the first one that breaks the
 * variant's rules, naming its offset. The lookup tables are built at compile time from the same
 * alphabets encode() uses, so the two directions cannot drift apart.
 */
#include "common/base64/base64.hpp"

#include <array>
#include <cstdint>

namespace qm::base64 {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrl(Variant v) {
  return v == Variant::UrlUnpadded || v == Variant::UrlPadded;
}
bool isPadded(Variant v) {
  return v == Variant::StdPadded || v == Variant::UrlPadded;
}

// 0xFF marks a byte outside the alphabet.
using DecodeTable = std::array<std::uint8_t, 256>;
constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& e : t) e = 0xFF;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr DecodeTable kStdTable = makeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = makeTable(kUrlAlphabet);

Error illegalAt(std::size_t offset) {
  return errorf("illegal base64 data at input byte {}", offset);
}

}  // namespace

std::string encode(std::string_view bytes, Variant v) {
  const std::string_view alphabet = isUrl(v) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Rounded up to whole groups: 4 bytes reserve 8 characters. Unpadded text may need fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47: "Zm9v".
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[n >> 18 & 0x3F];
    out += alphabet[n >> 12 & 0x3F];
    out += alphabet[n >> 6 & 0x3F];
    out += alphabet[n & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero, so the unused low bits are zero, as strict decoding demands.
  // One byte gives two characters, two give three.
  std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += alphabet[n >> 18 & 0x3F];
  out += alphabet[n >> 12 & 0x3F];
  if (rest == 2) out += alphabet[n >> 6 & 0x3F];
  if (isPadded(v)) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Result<std::string> decode(std::string_view text, Variant v, const DecodeOptions& opts) {
  const DecodeTable& table = isUrl(v) ? kUrlTable : kStdTable;
  const bool padded = isPadded(v);
  const auto skipped = [&](char c) { return opts.skipNewlines && (c == '\r' || c == '\n'); };

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::array<std::uint8_t, 4> vals{};
  std::array<std::size_t, 4> pos{};
  std::size_t k = 0;  // characters of the current quantum
  std::size_t i = 0;
  bool sawPadding = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (skipped(c)) continue;
    if (c == '=') {
      // Padding ends the data: it needs two or three characters before it in
      // its quantum and the variant must use it.
      if (!padded || k < 2) return fail(illegalAt(i));
      // After two characters two pads are due, after three one. Skipped line breaks between them
      // do not count.
      std::size_t pads = 4 - k;
      for (; i < text.size() && pads > 0; ++i) {
        if (skipped(text[i])) continue;
        if (text[i] != '=') return fail(illegalAt(i));
        --pads;
      }
      // Text that ends too early has no offending character, so the error names the offset just
      // past the end.
      if (pads > 0) return fail(illegalAt(text.size()));
      for (; i < text.size(); ++i) {
        if (!skipped(text[i])) return fail(illegalAt(i));
      }
      sawPadding = true;
      break;
    }
    // The cast keeps bytes from 0x80 up from becoming a negative index.
    const std::uint8_t d = table[static_cast<unsigned char>(c)];
    if (d == 0xFF) return fail(illegalAt(i));
    vals[k] = d;
    // With skipped line breaks the offset cannot be worked out from k, so it is kept for the
    // errors after the loop.
    pos[k] = i;
    if (++k == 4) {
      out += static_cast<char>(vals[0] << 2 | vals[1] >> 4);
      out += static_cast<char>((vals[1] & 0x0F) << 4 | vals[2] >> 2);
      out += static_cast<char>((vals[2] & 0x03) << 6 | vals[3]);
      k = 0;
    }
  }
  // Empty input and whole groups end here; neither needs padding in any variant.
  if (k == 0) return out;
  if (k == 1) return fail(illegalAt(pos[0]));  // six bits cannot make a byte
  if (padded && !sawPadding) return fail(illegalAt(text.size()));
  // Two characters carry 12 bits for one byte and leave 4 over; three carry 18 for two bytes and
  // leave 2. In "Yh" the 'h' is 33, whose low four bits are 1, so strict decoding refuses it.
  const std::uint8_t unused = k == 2 ? (vals[1] & 0x0F) : (vals[2] & 0x03);
  if (opts.strict && unused != 0) return fail(illegalAt(pos[k - 1]));
  out += static_cast<char>(vals[0] << 2 | vals[1] >> 4);
  if (k == 3) out += static_cast<char>((vals[1] & 0x0F) << 4 | vals[2] >> 2);
  return out;
}

}  // namespace qm::base64
