/*
 * Tests address and prefix parsing, canonical output, classification, ordering and containment,
 * mostly through tables of input and expected result. Two helpers turn literals into values and
 * report a parse failure as a test failure, so the tables can hold plain text. Cases sit close to
 * the boundaries of each rule, and the input is streamed into most table checks so that a failing
 * row can be identified.
 */
#include "common/net/net.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qm::net {
namespace {

// For texts that should parse. A failure is recorded without ending the test, and an invalid
// address is returned so that the remaining checks still run. The error is read only when the
// expectation fails, as gtest evaluates the streamed message just then.
Address addr(std::string_view text) {
  auto a = Address::parse(text);
  EXPECT_TRUE(a) << text << ": " << a.error().text();
  return a ? *a : Address{};
}

// The Prefix counterpart of addr(), with the same fallback to an invalid value.
Prefix prefix(std::string_view text) {
  auto p = Prefix::parse(text);
  EXPECT_TRUE(p) << text << ": " << p.error().text();
  return p ? *p : Prefix{};
}

TEST(AddressTest, ParsesAndWritesCanonicalText) {
  struct Case {
    std::string in;
    std::string canonical;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero field stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"::", "::"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const auto& c : cases) EXPECT_EQ(addr(c.in).toString(), c.canonical) << c.in;

  // These probe separate refusals: too few or too many fields, leading zeros, stray spaces, a zone
  // on IPv4, an empty zone, a repeated "::", a field of five digits, and a "::" with nothing left
  // to stand for.
  const std::string bad[] = {
      "",
      "abc",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.256",
      "1..2.3",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4%eth0",
      "fe80::1%",
      "%eth0",
      "1:2:3:4:5:6:7:8:9",
      "1::2::3",
      "12345::",
      ":1::",
      "1:",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8::",
      "::1.2.3",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:01.2.3.4",
      "g::",
  };
  for (const auto& in : bad) EXPECT_FALSE(Address::parse(in)) << in;
  // Pins the full message, including the quoted input, as the loop above only checks that parsing
  // fails.
  EXPECT_EQ(Address::parse("01.2.3.4").error().text(),
            R"(invalid IP address "01.2.3.4": IPv4 field has octet with leading zero)");
}

TEST(AddressTest, FamiliesAndMapping) {
  const Address mapped = addr("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.is6());
  EXPECT_TRUE(mapped.is4In6());
  EXPECT_EQ(mapped.bitLen(), 128);
  EXPECT_EQ(mapped.unmap(), addr("10.0.0.1"));
  EXPECT_TRUE(mapped.unmap().is4());
  EXPECT_EQ(mapped.as4(), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
  // A mapped address and its IPv4 form are unequal although their 16 bytes match, which the next
  // check shows; the family makes the difference.
  EXPECT_NE(mapped, addr("10.0.0.1"));
  EXPECT_EQ(addr("10.0.0.1").as16(), mapped.as16());
  EXPECT_FALSE(addr("::1").is4In6());
  EXPECT_EQ(addr("::1").unmap(), addr("::1"));
  EXPECT_EQ(addr("fe80::1%eth0").zone(), "eth0");
  EXPECT_EQ(addr("fe80::1%eth0").withoutZone(), addr("fe80::1"));
  EXPECT_FALSE(Address{}.isValid());
  EXPECT_EQ(Address{}.toString(), "");
}

TEST(AddressTest, Classification) {
  // One bit per classifier lets a row state the complete set of classes an address belongs to.
  constexpr unsigned U = 1 << 0;    // unspecified
  constexpr unsigned L = 1 << 1;    // loopback
  constexpr unsigned P = 1 << 2;    // private
  constexpr unsigned LL = 1 << 3;   // link-local unicast
  constexpr unsigned M = 1 << 4;    // multicast
  constexpr unsigned LLM = 1 << 5;  // link-local multicast
  constexpr unsigned ILM = 1 << 6;  // interface-local multicast
  constexpr unsigned G = 1 << 7;    // global unicast
  struct Case {
    std::string in;
    unsigned want;
  };
  const Case cases[] = {
      {"0.0.0.0", U},          {"::", U},
      {"::ffff:0.0.0.0", U},   {"127.0.0.1", L},
      {"127.255.0.1", L},      {"::1", L},
      {"::ffff:127.0.0.1", L}, {"10.1.2.3", P | G},
      {"172.16.0.1", P | G},   {"172.31.255.255", P | G},
      {"172.32.0.1", G},       {"172.15.255.255", G},
      {"192.168.1.1", P | G},  {"::ffff:192.168.1.1", P | G},
      {"fc00::1", P | G},      {"fdff::1", P | G},
      {"fe00::1", G},          {"169.254.1.1", LL},
      {"fe80::1%eth0", LL},    {"febf::1", LL},
      {"224.0.0.1", M | LLM},  {"224.0.1.1", M},
      {"239.1.1.1", M},        {"ff02::1", M | LLM},
      {"ff12::1", M | LLM},    {"ff01::1", M | ILM},
      {"ff05::1", M},          {"255.255.255.255", 0},
      {"8.8.8.8", G},          {"2001:db8::1", G},
  };
  for (const auto& c : cases) {
    const Address a = addr(c.in);
    // The whole mask is compared, so a classifier that wrongly answers true fails the row just as
    // one that wrongly answers false.
    const unsigned got = (a.isUnspecified() ? U : 0) | (a.isLoopback() ? L : 0) |
                         (a.isPrivate() ? P : 0) | (a.isLinkLocalUnicast() ? LL : 0) |
                         (a.isMulticast() ? M : 0) | (a.isLinkLocalMulticast() ? LLM : 0) |
                         (a.isInterfaceLocalMulticast() ? ILM : 0) | (a.isGlobalUnicast() ? G : 0);
    EXPECT_EQ(got, c.want) << c.in;
  }
  const Address none;
  EXPECT_FALSE(none.isUnspecified() || none.isLoopback() || none.isGlobalUnicast());
}

TEST(AddressTest, OrdersIPv4FirstThenBytesThenZone) {
  // The input is out of order and holds pairs that differ in one respect only, such as fe80::1
  // with and without a zone.
  std::vector<Address> got = {
      addr("fe80::1%eth0"), addr("::ffff:1.2.3.4"), addr("10.0.0.2"), addr("fe80::1"), Address{},
      addr("::"),           addr("1.2.3.4")};
  std::sort(got.begin(), got.end());
  std::vector<std::string> texts;
  for (const auto& a : got) texts.push_back(a.toString());
  // The empty text is the invalid address, which sorts first. The mapped address stays among the
  // IPv6 ones, after "::", rather than beside 1.2.3.4.
  EXPECT_EQ(texts, (std::vector<std::string>{"", "1.2.3.4", "10.0.0.2", "::", "::ffff:1.2.3.4",
                                             "fe80::1", "fe80::1%eth0"}));
}

TEST(PrefixTest, ParsesUnmaskedAndMasks) {
  struct Case {
    std::string in;
    std::string canonical;
    std::string masked;
  };
  // The canonical column keeps the host bits as written and only the masked column clears them.
  // The /31 and /127 rows clear a single bit, and the mapped /120 row counts its length over 128
  // bits, not 32.
  const Case cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/31", "10.1.2.3/31", "10.1.2.2/31"},
      {"192.0.2.7/32", "192.0.2.7/32", "192.0.2.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"8.8.8.8/0", "8.8.8.8/0", "0.0.0.0/0"},
      {"2001:DB8::1/32", "2001:db8::1/32", "2001:db8::/32"},
      {"2001:db8::ffff/127", "2001:db8::ffff/127", "2001:db8::fffe/127"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
  };
  for (const auto& c : cases) {
    const Prefix p = prefix(c.in);
    EXPECT_EQ(p.toString(), c.canonical) << c.in;
    EXPECT_EQ(p.masked().toString(), c.masked) << c.in;
  }
  // The length part is tested for being missing, empty, too large, signed or zero-padded; the
  // other rows have a faulty address, a zone or a second slash.
  const std::string bad[] = {"10.0.0.1",     "10.0.0.1/",   "10.0.0.1/33",     "10.0.0.1/08",
                             "10.0.0.1/+8",  "10.0.0.1/-1", "10.0.0.1/8/8",    "::/129",
                             "10.0.0.256/8", " 10.0.0.1/8", "fe80::1%eth0/64", "/8"};
  for (const auto& in : bad) EXPECT_FALSE(Prefix::parse(in)) << in;
  EXPECT_EQ(Prefix::parse("10.0.0.1").error().text(), R"(invalid IP prefix "10.0.0.1": no '/')");
  EXPECT_EQ(Prefix::parse("fe80::1%eth0/64").error().text(),
            R"(invalid IP prefix "fe80::1%eth0/64": IPv6 zones cannot be present in a prefix)");

  EXPECT_TRUE(prefix("192.0.2.7/32").isSingleIP());
  EXPECT_EQ(addr("192.0.2.7").prefix(24)->toString(), "192.0.2.0/24");
  EXPECT_FALSE(addr("192.0.2.7").prefix(33));
  // The constructor drops a zone silently, whereas parsing a prefix text with a zone is an error.
  EXPECT_EQ(Prefix(addr("fe80::1%eth0"), 64).toString(), "fe80::1/64");
  EXPECT_FALSE(Prefix(addr("1.2.3.4"), 33).isValid());
}

TEST(PrefixTest, ContainsAndOverlaps) {
  struct Contains {
    std::string prefix, addr;
    bool want;
  };
  const Contains contains[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // the written host bits do not matter
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"::/0", "1.2.3.4", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fe80::1%eth0", false},
      {"192.168.0.0/23", "192.168.1.255", true},
      {"192.168.0.0/23", "192.168.2.0", false},
  };
  for (const auto& c : contains) {
    EXPECT_EQ(prefix(c.prefix).contains(addr(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  struct Overlaps {
    std::string a, b;
    bool want;
  };
  const Overlaps overlaps[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"0.0.0.0/0", "::/0", false},
      {"::/0", "2001:db8::/32", true},
  };
  for (const auto& c : overlaps) {
    EXPECT_EQ(prefix(c.a).overlaps(prefix(c.b)), c.want) << c.a << " " << c.b;
    // Overlap must not depend on which prefix is asked, so each row is checked both ways.
    EXPECT_EQ(prefix(c.b).overlaps(prefix(c.a)), c.want) << c.b << " " << c.a;
  }
  EXPECT_FALSE(Prefix{}.contains(addr("1.2.3.4")));
}

TEST(PrefixTest, OrdersByFamilyLengthThenAddress) {
  std::vector<Prefix> got = {prefix("::/0"), prefix("10.0.0.0/16"), Prefix{}, prefix("10.0.0.0/8"),
                             prefix("9.0.0.0/16")};
  std::sort(got.begin(), got.end());
  std::vector<std::string> texts;
  for (const auto& p : got) texts.push_back(p.toString());
  // The default-constructed prefix prints as empty text and leads. ::/0 comes last despite having
  // the shortest length, because family is compared before length.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"", "10.0.0.0/8", "9.0.0.0/16", "10.0.0.0/16", "::/0"}));
}

}  // namespace
}  // namespace qm::net
