/*
 * Turns the platform, channel and market labels into enumeration values and derives from them a
 * contract that answers what the client may do. `compiledClientProductContractForRuntime` screens
 * the platform and calls `fromBuild`, which parses the labels and passes the values to `resolve`.
 * There the commerce posture is settled first, because some capabilities depend on it. The route
 * and deep link checks afterwards only read the finished capability set. Labels that cannot be
 * parsed and pairs that do not belong together throw, so no partly filled contract reaches a
 * caller.
 */
#include "client/app/core/product/product_contract.hpp"

#include <algorithm>
#include <array>

#include "client/app/core/product/enum_text.hpp"
#include "client/core/errors.hpp"
#include "client/core/unicode_text.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::product_truth {

namespace {

using Platform = ClientProductPlatform;
using Channel = ClientDistributionChannel;
using Market = ClientProductMarket;
using Capability = ClientCapability;

// Like the tables below, indexed by the numeric value of its enumeration, so both must be changed
// together. This one also serves parsing: `platformNamed` casts the matching index back to a
// platform, so a wrong order would select the wrong platform and not just misprint it.
constexpr std::array<const char*, 5> kPlatformNames = {"android", "ios", "macos", "windows",
                                                       "linux"};
// These are printed names, not the labels that are parsed: "direct" is a label, while
// "androidDirect" is rejected as one.
constexpr std::array<const char*, 6> kChannelNames = {
    "androidDirect", "googlePlay", "appStore", "macosDirect", "windowsDirect", "linuxDirect"};
constexpr std::array<const char*, 3> kMarketNames = {"ru", "by", "global"};
constexpr std::array<const char*, 3> kPostureNames = {"restoreLoginOnly", "externalAccountOnly",
                                                      "blocked"};
constexpr std::array<const char*, 2> kProtectionProofNames = {"required", "notApplicable"};
// Affects text only. `ClientCapability::routeSplit` is value 14 and prints entry 14, while
// permissions compare the enumeration values and never these strings.
constexpr std::array<const char*, 19> kCapabilityNames = {"restore",
                                                          "browserSignIn",
                                                          "activationCode",
                                                          "qrActivation",
                                                          "photoActivation",
                                                          "sharedTextActivation",
                                                          "accountManagement",
                                                          "purchase",
                                                          "renewal",
                                                          "diagnosticsUpload",
                                                          "updates",
                                                          "locationChoice",
                                                          "protocolVisibility",
                                                          "routingVisibility",
                                                          "routeSplit",
                                                          "perAppSplitTunneling",
                                                          "splitTunneling",
                                                          "serviceStatus",
                                                          "accountDeletion"};
constexpr std::array<const char*, 7> kRouteNames = {
    "home", "account", "settings", "diagnostics", "purchase", "serviceStatus", "accountDeletion"};
constexpr std::array<const char*, 5> kDeepLinkNames = {"activation", "browserSignIn", "purchase",
                                                       "accountManagement", "diagnostics"};

// Expects a trimmed, lower-case name, which both callers prepare. "Windows" with its capital would
// find nothing.
std::optional<Platform> platformNamed(const QString& normalised) {
  for (std::size_t i = 0; i < kPlatformNames.size(); ++i) {
    if (normalised == QLatin1String(kPlatformNames[i])) return static_cast<Platform>(i);
  }
  return std::nullopt;
}

Platform parsePlatformLabel(const QString& label) {
  if (const auto platform = platformNamed(trimUnicode(label).toLower())) return *platform;
  // The error carries the label as it was passed in, before trimming and lower-casing.
  throw ArgumentError(QStringLiteral("platformLabel"), QStringLiteral("unsupported"), label);
}

// The same label means a different channel on each platform, "direct" being valid on four of them,
// so the platform must be known first. On Android, "direct" and "rustore" share one channel and
// cannot be told apart afterwards. A label that belongs to another platform, such as "play" on
// Windows, leaves the switch and reaches the throw at the end.
Channel parseChannelLabel(const QString& label, Platform platform) {
  const QString c = trimUnicode(label).toLower();
  switch (platform) {
    case Platform::android:
      if (c == u"direct" || c == u"rustore") return Channel::androidDirect;
      if (c == u"play") return Channel::googlePlay;
      break;
    case Platform::ios:
      if (c == u"app_store") return Channel::appStore;
      break;
    case Platform::macos:
      if (c == u"direct") return Channel::macosDirect;
      break;
    case Platform::windows:
      if (c == u"direct") return Channel::windowsDirect;
      break;
    case Platform::linux:
      if (c == u"direct") return Channel::linuxDirect;
      break;
  }
  throw ArgumentError(QStringLiteral("channelLabel"),
                      QStringLiteral("unsupported for ") + valueName(platform), label);
}

Market parseMarketLabel(const QString& label) {
  // Markets are compared in upper case, so " ru " is accepted as RU.
  const QString m = trimUnicode(label).toUpper();
  if (m == u"RU") return Market::ru;
  if (m == u"BY") return Market::by;
  if (m == u"GLOBAL") return Market::global;
  throw ArgumentError(QStringLiteral("marketLabel"), QStringLiteral("unsupported"), label);
}

// Must agree with `parseChannelLabel`: a channel added there but not here would parse and then be
// refused by `resolve`.
bool isValidPair(Channel channel, Platform platform) {
  switch (platform) {
    case Platform::android:
      return channel == Channel::androidDirect || channel == Channel::googlePlay;
    case Platform::ios:
      return channel == Channel::appStore;
    case Platform::macos:
      return channel == Channel::macosDirect;
    case Platform::windows:
      return channel == Channel::windowsDirect;
    case Platform::linux:
      return channel == Channel::linuxDirect;
  }
  // Reached only by a value that is not one of the enumerators, such as a cast integer.
  return false;
}

}  // namespace

