// The DNS filtering forwarder and the geo rule-set store in a running
// session: traffic goes through the stand-in core's SOCKS inlet to a
// loopback HTTPS fixture that the test transport trusts.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "common/crypto/crypto.hpp"
#include "common/http/http.hpp"
#include "common/http/tests/https_test_server.hpp"
#include "qm/build_settings.hpp"
#include "service/compiler/tests/compiler_fixtures.hpp"
#include "service/engine/dns_filtering_forwarder.hpp"
#include "service/engine/dnsforwarder/dns_wire.hpp"
#include "service/engine/dnsforwarder/tests/dns_messages.hpp"
#include "service/engine/geo_rule_set_store.hpp"
#include "service/engine/process_launcher.hpp"
#include "service/engine/tests/engine_test_support.hpp"
#include "service/runtime/dns_filtering.hpp"

namespace qm::engine {
namespace {

namespace fs = std::filesystem;
namespace dns = dnsforwarder::testing;
using desktopruntime::RuntimeConfig;
using namespace std::chrono_literals;
using http::testing::httpOK;
using http::testing::httpStatus;
using HTTPSServer = http::testing::HttpsTestServer;
using HTTPSReply = http::testing::Reply;
using HTTPSRequest = http::testing::Recorded;

// The geo URLs and the host names given to the loopback server both come from this build setting,
// so they stay in step when it changes.
const std::string kHost(build::kDownloadOriginHost);

// The first label of the question's name.
std::string firstLabel(const std::string& q) {
  // A DNS header takes 12 bytes, so byte 12 is the length of the first label and its text starts
  // at 13. For "ads" that byte is 3 and the result is substr(13, 3). The size check keeps q[12]
  // inside the string.
  if (q.size() < 13) return {};
  const auto len = static_cast<unsigned char>(q[12]);
  return q.substr(13, len);
}

// DoH answers scripted by the question's first label and the resolver's
// host: "ads.test" is the primary group, "base1.test" and "base2.test" the
// fallbacks.
HTTPSReply doh(const HTTPSRequest& r) {
  // The POST body is the raw DNS query. Labels of 16 characters are taken for health probes by
  // length alone, so a new scripted label must have another length.
  const std::string& q = r.body;
  const std::string label = firstLabel(q);
  // A request without a host header yields an empty host and is treated as a fallback; calling
  // at() without the count() check would throw.
  const std::string host = r.headers.count("host") ? r.headers.at("host") : "";
  const bool primary = host == "ads.test";
  const auto msg = [](const std::string& body) { return httpOK("application/dns-message", body); };
  // Health probes ("<16 hex>.quellmark-dns-probe.invalid") and "answer".
  if (label == "answer" || label.size() == 16) return msg(dns::answer(q, 0, {}));
  // The digits after "ede" become the extended error code: "ede15" gives 15. Response code 3 is a
  // name error. Another label starting with "ede" but without digits would make stoi throw.
  if (label.rfind("ede", 0) == 0) {
    const unsigned info = static_cast<unsigned>(std::stoi(label.substr(3)));
    return msg(dns::answer(q, 3, {dns::ede(info)}));
  }
  // The primary answers with code 2, a server failure, which pushes the forwarder on to a
  // fallback; the block signal then comes from there.
  if (label == "fallback15") {
    if (primary) return msg(dns::answer(q, 2, {}));
    return msg(dns::answer(q, 3, {dns::ede(15)}));
  }
  if (label == "servfail") return msg(dns::answer(q, 2, {}));
  if (label == "redirect") return httpStatus(302, "Location: https://ads.test/x\r\n");
  if (label == "wrongid") {
    std::string a = dns::answer(q, 0, {});
    // Flips the lowest bit of the second ID byte, so a query with ID 0x0a0a gets an answer with ID
    // 0x0a0b that is otherwise well formed.
    a[1] = static_cast<char>(a[1] ^ 0x01);
    return msg(a);
  }
  if (label == "otherquestion") return msg(dns::answer(dns::query(1, {"other", "test"}), 0, {}, 0));
  if (label == "empty") return msg("");
  if (label == "hang") return {{}, true};
  return httpStatus(404);
}

// Two groups share the name "baseline", and Fallback refers to that name, so both back up "ads".
// The URL hosts have to agree with the ones doh() tells apart and with the names given to the
// HTTPS server.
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

// Gives each test its own installation, log and configurator. Supervisors are locals of the test
// bodies, so they are destroyed before these members; that matters because the log sink holds a
// pointer to log_.
class SessionTest : public ::testing::Test {
 protected:
  XraySupervisorOptions options() {
    XraySupervisorOptions o = install_.supervisorOptions();
    o.Logger = log_.sink();
    // The recording configurator notes configure and clean-up calls instead of changing the host's
    // network.
    o.NetworkConfigurator = configurator_;
    return o;
  }
  // Where the loopback HTTPS server writes its CA.
  std::string caFile() const { return (install_.sim() / "engine-test-ca.pem").string(); }
  dnsforwarder::HTTPSTestTransport transport(const HTTPSServer& f) const {
    return {f.caFile(), "", f.port()};
  }
  // Reads port and account from the session file of the running core, so it is meant to be called
  // after a successful Start. Without a "socks-in" inbound it returns a default endpoint.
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
  // Success becomes an empty string, so a failed comparison with "" prints the error text.
  std::string text(const qm::Status& s) { return s ? std::string() : s.error().text(); }

