/*
 * Turns raw facts about a device into what the client reports about it: a readable name and model,
 * an OS version and a continuity digest. Labels pass through one cleaning path that trims them,
 * strips a local-network suffix and drops placeholders, and the profile builder then falls back
 * from name to model to a fixed platform text. The digest takes a separate path: the hardware
 * identity must fit its platform's shape before it is hashed together with platform and channel.
 * The functions keep no state between calls apart from constant tables and patterns, and missing
 * or unfit input gives an empty optional rather than an error.
 */
#include "client/app/features/session/domain/device_identity.hpp"

#include <QCryptographicHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSysInfo>

#include <array>

#include "client/app/core/product/commerce_authority.hpp"
#include "client/app/core/product/product_contract.hpp"
#include "client/app/features/session/browser_auth/pkce.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::session {

namespace {

// Case folding limited to A-Z: labels come from outside, and a full Unicode
// fold would let look-alike letters (such as the Kelvin sign) pass for ASCII.
QString asciiLower(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) c = QChar(c.unicode() + 0x20);
  }
  return out;
}

QString asciiUpper(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) c = QChar(c.unicode() - 0x20);
  }
  return out;
}

// One trailing ".local", ".localdomain", ".lan" or ".home.arpa", any case.
QString withoutLocalNetworkSuffix(const QString& label) {
  static const std::array<QLatin1String, 4> kSuffixes = {
      QLatin1String(".local"), QLatin1String(".localdomain"), QLatin1String(".lan"),
      QLatin1String(".home.arpa")};
  // The fold replaces characters one for one, so a length measured on the folded copy also cuts
  // the original correctly and its case survives. Only one suffix goes: "Studio.lan.local" becomes
  // "Studio.lan", and a bare ".local" becomes empty.
  const QString folded = asciiLower(label);
  for (const QLatin1String suffix : kSuffixes) {
    if (folded.endsWith(suffix)) return label.left(label.size() - suffix.size());
  }
  return label;
}

bool isMacHostName(const QString& label) {
  // Matched on the ASCII-folded label, so the pattern itself needs no
  // case-insensitive mode.
  static const QRegularExpression pattern(
      QStringLiteral(R"(^(?:macbook(?:[-\s]?(?:pro|air))?|imac|mac[-\s]?(?:mini|studio|pro))\b)"));
  // The pattern is tied to the start and ends at a word boundary. "MacBook-Pro-2" and "iMac"
  // match, while "macbooks", a plain "Mac" and "office-imac" do not.
  return pattern.match(asciiLower(label)).hasMatch();
}

// The patterns are anchored as a whole (a "$" would let a trailing line
// break through).
bool matchesWholeAscii(const QString& text, const QRegularExpression& pattern) {
  return pattern.match(text).hasMatch();
}

bool isGuid(const QString& part) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")));
  if (!matchesWholeAscii(part, pattern)) return false;
  // An all-zero GUID has the right shape but identifies no machine, so at least one digit other
  // than 0 is required. Hyphens are skipped because they would otherwise count as non-zero.
  for (const QChar c : part) {
    if (c != QLatin1Char('-') && c != QLatin1Char('0')) return true;
  }
  return false;
}

bool isNonZeroHex(const QString& part, int digits) {
  // Built on each call, unlike the static patterns nearby, because the digit count is part of it:
  // 32 gives "[0-9a-fA-F]{32}".
  const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{%1}").arg(digits)));
  if (!matchesWholeAscii(part, pattern)) return false;
  for (const QChar c : part) {
    if (c != QLatin1Char('0')) return true;
  }
  return false;
}

bool isUserId(const QString& part) {
  // A single 0 is accepted, but other leading zeros are not, so "1000" passes and "01000" fails.
  // Each number thus has one spelling, which matters because the text is hashed as it stands.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("0|[1-9][0-9]*")));
  return matchesWholeAscii(part, pattern);
}

