// The AmneziaWG quick-config parser, its UAPI rendering, the adapter GUID,
// the status summary and the configuration gate of the TUN adapter.
#include "service/netguard/awg_quick_config.hpp"

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64/base64.hpp"
#include "common/context/context.hpp"
#include "service/netguard/configuration_tun.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::netguard {
namespace {

// A 32-byte key made of one repeated character, in the padded base64 form that the quick-config
// file uses.
std::string key(char c) {
  return base64::encode(std::string(32, c), base64::Variant::StdPadded);
}
// The same 32 bytes as key(c), but as the 64 lowercase hex digits of the UAPI text: 'a' is 0x61
// and gives "61" 32 times. The cast keeps the first index from going negative where char is
// signed.
std::string hex(char c) {
  static const char* digits = "0123456789abcdef";
  std::string one{digits[static_cast<unsigned char>(c) >> 4], digits[c & 0xF]};
  std::string out;
  for (int i = 0; i < 32; ++i) out += one;
  return out;
}

// The jc text lands between two lines of [Interface], so it must be empty or consist of whole
// lines that end in a newline. The peers text follows the last interface line and brings its own
// section headers.
std::string sample(std::string_view jc, std::string_view peers) {
  return fmt::format(
      "# session\n[Interface]\nPrivateKey = {}\n{}H1 = 100-200\nH2 = 300\nS1 = 0\nS2 = 15\n"
      "I1 = <b 0xf6ab>\nRandomTrailers = on\nAddress = 10.8.0.2/32, fd00::2\n"
      "DNS = 1.1.1.1, 2606:4700::1111, corp.example\nMTU = 1380\n{}",
      key('a'), jc, peers);
}

// The two peers differ on purpose in their optional fields: the first has a preshared key and a
// keepalive, the second has neither.
const std::string kPeers = fmt::format(
    "\n[Peer]\nPublicKey = {}\nPresharedKey = {}\nAllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = 203.0.113.9:51820\nPersistentKeepalive = 25\n"
    "\n[Peer]\nPublicKey = {}\nAllowedIPs = 10.9.0.0/16, 10.10.0.1/32, fd00:1::/64\n"
    "Endpoint = [2001:db8::9]:443\n",
    key('p'), key('s'), key('q'));

TEST(AwgQuickConfig, ParsesTheFileAndRendersUAPI) {
  platform::testing::TempDir dir;
  const auto path = dir.path() / "awg-session.conf";
  std::ofstream(path) << sample("Jc = 4\nJmin = 40\nJmax = 70\n", kPeers);
  auto c = loadAwgQuickConfig(path);
  ASSERT_TRUE(c) << c.error().text();
  // The tunnel name is the file name without its extension.
  EXPECT_EQ(c->name, "awg-session");
  EXPECT_EQ(c->mtu, 1380u);
  EXPECT_EQ(c->junkPacketCount, 4u);
  ASSERT_EQ(c->addresses.size(), 2u);
  // An address written without a prefix length becomes a single-host prefix, /128 for IPv6.
  EXPECT_EQ(c->addresses[1].toString(), "fd00::2/128");
  // The DNS line has three entries. The two that are addresses become servers, and the one that is
  // a name goes to the search list.
  ASSERT_EQ(c->dnsServers.size(), 2u);
  EXPECT_EQ(c->dnsSearch, std::vector<std::string>{"corp.example"});
  ASSERT_EQ(c->peers.size(), 2u);
  EXPECT_EQ(c->peers[0].persistentKeepalive, 25);

  auto uapi = awgUAPIConfig(*c);
  ASSERT_TRUE(uapi) << uapi.error().text();
  // The order of the lines is part of the check. S1 = 0 is left out of the text, while the second
  // peer, which sets no keepalive, still gets an explicit interval of 0. Its missing preshared key
  // produces no line at all.
  EXPECT_EQ(*uapi, "private_key=" + hex('a') +
                       "\njc=4\njmin=40\njmax=70\nh1=100-200\nh2=300\ns2=15\ni1=<b 0xf6ab>\n"
                       "random_trailers=true\nreplace_peers=true\n"
                       "public_key=" +
                       hex('p') + "\npreshared_key=" + hex('s') +
                       "\nendpoint=203.0.113.9:51820\npersistent_keepalive_interval=25\n"
                       "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                       "public_key=" +
                       hex('q') +
                       "\nendpoint=[2001:db8::9]:443\npersistent_keepalive_interval=0\n"
                       "replace_allowed_ips=true\nallowed_ip=10.9.0.0/16\n"
                       "allowed_ip=10.10.0.1/32\nallowed_ip=fd00:1::/64\n");
  EXPECT_FALSE(loadAwgQuickConfig(dir.path() / "missing.conf"));
}

TEST(AwgQuickConfig, AZeroJunkCountLeadsTheUAPIText) {
  // A missing Jc and an explicit zero must give the same result: the plain rendering with a jc=0
  // line in front of it.
  for (std::string_view jc : {"", "Jc = 0\n"}) {
    auto c = parseAwgQuickConfig("t", sample(jc, kPeers));
    ASSERT_TRUE(c) << c.error().text();
    auto rendered = renderAwgUAPI(*c);
    auto uapi = awgUAPIConfig(*c);
    ASSERT_TRUE(uapi);
    EXPECT_EQ(*uapi, "jc=0\n" + *rendered);
  }
}

TEST(AwgQuickConfig, RefusesBadFilesWithoutEchoingValues) {
  // Stands in the PrivateKey row below, where it is refused for its length. The error may name the
  // line and the key, but not repeat this value.
  const std::string secret = "c2WohoB8FBEqTHMduSNejn72IIDpKCZ9eXJc";
  const std::pair<std::string, std::string> cases[] = {
      {"", "no [Interface] section"},
      {"PrivateKey = " + key('a') + "\n", "line 1: key outside a section"},
      {"[Interface]\nAddress = 10.0.0.1/24\n", "[Interface] has no PrivateKey"},
      {"[Interface]\nPrivateKey = " + secret + "\n", "line 2: PrivateKey: key is not 32 bytes"},
      {"[Interface]\nPrivateKey = " + key('a') + "\nBogus = 1\n", "line 3: unknown key bogus"},
      {"[Interface]\nPrivateKey = " + key('a') + "\nMTU = 70000\n", "line 3: MTU is not a"},
      {"[Interface]\nPrivateKey = " + key('a') + "\nH1 = 9-3\n", "line 3: h1 is not a number"},
      {"[Interface]\nPrivateKey = " + key('a') + "\n[Peer]\nAllowedIPs = 10.0.0.0/8\n",
       "peer 1 has no PublicKey"},
      {"[Interface]\nPrivateKey = " + key('a') + "\n[Peer]\nPublicKey = " + key('b') +
           "\nAllowedIPs = 10.0.0.0/33\n",
       "line 5: AllowedIPs: invalid IP prefix"},
      {"[Interface]\nPrivateKey = " + key('a') + "\n[Tunnel]\n", "line 3: unknown section"},
  };
  for (const auto& [text, want] : cases) {
    auto c = parseAwgQuickConfig("t", text);
    ASSERT_FALSE(c) << text;
    // Compared as a prefix, so a message may go on with more detail after the expected words.
    EXPECT_TRUE(c.error().text().starts_with(want)) << c.error().text();
    EXPECT_EQ(c.error().text().find(secret), std::string::npos);
  }
  // A peer endpoint that is not an address literal cannot be rendered.
  auto c = parseAwgQuickConfig("t", "[Interface]\nPrivateKey = " + key('a') +
                                        "\n[Peer]\nPublicKey = " + key('b') +
                                        "\nEndpoint = vpn.example:51820\n");
  // Parsing accepts a host name as the endpoint, and the refusal comes when the UAPI text is made.
  ASSERT_TRUE(c);
  EXPECT_FALSE(awgUAPIConfig(*c));
}

TEST(AwgQuickConfig, TheAdapterGuidIgnoresTheOrderOfPeersAndAllowedIPs) {
  // Besides the order, this text drops the preshared key and the keepalives, removes one endpoint
  // and changes the other. The equal GUIDs below therefore show that none of these fields takes
  // part.
  const std::string reordered = fmt::format(
      "\n[Peer]\nPublicKey = {}\nAllowedIPs = fd00:1::/64, 10.10.0.1/32, 10.9.0.0/16\n"
      "\n[Peer]\nPublicKey = {}\nAllowedIPs = ::/0, 0.0.0.0/0\nEndpoint = 198.51.100.1:1\n",
      key('q'), key('p'));
  auto a = parseAwgQuickConfig("tunnel", sample("", kPeers));
  auto b = parseAwgQuickConfig("tunnel", sample("", reordered));
  ASSERT_TRUE(a && b);
  auto ga = deterministicAWGGUID(*a);
  ASSERT_TRUE(ga);
  EXPECT_EQ(*ga, *deterministicAWGGUID(*b));
  EXPECT_FALSE(ga->isNull());
  EXPECT_EQ(*ga, *deterministicAWGGUID(*a)) << "stable";

  // The name (after NFC), the keys and the allowed IPs each change it.
  auto other = *a;
  other.name = "tunnel2";
  EXPECT_NE(*deterministicAWGGUID(other), *ga);
  auto composed = *a, decomposed = *a;
  // The first name holds the accented letter as one code point, the second as a plain e followed
  // by a combining accent. NFC turns both into the same string, so the GUIDs must match.
  composed.name = "caf\xc3\xa9";
  decomposed.name = "cafe\xcc\x81";
  EXPECT_EQ(*deterministicAWGGUID(composed), *deterministicAWGGUID(decomposed));
  other = *a;
  // Takes fd00:1::/64 away from the second peer. A different set of allowed IPs must show,
  // although a different order does not.
  other.peers[1].allowedIPs.pop_back();
  EXPECT_NE(*deterministicAWGGUID(other), *ga);
  other = *a;
  other.privateKey = std::string(32, 'z');
  EXPECT_NE(*deterministicAWGGUID(other), *ga);
}

TEST(AwgStatusSummary, ShowsNoSecretsAndNormalisesTheHandshake) {
  // The text has two peers, an endpoint line with spaces around it and a last line without an
  // equals sign. The parser has to trim the one and pass over the other.
  const std::string get =
      "private_key=" + hex('a') +
      "\nh1=1234\nh2=55\nh3=66\nh4=77\ni1=<b 0xdead>\ni3=<r 9>\n"
      "public_key=" +
      hex('p') + "\npreshared_key=" + std::string(64, '0') +
      "\n endpoint=203.0.113.9:51820 \nallowed_ip=0.0.0.0/0\nlast_handshake_time_sec=1700000000\n"
      "last_handshake_time_nsec=5\ntx_bytes=10\nrx_bytes=20\npersistent_keepalive_interval=25\n"
      "public_key=" +
      hex('q') + "\npreshared_key=" + hex('s') + "\nallowed_ip=10.9.0.0/16\nno equals sign\n";
  auto s = summarizeAWGIPCStatus(get);
  // The second peer has no endpoint line, so the value of the first one stays.
  EXPECT_EQ(s.endpoint, "203.0.113.9:51820");
  // The allowed IPs of both peers are gathered in one list, in the order of the text.
  EXPECT_EQ(s.allowedIPs, (std::vector<std::string>{"0.0.0.0/0", "10.9.0.0/16"}));
  // Seconds and nanoseconds are joined with the fraction padded to nine digits, so 5 becomes
  // 000000005.
  EXPECT_EQ(s.handshake, "1700000000.000000005");
  EXPECT_EQ(s.txBytes, "10");
  EXPECT_EQ(s.rxBytes, "20");
  EXPECT_EQ(s.keepalive, "25");
  EXPECT_TRUE(s.presharedKeyPresent) << "the last peer's key is set";
  // Headers and instructions are reported by name alone. Their values, such as 1234, stay out of
  // the summary.
  EXPECT_EQ(s.headers, (std::vector<std::string>{"h1", "h2", "h3", "h4"}));
  EXPECT_EQ(s.instructions, (std::vector<std::string>{"i1", "i3"}));

  auto empty = summarizeAWGIPCStatus("preshared_key=" + std::string(64, '0') + "\n");
  EXPECT_FALSE(empty.presharedKeyPresent);
  // Without any handshake lines both parts fall back to zero, and the fraction still has nine
  // digits.
  EXPECT_EQ(empty.handshake, "0.000000000");
  // Surrounding spaces go first, then anything after the ninth digit is cut off.
  EXPECT_EQ(normalizeHandshakeNsec(" 123456789012 "), "123456789");
  EXPECT_TRUE(isZeroHex("  "));
  EXPECT_FALSE(isZeroHex("0001"));
}

// An adapter with queued packets and events.
class FakeTun final : public platform::TunDevice {
 public:
  Result<std::size_t> Read(std::vector<std::string>& bufs, std::vector<std::size_t>& sizes,
                           std::size_t offset) override {
    ++reads;
    // Writes the packet at the caller's offset and leaves the bytes before it alone. The buffer
    // must be at least as long as the offset, or replace throws.
    bufs[0].replace(offset, 4, "pkt!");
    sizes[0] = 4;
    return std::size_t{1};
  }
  Result<std::size_t> Write(const std::vector<std::string>& b, std::size_t) override {
    return b.size();
  }
  Result<std::uint32_t> NextEvent(const Context&) override {
    return std::uint32_t{platform::kTunEventUp};
  }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("t"); }
  std::size_t BatchSize() override { return 1; }
  Status Close() override {
    ++closes;
    // Fails on purpose, so a test can tell whether the gate passes on the adapter's own close
    // result.
    return fail("already gone");
  }
  // Atomic because the gate calls the adapter from other threads while the test reads the counts.
  std::atomic<int> reads{0}, closes{0};
};