  testing::Install install_;
  testing::LogLines log_;
  std::shared_ptr<testing::RecordingConfigurator> configurator_ =
      std::make_shared<testing::RecordingConfigurator>();
};

TEST_F(SessionTest, FilteringForwarderAnswersThroughTheCoresInlet) {
  HTTPSServer fixture(caFile(), {"ads.test", "base1.test", "base2.test"}, &doh);
  std::int64_t port = 0;
  XraySupervisorOptions o = options();
  auto real = dnsFilteringForwarderFactory(transport(fixture));
  // Wraps the real factory to learn which local port the forwarder took, since the test does not
  // create the forwarder itself. The lambda refers to port and real, which are declared before the
  // supervisor and outlive it. If creation fails, port stays 0 and the check after Start catches
  // it.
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
  dns::UDPClient udp(static_cast<std::uint16_t>(port));

  const std::string q = dns::query(0x5151, {"answer", "test"});
  EXPECT_EQ(udp.ask(q), dns::answer(q, 0, {}));
  const auto requests = fixture.requests();
  ASSERT_FALSE(requests.empty());
  // Whichever request arrived first, a health probe or the query above, it must have gone to the
  // primary group.
  const auto& first = requests.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.headers.at("content-type"), "application/dns-message");
  EXPECT_EQ(first.headers.at("accept"), "application/dns-message");
  EXPECT_EQ(first.headers.at("host"), "ads.test");

  // Block signals of the primary group: 15 counts once, 16 not at all.
  for (const auto& [label, count] : {std::pair{"ede15", 1}, std::pair{"ede16", 1}}) {
    // The counter is a running total: ede15 raises it from 0 to 1 and ede16 leaves it at 1, which
    // is why both rows expect 1. The label is compared as a std::string because comparing two char
    // pointers would compare addresses.
    const std::string b = dns::query(0x0101, {label, "test"});
    EXPECT_EQ(udp.ask(b), dns::answer(b, 3, {dns::ede(label == std::string("ede15") ? 15 : 16)}));
    EXPECT_EQ(sup.Status().ShieldBlockedResponses, std::optional<std::int64_t>(count)) << label;
  }
  // A name error from the primary is a valid answer, so neither block signal made the forwarder
  // leave that group.
  EXPECT_EQ(sup.Status().FilteringDegraded, std::optional<bool>(false));