bool isSid(const QString& part) {
  // At least one number must follow the authority: "S-1-5-18" fits, "S-1-5" does not. The leading
  // S must be upper case.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("S-1-[0-9]+(?:-[0-9]+)+")));
  return matchesWholeAscii(part, pattern);
}

// The identity's source name when it fits the platform's shape.
std::optional<QString> continuitySource(const QString& platform, const QString& identity) {
  // Desktop identities are pairs joined by one colon, a machine id and then a user id, so a text
  // with no colon or with two fails there. The mobile branches ignore the split and test the whole
  // text. Platform names are compared exactly, so the caller must pass them in upper case.
  const QStringList parts = identity.split(QLatin1Char(':'));
  const bool twoParts = parts.size() == 2;
  if (platform == QLatin1String("WINDOWS")) {
    if (twoParts && isGuid(parts[0]) && isSid(parts[1]))
      return QStringLiteral("windows_machine_guid_sid");
  } else if (platform == QLatin1String("MACOS")) {
    if (twoParts && isGuid(parts[0]) && isUserId(parts[1]))
      return QStringLiteral("macos_platform_uuid");
  } else if (platform == QLatin1String("LINUX")) {
    if (twoParts && isNonZeroHex(parts[0], 32) && isUserId(parts[1]))
      return QStringLiteral("linux_machine_id_uid");
  } else if (platform == QLatin1String("IOS")) {
    if (isGuid(identity)) return QStringLiteral("ios_keychain");
  } else if (platform == QLatin1String("ANDROID")) {
    if (isNonZeroHex(identity, 16)) return QStringLiteral("android_id");
  }
  return std::nullopt;
}

}  // namespace

QString normalizeDevicePlatform(const QString& platform) {
  static const QRegularExpression runs(QStringLiteral("[-\\s]+"));
  // Trimming comes first so that outer white space does not turn into underscores. " linux - arm "
  // becomes "LINUX_ARM", but "mac-os" becomes "MAC_OS", which is not equal to "MACOS".
  return asciiUpper(platform.trimmed()).replace(runs, QStringLiteral("_"));
}

bool isTechnicalClientDeviceLabel(const QString& label) {
  static const std::array<QLatin1String, 17> kTechnical = {QLatin1String("localhost"),
                                                           QLatin1String("localhost.localdomain"),
                                                           QLatin1String("127.0.0.1"),
                                                           QLatin1String("::1"),
                                                           QLatin1String("unknown"),
                                                           QLatin1String("device"),
                                                           QLatin1String("android device"),
                                                           QLatin1String("windows pc"),
                                                           QLatin1String("linux pc"),
                                                           QLatin1String("router / tv"),
                                                           QLatin1String("other vpn client"),
                                                           QLatin1String("external vpn device"),
                                                           QLatin1String("quellmark device"),
                                                           QLatin1String("null"),
                                                           QLatin1String("undefined"),
                                                           QLatin1String("n/a"),
                                                           QLatin1String("na")};
  // The second trim catches white space uncovered by the suffix: "unknown .lan" is cut to "unknown
  // " and then to "unknown".
  const QString folded = asciiLower(withoutLocalNetworkSuffix(label.trimmed()).trimmed());
  if (folded.isEmpty()) return true;
  // Whole labels are compared, so "device" is a placeholder but "my device" is kept.
  for (const QLatin1String technical : kTechnical) {
    if (folded == technical) return true;
  }
  return false;
}

std::optional<QString> cleanClientDeviceLabel(const std::optional<QString>& label,
                                              const std::optional<QString>& platform) {
  if (!label) return std::nullopt;
  const QString cleaned = withoutLocalNetworkSuffix(label->trimmed()).trimmed();
  // The technical check strips a suffix of its own, so a doubly suffixed placeholder is caught
  // too: "unknown.lan.local" is cleaned to "unknown.lan", tested as "unknown" and dropped.
  if (cleaned.isEmpty() || isTechnicalClientDeviceLabel(cleaned)) return std::nullopt;
  if (platform) {
    const QString normalized = normalizeDevicePlatform(*platform);
    if ((normalized == QLatin1String("IOS") || normalized == QLatin1String("ANDROID")) &&
        isMacHostName(cleaned)) {
      return std::nullopt;
    }
  }
  return cleaned;
}

