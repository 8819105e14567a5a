// The DNS filtering forwarder and the geo rule-set store in a running
// session: traffic goes through the stand-in core's SOCKS inlet to a
// loopback HTTPS fixture that the test transport trusts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "common/crypto/crypto.hpp"
#include "common/http/http.hpp"
#include "service/compiler/tests/compiler_fixtures.hpp"
#include "service/engine/dns_filtering_forwarder.hpp"
#include "service/engine/dnsforwarder/dns_wire.hpp"
#include "service/engine/dnsforwarder/tests/dns_messages.hpp"
#include "service/engine/geo_rule_set_store.hpp"
#include "service/engine/process_launcher.hpp"
#include "service/engine/tests/engine_test_support.hpp"
#include "service/engine/tests/https_fixture.hpp"
#include "service/runtime/dns_filtering.hpp"
#include "qm/build_settings.hpp"

namespace qm::engine {
namespace {

namespace fs = std::filesystem;
namespace dns = dnsforwarder::testing;
using desktopruntime::RuntimeConfig;
using namespace std::chrono_literals;
using testing::HTTPSReply;
using testing::HTTPSRequest;

const std::string kHost(build::kDownloadOriginHost);

// The first label of the question's name.
std::string firstLabel(const std::string& q) {
  if (q.size() < 13) return {};
  const auto len = static_cast<unsigned char>(q[12]);
  return q.substr(13, len);
}

// DoH answers scripted by the question's first label and the resolver's
// host: "ads.test" is the primary group, "base1.test" and "base2.test" the
// fallbacks.
HTTPSReply doh(const HTTPSRequest& r) {
  const std::string& q = r.body;
  const std::string label = firstLabel(q);
  const std::string host = r.headers.count("host") ? r.headers.at("host") : "";
  const bool primary = host == "ads.test";
  const auto msg = [](const std::string& body) {
    return testing::httpOK("application/dns-message", body);
  };
  if (label == "answer") return msg(dns::answer(q, 0, {}));
  if (label.rfind("ede", 0) == 0) {
    const unsigned info = static_cast<unsigned>(std::stoi(label.substr(3)));
    return msg(dns::answer(q, 3, {dns::ede(info)}));
  }
  if (label == "fallback15") {
    if (primary) return msg(dns::answer(q, 2, {}));
    return msg(dns::answer(q, 3, {dns::ede(15)}));
  }
  if (label == "servfail") return msg(dns::answer(q, 2, {}));
  if (label == "redirect") return testing::httpStatus(302, "Location: https://ads.test/x\r\n");
  if (label == "wrongid") {
    std::string a = dns::answer(q, 0, {});
    a[1] = static_cast<char>(a[1] ^ 0x01);
    return msg(a);
  }
  if (label == "otherquestion") return msg(dns::answer(dns::query(1, {"other", "test"}), 0, {}, 0));
  if (label == "empty") return msg("");
  if (label == "hang") return {{}, true};
  return testing::httpStatus(404);
}

desktopruntime::DNSFiltering block() {
  desktopruntime::DNSFiltering b;
  b.Profile = "ads";
  b.Version = 1;
  b.Fallback = "baseline";
  b.ResolverGroups = {{"ads", {"https://ads.test/dns-query"}, {"127.0.0.1"}},
                      {"baseline", {"https://base1.test/dns-query"}, {"127.0.0.1"}},
                      {"baseline", {"https://base2.test/dns-query"}, {"127.0.0.1"}}};
  return b;
}

class UDP {
 public:
  explicit UDP(std::int64_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UDP() { ::close(fd_); }
  void sendOnly(const std::string& m) { (void)::send(fd_, m.data(), m.size(), 0); }
  std::string ask(const std::string& m) {
    sendOnly(m);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return {};  // only a guard against a hang
    std::string buf(65535, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
};

class SessionTest : public ::testing::Test {
 protected:
  XraySupervisorOptions options() {
    XraySupervisorOptions o;
    o.BinaryPath = install_.xray().string();
    o.ConfigPath = install_.sessionFile().string();
    o.AssetDirectory = install_.runtimeDir().string();
    o.Tun2SocksBinaryPath = install_.tun2socks().string();
    o.Launcher = std::make_shared<ExecProcessLauncher>(o.BinaryPath, o.AssetDirectory);
    o.Logger = log_.sink();
    o.NetworkConfigurator = configurator_;
    return o;
  }
  dnsforwarder::HTTPSTestTransport transport(const testing::HTTPSFixture& f) const {
    return {f.caFile(), "", f.port()};
  }
  compiler::SOCKSEndpoint inlet() {
    auto doc = nlohmann::json::parse(testing::readText(install_.sessionFile()));
    for (const auto& in : doc["inbounds"]) {
      if (in["tag"] == "socks-in") {
        const auto& a = in["settings"]["accounts"][0];
        return {in["port"].get<std::int64_t>(), a["user"], a["pass"]};
      }
    }
    return {};
  }
  std::string text(const qm::Status& s) { return s ? std::string() : s.error().text(); }

  testing::Install install_;
  testing::LogLines log_;
  std::shared_ptr<testing::RecordingConfigurator> configurator_ =
      std::make_shared<testing::RecordingConfigurator>();
};

TEST_F(SessionTest, FilteringForwarderAnswersThroughTheCoresInlet) {
  testing::HTTPSFixture fixture(install_.sim().string(), {"ads.test", "base1.test", "base2.test"},
                                &doh);
  std::int64_t port = 0;
  XraySupervisorOptions o = options();
  auto real = dnsFilteringForwarderFactory(transport(fixture));
  o.NewDNSFilteringForwarder = [&](const desktopruntime::DNSFiltering& b,
                                   const compiler::SOCKSEndpoint& e) {
    auto f = real(b, e);
    if (f) port = (*f)->LocalPort();
    return f;
  };
  XraySupervisor sup(o);
  RuntimeConfig cfg = compiler::test::legacyXray();
  cfg.DNS.Filtering = block();
  ASSERT_EQ(text(sup.Start(Context::background(), cfg)), "");
  ASSERT_GT(port, 0);
  UDP udp(port);

  const std::string q = dns::query(0x5151, {"answer", "test"});
  EXPECT_EQ(udp.ask(q), dns::answer(q, 0, {}));
  const auto requests = fixture.requests();
  ASSERT_FALSE(requests.empty());
  const auto& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.headers.at("content-type"), "application/dns-message");
  EXPECT_EQ(first.headers.at("accept"), "application/dns-message");
  EXPECT_EQ(first.headers.at("host"), "ads.test");

  // Block signals of the primary group: 15 counts once, 16 not at all.
  for (const auto& [label, count] : {std::pair{"ede15", 1}, std::pair{"ede16", 1}}) {
    const std::string b = dns::query(0x0101, {label, "test"});
    EXPECT_EQ(udp.ask(b), dns::answer(b, 3, {dns::ede(label == std::string("ede15") ? 15 : 16)}));
    EXPECT_EQ(sup.Status().ShieldBlockedResponses, std::optional<std::int64_t>(count)) << label;
  }
  EXPECT_EQ(sup.Status().FilteringDegraded, std::optional<bool>(false));

  // The primary fails it, a fallback answers with EDE 15: not counted.
  const std::string fb = dns::query(0x0202, {"fallback15", "test"});
  EXPECT_EQ(udp.ask(fb), dns::answer(fb, 3, {dns::ede(15)}));
  EXPECT_EQ(sup.Status().ShieldBlockedResponses, std::optional<std::int64_t>(1));
  EXPECT_EQ(sup.Status().FilteringDegraded, std::optional<bool>(true));

  // Every resolver fails: the server-failure copy of the query.
  const std::string sf = dns::query(0x0303, {"servfail", "test"});
  EXPECT_EQ(udp.ask(sf), dnsforwarder::serverFailureCopy(sf));

  // Two questions: no reply; the next query's answer is the first to come.
  UDP other(port);
  other.sendOnly(dns::query(0x0505, {"answer", "test"}, 2));
  const std::string later = dns::query(0x0404, {"answer", "test"});
  EXPECT_EQ(other.ask(later), dns::answer(later, 0, {}));

  EXPECT_EQ(text(sup.Stop(Context::background())), "");
}

}  // namespace
}  // namespace qm::engine