  // The primary fails it, a fallback answers with EDE 15: not counted.
  const std::string fb = dns::query(0x0202, {"fallback15", "test"});
  EXPECT_EQ(udp.ask(fb), dns::answer(fb, 3, {dns::ede(15)}));
  EXPECT_EQ(sup.Status().ShieldBlockedResponses, std::optional<std::int64_t>(1));
  // The state turns to degraded because a fallback gave the answer, even though the client
  // received a usable reply.
  EXPECT_EQ(sup.Status().FilteringDegraded, std::optional<bool>(true));

  // Every resolver fails: the server-failure copy of the query.
  const std::string sf = dns::query(0x0303, {"servfail", "test"});
  // The client gets a reply built from its own query rather than silence, so it need not wait for
  // a timeout.
  EXPECT_EQ(udp.ask(sf), dnsforwarder::serverFailureCopy(sf));

  // That left the fallback marked unhealthy: the next health check, which
  // the coordinator asks for through the supervisor, returns at once to the
  // primary group.
  auto clock = std::make_shared<FakeClock>();
  // Nothing advances this fake clock, so the return to the primary cannot depend on time passing
  // on it. The result is visible through Status alone, hence the polling below, which runs on real
  // time and gives up after 20000 tries.
  sup.CheckDNSFiltering(Context::background(clock));
  bool back = false;
  for (int i = 0; i < 20000 && !back; ++i) {
    back = sup.Status().FilteringDegraded == std::optional<bool>(false);
    if (!back) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(back);

  // Two questions: no reply; the next query's answer is the first to come.
  dns::UDPClient other(static_cast<std::uint16_t>(port));
  other.send(dns::query(0x0505, {"answer", "test"}, 2));
  // The ID differs from the one sent before. Had the two-question query been answered, ask() would
  // pick up the reply with 0x0505 and the comparison would fail.
  const std::string later = dns::query(0x0404, {"answer", "test"});
  EXPECT_EQ(other.ask(later), dns::answer(later, 0, {}));

  EXPECT_EQ(text(sup.Stop(Context::background())), "");
}

TEST_F(SessionTest, AResolverFailsOnEveryUnusableAnswer) {
  HTTPSServer fixture(caFile(), {"ads.test"}, &doh);
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())), "");
  const auto e = inlet();
  const auto t = transport(fixture);
  // The resolver IP belongs to a range reserved for documentation, so an answer shows that the
  // test transport led the request to the fixture. The transport is passed by address and is
  // declared first, so it outlives the resolver.
  auto resolver = dnsforwarder::newDoHResolver("https://ads.test/dns-query", "192.0.2.53",
                                               {e.Port, e.Username, e.Password}, &t);
  ASSERT_TRUE(resolver);
  // Code 3 passes as an answer and code 2 has an error of its own, while a bad status, a wrong ID,
  // a foreign question and an empty body share one error. "missing" matches no scripted label and
  // ends in the 404.
  const struct {
    const char* label;
    std::string want;
  } cases[] = {
      {"answer", ""},
      {"ede15", ""},  // a name error is an answer
      {"servfail", "dns_filtering_server_failed"},
      {"redirect", "dns_filtering_invalid_response"},
      {"wrongid", "dns_filtering_invalid_response"},
      {"otherquestion", "dns_filtering_invalid_response"},
      {"empty", "dns_filtering_invalid_response"},
      {"missing", "dns_filtering_invalid_response"},
  };
  for (const auto& c : cases) {
    auto got = (*resolver)->exchange(Context::background(), dns::query(0x0a0a, {c.label, "test"}));
    EXPECT_EQ(got ? std::string() : got.error().text(), c.want) << c.label;
  }
  std::string qr = dns::query(1, {"answer", "test"});
  // The top bit of byte 2 marks a message as a response, so this is no longer a query and is
  // refused with its own error.
  qr[2] = static_cast<char>(qr[2] | 0x80);
  auto refused = (*resolver)->exchange(Context::background(), qr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dns_filtering_invalid_query");

  // A hung resolver ends with the caller's context.
  const Context ctx = Context::withCancel(Context::background());
  // Cancels once the fixture has recorded the "hang" request, so the cancellation meets an
  // exchange in progress and not one that has yet to start. The thread uses ctx by reference and
  // is joined before ctx goes away.
  std::jthread canceller([&] {
    for (int i = 0; i < 20000; ++i) {
      for (const auto& r : fixture.requests())
        if (firstLabel(r.body) == "hang") return ctx.cancel();
      std::this_thread::sleep_for(1ms);
    }
  });
  auto hung = (*resolver)->exchange(ctx, dns::query(2, {"hang", "test"}));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "dns_filtering_transport_failed");
  // Connections were reused, not opened per query.
  EXPECT_LT(fixture.connections(), 4);
  EXPECT_EQ(text(sup.Stop(Context::background())), "");
}

