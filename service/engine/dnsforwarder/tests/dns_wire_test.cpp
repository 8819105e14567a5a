/*
 * Checks the DNS message functions on raw bytes, with no socket, resolver or clock. Input is put
 * together by the builders in dns_messages.hpp, or cut and patched from their output, and the
 * result is compared with literal bytes or a yes or no. Malformed input has to be refused through
 * an empty result or false. The tests share no state and can run in any order.
 */
#include "service/engine/dnsforwarder/dns_wire.hpp"

#include <gtest/gtest.h>

#include "service/engine/dnsforwarder/tests/dns_messages.hpp"

namespace qm::engine::dnsforwarder {
namespace {

using namespace testing;

// Fixed input bytes make the layout predictable: 12 bytes of header, 45 of labels (1 + 16 + 1 + 19
// + 1 + 7) and 5 for the root label, type and class give 62.
TEST(DNSWire, ProbeQueryHasTheFixedLayout) {
  const std::string q =
      buildDNSFilteringProbeQuery({0xab, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff});
  ASSERT_EQ(q.size(), 62u);
  // The first two of the eight bytes serve as the id too; 01 00 after them are the flags, with RD
  // set.
  EXPECT_EQ(q.substr(0, 4), std::string("\xab\x01\x01\x00", 4));
  EXPECT_EQ(q.substr(4, 8), std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  // The eight bytes appear as 16 lowercase hex digits with leading zeros kept. The literal is
  // split because \x would otherwise take the hex digits after it into the escape.
  EXPECT_EQ(q.substr(12, 45),
            "\x10"
            "ab010203040506ff"
            "\x13"
            "quellmark-dns-probe"
            "\x07"
            "invalid");
  EXPECT_EQ(q.substr(57), std::string("\x00\x00\x01\x00\x01", 5));
  const auto parsed = parseHeaderAndQuestion(q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->second.type, 1);
  EXPECT_EQ(parsed->second.klass, 1);
  // Two probes differ in their random part.
  EXPECT_NE(buildDNSFilteringProbeQuery().substr(12, 17),
            buildDNSFilteringProbeQuery().substr(12, 17));
}

TEST(DNSWire, NamesAreBoundedAndPointersOnlyGoBackwards) {
  const std::string msg = header(7, 0x0100, 1) + name({"example", "com"}) + typeClass(28, 1);
  const auto ok = parseHeaderAndQuestion(msg);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second.name, std::string("\x07"
                                         "example\x03"
                                         "com\x00",
                                         13));
  EXPECT_EQ(ok->second.type, 28);
  // Each label has the legal maximum of 63 bytes, so only the total, 5 * 64 = 320, breaks the name
  // limit.
  std::string longName;
  for (int i = 0; i < 5; ++i) longName += static_cast<char>(63) + std::string(63, 'a');
  // The question's name starts at offset 12, so a pointer to 2 lands in the header and one to 0x20
  // (32) lies ahead of the name.
  const struct {
    const char* label;
    std::string msg;
  } refused[] = {
      {"truncated header", msg.substr(0, 11)},
      {"truncated name", msg.substr(0, 16)},
      {"missing type", msg.substr(0, 12 + 13 + 2)},
      {"no question", header(1, 0, 0)},
      {"pointer into the header", header(1, 0, 1) + std::string("\xc0\x02", 2) + typeClass(1, 1)},
      {"forward pointer", header(1, 0, 1) + std::string("\xc0\x20", 2) + typeClass(1, 1)},
      // "www" then a pointer back to its own start: an endless name.
      {"pointer loop", header(1, 0, 1) + std::string("\x03www\xc0\x0c", 6) + typeClass(1, 1)},
      {"reserved label bits", header(1, 0, 1) +
                                  std::string("\x40\x01"
                                              "a\x00",
                                              4) +
                                  typeClass(1, 1)},
      {"name over 255 bytes", header(1, 0, 1) + longName + std::string(1, '\0') + typeClass(1, 1)},
  };
  for (const auto& c : refused) EXPECT_FALSE(parseHeaderAndQuestion(c.msg)) << c.label;
}

TEST(DNSWire, BlockSignalNeedsAnOPTWithEDE15Or17) {
  const std::string q = query(5, {"ads", "example"});
  // The rcode plays no part: EDE 17 counts with rcode 0, EDE 16 does not count with rcode 3. The
  // 8-byte option ahead of EDE 15 has to be stepped over by its length.
  const struct {
    const char* label;
    std::string msg;
    bool signal;
  } cases[] = {
      {"EDE 15 on a name error", answer(q, 3, {ede(15)}), true},
      {"EDE 17", answer(q, 0, {ede(17)}), true},
      {"EDE 16", answer(q, 3, {ede(16)}), false},
      {"option 15 with one byte", answer(q, 3, {option(15, std::string("\x00", 1))}), false},
      {"another option first", answer(q, 3, {option(10, "cookie12"), ede(15)}), true},
      {"no OPT", answer(q, 3, {}), false},
      {"a query, not a response", q, false},
      {"cut inside the OPT", answer(q, 3, {ede(15)}).substr(0, answer(q, 3, {ede(15)}).size() - 1),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasShieldBlockSignal(c.msg), c.signal) << c.label;
}

TEST(DNSWire, ServerFailureCopyChangesOnlyQRAndRcode) {
  std::string q = query(0x1234, {"x", "test"});
  q[2] = static_cast<char>(0x01);  // RD
  q[3] = static_cast<char>(0x35);  // AD, CD bits and rcode 5
  const std::string r = serverFailureCopy(q);
  ASSERT_EQ(r.size(), q.size());
  // QR turns 0x01 into 0x81; below, the low four bits go from 5 to 2 while AD and CD stay, so 0x35
  // becomes 0x32.
  EXPECT_EQ(static_cast<unsigned char>(r[2]), 0x81);
  EXPECT_EQ(static_cast<unsigned char>(r[3]), 0x32);
  EXPECT_EQ(r.substr(0, 2), q.substr(0, 2));
  EXPECT_EQ(r.substr(4), q.substr(4));
}

}  // namespace
}  // namespace qm::engine::dnsforwarder
