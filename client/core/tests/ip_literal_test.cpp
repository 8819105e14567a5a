/*
 * Checks the reading and writing of IP addresses, and a lenient integer reader, against tables of
 * input and expected result. Addresses are parsed strictly, and IPv6 is written back in one
 * canonical spelling, so different spellings of an address compare equal as text.
 */
#include "client/core/ip_literal.hpp"

#include <gtest/gtest.h>

namespace qm::client {
namespace {

TEST(IpLiteralTest, RecognisesAddressLiterals) {
  struct Case {
    const char* text;
    bool literal;
  } cases[] = {
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"192.0.2.53", true},
      {"256.0.0.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"01.2.3.4", false},
      {"1.2.3.4 ", false},
      {"1..2.3", false},
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"fd00::1", true},
      {"2001:DB8::1", true},
      {"1:2:3:4:5:6:7:8", true},
      {"::ffff:10.0.0.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2:3:4:5:6:7:8", false},
      {"1::2::3", false},
      {":1", false},
      {"1:", false},
      {"12345::", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"::1/128", false},
      {"g::1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isIpLiteral(QString::fromUtf8(c.text)), c.literal) << c.text;
  }
}

TEST(IpLiteralTest, WritesIpv6InCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"fd00:0:0:0:0:0:0:1", "fd00::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run wins
      {"::ffff:10.0.0.1", "::ffff:a00:1"},               // no dotted form
      {"0001:0002::", "1:2::"},
  };
  for (const auto& c : cases) {
    const auto b = parseIpv6(QString::fromUtf8(c.in));
    // Stops here on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(b) << c.in;
    EXPECT_EQ(formatIpv6(*b).toStdString(), c.out) << c.in;
  }
  EXPECT_EQ(formatIpv4(*parseIpv4(u"10.1.2.3")), QStringLiteral("10.1.2.3"));
}

// A leading zero does not mean octal, so "08" is 8. The lower limit has a magnitude one above
// INT64_MAX, so it cannot be read as a positive int64 and negated afterwards.
TEST(IpLiteralTest, LooseIntegerTakesSignSpacesAndHex) {
  struct Case {
    const char* in;
    // An empty optional means the text is refused, which also covers a value one past INT64_MAX.
    std::optional<std::int64_t> out;
  } cases[] = {
      {"8", 8},
      {"+8", 8},
      {"-0", 0},
      {" 8 ", 8},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"08", 8},
      {"", {}},
      {"+", {}},
      {"0x", {}},
      {"8a", {}},
      {"1 2", {}},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLooseInteger(QString::fromUtf8(c.in)), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qm::client