// The enumeration name is typed by hand in each of these overloads, so renaming an enumeration
// means changing its string as well.
QString toString(ClientProductPlatform v) {
  return detail::dottedName("ClientProductPlatform", kPlatformNames, v);
}
QString toString(ClientDistributionChannel v) {
  return detail::dottedName("ClientDistributionChannel", kChannelNames, v);
}
QString toString(ClientProductMarket v) {
  return detail::dottedName("ClientProductMarket", kMarketNames, v);
}
QString toString(ClientCommercePosture v) {
  return detail::dottedName("ClientCommercePosture", kPostureNames, v);
}
QString toString(ClientPlatformProtectionProof v) {
  return detail::dottedName("ClientPlatformProtectionProof", kProtectionProofNames, v);
}
QString toString(ClientCapability v) {
  return detail::dottedName("ClientCapability", kCapabilityNames, v);
}
QString toString(ClientRouteId v) {
  return detail::dottedName("ClientRouteId", kRouteNames, v);
}
QString toString(ClientDeepLinkId v) {
  return detail::dottedName("ClientDeepLinkId", kDeepLinkNames, v);
}

QString valueName(ClientProductPlatform v) {
  return detail::valueName(kPlatformNames, v);
}
QString valueName(ClientDistributionChannel v) {
  return detail::valueName(kChannelNames, v);
}

// A linear search, which is enough for a set that can hold at most the 19 capabilities.
bool ClientCapabilitySet::contains(ClientCapability capability) const {
  return std::find(values_.begin(), values_.end(), capability) != values_.end();
}

// Skipping duplicates keeps `size()` equal to the number of distinct capabilities. Insertion order
// matters as well: the defaulted equality compares the vectors element by element, so the same
// capabilities added in another order would compare unequal.
void ClientCapabilitySet::add(ClientCapability capability) {
  if (!contains(capability)) values_.push_back(capability);
}

QString CompiledClientProductContract::compiledMarketLabel() {
  // The length is passed explicitly, so the conversion does not look for a terminating zero.
  return QString::fromUtf8(build::kClientTerritory.data(),
                           static_cast<qsizetype>(build::kClientTerritory.size()));
}

CompiledClientProductContract CompiledClientProductContract::fromBuild(const QString& channelLabel,
                                                                       const QString& platformLabel,
                                                                       const QString& marketLabel) {
  // The platform comes first because the channel label is read in its light. The order also
  // decides which error is seen when several labels are bad: the platform, then the channel, then
  // the market.
  const Platform platform = parsePlatformLabel(platformLabel);
  const Channel channel = parseChannelLabel(channelLabel, platform);
  const Market market = parseMarketLabel(marketLabel);
  return resolve(channel, market, platform);
}