// Size and hash are computed from the given content, so a download verifies exactly when the
// server returns those bytes.
desktopruntime::GeoRuleSetFile geoFile(const std::string& name, const std::string& content) {
  return {name, "https://" + kHost + "/" + name, crypto::sha256Hex(content),
          static_cast<std::int64_t>(content.size())};
}

TEST_F(SessionTest, TheWarmupFetchesVerifiesAndRenamesIntoPlace) {
  const std::string geoip = "geoip rule set bytes";
  const std::string geosite = "geosite rule set bytes";
  HTTPSServer fixture(caFile(), {kHost}, [&](const HTTPSRequest& r) {
    if (r.path == "/geoip.dat") return httpOK("application/octet-stream", geoip);
    // One byte more than the bundle says.
    if (r.path == "/geosite.dat") return httpOK("application/octet-stream", geosite + "!");
    return httpStatus(404);
  });
  auto store = std::make_shared<GeoStore>(install_.runtimeDir().string(), log_.sink(), "",
                                          transport(fixture));
  XraySupervisorOptions o = options();
  o.GeoRuleSets = store;
  XraySupervisor sup(o);
  RuntimeConfig cfg = compiler::test::legacyXray();
  // The rule sets are optional in the configuration and need a value before Files can be assigned.
  cfg.Routing.GeoRuleSets = desktopruntime::GeoRuleSets{};
  cfg.Routing.GeoRuleSets->Files = {geoFile("geoip.dat", geoip), geoFile("geosite.dat", geosite)};
  ASSERT_EQ(text(sup.Start(Context::background(), cfg)), "");
  bool logged = false;
  for (int i = 0; i < 20000 && !logged; ++i) {
    // The bundle says 22 bytes for geosite.dat and the server sends 23. The stage in the log is
    // "hash", so the fetch went through and the check after it refused the bytes. This is the
    // second file in the list, and the test relies on geoip.dat being in place by then.
    logged = log_.contains("geo rule set unavailable stage=hash file=geosite.dat");
    if (!logged) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(logged);
  EXPECT_EQ(testing::readText(install_.runtimeDir() / "geoip.dat"), geoip);
  EXPECT_FALSE(fs::exists(install_.runtimeDir() / "geosite.dat"));
  // Covers both outcomes: the accepted download must have been renamed and the refused one
  // removed.
  for (const auto& entry : fs::directory_iterator(install_.runtimeDir()))
    EXPECT_NE(entry.path().extension(), ".download") << entry.path();
  // The mask keeps the nine permission bits, which must let the owner write and everybody read.
  EXPECT_EQ(fs::status(install_.runtimeDir() / "geoip.dat").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_EQ(text(sup.Stop(Context::background())), "");

  // A matching file is ready and not fetched again.
  const std::size_t before = fixture.requests().size();
  // Readiness covers the whole list: one missing file, geosite.dat here, makes the second answer
  // false though geoip.dat still matches.
  EXPECT_TRUE(store->Ready({geoFile("geoip.dat", geoip)}));
  EXPECT_FALSE(store->Ready({geoFile("geoip.dat", geoip), geoFile("geosite.dat", geosite)}));
  // Upper-case hex names the same digest, yet it is not accepted: the hash has to be given in
  // lower case.
  auto upper = geoFile("geoip.dat", geoip);
  for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(store->Ready({upper}));
  auto again =
      store->StartWarm(Context::background(), {1080, "u", "p"}, {geoFile("geoip.dat", geoip)});
  ASSERT_TRUE(again);
  // Success with a null pointer means there is nothing to fetch, so a caller has to test the
  // pointer as well as the result. The endpoint passed above is made up and goes unused, as the
  // unchanged request count shows.
  EXPECT_EQ(*again, nullptr);
  EXPECT_EQ(fixture.requests().size(), before);
}

TEST_F(SessionTest, GeoFetchesOnlyAdmittedResources) {
  HTTPSServer fixture(caFile(), {kHost}, [](const HTTPSRequest& r) {
    if (r.path == "/redirect") return httpStatus(302, "Location: /geoip.dat\r\n");
    return httpOK("application/octet-stream", "0123456789");
  });
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())), "");
  const auto e = inlet();
  const auto t = transport(fixture);
  auto client = newGeoHTTPClient(e.Port, e.Username, e.Password, &t);
  ASSERT_TRUE(client);
  const std::string base = "https://" + kHost;
  // Each row spoils one thing: an explicit port, even the default one, a user part, the scheme,
  // the host, the URL as a whole, or the size. The last size is 4 * 1024 * 1024 + 1, one byte over
  // 4 MiB.
  const struct {
    std::string url;
    std::int64_t size;
    std::string want;  // empty: the body
  } cases[] = {
      {"https://" + kHost + ":443/geoip.dat", 10, "invalid admitted geo resource"},
      {"https://user@" + kHost + "/geoip.dat", 10, "invalid admitted geo resource"},
      {"http://" + kHost + "/geoip.dat", 10, "invalid admitted geo resource"},
      {"https://other." + kHost + "/geoip.dat", 10, "invalid admitted geo resource"},
      {"not a url", 10, "invalid admitted geo resource"},
      {base + "/geoip.dat", 0, "invalid admitted geo resource"},
      {base + "/geoip.dat", 4'194'305, "invalid admitted geo resource"},
  };
  for (const auto& c : cases) {
    auto got = httpGeoFetch(Context::background(), **client, c.url, c.size, kHost);
    EXPECT_EQ(got ? std::string() : got.error().text(), c.want) << c.url << " " << c.size;
  }
  // The refusals happen before anything is sent, so the server has seen no request at this point.
  EXPECT_TRUE(fixture.requests().empty());

  // The redirect target would deliver a valid body of 10 bytes, so following it would succeed; the
  // 302 must come back as an error instead.
  auto redirect = httpGeoFetch(Context::background(), **client, base + "/redirect", 10, kHost);
  ASSERT_FALSE(redirect);
  EXPECT_EQ(redirect.error().text(), "geo rule set download: HTTP 302");
  // At most one byte beyond the expected size is read.
  auto capped = httpGeoFetch(Context::background(), **client, base + "/geoip.dat", 4, kHost);
  ASSERT_TRUE(capped);
  // The server offers 10 bytes and 4 are expected, so 5 come back. That extra byte lets the caller
  // notice an oversized file without reading all of it.
  EXPECT_EQ(*capped, "01234");

  // A refused resource is logged at stage "fetch" and nothing is written.
  GeoStore store(install_.runtimeDir().string(), log_.sink(), kHost);
  auto bad = geoFile("geoip.dat", "0123456789");
  // The port makes httpGeoFetch refuse the URL. Warm takes the fetch as a callback, and the
  // refusal is observed through the log line and the absent file.
  bad.URL = "https://" + kHost + ":8443/geoip.dat";
  store.Warm(Context::background(), {bad},
             [&](const Context& c, const std::string& url, std::int64_t size) {
               return httpGeoFetch(c, **client, url, size, kHost);
             });
  EXPECT_TRUE(log_.contains("geo rule set unavailable stage=fetch file=geoip.dat"));
  EXPECT_FALSE(fs::exists(install_.runtimeDir() / "geoip.dat"));
  // Other names are never fetched.
  auto other = geoFile("rules.dat", "0123456789");
  // URL, size and hash all fit the server's reply, so the file name alone keeps this entry from
  // being fetched.
  other.URL = base + "/rules.dat";
  store.Warm(Context::background(), {other},
             [&](const Context& c, const std::string& url, std::int64_t size) {
               return httpGeoFetch(c, **client, url, size, kHost);
             });
  // The two requests are the redirect and the capped download; neither Warm call added one.
  EXPECT_EQ(fixture.requests().size(), 2u);
  EXPECT_FALSE(store.Ready({other}));
  EXPECT_EQ(text(sup.Stop(Context::background())), "");
}

