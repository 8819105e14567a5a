/*
 * Gathers the text constants compiled into the module into one AppEnvironment value and decides
 * whether that value is fit to start with. load() hands the constants to fromValues(), which
 * normalises the channel, the auto-login flag and the login label and stores the other texts
 * untouched. The effective getters and the predicates trim on each call, so a value of blanks
 * counts as unset. productionReadinessIssues() collects every problem it finds, and
 * validateForBootstrap() throws them as one error.
 */
#include "client/app/core/platform/app_environment.hpp"

#include <QRegularExpression>
#include <QUrl>

#include <optional>

#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "qm/build_provenance.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::bootstrap {
namespace {

const QString kDefaultDevLoginLabel = QStringLiteral("Быстрый dev-вход");

// The length is passed along because a string_view need not end in a zero byte. The bytes are read
// as UTF-8.
QString fromBuild(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

bool blank(const QString& value) {
  return value.trimmed().isEmpty();
}

// Absolute: a scheme and a non-empty host.
std::optional<QUrl> tryParseAbsoluteUri(const QString& text) {
  // StrictMode makes QUrl refuse malformed text instead of repairing it. "web.test/x" has no
  // scheme and "mailto:a" no host, so both give none.
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
  return url;
}

// Accepts one to three ASCII digits up to 255: "007" gives 7, "256" and "1a" give none. The length
// limit also keeps toInt() far from overflow.
std::optional<int> dottedQuadPart(const QString& part) {
  if (part.isEmpty() || part.size() > 3) return std::nullopt;
  for (QChar c : part) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  const int value = part.toInt();
  if (value > 255) return std::nullopt;
  return value;
}

}  // namespace

// " RuStore " gives "rustore"; an unknown or empty text becomes "direct" without an error.
QString normalizeQuellmarkChannel(const QString& value) {
  const QString channel = value.trimmed().toLower();
  for (const char* known : {"direct", "rustore", "play", "app_store"}) {
    if (channel == QLatin1String(known)) return channel;
  }
  return QStringLiteral("direct");
}

// Accepts "true" in any letter case with blanks around it; "1", "yes" and an empty text are false.
bool compileTimeStringBool(const QString& value) {
  return value.trimmed().toLower() == QLatin1String("true");
}

// Judges the text of the host alone, without a name lookup: first by name, then, if it is a dotted
// quad, by address range. An empty host counts as unsafe, so a missing value cannot pass.
bool isUnsafeProductionHost(const QString& rawHost) {
  const QString host = rawHost.trimmed().toLower();
  if (host.isEmpty()) return true;
  if (host == QLatin1String("localhost") || host == QLatin1String("0.0.0.0") ||
      host == QLatin1String("::1")) {
    return true;
  }
  if (host.endsWith(QLatin1String(".local")) || host.endsWith(QLatin1String(".example")) ||
      host.contains(QLatin1String("example"))) {
    return true;
  }
  const QStringList parts = host.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  int numbers[4];
  for (int i = 0; i < 4; ++i) {
    const auto part = dottedQuadPart(parts[i]);
    // A four-part text with a part that is no number from 0 to 255, such as "a.b.c.d", is a name
    // rather than an IPv4 address, so the ranges below do not apply.
    if (!part) return false;
    numbers[i] = *part;
  }
  const int a = numbers[0];
  const int b = numbers[1];
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 100 && b >= 64 && b <= 127) || (a == 192 && b == 0) ||
         (a == 198 && (b == 18 || b == 19)) || (a == 203 && b == 0);
}

