/*
 * Tests both directions of the conversion: known pairs are encoded and decoded back, malformed
 * texts must be refused with the exact offset, and all byte values must survive a round trip in
 * each variant. The refusals compare the complete error text, so its wording is fixed here too.
 */
#include "common/base64/base64.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qm::base64 {
namespace {

// Relies on the defaults of DecodeOptions; changing them changes what most cases below check.
constexpr DecodeOptions kStrict{};
constexpr DecodeOptions kStrictSkipNewlines{.skipNewlines = true, .strict = true};
constexpr DecodeOptions kLenientBits{.skipNewlines = false, .strict = false};

TEST(Base64Test, EncodesEachVariant) {
  struct Case {
    std::string bytes;
    Variant variant;
    std::string text;
  };
  // The "foo" texts cover tails of zero, one and two bytes. 0xFB 0xFF splits into 62, 63 and 60,
  // so it uses both characters in which the alphabets differ.
  const Case cases[] = {
      {"", Variant::StdPadded, ""},
      {"foobar", Variant::StdPadded, "Zm9vYmFy"},
      {"foob", Variant::StdPadded, "Zm9vYg=="},
      {"fooba", Variant::StdPadded, "Zm9vYmE="},
      {"foob", Variant::StdUnpadded, "Zm9vYg"},
      {"\xfb\xff", Variant::StdPadded, "+/8="},
      {"\xfb\xff", Variant::UrlUnpadded, "-_8"},
      {"\xfb\xff", Variant::UrlPadded, "-_8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes, c.variant), c.text);
    auto back = decode(c.text, c.variant);
    // Must stop the test on failure, since the next line reads the value.
    ASSERT_TRUE(back) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64Test, DecodesStrictly) {
  struct Case {
    std::string text;
    Variant variant;
    DecodeOptions opts;
    std::optional<std::string> bytes;  // empty: refused
    std::size_t offset = 0;            // offset named in the refusal
  };
  // Offsets count from the start of the text, line breaks included. In "Zm=a" the first pad is
  // accepted and the 'a' at 3 stands where the second is due; in "Zm9=Yg==" one pad completes the
  // group, so the 'Y' at 4 is trailing data. Missing padding is reported at the text's length, as
  // in "Zm9vYg=" with 7.
  const Case cases[] = {
      {"", Variant::UrlUnpadded, kStrict, ""},
      // Padding where the variant has none, and missing where it needs it.
      {"Zm9vYg==", Variant::UrlUnpadded, kStrict, std::nullopt, 6},
      {"Zm9vYg", Variant::StdPadded, kStrict, std::nullopt, 6},
      {"Zm9vYg=", Variant::StdPadded, kStrict, std::nullopt, 7},
      // Non-zero unused bits in the last character; accepted when not strict.
      {"Zm9vYh==", Variant::StdPadded, kStrict, std::nullopt, 5},
      {"Zm9vYmF=", Variant::StdPadded, kStrict, std::nullopt, 6},
      {"Zm9vYh", Variant::UrlUnpadded, kStrict, std::nullopt, 5},
      {"Zm9vYh==", Variant::StdPadded, kLenientBits, "foob"},
      // The other alphabet's characters.
      {"-_8=", Variant::StdPadded, kStrict, std::nullopt, 0},
      {"+/8", Variant::UrlUnpadded, kStrict, std::nullopt, 0},
      // Line breaks only when asked; other white space never.
      {"Zm9v\r\nYmFy", Variant::StdPadded, kStrict, std::nullopt, 4},
      {"Zm9v\r\nYmFy\n", Variant::StdPadded, kStrictSkipNewlines, "foobar"},
      {"Zm9vYg=\r\n=", Variant::StdPadded, kStrictSkipNewlines, "foob"},
      {"Zm9v YmFy", Variant::StdPadded, kStrictSkipNewlines, std::nullopt, 4},
      // Misplaced padding and trailing data.
      {"Z===", Variant::StdPadded, kStrict, std::nullopt, 1},
      {"Zm=a", Variant::StdPadded, kStrict, std::nullopt, 3},
      {"Zm9vYg==Zm9v", Variant::StdPadded, kStrict, std::nullopt, 8},
      {"Zm9=Yg==", Variant::StdPadded, kStrict, std::nullopt, 4},
      // A lone character cannot make a byte.
      {"Zm9vY", Variant::UrlUnpadded, kStrict, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    auto got = decode(c.text, c.variant, c.opts);
    // Tests whether a result is expected, not whether it is empty: the first case expects an empty
    // string, which is a success.
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " decoded";
      EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(c.offset))
          << c.text;
    }
  }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string bytes;
  // Includes the zero byte and those from 0x80 up, which would show a string cut at a terminator
  // or a sign error in the shifts.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (const Variant v :
       {Variant::StdPadded, Variant::UrlUnpadded, Variant::StdUnpadded, Variant::UrlPadded}) {
    // The lengths 256, 255 and 254 leave 1, 0 and 2 bytes over after groups of three, so each
    // variant meets every kind of tail.
    for (std::size_t len : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
      const std::string in = bytes.substr(0, len);
      auto back = decode(encode(in, v), v);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, in);
    }
  }
}

}  // namespace
}  // namespace qm::base64