TEST_F(SessionTest, StoppingAHungDownloadCancelsTheTransfer) {
  HTTPSServer fixture(caFile(), {kHost}, [](const HTTPSRequest&) { return HTTPSReply{{}, true}; });
  // This store is not handed to the supervisor, so the test starts and stops the warmup itself and
  // uses the session just for its inlet.
  auto store = std::make_shared<GeoStore>(install_.runtimeDir().string(), log_.sink(), "",
                                          transport(fixture));
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())), "");
  auto warm = store->StartWarm(Context::background(), inlet(), {geoFile("geoip.dat", "x")});
  ASSERT_TRUE(warm);
  ASSERT_NE(*warm, nullptr);
  // Waits until the request has reached the server, so that Stop interrupts a transfer under way.
  for (int i = 0; i < 20000 && fixture.requests().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fixture.requests().size(), 1u);
  // Stopping cancels the transfer itself.
  EXPECT_EQ(text((*warm)->Stop(Context::background())), "");
  // A transfer ended by Stop must not be reported as a failed fetch.
  EXPECT_FALSE(log_.contains("stage=fetch"));
  EXPECT_FALSE(fs::exists(install_.runtimeDir() / "geoip.dat"));
  EXPECT_EQ(text(sup.Stop(Context::background())), "");
}