QString platformDeviceFallback(const QString& platform) {
  // Linux and unrecognised platforms share the last text. Some of these texts, such as "Windows
  // PC", are themselves technical labels, so cleaning them again would drop them.
  const QString normalized = normalizeDevicePlatform(platform);
  if (normalized == QLatin1String("ANDROID")) return QStringLiteral("Android device");
  if (normalized == QLatin1String("IOS")) return QStringLiteral("iPhone");
  if (normalized == QLatin1String("MACOS")) return QStringLiteral("Mac");
  if (normalized == QLatin1String("WINDOWS")) return QStringLiteral("Windows PC");
  return QStringLiteral("Quellmark device");
}

std::optional<DeviceContinuity> deriveDeviceContinuity(
    const std::optional<product_truth::CompiledClientProductContract>& contract,
    const QString& platform, const std::optional<QString>& hardwareIdentity) {
  // The given platform is not normalized here: "windows" in lower case fails against a contract
  // whose name is folded to "WINDOWS".
  if (!contract || asciiUpper(product_truth::valueName(contract->platform())) != platform) {
    return std::nullopt;
  }
  if (!hardwareIdentity || hardwareIdentity->size() > 256) return std::nullopt;
  // The shape is checked before hashing, so a malformed identity never yields a digest that looks
  // valid.
  const auto source = continuitySource(platform, *hardwareIdentity);
  if (!source) return std::nullopt;
  // The identity exactly as it came: the backend recognises the machine by
  // the same bytes every time.
  const QString text = QStringLiteral("quellmark-continuity-v1|") + platform + QLatin1Char('|') +
                       product_truth::channelWireName(contract->channel()) + QLatin1Char('|') +
                       *hardwareIdentity;
  // The digest depends on every character of the text, including the prefix, the separators and
  // the letter case of the identity. Changing one of them gives the same machine a different
  // digest.
  return DeviceContinuity{
      .source = *source,
      .digest =
          base64UrlNoPadding(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256)),
  };
}

ClientDeviceProfile resolveClientDeviceProfileForPlatform(
    std::optional<DeviceContinuity> continuity, const tunnel_api::DeviceMetadata& metadata,
    const QString& platform) {
  const auto manufacturer = cleanClientDeviceLabel(metadata.manufacturer);
  auto model = cleanClientDeviceLabel(metadata.model, platform);
  // The maker is put in front only when the model does not already begin with it, ignoring ASCII
  // case. "Acme" with "X1" gives "Acme X1", while "ACME X1" stays as it is.
  if (normalizeDevicePlatform(platform) == QLatin1String("ANDROID") && manufacturer && model &&
      !asciiLower(*model).startsWith(asciiLower(*manufacturer))) {
    model = *manufacturer + QLatin1Char(' ') + *model;
  }
  auto name = cleanClientDeviceLabel(metadata.deviceName, platform);
  // The model already carries the maker at this point, so the joined text can also serve as the
  // device name. The platform fallback fills only the name; a missing model stays absent.
  if (!name) name = model;
  ClientDeviceProfile profile;
  profile.deviceName = name ? *name : platformDeviceFallback(platform);
  profile.model = model;
  if (metadata.osVersion && !metadata.osVersion->trimmed().isEmpty()) {
    profile.osVersion = metadata.osVersion->trimmed();
  }
  profile.continuity = std::move(continuity);
  return profile;
}

QString runtimeOsVersion() {
  return QSysInfo::prettyProductName();
}

QString runtimeLocaleName() {
  return QLocale::system().name();
}

QString applicationVersion() {
  // The length is passed explicitly, so the conversion does not depend on a terminating zero.
  return QString::fromUtf8(build::kVersion.data(), static_cast<qsizetype>(build::kVersion.size()));
}

}  // namespace qm::client::session
