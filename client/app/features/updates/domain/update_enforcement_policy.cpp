/*
 * Parses semantic versions, orders them by precedence, and turns an update manifest plus the
 * client's version into one verdict. The evaluation parses the client, minimum and latest versions
 * first, so the later comparisons work on SemVer values rather than text. It then applies its
 * checks from the strictest outcome down, and the first one that applies decides: unverifiable
 * manifest, forced update, blocked version, version below the minimum, optional offer, nothing.
 * Blocked entries go through the same parser and ordering as the manifest's own versions. The
 * function-local statics are built on first use and only read afterwards.
 */
#include "client/app/features/updates/domain/update_enforcement_policy.hpp"

#include <QRegularExpression>
#include <QStringList>

#include <array>
#include <functional>
#include <utility>

#include "client/app/core/network/update_manifest.hpp"
#include "client/core/unicode_text.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::vpn {

namespace {

using network::ClientUpdateManifestResponse;

const QString& cannotVerifyMessage() {
  static const QString text =
      QStringLiteral("Невозможно проверить совместимость версии приложения.");
  return text;
}

// The whole grammar, ASCII classes only; groups: major, minor, patch,
// pre-release.
const QRegularExpression& versionPattern() {
  // Numbers reject leading zeros, so 1.02.0 fails. comparePrerelease relies on the same rule when
  // it takes the longer digit string for the larger number. Build metadata after the plus sign is
  // matched but not captured.
  static const QRegularExpression pattern(
      QStringLiteral("^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"
                     "(?:-((?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)"
                     "(?:\\.(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*))?"
                     "(?:\\+[0-9a-zA-Z-]+(?:\\.[0-9a-zA-Z-]+)*)?$"));
  return pattern;
}

const QRegularExpression& numericIdentifier() {
  static const QRegularExpression pattern(QStringLiteral("^[0-9]+$"));
  return pattern;
}

// True for digits alone: 12 is numeric, while 12a and -1 are not and are compared as text.
bool isNumeric(const QString& identifier) {
  return numericIdentifier().match(identifier).hasMatch();
}

// QString::compare promises just the sign of its result, so it is reduced to -1, 0 or 1 to agree
// with compareNumbers.
int sign(qsizetype value) {
  return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

int comparePrerelease(const QString& left, const QString& right) {
  const QStringList a = left.split(QLatin1Char('.'));
  const QStringList b = right.split(QLatin1Char('.'));
  for (qsizetype i = 0;; ++i) {
    const bool aDone = i >= a.size();
    const bool bDone = i >= b.size();
    if (aDone && bDone) return 0;
    // All identifiers so far were equal, so the list that ends first is lower: alpha comes before
    // alpha.1.
    if (aDone) return -1;
    if (bDone) return 1;
    const QString& x = a[i];
    const QString& y = b[i];
    const bool xNumeric = isNumeric(x);
    const bool yNumeric = isNumeric(y);
    // Digit strings are compared without conversion, so an identifier too long for 64 bits still
    // orders correctly. At equal length, text order is numeric order.
    if (xNumeric && yNumeric) {
      // No leading zeros, so the shorter digit string is the smaller number.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      const int c = x.compare(y);
      if (c != 0) return sign(c);
      continue;
    }
    // A numeric identifier ranks below one with letters or hyphens: 1.0.0-1 comes before
    // 1.0.0-alpha.
    if (xNumeric != yNumeric) return xNumeric ? -1 : 1;
    const int c = x.compare(y);  // UTF-16 code units: ASCII order here
    if (c != 0) return sign(c);
  }
}

template <typename T>
int compareNumbers(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Ignores case and surrounding whitespace, so " Windows" and "windows" name the same platform.
bool sameToken(const QString& a, const QString& b) {
  return trimUnicode(a).toLower() == trimUnicode(b).toLower();
}

// Leaves latestVersion empty, since the header reserves it for available verdicts.
UpdateEnforcementDecision required(const QString& message) {
  return UpdateEnforcementDecision{UpdatePolicyDecisionKind::required, message, std::nullopt};
}

}  // namespace

std::optional<SemVer> SemVer::tryParse(const QString& text) {
  const QString trimmed = trimUnicode(text);
  const auto match = versionPattern().match(trimmed);
  if (!match.hasMatch()) return std::nullopt;
  SemVer v;
  bool ok = false;
  // The pattern does not limit the number of digits, so ok catches overflow: 9223372036854775808
  // is one past the largest value and makes the whole version unparsable.
  v.major = match.captured(1).toLongLong(&ok);
  if (!ok) return std::nullopt;
  v.minor = match.captured(2).toLongLong(&ok);
  if (!ok) return std::nullopt;
  v.patch = match.captured(3).toLongLong(&ok);
  if (!ok) return std::nullopt;
  // The grammar has no empty pre-release, so a zero length means there was none. The field must
  // then stay nullopt, because compareTo treats a missing pre-release as a full release.
  if (match.capturedLength(4) > 0) v.prerelease = match.captured(4);
  return v;
}

int SemVer::compareTo(const SemVer& other) const {
  if (const int c = compareNumbers(major, other.major); c != 0) return c;
  if (const int c = compareNumbers(minor, other.minor); c != 0) return c;
  if (const int c = compareNumbers(patch, other.patch); c != 0) return c;
  if (!prerelease && !other.prerelease) return 0;
  // A release ranks above its own pre-releases: 1.2.0 is greater than 1.2.0-rc.1.
  if (!prerelease) return 1;
  if (!other.prerelease) return -1;
  return comparePrerelease(*prerelease, *other.prerelease);
}

// Mixes the same four fields that operator== compares, so equal versions hash alike. 1.0.0+a and
// 1.0.0+b are equal here, as parsing drops the build metadata.
std::size_t SemVer::hash() const noexcept {
  std::size_t h = std::hash<std::int64_t>{}(major);
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::int64_t>{}(minor));
  mix(std::hash<std::int64_t>{}(patch));
  mix(prerelease ? qHash(*prerelease) : 0x51ed27u);
  return h;
}

// An entry is a whitespace-separated list of comparators that must all hold. For ">=1.0.0 <1.2.0",
// client 1.1.5 gives true and client 1.2.0 gives false.
std::optional<bool> matchesBlockedVersion(const QString& entry, const SemVer& client) {
  const QString trimmed = trimUnicode(entry);
  if (trimmed.isEmpty()) return std::nullopt;
  static const QRegularExpression whitespace(QStringLiteral("\\s+"),
                                             QRegularExpression::UseUnicodePropertiesOption);
  const QStringList pieces = trimmed.split(whitespace, Qt::SkipEmptyParts);
  enum class Op { lessEqual, greaterEqual, less, greater, equal };
  // Two-character operators must come before their one-character prefixes. Otherwise "<=1.0.0"
  // would be taken as "<" with "=1.0.0" left over, which does not parse.
  static const std::array<std::pair<QLatin1StringView, Op>, 5> operators{{
      {QLatin1StringView("<="), Op::lessEqual},
      {QLatin1StringView(">="), Op::greaterEqual},
      {QLatin1StringView("<"), Op::less},
      {QLatin1StringView(">"), Op::greater},
      {QLatin1StringView("="), Op::equal},
  }};
  std::vector<std::pair<Op, SemVer>> comparators;
  for (const QString& piece : pieces) {
    Op op = Op::equal;
    qsizetype taken = 0;
    for (const auto& [text, kind] : operators) {
      // An operator with nothing after it is not consumed, so the piece fails to parse. "> 1.0.0"
      // with a space is therefore malformed.
      if (piece.startsWith(text) && piece.size() > text.size()) {
        op = kind;
        taken = text.size();
        break;
      }
    }
    const auto version = SemVer::tryParse(piece.mid(taken));
    // Every piece is parsed before any is compared, so a malformed piece spoils the entry even if
    // an earlier comparator would already have said false.
    if (!version) return std::nullopt;
    comparators.emplace_back(op, *version);
  }
  for (const auto& [op, version] : comparators) {
    const int c = client.compareTo(version);
    bool holds = false;
    switch (op) {
      case Op::less:
        holds = c < 0;
        break;
      case Op::lessEqual:
        holds = c <= 0;
        break;
      case Op::greater:
        holds = c > 0;
        break;
      case Op::greaterEqual:
        holds = c >= 0;
        break;
      case Op::equal:
        holds = c == 0;
        break;
    }
    if (!holds) return false;
  }
  return true;
}

UpdateEnforcementDecision evaluateUpdateEnforcement(const QString& channel, const QString& platform,
                                                    const ClientUpdateManifestResponse& manifest,
                                                    const QString& clientVersion) {
  if (!sameToken(manifest.platform, platform)) return required(cannotVerifyMessage());
  if (!sameToken(manifest.channel, channel)) return required(cannotVerifyMessage());
  const auto client = SemVer::tryParse(clientVersion);
  const auto minimum = SemVer::tryParse(manifest.minSupportedVersion);
  const auto latest = SemVer::tryParse(manifest.latestVersion);
  if (!client || !minimum || !latest) return required(cannotVerifyMessage());
  if (manifest.rolloutPercent < 0 || manifest.rolloutPercent > 100) {
    return required(cannotVerifyMessage());
  }
  // Comes before the version checks, so a forced update applies even to a client already at the
  // latest version.
  if (manifest.forceUpdate) {
    return required(QStringLiteral("Требуется обязательное обновление приложения."));
  }
  // Entries are tried in list order: a malformed one met before a match gives the cannot-verify
  // message, while one after a match is not reached.
  for (const QString& entry : manifest.blockedVersions) {
    const auto matches = matchesBlockedVersion(entry, *client);
    if (!matches) return required(cannotVerifyMessage());
    if (*matches)
      return required(QStringLiteral("Эта версия приложения больше не поддерживается."));
  }
  if (client->compareTo(*minimum) < 0) {
    return required(QStringLiteral("Текущая версия устарела. Минимально поддерживаемая версия: ") +
                    manifest.minSupportedVersion + QStringLiteral("."));
  }
  // The rollout is a switch: 0 withholds the offer, 1 to 100 offer it to all.
  if (manifest.rolloutPercent == 0 || client->compareTo(*latest) >= 0) return {};
  return UpdateEnforcementDecision{UpdatePolicyDecisionKind::available,
                                   QStringLiteral("Доступно обновление Quellmark ") +
                                       manifest.latestVersion + QStringLiteral("."),
                                   manifest.latestVersion};
}

UpdateEnforcementDecision evaluateUpdateEnforcement(const QString& channel, const QString& platform,
                                                    const ClientUpdateManifestResponse& manifest) {
  return evaluateUpdateEnforcement(channel, platform, manifest, clientBuildVersion());
}

// The length is passed explicitly, so the conversion does not depend on a terminating null.
QString clientBuildVersion() {
  return QString::fromUtf8(build::kVersion.data(), static_cast<qsizetype>(build::kVersion.size()));
}

}  // namespace qm::client::vpn