TEST(GeoWarmup, StoppingADownloadThatIgnoresCancellationReturnsAfterFiveSeconds) {
  platform::testing::TempDir dir;
  auto store = std::make_shared<GeoStore>(dir.path().string(), nullptr, kHost);
  Event entered;
  Event release;
  // The fetch callback ignores the context it is given and waits for release on a background one,
  // so cancelling cannot end it. Both events are declared before the warmup and outlive it.
  auto warm = store->startWarm({geoFile("geoip.dat", "x")},
                               [&](const Context&, const std::string&, std::int64_t) {
                                 entered.set();
                                 (void)release.wait(Context::background());
                                 return Result<std::string>(std::string("x"));
                               });
  // Makes sure the worker is inside the fetch before Stop is called; otherwise Stop could finish
  // without waiting.
  ASSERT_TRUE(entered.wait(Context::background()));
  auto clock = std::make_shared<FakeClock>();
  // The helper moves the clock 100 ms at a time whenever something waits on it, so the five
  // seconds pass in about 50 steps without a real delay.
  auto [stopped, elapsed] = testing::runOnFakeClock<std::string>(*clock, [&] {
    auto s = warm->Stop(Context::background(clock));
    return s ? std::string() : s.error().text();
  });
  // Stop gives up with an error while the worker is still blocked, so the warmup has to stay
  // usable for the second Stop after release.
  EXPECT_EQ(stopped, "context deadline exceeded");
  EXPECT_GE(elapsed, 5s);
  release.set();
  // Cancelled meanwhile: the fetched bytes are not written.
  const auto again = warm->Stop(Context::background());
  EXPECT_TRUE(again.has_value());
  // The callback returned "x", which matches the expected size and hash. Verification would have
  // accepted it, so the missing file is due to the cancellation.
  EXPECT_FALSE(fs::exists(dir.path() / "geoip.dat"));
}

}  // namespace
}  // namespace qm::engine