AppEnvironment AppEnvironment::load() {
  // The values are matched by position, so their order must stay that of the fields in
  // AppEnvironmentValues. All are QString, and a swapped pair would still compile.
  return fromValues(AppEnvironmentValues{
      fromBuild(build::kClientApiBaseUrl),
      fromBuild(build::kClientWebBaseUrl),
      fromBuild(build::kClientFlavor),
      fromBuild(build::kClientChannel),
      fromBuild(build::kClientDevLoginCode),
      fromBuild(build::kClientDevLoginLabel),
      fromBuild(build::kClientDevAutoLogin),
      fromBuild(build::kClientDevTestExternalRef),
      fromBuild(build::kClientDevDeviceId),
      fromBuild(build::kClientDevTestLoginSecret),
      fromBuild(build::kClientDevTestFixtureTag),
      fromBuild(build::kCommitSha),
      fromBuild(build::kWorkflowRunId),
      fromBuild(build::kBuildTimestamp),
      fromBuild(build::kVersion),
      fromBuild(build::kBuildNumber),
  });
}

AppEnvironment AppEnvironment::fromValues(const AppEnvironmentValues& v) {
  AppEnvironment e;
  e.apiBaseUrl_ = v.apiBaseUrl;
  e.webBaseUrl_ = v.webBaseUrl;
  e.flavor_ = v.flavor;
  e.channel_ = normalizeQuellmarkChannel(v.channel);
  e.devLoginCode_ = v.devLoginCode;
  // Only a blank label is replaced; any other keeps its surrounding blanks, which
  // effectiveDevLoginLabel() trims.
  e.devLoginLabel_ = blank(v.devLoginLabel) ? kDefaultDevLoginLabel : v.devLoginLabel;
  e.devAutoLogin_ = compileTimeStringBool(v.devAutoLogin);
  e.devTestExternalRef_ = v.devTestExternalRef;
  e.devDeviceId_ = v.devDeviceId;
  e.devTestLoginSecret_ = v.devTestLoginSecret;
  e.devTestFixtureTag_ = v.devTestFixtureTag;
  e.commitSha_ = v.commitSha;
  e.workflowRunId_ = v.workflowRunId;
  e.buildTimestamp_ = v.buildTimestamp;
  e.version_ = v.version;
  e.buildNumber_ = v.buildNumber;
  return e;
}

QString AppEnvironment::normalizedFlavor() const {
  return flavor_.trimmed().toLower();
}
bool AppEnvironment::isDev() const {
  return normalizedFlavor() == QLatin1String("dev");
}
bool AppEnvironment::isProd() const {
  return normalizedFlavor() == QLatin1String("prod");
}

// A set web address is returned trimmed but unparsed; productionReadinessIssues() is what checks
// its form.
QString AppEnvironment::effectiveWebBaseUrl() const {
  const QString web = webBaseUrl_.trimmed();
  if (!web.isEmpty()) return web;
  const auto api = tryParseAbsoluteUri(apiBaseUrl_);
  if (!api)
    throw StateError(QStringLiteral("WEB_BASE_URL is empty and API_BASE_URL has no origin"));
  return api
      ->adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
      .toString();
}

QString AppEnvironment::effectiveDevLoginCode() const {
  return devLoginCode_.trimmed();
}
QString AppEnvironment::effectiveDevDeviceId() const {
  return devDeviceId_.trimmed();
}
QString AppEnvironment::effectiveDevTestLoginSecret() const {
  return devTestLoginSecret_.trimmed();
}
QString AppEnvironment::effectiveDevTestFixtureTag() const {
  return devTestFixtureTag_.trimmed();
}
QString AppEnvironment::effectiveDevLoginLabel() const {
  const QString label = devLoginLabel_.trimmed();
  return label.isEmpty() ? kDefaultDevLoginLabel : label;
}

bool AppEnvironment::hasDevLoginShortcut() const {
  return isDev() && !blank(devLoginCode_);
}
// The flag has no effect alone: the flavour must be dev and a login code must be set.
bool AppEnvironment::shouldAutoDevLogin() const {
  return hasDevLoginShortcut() && devAutoLogin_;
}
bool AppEnvironment::hasTestFixtureLogin() const {
  return isDev() && !blank(devTestExternalRef_) && !blank(devDeviceId_) &&
         !blank(devTestLoginSecret_) && !blank(devTestFixtureTag_);
}
// Three values set with a blank tag also count as partial, because hasTestFixtureLogin() needs the
// tag too. A tag on its own does not.
bool AppEnvironment::hasPartialTestFixtureLogin() const {
  return isDev() && !hasTestFixtureLogin() &&
         (!blank(devTestExternalRef_) || !blank(devDeviceId_) || !blank(devTestLoginSecret_));
}

