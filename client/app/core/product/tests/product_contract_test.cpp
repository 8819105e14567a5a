/*
 * Tests how channel, market and platform become a product contract, which combinations are
 * refused, and what posture, capabilities, routes and links a contract grants. fromBuild works on
 * text labels and resolve on enum values, and both reject a channel that doesn't belong to the
 * platform. Compile-time checks guard the capability set against changes by callers. The last test
 * goes through the state container, where the same errors end in an absent contract instead of an
 * exception.
 */
#include "client/app/core/product/product_contract.hpp"

#include <gtest/gtest.h>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/core/errors.hpp"

namespace qm::client::product_truth {
namespace {

using C = ClientCapability;
using Channel = ClientDistributionChannel;
using Market = ClientProductMarket;
using Platform = ClientProductPlatform;

// Copies into a vector so that comparisons cover the order of the capabilities as well as their
// presence.
std::vector<C> capabilitiesOf(const CompiledClientProductContract& contract) {
  return {contract.capabilities().begin(), contract.capabilities().end()};
}

// The argument error `call` throws, as "<name>|<reason>|<value>".
template <typename F>
std::string argumentErrorOf(F call) {
  // Only ArgumentError is turned into text; another exception type passes through and fails the
  // test.
  try {
    call();
  } catch (const ArgumentError& e) {
    return (e.name() + QLatin1Char('|') + e.reason() + QLatin1Char('|') +
            e.invalidValue().value_or(QStringLiteral("<none>")))
        .toStdString();
  }
  return "no error";
}

TEST(ProductContractTest, LabelsAreTrimmedAndCaseNormalisedIntoTheWindowsContract) {
  const auto contract = CompiledClientProductContract::fromBuild(QStringLiteral("DIRECT"),
                                                                 QStringLiteral(" Windows "));
  EXPECT_EQ(contract.platform(), Platform::windows);
  EXPECT_EQ(contract.channel(), Channel::windowsDirect);
  // No market label was passed, so RU comes from the default of fromBuild.
  EXPECT_EQ(contract.market(), Market::ru);
  EXPECT_EQ(contract.commercePosture(), ClientCommercePosture::externalAccountOnly);
  EXPECT_EQ(contract.protectionProof(), ClientPlatformProtectionProof::notApplicable);
  // Twelve common capabilities come first; purchase and renewal follow and go with the
  // externalAccountOnly posture.
  const std::vector<C> expected{C::restore,           C::browserSignIn,
                                C::activationCode,    C::accountManagement,
                                C::diagnosticsUpload, C::updates,
                                C::serviceStatus,     C::accountDeletion,
                                C::locationChoice,    C::protocolVisibility,
                                C::routingVisibility, C::routeSplit,
                                C::purchase,          C::renewal};
  EXPECT_EQ(capabilitiesOf(contract), expected);
  // The comparison above already leaves these out; here allows() has to agree with the set.
  for (C absent : {C::qrActivation, C::photoActivation, C::sharedTextActivation,
                   C::perAppSplitTunneling, C::splitTunneling}) {
    EXPECT_FALSE(contract.allows(absent)) << toString(absent).toStdString();
  }
  EXPECT_EQ(toString(contract.channel()), "ClientDistributionChannel.windowsDirect");
  EXPECT_EQ(toString(C::perAppSplitTunneling), "ClientCapability.perAppSplitTunneling");
  EXPECT_EQ(toString(ClientDeepLinkId::accountManagement), "ClientDeepLinkId.accountManagement");
}

TEST(ProductContractTest, BadLabelsAndPairsAreArgumentErrors) {
  struct Case {
    const char* channel;
    const char* platform;
    const char* market;
    const char* error;
  };
  // The text after the last bar is the label as it was passed, so " Play" is reported with its
  // blank. The market " by " is accepted despite blanks and case, while eu is no known market.
  // rustore fits android but not windows, which is why that message names the platform.
  const Case cases[] = {
      {"rustore", "windows", "RU", "channelLabel|unsupported for windows|rustore"},
      {" Play", "windows", "RU", "channelLabel|unsupported for windows| Play"},
      {"direct", "web", "RU", "platformLabel|unsupported|web"},
      {"direct", "windows", "eu", "marketLabel|unsupported|eu"},
      {"direct", "windows", " by ", "no error"},
      {"rustore", "android", "RU", "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(argumentErrorOf([&] {
                CompiledClientProductContract::fromBuild(
                    QLatin1String(c.channel), QLatin1String(c.platform), QLatin1String(c.market));
              }),
              c.error)
        << c.channel << "/" << c.platform;
  }
  // Enum values can still form a wrong pair, so resolve checks it too.
  try {
    CompiledClientProductContract::resolve(Channel::windowsDirect, Market::ru, Platform::macos);
    // Without this line a resolve that returned normally would let the test pass unnoticed.
    ADD_FAILURE() << "resolved an invalid pair";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.reason(), "Distribution channel windowsDirect is invalid for macos.");
  }
  // A platform none of the five is no contract, not an error; a known one
  // with a foreign channel still throws.
  EXPECT_EQ(
      compiledClientProductContractForRuntime(QStringLiteral("direct"), QStringLiteral("web")),
      std::nullopt);
  // " WINDOWS" is recognised once normalised, so play is refused as a foreign channel and the
  // platform does not count as unknown.
  EXPECT_NE(argumentErrorOf([] {
              compiledClientProductContractForRuntime(QStringLiteral("play"),
                                                      QStringLiteral(" WINDOWS"));
            }),
            "no error");
}

