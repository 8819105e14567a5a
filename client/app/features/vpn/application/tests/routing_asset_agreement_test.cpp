// The verified routing asset the connect road hands over must be one the
// tunnel service accepts: the signed smart fixture's asset is prepared by the
// real repository, wrapped as the tunnel controller wraps it, inlined as the
// host bridge inlines it, and read by the service's hand-off parser.

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/routing_asset_repository.hpp"
#include "client/app/features/catalog/tests/routing_asset_fixture.hpp"
#include "client/app/features/vpn/application/host_handoff.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace qm::client::vpn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using catalog::testing::routingAssetFixture;

// The key is a function-local static, so calls within one process sign with the same seed. That
// lets a test sign an altered bundle under the same key as the fixture's. A refused signing comes
// back as an empty string instead of an error.
std::string signedBundle(const std::string& text) {
  static const auto key = bundle_signer::generateKey();
  bundle_signer::SigningOptions options;
  options.seed = key->seed;
  options.keyId = "test-key";
  auto out = bundle_signer::signBundle(text, options);
  return out ? *out : std::string();
}

std::string signedSmartBundle() {
  return signedBundle(routingAssetFixture("smart-bundle.json").toStdString());
}

class RoutingAssetAgreementTest : public ::testing::Test {
 protected:
  // Qt replaces the XXXXXX with a unique suffix and removes the directory when the fixture is
  // destroyed, so no test finds another's downloaded files. It is declared ahead of `repo`, whose
  // initializer reads its path.
  QTemporaryDir temp{QDir::tempPath() + QStringLiteral("/qm-routing-agreement-XXXXXX")};
  // The repository gets this fixed instant as its clock, so its view of the fixture's dates does
  // not shift with the machine's time.
  VirtualScheduler clock{
      std::chrono::system_clock::time_point(*parseIso8601(QStringLiteral("2030-01-01T12:00:00Z")))};
  // Keyed by the full address. The fetch callback looks bodies up with `at`, so a request for an
  // address not listed here throws instead of returning an empty body.
  std::map<QString, QByteArray> bodies{
      {"https://downloads.quellmark.example/routing/ru-smart/7.json",
       routingAssetFixture("ru-smart-7.json")},
      {"https://downloads.quellmark.example/routing/ru-smart/6.json",
       routingAssetFixture("ru-smart-6.json")}};
  catalog::RoutingAssetRepository repo{clock,
                                       [this](const QString& uri) {
                                         // A copy: the fixture's body stays for the next fetch.
                                         return client::testing::readyTask(bodies.at(uri));
                                       },
                                       fs::path(temp.path().toStdString()) / "routing-assets"};

  // The hand-off the tunnel controller writes for the signed smart bundle.
  std::pair<QString, catalog::RoutingAssetPrepareResult> handoff() {
    // One string serves both for the parsed configuration and for the wrapping, so the hand-off
    // carries exactly the text that was signed and not a re-serialised form of it.
    const std::string text = signedSmartBundle();
    auto config = runtime::RuntimeConfig::fromJson(Json::parse(text));
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void, and this one returns a pair.
    EXPECT_TRUE(config) << (config ? "" : config.error().text());
    const auto prepared = client::testing::runTask(repo.prepareForRuntime(*config, true));
    checkPreparedRoutingAsset(prepared);
    return {wrapVerifiedRoutingAssetForHost(QString::fromStdString(text), prepared,
                                            QStringLiteral("windows")),
            prepared};
  }
};