CompiledClientProductContract CompiledClientProductContract::resolve(
    ClientDistributionChannel channel, ClientProductMarket market, ClientProductPlatform platform) {
  // Pairs from `fromBuild` already fit, since the channel was parsed for that platform. The check
  // is for direct callers, who can combine any two values, such as `googlePlay` with `ios`.
  if (!isValidPair(channel, platform)) {
    throw ArgumentError(QString(), QStringLiteral("Distribution channel ") + valueName(channel) +
                                       QStringLiteral(" is invalid for ") + valueName(platform) +
                                       QLatin1Char('.'));
  }
  // Starts from the member defaults, and each field is set before the return, so none of those
  // defaults shows in the result.
  CompiledClientProductContract c;
  c.platform_ = platform;
  c.channel_ = channel;
  c.market_ = market;
  // A store build may only restore, whatever the market.
  if (channel == Channel::googlePlay || channel == Channel::appStore) {
    c.commercePosture_ = ClientCommercePosture::restoreLoginOnly;
  } else if (market == Market::by) {
    // Applies to the direct channels only, as the store test comes first: `androidDirect` in this
    // market is `blocked`, while `googlePlay` in the same market is `restoreLoginOnly`.
    c.commercePosture_ = ClientCommercePosture::blocked;
  } else {
    c.commercePosture_ = ClientCommercePosture::externalAccountOnly;
  }

  // A reference, so the additions below go straight into the contract. `add` is private and open
  // to this class as a friend, which keeps the set fixed for everyone else.
  ClientCapabilitySet& set = c.capabilities_;
  // These twelve are in every contract. The route and deep link checks that ask for account
  // management, service status, account deletion, activation or browser sign-in therefore succeed
  // for every contract built here, and removing one from this list closes its entry points too.
  for (Capability always :
       {Capability::restore, Capability::browserSignIn, Capability::activationCode,
        Capability::accountManagement, Capability::diagnosticsUpload, Capability::updates,
        Capability::serviceStatus, Capability::accountDeletion, Capability::locationChoice,
        Capability::protocolVisibility, Capability::routingVisibility, Capability::routeSplit}) {
    set.add(always);
  }
  const bool android = platform == Platform::android;
  // Both split tunnelling capabilities are added for Android alone, whereas `routeSplit` above is
  // given to every platform.
  if (android) {
    set.add(Capability::perAppSplitTunneling);
    set.add(Capability::splitTunneling);
  }
  if (android || platform == Platform::ios) {
    set.add(Capability::qrActivation);
    set.add(Capability::photoActivation);
  }
  if (android) set.add(Capability::sharedTextActivation);
  // Needs the posture chosen above, so it cannot move before that step. A direct Android build for
  // RU ends with all 19 capabilities, the Google Play build with 17, and a direct Windows build
  // for RU with 14.
  if (c.commercePosture_ == ClientCommercePosture::externalAccountOnly) {
    set.add(Capability::purchase);
    set.add(Capability::renewal);
  }

  // The two comparisons are joined before the conditional is applied, so iOS and macOS both give
  // `required` and the other three platforms `notApplicable`.
  c.protectionProof_ = platform == Platform::ios || platform == Platform::macos
                           ? ClientPlatformProtectionProof::required
                           : ClientPlatformProtectionProof::notApplicable;
  return c;
}

// There is no default branch, so a compiler that warns about unhandled enumerators can point out a
// route added without a decision. A value outside the enumeration is refused at the end.
bool CompiledClientProductContract::allowsRoute(ClientRouteId route) const {
  switch (route) {
    case ClientRouteId::home:
    case ClientRouteId::settings:
    case ClientRouteId::diagnostics:
      return true;
    case ClientRouteId::account:
      // Asks for the capability instead of returning true, so the route follows the contract if
      // the capability list changes.
      return allows(Capability::accountManagement);
    case ClientRouteId::purchase:
      // Purchases run through the plan flows and the account hand-off only.
      return false;
    case ClientRouteId::serviceStatus:
      return allows(Capability::serviceStatus);
    case ClientRouteId::accountDeletion:
      return allows(Capability::accountDeletion);
  }
  return false;
}

bool CompiledClientProductContract::allowsDeepLink(ClientDeepLinkId link) const {
  switch (link) {
    case ClientDeepLinkId::activation:
      return allows(Capability::activationCode);
    case ClientDeepLinkId::browserSignIn:
      return allows(Capability::browserSignIn);
    case ClientDeepLinkId::purchase:
      // Refused even when the contract holds `Capability::purchase`: that capability does not open
      // the link, just as it does not open the purchase route.
      return false;
    case ClientDeepLinkId::accountManagement:
      return allows(Capability::accountManagement);
    case ClientDeepLinkId::diagnostics:
      return true;
  }
  return false;
}

std::optional<CompiledClientProductContract> compiledClientProductContractForRuntime(
    const QString& channelLabel, const QString& platformLabel) {
  // The cleaned label is used for the test and then passed on. `fromBuild` trims and lower-cases
  // it again, which changes nothing.
  const QString platform = trimUnicode(platformLabel).toLower();
  if (!platformNamed(platform)) return std::nullopt;
  // The market is left to its default, the compiled label. Only an unknown platform gives none:
  // "solaris" returns an empty result, but "windows" with the channel "play" throws, so callers
  // must handle both outcomes.
  return CompiledClientProductContract::fromBuild(channelLabel, platform);
}

}  // namespace qm::client::product_truth
