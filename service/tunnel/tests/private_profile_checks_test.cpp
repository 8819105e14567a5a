// The private profile's pre-flight (engine checks and the pinned endpoint)
// and the return-traffic proof, on a scripted resolver, a scripted engine and
// a fake clock that the engine moves on by one poll per refresh.
#include "service/tunnel/private_profile_checks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "service/runtime/private_profile.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/tunnel/recovery.hpp"
#include "service/tunnel/tests/fakes.hpp"

namespace qm::tunnel {
namespace {

using desktopruntime::PrivateProxyTelemetry;
using desktopruntime::runtimeBundleEnvelope;
using desktopruntime::RuntimeConfig;
using Json = nlohmann::json;

// Gives the protocol-specific "config" object. Any protocol other than the two tested for falls
// through to the AmneziaWG settings at the end, so a mistyped name would yield those instead of
// failing here.
Json profileConfig(const std::string& protocol) {
  if (protocol == "xray.reality") {
    return {{"uuid", "dfb553f4-dfa7-4d1e-bdb4-a09de8d27a81"},
            {"server_name", "www.example.com"},
            {"public_key", "GbuulF7GZaT7nntv01VImUNDXb4IFu_n5Md6yW3uAFU"},
            {"short_id", "0123abcd"},
            {"fingerprint", "chrome"},
            {"flow", "xtls-rprx-vision"}};
  }
  if (protocol == "wireguard") {
    // The empty dns list is spelled Json::array() because a bare {} would become JSON null.
    return {{"private_key", "w6QeAVfF3LKNVjn7N8wKAT6yf4GjNxAylQ/rBM/xSDc="},
            {"public_key", "RbMcriXvH63JJTvcyt2nIAQ3tjm7hPIUR1BYKMQH/yA="},
            {"addresses", {"10.64.0.2/32"}},
            {"allowed_ips", {"10.64.0.0/16"}},
            {"dns", Json::array()}};
  }
  // Borrows the awg section of the smart-awg fixture and replaces its allowed_ips with the route
  // for all IPv4 addresses.
  Json awg = Json::parse(testing::fixtureBundle("smart-awg"))["awg"];
  awg["allowed_ips"] = {"0.0.0.0/0"};
  return awg;
}

// Builds a profile document and sends it through the real parser, so the tests start from an
// envelope the parser accepts. If parsing fails, the failure is recorded and a default envelope is
// returned, which avoids dereferencing an error. The session and profile ids here must agree with
// those in TrafficProofTest::running.
runtimeBundleEnvelope envelope(const std::string& protocol, const std::string& host) {
  const Json doc = {{"schema", "quellmark.private-profile.v1"},
                    {"profile_id", "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"},
                    {"name", "Home server"},
                    {"session_id", "private-session.1"},
                    {"protocol", protocol},
                    {"endpoint", {{"host", host}, {"port", 443}}},
                    {"config", profileConfig(protocol)}};
  auto env = desktopruntime::parsePrivateRuntimeBundle(doc.dump());
  EXPECT_TRUE(env) << env.error().text();
  return env ? *env : runtimeBundleEnvelope{};
}

// Each parse result is dereferenced unchecked, so pass only literals that are valid addresses.
std::vector<net::Address> addrs(std::initializer_list<const char*> texts) {
  std::vector<net::Address> out;
  for (const char* t : texts) out.push_back(*net::Address::parse(t));
  return out;
}

class ScriptedResolver final : public HostResolver {
 public:
  // Records the call before answering, so failed lookups are seen too. Hosts accumulate over
  // calls, while the deadline is that of the latest one. A set error wins over the answer.
  Result<std::vector<net::Address>> LookupIP(const Context& ctx, std::string_view host) override {
    hosts.emplace_back(host);
    deadline = ctx.deadline();
    if (error) return fail(error);
    return answer;
  }
  std::vector<net::Address> answer;
  Error error;
  std::vector<std::string> hosts;
  std::optional<TimePoint> deadline;
};

// Answers from a script (the last status repeats); every refresh takes one
// poll period of the fake clock, so each pass of the proof finds its next
// tick already due.
class ScriptedEngine final : public EngineTelemetrySource {
 public:
  explicit ScriptedEngine(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  // The order matters to scripts: the count goes up, the clock moves, and only then does the
  // callback run, so a callback given 4 runs with four poll periods already elapsed.
  void RefreshAWGTelemetry(const Context&) override {
    ++refreshes;
    clock_->advance(kPrivateTrafficProofPoll);
    if (onRefresh) onRefresh(refreshes);
  }
  EngineStatus Status() override {
    // The index is clamped to the last entry: with three statuses, successive reads give 0, 1, 2,
    // 2. The list must not be empty, as size() - 1 would then wrap around.
    const std::size_t i = std::min<std::size_t>(statusReads++, statuses.size() - 1);
    return statuses[i];
  }
  std::vector<EngineStatus> statuses{EngineStatus{}};
  std::function<void(int)> onRefresh;
  int refreshes = 0;
  std::size_t statusReads = 0;

 private:
  std::shared_ptr<FakeClock> clock_;
};

class PrivateProfileChecksTest : public ::testing::Test {
 protected:
  // Copies the fixture's install, resolver, engine and clock as they are at the time of the call,
  // so a test that replaces one must call checks() afterwards. The two verifier callbacks differ:
  // they capture the fixture and read its error fields when they run.
  PrivateProfileChecks checks() {
    PrivateProfileCheckDeps d;
    d.install = install;
    d.verifyNativeXrayVersion = [this](const std::string& path) -> Status {
      // Noted before the result is chosen, so a failing check still appears in the list and the
      // order of checks can be compared.
      coreChecks.push_back("version " + path);
      if (versionError) return fail(versionError);
      return {};
    };
    d.verifyDesktopAWGCore = [this](const std::string& path) -> Status {
      coreChecks.push_back("core " + path);
      if (coreError) return fail(coreError);
      return {};
    };
    d.resolver = resolver;
    d.telemetry = engine;
    d.clock = clock;
    return PrivateProfileChecks(d);
  }

