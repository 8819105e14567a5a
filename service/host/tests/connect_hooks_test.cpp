/*
 * Tests the preflight that decides whether a bundle may be used for a connection, before any
 * engine starts. Managed bundles go through signature checks and then the installation's native
 * TUN conditions; private profiles skip the signatures and are judged by install facts, engine
 * checks and name resolution. A pending start-up recovery error refuses both kinds. Runtimes are
 * built with idle parts, so what varies between cases is keys, secret, paths, readiness and
 * resolver. The last test calls preflight through the hooks, which can outlive the runtime.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/host/engine_checks.hpp"
#include "service/host/runtime.hpp"
#include "service/host/runtime_stand_ins.hpp"
#include "service/host/tests/test_env.hpp"
#include "service/tunnel/coordinator.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace qm::host {
namespace {

// Gives the runtime an idle coordinator, an inert pipe server and a recording network manager, so
// preflight can run without a service or a network. No engine router is set; use this helper for
// preflight and not for connect attempts.
std::unique_ptr<serviceRuntime> runtimeWith(std::string secret, TrustedSigningKeys keys,
                                            runtimeInstallPaths paths = {},
                                            RuntimeReadiness readiness = {},
                                            std::shared_ptr<tunnel::HostResolver> resolver = {}) {
  RuntimeParts parts;
  parts.resolver = std::move(resolver);
  parts.coordinator = std::make_shared<IdleCoordinator>();
  parts.pipeServer = std::make_shared<InertPipeServer>();
  parts.networkManager = std::make_shared<RecordingNetworkManager>();
  return std::make_unique<serviceRuntime>(std::move(parts), std::move(paths), std::move(readiness),
                                          std::move(secret), std::move(keys));
}

// Two signatures are involved: one from the trusted key, which every managed bundle needs, and an
// HMAC, which strict signing demands on top. Holding the first does not replace the second, as the
// "s3cret" row without an HMAC shows.
TEST(Preflight, AuthenticityThenTheSignatureThatStrictSigningDemands) {
  auto key = *bundle_signer::keyFromSeed(std::string(32, 'K'));
  TrustedSigningKeys keys = {{"lab-key", key.publicKey}};
  std::string bundle =
      testing::readFile(std::filesystem::path(QM_SOURCE_DIR) / "testdata/bundles/amneziawg.json");
  // The key signature is made on every call with the trusted seed and id; only the HMAC secret
  // varies. A row that uses this helper can therefore fail on the HMAC but not on authenticity.
  auto sign = [&](std::string hmac) {
    bundle_signer::SigningOptions o;
    o.seed = std::string(32, 'K');
    o.keyId = "lab-key";
    o.hmacSecret = std::move(hmac);
    return *desktopruntime::parseRuntimeBundle(*bundle_signer::signBundle(bundle, o));
  };
  struct Case {
    std::string secret;
    desktopruntime::runtimeBundleEnvelope envelope;
    std::string error;  // empty: passes
  };
  // The first row is the bare fixture, never signed here, and fails on authenticity. The third
  // carries an HMAC from another secret and still passes, because that runtime does not demand
  // one.
  const Case cases[] = {
      {"", *desktopruntime::parseRuntimeBundle(bundle),
       "runtime bundle authenticity signature is missing or invalid"},
      {"", sign(""), ""},
      {"", sign("other secret"), ""},
      {"s3cret", sign(""), "runtime bundle signature is required when strict signing is enabled"},
      {"s3cret", sign("s3cret"), ""},
  };
  // Each case is copied because preflight takes a mutable envelope and the table is constant.
  for (auto c : cases) {
    auto rt = runtimeWith(c.secret, keys);
    auto s = rt->preflightRuntimeBundle(&c.envelope);
    EXPECT_EQ(s ? "" : s.error().text(), c.error) << c.secret;
    // The fixture is an AmneziaWG bundle, so the native TUN mark must stay unset whether or not
    // preflight passes.
    EXPECT_FALSE(c.envelope.localNativeTUN);
  }

  auto rt = runtimeWith("", keys);
  // A null envelope is an ordinary refusal with its own message; preflight must test the pointer
  // before reading through it.
  EXPECT_EQ(rt->preflightRuntimeBundle(nullptr).error().text(), "runtime bundle is required");
  // The bundle signed next is valid, so the refusal can come only from the pending recovery error.
  rt->setStartupNetworkRecoveryErr(qm::Error("nrpt"));
  auto envelope = sign("");
  EXPECT_EQ(rt->preflightRuntimeBundle(&envelope).error().text(),
            "windows_network_lease_reconciliation_required");
}

// Builds the profile as JSON and sends it through the real parser, so the tests see the same
// envelope shape as a client's profile. The host is a parameter because a name has to be resolved
// while a literal address is already usable. On a parse failure the test is marked failed and an
// empty envelope returned, which avoids reading an absent result.
desktopruntime::runtimeBundleEnvelope privateProfile(const std::string& host) {
  const nlohmann::json doc = {{"schema", "quellmark.private-profile.v1"},
                              {"profile_id", "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f"},
                              {"name", "Home server"},
                              {"session_id", "private-session.1"},
                              {"protocol", "xray.reality"},
                              {"endpoint", {{"host", host}, {"port", 443}}},
                              {"config",
                               {{"uuid", "dfb553f4-dfa7-4d1e-bdb4-a09de8d27a81"},
                                {"server_name", "www.example.com"},
                                {"public_key", "GbuulF7GZaT7nntv01VImUNDXb4IFu_n5Md6yW3uAFU"},
                                {"short_id", "0123abcd"},
                                {"fingerprint", "chrome"},
                                {"flow", "xtls-rprx-vision"}}}};
  auto env = desktopruntime::parsePrivateRuntimeBundle(doc.dump());
  EXPECT_TRUE(env) << env.error().text();
  return env ? *env : desktopruntime::runtimeBundleEnvelope{};
}

class OneAddressResolver final : public tunnel::HostResolver {
 public:
  // Answers every name with the same address and records the name, so a test can check both what
  // was asked and where the answer ended up.
  Result<std::vector<net::Address>> LookupIP(const Context&, std::string_view host) override {
    hosts.emplace_back(host);
    return std::vector<net::Address>{*net::Address::parse("198.51.100.20")};
  }
  std::vector<std::string> hosts;
};

// Replaces the two engine checks for one test and records their calls.
class RecordedCoreChecks {
 public:
  // The two checks are process-wide function objects. The current ones are saved before being
  // replaced, and the destructor puts them back so that other tests get the real checks. The
  // replacements hold a pointer to this object, so it must outlive every preflight that calls
  // them.
  RecordedCoreChecks() : version_(verifyNativeXrayVersionFunc), core_(verifyDesktopAWGCoreFunc) {
    verifyNativeXrayVersionFunc = [this](const std::filesystem::path& p) -> Status {
      // The call is recorded before the scripted error is returned, so a refused version check
      // shows up in the list as well.
      calls.push_back("version " + p.native());
      if (versionError) return fail(versionError);
      return {};
    };
    verifyDesktopAWGCoreFunc = [this](const std::filesystem::path& p) -> Status {
      calls.push_back("core " + p.native());
      return {};
    };
  }
  ~RecordedCoreChecks() {
    verifyNativeXrayVersionFunc = version_;
    verifyDesktopAWGCoreFunc = core_;
  }
  std::vector<std::string> calls;
  Error versionError;

 private:
  std::function<Status(const std::filesystem::path&)> version_, core_;
};

// A private profile has no service signature: with no trusted key at all
// it passes on its own checks, which use the runtime's install facts, the
// replaceable engine checks and the runtime's resolver.
TEST(Preflight, PrivateProfilesAreDecidedByTheirOwnChecks) {
  // Declared before any runtime, so it is destroyed last and the replaced checks stay valid for as
  // long as a runtime exists.
  RecordedCoreChecks checks;
  runtimeInstallPaths paths;
  paths.XrayBinaryPath = "/svc/xray.exe";
  RuntimeReadiness ready;
  ready.XrayAvailable = true;
  auto resolver = std::make_shared<OneAddressResolver>();

  // The secret would demand an HMAC from a managed bundle, and the key list is empty; a private
  // profile has to pass in spite of both.
  auto rt = runtimeWith("s3cret", {}, paths, ready, resolver);
  auto env = privateProfile("home.example.net");
  auto passed = rt->preflightRuntimeBundle(&env);
  ASSERT_TRUE(passed) << "no authenticity or signature check: " << passed.error().text();
  // Passing preflight also changes the envelope: it is marked for native TUN, and the address
  // found for the host is stored in its configuration. Later steps can then use the envelope
  // without resolving the name again.
  EXPECT_TRUE(env.localNativeTUN);
  // The order is part of the expectation: version first, then the core, both on the installed Xray
  // path.
  EXPECT_EQ(checks.calls,
            (std::vector<std::string>{"version /svc/xray.exe", "core /svc/xray.exe"}));
  EXPECT_EQ(resolver->hosts, std::vector<std::string>{"home.example.net"});
  EXPECT_EQ(env.privateConfig->Server.BootstrapIPs, std::vector<std::string>{"198.51.100.20"});

  struct Case {
    const char* name;
    bool xrayAvailable;
    std::string nativeTUNError;
    Error versionError;
    std::string error;
  };
  // Each row spoils one condition and leaves the others good. The first two share an error code,
  // since a missing core and a refused TUN both leave the profile without native TUN; a version
  // failure has a code of its own.
  const Case cases[] = {
      {"no Xray core", false, "", {}, "private_profile_native_tun_unavailable"},
      {"native TUN refused", true, "no TUN here", {}, "private_profile_native_tun_unavailable"},
      {"core too old", true, "", Error("too old"), "private_profile_core_unverified"},
  };
  for (const auto& c : cases) {
    // All three settings are assigned on every pass, so a fault from one row cannot carry over
    // into the next.
    paths.NativeTUNError = c.nativeTUNError;
    ready.XrayAvailable = c.xrayAvailable;
    checks.versionError = c.versionError;
    auto refused = runtimeWith("", {}, paths, ready, resolver);
    auto e = privateProfile("203.0.113.9");
    auto s = refused->preflightRuntimeBundle(&e);
    EXPECT_EQ(s ? "" : s.error().text(), c.error) << c.name;
    // A refused envelope must not keep the native TUN mark that a passing one receives.
    EXPECT_FALSE(e.localNativeTUN) << c.name;
  }

  // This runtime accepted the same profile above; the recovery error alone now refuses it.
  rt->setStartupNetworkRecoveryErr(qm::Error("nrpt"));
  EXPECT_EQ(rt->preflightRuntimeBundle(&env).error().text(),
            "windows_network_lease_reconciliation_required");
}

// A managed bundle on the native lane needs the installation's native TUN;
// an Xray bundle on either lane is refused with the installation's own
// reason when native TUN cannot be used.
TEST(Preflight, ManagedBundlesNeedTheInstallationsNativeTUN) {
  auto key = *bundle_signer::keyFromSeed(std::string(32, 'K'));
  TrustedSigningKeys keys = {{"lab-key", key.publicKey}};
  // Signs with the trusted key, so authenticity holds in every row and the expected refusals come
  // from the later checks.
  auto signedFixture = [&](const char* name) {
    bundle_signer::SigningOptions o;
    o.seed = std::string(32, 'K');
    o.keyId = "lab-key";
    const std::string text =
        testing::readFile(std::filesystem::path(QM_SOURCE_DIR) / "testdata/bundles" / name);
    return *desktopruntime::parseRuntimeBundle(*bundle_signer::signBundle(text, o));
  };
  struct Case {
    const char* name;
    const char* fixture;
    bool nativeTUN;
    std::string nativeTUNError;
    std::string error;
  };
  // The installation's own reason wins over the general "native_tun_unavailable" when both could
  // apply, as the third row shows. A legacy Xray bundle is stopped by a stated refusal but not by
  // native TUN simply being absent, and AmneziaWG ignores both facts.
  const Case cases[] = {
      // Past the TUN checks to the version check of the installed core.
      {"native lane, native TUN offered", "xray-native.json", true, "",
       "native Xray version probe failed"},
      {"native lane, no native TUN", "xray-native.json", false, "", "native_tun_unavailable"},
      {"native lane, native TUN refused", "xray-native.json", true, "no TUN here", "no TUN here"},
      {"legacy Xray, native TUN refused", "xray-legacy.json", true, "no TUN here", "no TUN here"},
      {"legacy Xray, no native TUN", "xray-legacy.json", false, "", ""},
      {"AmneziaWG, native TUN refused", "amneziawg.json", false, "no TUN here", ""},
  };
  for (const auto& c : cases) {
    // The same fixture appears in several rows, so the trace names the row in a failure message.
    SCOPED_TRACE(c.name);
    runtimeInstallPaths paths;
    paths.XrayBinaryPath = "/svc/xray.exe";
    paths.NativeTUN = c.nativeTUN;
    paths.NativeTUNError = c.nativeTUNError;
    auto rt = runtimeWith("", keys, paths);
    auto env = signedFixture(c.fixture);
    auto s = rt->preflightRuntimeBundle(&env);
    EXPECT_EQ(s ? "" : s.error().text(), c.error);
  }
}

// The hooks are handed out by the runtime yet must not keep it alive or reach into it after it is
// destroyed. The same call is made before and after to show the change.
TEST(Preflight, TheHooksRefuseOnceTheRuntimeIsGone) {
  auto rt = runtimeWith("", {});
  tunnel::CoordinatorHooks hooks = rt->connectHooks();
  desktopruntime::runtimeBundleEnvelope env;
  // An empty envelope is refused here too, but for a reason of its own; this proves that
  // "service_stopping" below is caused by the runtime being gone.
  EXPECT_NE(hooks.runtimeBundlePreflight(env).error().text(), "service_stopping");
  // Destroys the runtime while the hooks are still held, the situation a late request meets during
  // shutdown.
  rt.reset();
  EXPECT_EQ(hooks.runtimeBundlePreflight(env).error().text(), "service_stopping");
}

}  // namespace
}  // namespace qm::host