TEST(ProductContractTest, PostureCapabilitiesAndProofFollowChannelMarketAndPlatform) {
  struct Case {
    Channel channel;
    Market market;
    Platform platform;
    ClientCommercePosture posture;
    bool purchase;
    ClientPlatformProtectionProof proof;
  };
  using P = ClientCommercePosture;
  using Proof = ClientPlatformProtectionProof;
  // Channel and market are weighed together: in BY, googlePlay gives restoreLoginOnly and
  // androidDirect gives blocked, while androidDirect in RU gives externalAccountOnly with
  // purchase. The proof follows the platform: required for ios and macos, notApplicable for
  // android.
  const Case cases[] = {
      {Channel::googlePlay, Market::by, Platform::android, P::restoreLoginOnly, false,
       Proof::notApplicable},
      {Channel::androidDirect, Market::by, Platform::android, P::blocked, false,
       Proof::notApplicable},
      {Channel::androidDirect, Market::ru, Platform::android, P::externalAccountOnly, true,
       Proof::notApplicable},
      {Channel::appStore, Market::ru, Platform::ios, P::restoreLoginOnly, false, Proof::required},
      {Channel::macosDirect, Market::global, Platform::macos, P::externalAccountOnly, true,
       Proof::required},
  };
  for (const Case& c : cases) {
    const auto contract = CompiledClientProductContract::resolve(c.channel, c.market, c.platform);
    EXPECT_EQ(contract.commercePosture(), c.posture) << toString(c.channel).toStdString();
    EXPECT_EQ(contract.allows(C::purchase), c.purchase) << toString(c.channel).toStdString();
    // Renewal has no column of its own, since it is expected exactly where purchase is.
    EXPECT_EQ(contract.allows(C::renewal), c.purchase) << toString(c.channel).toStdString();
    EXPECT_EQ(contract.protectionProof(), c.proof) << toString(c.channel).toStdString();
  }
  // Android adds its own capabilities after the common ones, in order.
  const auto android =
      CompiledClientProductContract::resolve(Channel::androidDirect, Market::ru, Platform::android);
  const auto caps = capabilitiesOf(android);
  // The 12 must change along with the list of common capabilities; with fewer than 12 entries the
  // iterator would run past the end.
  const std::vector<C> tail(caps.begin() + 12, caps.end());
  EXPECT_EQ(tail,
            (std::vector<C>{C::perAppSplitTunneling, C::splitTunneling, C::qrActivation,
                            C::photoActivation, C::sharedTextActivation, C::purchase, C::renewal}));
}