bool AppEnvironment::hasCompleteProvenance() const {
  static const QRegularExpression sha(QStringLiteral("^[0-9a-fA-F]{40}$"));
  static const QRegularExpression runId(QStringLiteral("^[0-9]+$"));
  const QString stamp = buildTimestamp_.trimmed();
  // The "Z" is tested apart from the parse, so a time ending in an offset such as "+03:00" fails
  // whatever the parser accepts.
  return sha.match(commitSha_.trimmed()).hasMatch() &&
         runId.match(workflowRunId_.trimmed()).hasMatch() && stamp.endsWith(QLatin1Char('Z')) &&
         parseIso8601(stamp).has_value();
}

QStringList AppEnvironment::productionReadinessIssues() const {
  QStringList issues;
  const QString flavor = normalizedFlavor();
  if (flavor != QLatin1String("dev") && flavor != QLatin1String("staging") &&
      flavor != QLatin1String("prod")) {
    // Quotes the stored flavour, not the normalised one, so the message shows the text as it was
    // built.
    issues << QStringLiteral("unsupported flavor \"") + flavor_ + QLatin1Char('"');
  }
  const auto api = tryParseAbsoluteUri(apiBaseUrl_);
  if (!api) issues << QStringLiteral("API_BASE_URL is not a valid absolute URL");
  std::optional<QUrl> web;
  // effectiveWebBaseUrl() throws when the web address is blank and the API address has no origin.
  // Catching that turns it into one more entry, so the caller gets the whole list.
  try {
    web = tryParseAbsoluteUri(effectiveWebBaseUrl());
  } catch (const std::exception&) {
    web.reset();
  }
  if (!web)
    issues << QStringLiteral("WEB_BASE_URL/effectiveWebBaseUrl is not a valid absolute URL");
  // Dev and staging stop here: plain http, local hosts, missing provenance and development sign-in
  // values are faults in prod only.
  if (!isProd()) return issues;

  auto checkAddress = [&](const std::optional<QUrl>& url, const QString& key) {
    // The host is looked at only once https holds, so each address adds at most one entry here. An
    // address that failed to parse is listed a second time, as not using https.
    if (!url || url->scheme().toLower() != QLatin1String("https")) {
      issues << QStringLiteral("prod ") + key + QStringLiteral(" must use https");
    } else if (isUnsafeProductionHost(url->host())) {
      issues << QStringLiteral("prod ") + key +
                    QStringLiteral(" host is placeholder/local/private");
    }
  };
  checkAddress(api, QStringLiteral("API_BASE_URL"));
  checkAddress(web, QStringLiteral("WEB_BASE_URL"));
  if (!hasCompleteProvenance()) issues << QStringLiteral("prod build provenance is incomplete");
  // The login label is left out of this test because fromValues() fills in a default, so it is
  // never blank.
  if (!blank(devLoginCode_) || devAutoLogin_ || !blank(devTestExternalRef_) ||
      !blank(devDeviceId_) || !blank(devTestLoginSecret_) || !blank(devTestFixtureTag_)) {
    issues << QStringLiteral("prod build contains development login/test fixture settings");
  }
  return issues;
}

void AppEnvironment::validateForBootstrap() const {
  const QStringList issues = productionReadinessIssues();
  if (issues.isEmpty()) return;
  throw StateError(QStringLiteral("AppEnvironment validation failed: ") +
                   issues.join(QStringLiteral("; ")));
}

const Provider<AppEnvironment> appEnvironmentProvider{
    "appEnvironmentProvider", [](Ref) -> AppEnvironment {
      throw UnimplementedError(QStringLiteral("Override in bootstrap()"));
    }};

}  // namespace qm::client::bootstrap
