#include <gtest/gtest.h>

#include "service/host/runtime.hpp"
#include "service/host/runtime_stand_ins.hpp"
#include "service/host/tests/test_env.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace qm::host {
namespace {

std::unique_ptr<serviceRuntime> runtimeWith(std::string secret, TrustedSigningKeys keys) {
  RuntimeParts parts;
  parts.coordinator = std::make_shared<IdleCoordinator>();
  parts.router = std::make_shared<EnginelessRouter>();
  parts.pipeServer = std::make_shared<InertPipeServer>();
  parts.networkManager = std::make_shared<RecordingNetworkManager>();
  return std::make_unique<serviceRuntime>(std::move(parts), runtimeInstallPaths{},
                                          RuntimeReadiness{}, std::move(secret), std::move(keys));
}

TEST(Preflight, AuthenticityThenTheSignatureThatStrictSigningDemands) {
  auto key = *bundle_signer::keyFromSeed(std::string(32, 'K'));
  TrustedSigningKeys keys = {{"lab-key", key.publicKey}};
  std::string bundle =
      testing::readFile(std::filesystem::path(QM_SOURCE_DIR) / "testdata/bundles/amneziawg.json");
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
  const Case cases[] = {
      {"", *desktopruntime::parseRuntimeBundle(bundle),
       "runtime bundle authenticity signature is missing or invalid"},
      {"", sign(""), ""},
      {"", sign("other secret"), ""},
      {"s3cret", sign(""), "runtime bundle signature is required when strict signing is enabled"},
      {"s3cret", sign("s3cret"), ""},
  };
  for (auto c : cases) {
    auto rt = runtimeWith(c.secret, keys);
    auto s = rt->preflightRuntimeBundle(&c.envelope);
    EXPECT_EQ(s ? "" : s.error().text(), c.error) << c.secret;
    EXPECT_FALSE(c.envelope.localNativeTUN);
  }

  auto rt = runtimeWith("", keys);
  EXPECT_EQ(rt->preflightRuntimeBundle(nullptr).error().text(), "runtime bundle is required");
  rt->setStartupNetworkRecoveryErr(qm::Error("nrpt"));
  auto envelope = sign("");
  EXPECT_EQ(rt->preflightRuntimeBundle(&envelope).error().text(),
            "windows_network_lease_reconciliation_required");
}

}  // namespace
}  // namespace qm::host