TEST_F(RoutingAssetAgreementTest, TheServiceAcceptsThePreparedAsset) {
  const auto [wrapped, prepared] = handoff();
  // The temporary directory starts empty, so the current version can only come from a fetch, hence
  // the downloaded status and not a cached one.
  EXPECT_EQ(prepared.status, catalog::RoutingAssetPrepareStatus::currentDownloaded);
  const Json asset = Json::parse(wrapped.toStdString())["verified_routing_asset"];
  EXPECT_EQ(asset["source"], "currentDownloaded");
  EXPECT_EQ(asset["rules"]["domain_suffixes"], Json({"example.test", "market.test"}));

  // The hand-off made so far refers to the asset's file; this step puts the file's content into
  // the text, which is the form the service's parser reads.
  const QString inlined = tunnel::inlineVerifiedRoutingAssetContent(wrapped);
  const auto service = desktopruntime::parseRuntimeBundle(inlined.toStdString());
  ASSERT_TRUE(service) << service.error().text();
  EXPECT_EQ(service->Routing.domestic_domain_suffixes,
            (std::vector<std::string>{"example.test", "market.test"}));
  EXPECT_EQ(service->Routing.domestic_exception_hosts, (std::vector<std::string>{"shop.test"}));
}

// The hand-off is wrapped first and the file is changed afterwards, so the envelope describes the
// prepared bytes while the inlined content is read from the changed file.
TEST_F(RoutingAssetAgreementTest, TheServiceRefusesAnAssetChangedAfterPreparation) {
  const auto [wrapped, prepared] = handoff();
  const std::string path = prepared.filePath->toStdString();
  QByteArray bytes = routingAssetFixture("ru-smart-7.json");
  // Both names have eleven characters, so the file keeps its size and a comparison of lengths
  // alone would not notice the change.
  bytes.replace("market.test", "marker.test");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the next one reads the file back.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.constData(), bytes.size());
  const QString inlined = tunnel::inlineVerifiedRoutingAssetContent(wrapped);
  const auto service = desktopruntime::parseRuntimeBundle(inlined.toStdString());
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().text(), "invalid_routing_asset");
}

// A suffix changed in the canonical list but not in the engine forms, under a
// bundle whose signed digest names the changed file: the service's own format
// check refuses what the client's verifier would have refused.
TEST_F(RoutingAssetAgreementTest, TheServiceRefusesASuffixTheEngineFormsDoNotCarry) {
  // The pair is not const because `prepared` gets a new digest below and is wrapped a second time;
  // the file path is the part kept from the first preparation.
  auto [wrapped, prepared] = handoff();
  Json body = catalog::testing::routingAssetFixtureJson("ru-smart-7.json");
  // Index 1 holds "market.test". The rest of the document is left alone, so the engine forms still
  // name the old suffix and the two disagree.
  body["domain_suffixes"][1] = "marker.test";
  const QByteArray bytes = catalog::testing::bytesOf(body);
  const QString sha = catalog::routingAssetSha256Hex(bytes);
  // The client's own parser refuses these bytes, so the repository could not deliver them. The
  // test therefore writes the file and builds the hand-off by hand to get as far as the service.
  EXPECT_THROW(catalog::parseVerifiedRoutingAssetRules(bytes, "ru-smart", 7),
               catalog::RoutingAssetUnavailableException);

  Json bundle = catalog::testing::routingAssetFixtureJson("smart-bundle.json");
  // The digest has to be set before the bundle is signed below. With the old one the service would
  // stop at the mismatch of bytes and never get to compare the suffix lists.
  bundle["routing"]["geo_assets"]["sha256"] = sha.toStdString();
  std::ofstream(prepared.filePath->toStdString(), std::ios::binary | std::ios::trunc)
      .write(bytes.constData(), bytes.size());
  // The prepared result must name the new digest as well, so that bundle, hand-off and file agree
  // and the suffix disagreement is the fault left to find.
  prepared.sha256 = sha;
  const QString changed = wrapVerifiedRoutingAssetForHost(
      QString::fromStdString(signedBundle(bundle.dump())), prepared, QStringLiteral("windows"));
  const QString inlined = tunnel::inlineVerifiedRoutingAssetContent(changed);
  const auto service = desktopruntime::parseRuntimeBundle(inlined.toStdString());
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().text(),
            "verified routing asset sing-box suffix rules do not match canonical domain suffixes");
}

}  // namespace
}  // namespace qm::client::vpn