TEST(ConfigurationTUN, HoldsReadsAndEventsUntilReleased) {
  auto tun = std::make_shared<FakeTun>();
  configurationTUN gate(tun);
  std::vector<std::string> bufs(1, std::string(16, '\0'));
  std::vector<std::size_t> sizes(1);
  // The read runs on its own thread because it blocks until the gate is released.
  auto first = std::async(std::launch::async, [&] { return gate.Read(bufs, sizes, 4); });
  // Without this wait the check for zero reads could pass merely because the thread had not
  // reached the gate yet.
  ASSERT_TRUE(gate.readEntered().wait(Context::background()));
  auto event =
      std::async(std::launch::async, [&] { return gate.NextEvent(Context::background()); });
  EXPECT_EQ(tun->reads, 0);
  gate.release();
  auto n = first.get();
  ASSERT_TRUE(n);
  // The held read returns with a count of 0 and does not touch the buffers. The next read is the
  // first to bring a packet from the adapter.
  EXPECT_EQ(*n, 0u) << "the first read delivers no packet";
  EXPECT_EQ(*event.get(), platform::kTunEventUp);
  EXPECT_EQ(*gate.Read(bufs, sizes, 4), 1u);
  // The read was given offset 4, so the packet starts there.
  EXPECT_EQ(bufs[0].substr(4, 4), "pkt!");
  EXPECT_EQ(gate.MTU().value(), 1420);
}

TEST(ConfigurationTUN, CloseBeforeConfigurationWakesTheFirstRead) {
  auto tun = std::make_shared<FakeTun>();
  configurationTUN gate(tun);
  std::vector<std::string> bufs(1, std::string(16, '\0'));
  std::vector<std::size_t> sizes(1);
  auto first = std::async(std::launch::async, [&] { return gate.Read(bufs, sizes, 0); });
  ASSERT_TRUE(gate.readEntered().wait(Context::background()));
  // The gate is never released in this test. If Close did not wake the waiting read, the get below
  // would hang.
  auto closed = gate.Close();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(platform::errTunFileAlreadyClosed()));
  EXPECT_FALSE(gate.NextEvent(Context::background()));
  // Every Close returns the adapter's one close result.
  EXPECT_EQ(closed.error().text(), "already gone");
  EXPECT_EQ(gate.Close().error().text(), "already gone");
  // Two calls to Close on the gate reach the adapter once, and the second call repeats the stored
  // result.
  EXPECT_EQ(tun->closes, 1);
  EXPECT_EQ(tun->reads, 0);
}

}  // namespace
}  // namespace qm::netguard