  // Milliseconds since the epoch on the fake clock, the unit in which the tests write their
  // telemetry stamps.
  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch())
        .count();
  }

  // Must stay ahead of ctx and engine, which are initialised from it; members are initialised in
  // declaration order.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::background(clock);
  // The braces fill the fields in order: native TUN available, its error text, Xray core present,
  // path of the core.
  PrivateProfileInstall install{true, "", true, "/svc/xray.exe"};
  Error versionError, coreError;
  std::vector<std::string> coreChecks;
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(clock);
};

TEST_F(PrivateProfileChecksTest, RoutingCoreProfilesNeedNativeTUNAndAVerifiedCore) {
  struct Case {
    const char* name;
    std::string protocol;
    PrivateProfileInstall install;
    Error version, core;
    std::string wantError;  // empty: passes
    std::vector<std::string> wantChecks;
  };
  const PrivateProfileInstall ok{true, "", true, "/svc/xray.exe"};
  // The version check comes first and a failure there ends the pre-flight, which is why the "old
  // core" case expects only the first entry while "unverified core" expects both.
  const std::vector<std::string> both = {"version /svc/xray.exe", "core /svc/xray.exe"};
  const Case cases[] = {
      {"reality passes", "xray.reality", ok, {}, {}, "", both},
      {"wireguard passes", "wireguard", ok, {}, {}, "", both},
      {"no native TUN",
       "xray.reality",
       {false, "", true, "/svc/xray.exe"},
       {},
       {},
       "private_profile_native_tun_unavailable",
       {}},
      {"no Xray core",
       "wireguard",
       {true, "", false, "/svc/xray.exe"},
       {},
       {},
       "private_profile_native_tun_unavailable",
       {}},
      {"native TUN error",
       "xray.reality",
       {true, "wintun too old", true, "/svc/xray.exe"},
       {},
       {},
       "private_profile_native_tun_unavailable",
       {}},
      {"old core",
       "xray.reality",
       ok,
       Error("native Windows TUN requires Xray v26.10.17 or newer"),
       {},
       "private_profile_core_unverified",
       {"version /svc/xray.exe"}},
      {"unverified core",
       "wireguard",
       ok,
       {},
       Error("awg_smart_core_unverified"),
       "private_profile_core_unverified",
       both},
      // The in-process engine needs none of it.
      {"amneziawg without native TUN", "amneziawg", {false, "no", false, ""}, {}, {}, "", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    install = tc.install;
    versionError = tc.version;
    coreError = tc.core;
    coreChecks.clear();
    // A literal address as the host keeps the resolver out of this test, which the check after the
    // loop confirms.
    runtimeBundleEnvelope env = envelope(tc.protocol, "203.0.113.9");
    Status st = checks().preflightPrivateProfile(env);
    EXPECT_EQ(st ? "" : st.error().text(), tc.wantError);
    EXPECT_EQ(coreChecks, tc.wantChecks);
    // The native TUN mark must appear only when the pre-flight passes for a profile that uses the
    // routing core. A refused envelope stays unmarked, and so does an amneziawg one that passes.
    EXPECT_EQ(env.localNativeTUN, tc.wantError.empty() && tc.protocol != "amneziawg");
  }
  EXPECT_TRUE(resolver->hosts.empty()) << "an address endpoint is never resolved";
}

TEST_F(PrivateProfileChecksTest, AHostNameIsPinnedToItsFirstGlobalUnicastAddressOnce) {
  struct Case {
    const char* name;
    std::vector<net::Address> answer;
    Error error;
    std::string wantPinned;  // empty: "private_profile_endpoint_unresolved"
  };
  // In the first case seven addresses are passed over and 2001:db8::7 is taken, although an IPv4
  // address follows it: the position in the answer decides, not the address family. The second
  // case shows that a private range is no ground for skipping.
  const Case cases[] = {
      {"skips loopback, zoned, link-local, multicast, unspecified and broadcast",
       addrs({"127.0.0.1", "::1", "fe80::1%eth0", "169.254.1.1", "224.0.0.1",
              "::", "255.255.255.255", "2001:db8::7", "203.0.113.7"}),
       {},
       "2001:db8::7"},
      {"a private-range address qualifies", addrs({"10.0.0.5", "203.0.113.7"}), {}, "10.0.0.5"},
      {"only loopback", addrs({"127.0.0.1", "::1"}), {}, ""},
      {"no answer", {}, {}, ""},
      {"resolver error", {}, Error("lookup vpn.home.example: no such host"), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new resolver gives each case an empty host list. It has to be in place before checks()
    // copies the pointer.
    resolver = std::make_shared<ScriptedResolver>();
    resolver->answer = tc.answer;
    resolver->error = tc.error;
    const PrivateProfileChecks pc = checks();
    runtimeBundleEnvelope env = envelope("amneziawg", "vpn.home.example.");
    Status st = pc.preflightPrivateProfile(env);
    // The trailing dot of the host name reaches the resolver unchanged, and there is exactly one
    // lookup.
    EXPECT_EQ(resolver->hosts, std::vector<std::string>{"vpn.home.example."});
    // Exact equality works because nothing moves the fake clock during the pre-flight.
    EXPECT_EQ(resolver->deadline, clock->now() + kPrivateEndpointResolveLimit);
    if (tc.wantPinned.empty()) {
      EXPECT_EQ(st.error().text(), "private_profile_endpoint_unresolved");
      // A failed lookup must leave no address behind, or a later run could take it for a pinned
      // one.
      EXPECT_TRUE(env.privateConfig->Server.BootstrapIPs.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(env.privateConfig->Server.BootstrapIPs, std::vector<std::string>{tc.wantPinned});
    // A second run for the same connect uses the pinned address.
    ASSERT_TRUE(pc.preflightPrivateProfile(env));
    EXPECT_EQ(resolver->hosts.size(), 1u);
    // The pin has to carry through to the runtime configuration: its endpoint is the pinned
    // address, not the host name.
    auto cfg = desktopruntime::privateRuntimeConfig(env);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->SelectedEndpointHost(), tc.wantPinned);
  }
}

TEST_F(PrivateProfileChecksTest, PreflightRefusesAnEnvelopeWithoutAPrivateConfiguration) {
  // A default envelope holds no private configuration, so the pre-flight must refuse it with an
  // error instead of reading through the empty member.
  runtimeBundleEnvelope env;
  EXPECT_EQ(checks().preflightPrivateProfile(env).error().text(), "private_profile_invalid");
}

TEST_F(PrivateProfileChecksTest, SystemResolverFindsLocalhostButPinsNothingFromIt) {
  // The core verifiers and the engine are left unset; the amneziawg profile used below does not
  // call on them.
  PrivateProfileCheckDeps d;
  d.resolver = systemHostResolver();
  d.clock = clock;
  auto found =
      d.resolver->LookupIP(Context::withTimeout(ctx, kPrivateEndpointResolveLimit), "localhost");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_FALSE(found->empty());
  // With loopback addresses alone in the answer, the pre-flight below has nothing it may pin, so a
  // successful lookup still ends as unresolved.
  for (const net::Address& a : *found) EXPECT_TRUE(a.isLoopback()) << a.toString();
  runtimeBundleEnvelope env = envelope("amneziawg", "localhost");
  EXPECT_EQ(PrivateProfileChecks(d).preflightPrivateProfile(env).error().text(),
            "private_profile_endpoint_unresolved");
}

class TrafficProofTest : public PrivateProfileChecksTest {
 protected:
  // Built from the fixture's envelope on each call and dereferenced unchecked, so env must hold a
  // valid private profile.
  RuntimeConfig config() { return *desktopruntime::privateRuntimeConfig(env); }
  // A status that belongs to the fixture's envelope: same protocol, same session id, and a server
  // id made of "private:" and the profile id. A case then changes one thing to see whether the
  // proof still holds.
  EngineStatus running(std::optional<PrivateProxyTelemetry> t) {
    EngineStatus s;
    s.Phase = "running";
    s.Running = true;
    s.Protocol = "xray.reality";
    s.SessionID = "private-session.1";
    s.ServerID = "private:6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
    s.PrivateProxyTelemetry = t;
    return s;
  }
  runtimeBundleEnvelope env = envelope("xray.reality", "203.0.113.9");
};

TEST_F(TrafficProofTest, OnlyFreshReturnTrafficOfTheSessionIsProof) {
  // The first status is read one poll after the start.
  const std::int64_t now = nowMs() + 250;
  // The proxy process is taken to have started a minute earlier, well before the counters were
  // read.
  const std::int64_t started = now - 60'000;
  struct Case {
    const char* name;
    EngineStatus status;
    bool proof;
  };
  // The telemetry fields are, in order, process start, time of reading, and two byte counters, of
  // which the fourth field is the bytes received.
  EngineStatus otherSession = running(PrivateProxyTelemetry{started, now, 5, 9});
  otherSession.SessionID = "earlier-session";
  EngineStatus stopped = running(PrivateProxyTelemetry{started, now, 5, 9});
  stopped.Running = false;
  // The accepted readings run from 5 s old to 1 s ahead, and the received counter alone has to be
  // above zero. "Far ahead" is 100 s because the clock advances during the wait: a stamp 2 s ahead
  // would come within the allowance after a few polls, whereas this one is still about 60 s ahead
  // when the 40 s are over.
  const Case cases[] = {
      {"fresh counters with bytes received", running(PrivateProxyTelemetry{started, now, 5, 9}),
       true},
      {"read 5 s ago", running(PrivateProxyTelemetry{started, now - 5000, 0, 1}), true},
      {"read 1 s ahead", running(PrivateProxyTelemetry{started, now + 1000, 0, 1}), true},
      {"read 6 s ago", running(PrivateProxyTelemetry{started, now - 6000, 5, 9}), false},
      {"read far ahead", running(PrivateProxyTelemetry{started, now + 100'000, 5, 9}), false},
      {"nothing received", running(PrivateProxyTelemetry{started, now, 5, 0}), false},
      {"no process start", running(PrivateProxyTelemetry{0, now, 5, 9}), false},
      {"read before the process started", running(PrivateProxyTelemetry{now + 1, now, 5, 9}),
       false},
      {"no counters", running(std::nullopt), false},
      {"another session", otherSession, false},
      {"engine not running", stopped, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new clock puts each case back at the starting instant from which the stamps above were
    // worked out; the previous case may have moved its own by 40 s. The context and the engine
    // hold the clock, so they are rebuilt with it.
    clock = std::make_shared<FakeClock>();
    ctx = Context::background(clock);
    engine = std::make_shared<ScriptedEngine>(clock);
    engine->statuses = {tc.status};
    auto got = checks().waitForPrivateProxyTraffic(ctx, config());
    if (tc.proof) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *tc.status.PrivateProxyTelemetry);
      // Good counters are accepted on the first poll, with no second reading asked for.
      EXPECT_EQ(engine->refreshes, 1);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "handshake_timeout: private profile protected return traffic was not observed");
    // The timeout must be recognised by the recovery code as a handshake timeout and count as
    // transient.
    EXPECT_EQ(classifyRecoveryError(got.error(), ""), "handshake_timeout");
    EXPECT_TRUE(anyTransient(got.error()));
    // Polled every 250 ms from the start until the 40 s deadline.
    EXPECT_EQ(engine->refreshes, 160);
    EXPECT_EQ(clock->waiters(), 0u) << "ticker and deadline are released";
  }
  // The limits are tested to the millisecond by calling the predicate directly. In the polling
  // loop a stamp 1001 ms ahead would be within the allowance one poll later.
  EXPECT_FALSE(privateProxyTrafficSeen({started, now + 1001, 5, 9}, now));
  EXPECT_FALSE(privateProxyTrafficSeen({started, now - 5001, 5, 9}, now));
}

TEST_F(TrafficProofTest, PollsUntilTrafficShowsAndStopsWhenTheCallerEnds) {
  const std::int64_t now = nowMs() + 250;
  // The first status has no counters and the second has received nothing, so only the third is
  // proof. It is read at now + 500 with a stamp of now + 750, which is 250 ms ahead and inside the
  // 1 s allowance.
  engine->statuses = {running(std::nullopt), running(PrivateProxyTelemetry{now, now, 1, 0}),
                      running(PrivateProxyTelemetry{now, now + 750, 3, 4})};
  auto got = checks().waitForPrivateProxyTraffic(ctx, config());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->BytesDown, 4u);
  EXPECT_EQ(engine->refreshes, 3);

  // The caller's own end wins over the proof's deadline.
  Context caller = Context::withCancel(ctx);
  // The new engine repeats one default status without counters, so traffic can never end this
  // wait; only the caller can.
  engine = std::make_shared<ScriptedEngine>(clock);
  // Cancels during the fourth refresh. The count of 4 below shows that no further poll is started
  // after that.
  engine->onRefresh = [&](int n) {
    if (n == 4) caller.cancel();
  };
  auto cancelled = checks().waitForPrivateProxyTraffic(caller, config());
  ASSERT_FALSE(cancelled);
  // The caller's cancellation is reported as such, not turned into a handshake timeout, so the two
  // can be told apart.
  EXPECT_TRUE(is(cancelled.error(), contextCanceled()));
  EXPECT_EQ(engine->refreshes, 4);

  // Two seconds is shorter than the 40 s proof limit, so the caller's deadline comes first and its
  // own error must come back.
  Context shortCaller = Context::withTimeout(ctx, std::chrono::seconds(2));
  engine = std::make_shared<ScriptedEngine>(clock);
  auto expired = checks().waitForPrivateProxyTraffic(shortCaller, config());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(is(expired.error(), contextDeadlineExceeded())) << expired.error().text();
}

TEST_F(TrafficProofTest, TheConnectedProofMarksPrivateProfilesAndKeepsTheirCounters) {
  const std::int64_t now = nowMs() + 250;
  const PrivateProxyTelemetry seen{now - 1000, now, 12, 34};
  engine->statuses = {running(seen)};
  ASSERT_TRUE(checks().provePrivateProfile(ctx, env, config()));
  EXPECT_TRUE(env.localPrivateProof);
  // The envelope keeps the very counters that served as proof.
  EXPECT_EQ(env.localPrivateProxy, seen);

  // A profile off the Xray proxy is marked without a traffic proof; a
  // managed bundle is left alone.
  runtimeBundleEnvelope wg = envelope("wireguard", "203.0.113.9");
  // The refresh count before and after shows that the engine was not polled for this profile.
  const int before = engine->refreshes;
  ASSERT_TRUE(checks().provePrivateProfile(ctx, wg, *desktopruntime::privateRuntimeConfig(wg)));
  EXPECT_TRUE(wg.localPrivateProof);
  EXPECT_FALSE(wg.localPrivateProxy);
  EXPECT_EQ(engine->refreshes, before);
  // A default envelope, without a private configuration, stands for the managed bundle: the call
  // succeeds but sets no mark.
  runtimeBundleEnvelope managed;
  ASSERT_TRUE(checks().provePrivateProfile(ctx, managed, RuntimeConfig{}));
  EXPECT_FALSE(managed.localPrivateProof);

  // Without an engine router there is nothing to prove with.
  engine = nullptr;
  runtimeBundleEnvelope unproven = envelope("xray.reality", "203.0.113.9");
  Status st = checks().provePrivateProfile(ctx, unproven, config());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "handshake_timeout: private profile traffic proof unavailable");
  EXPECT_TRUE(anyTransient(st.error()));
  EXPECT_FALSE(unproven.localPrivateProof);
}

}  // namespace
}  // namespace qm::tunnel