TEST(ProductContractTest, PurchaseIsNeverARouteOrDeepLinkAndDiagnosticsAlwaysIs) {
  // windowsDirect in RU is among these although it has the purchase capability: even there no
  // route or deep link leads to it.
  for (const auto& [channel, market, platform] :
       {std::tuple{Channel::windowsDirect, Market::ru, Platform::windows},
        std::tuple{Channel::googlePlay, Market::by, Platform::android},
        std::tuple{Channel::appStore, Market::global, Platform::ios},
        std::tuple{Channel::linuxDirect, Market::by, Platform::linux}}) {
    const auto contract = CompiledClientProductContract::resolve(channel, market, platform);
    EXPECT_FALSE(contract.allowsRoute(ClientRouteId::purchase));
    EXPECT_FALSE(contract.allowsDeepLink(ClientDeepLinkId::purchase));
    EXPECT_TRUE(contract.allowsRoute(ClientRouteId::diagnostics));
    EXPECT_TRUE(contract.allowsDeepLink(ClientDeepLinkId::diagnostics));
    EXPECT_TRUE(contract.allowsRoute(ClientRouteId::account));
    EXPECT_TRUE(contract.allowsDeepLink(ClientDeepLinkId::activation));
  }
}

// The capability set offers no operation that would change it, and a
// contract's set is its own copy.
template <typename S>
concept ChangeableSet = requires(S s, C c) {
  s.insert(c);
}
|| requires(S s, C c) {
  s.add(c);
}
|| requires(S s, C c) {
  s.erase(c);
}
|| requires(S s, C c) {
  s.remove(c);
}
|| requires(S s) {
  s.clear();
};
// The concept holds as soon as one of its five calls compiles, so the negation proves that none of
// them does.
static_assert(!ChangeableSet<ClientCapabilitySet>);
static_assert(std::is_const_v<std::remove_reference_t<
                  decltype(std::declval<CompiledClientProductContract>().capabilities())>>);

TEST(ProductContractTest, TheProviderYieldsNoContractOnAnyError) {
  // An absent channel leaves the environment provider without an override, which is a different
  // failure from a wrong channel label.
  const auto contractWith = [](const char* platform, std::optional<const char*> channel) {
    std::vector<ProviderOverride> overrides{
        platform::clientPlatformProvider.overrideWithValue(QLatin1String(platform))};
    if (channel) {
      bootstrap::AppEnvironmentValues values;
      values.apiBaseUrl = QStringLiteral("http://127.0.0.1:18480/v1");
      values.flavor = QStringLiteral("dev");
      values.channel = QLatin1String(*channel);
      overrides.push_back(bootstrap::appEnvironmentProvider.overrideWithValue(
          bootstrap::AppEnvironment::fromValues(values)));
    }
    ProviderContainer container(std::move(overrides));
    // auto makes a copy, so the result can be used after the container is disposed.
    auto contract = container.read(compiledClientProductContractProvider);
    container.dispose();
    return contract;
  };
  // Without this positive case the nullopt checks below would pass even if the provider gave no
  // contract at all.
  const auto windows = contractWith("windows", "direct");
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->channel(), Channel::windowsDirect);
  EXPECT_EQ(contractWith("windows", "play"), std::nullopt);
  EXPECT_EQ(contractWith("windows", "rustore"), std::nullopt);
  EXPECT_EQ(contractWith("web", "direct"), std::nullopt);
  // No app environment given: building it fails, so there is no contract.
  EXPECT_EQ(contractWith("windows", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qm::client::product_truth
