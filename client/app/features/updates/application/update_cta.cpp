/*
 * Turns an update manifest into the call to action shown to the person, and finds the texts for
 * it. A manifest runs through a chain of small checks on its URL, publisher, path, metadata and
 * hash, and the first failure yields a placeholder that offers nothing. Only a manifest that
 * passes them all hands its URL, hash and publisher on for a managed install. The fallback route
 * needs no manifest and builds a page address from the web base URL. Texts are looked up
 * separately by presentation id, and no state is kept between calls.
 */
#include "client/app/features/updates/application/update_cta.hpp"

#include <QStringList>

#include <map>
#include <vector>

#include "client/app/core/network/update_manifest.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::vpn {

namespace {

using network::ClientUpdateManifestResponse;
using settings::UpdateCta;
using settings::UpdateCtaKind;
using settings::UpdateCtaPresentationId;
using settings::UpdateInstallMode;

// The length is passed explicitly because a string view need not end in a NUL.
QString fromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Used for tokens and host names where case and outer blanks carry no meaning, so " Windows "
// compares equal to "windows".
QString lowerTrimmed(const QString& text) {
  return trimUnicode(text).toLower();
}

// A host name as name lookup knows it: letters, digits, hyphens and dots.
// The URI parser keeps percent escapes in the host, and an escaped NUL,
// slash or at sign names no host under the trusted domain.
bool isPlainHostName(const QString& host) {
  if (host.isEmpty()) return false;
  for (const QChar c : host) {
    const char16_t u = c.unicode();
    const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                    (u >= u'0' && u <= u'9') || u == u'-' || u == u'.';
    if (!ok) return false;
  }
  return true;
}

// C0 and C1 controls alike (the core's own check leaves C1 out).
bool hasC0OrC1Control(const QString& text) {
  for (const QChar c : text) {
    if (c.category() == QChar::Other_Control) return true;
  }
  return false;
}

// Treats blank text like absent text, so callers need one test for both: "  " gives none and " abc
// " gives "abc".
std::optional<QString> presentTrimmed(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString t = trimUnicode(*text);
  if (t.isEmpty()) return std::nullopt;
  return t;
}

// The path's segments, percent-decoded, that are not blank after trimming.
QStringList artifactPathSegments(const Uri& uri) {
  QStringList out;
  // Splitting comes before decoding, so an escaped slash stays inside its segment:
  // "/windows/a%2Fb.msi" gives "windows" and "a/b.msi", not three segments.
  for (const QString& raw : uri.path.split(QLatin1Char('/'))) {
    const QString segment = percentDecode(raw);
    // Trimming only decides whether a segment counts; the segment itself is kept with its blanks,
    // which matters when the file name is compared.
    if (!trimUnicode(segment).isEmpty()) out << segment;
  }
  return out;
}

bool isTrustedDownloadUrl(const Uri& uri, const QString& webBaseUrl) {
  if (uri.scheme.isEmpty() || !uri.hasAuthority || uri.userInfo) return false;
  // A missing port passes, as does an explicit 443, the https default.
  if (uri.port && *uri.port != 443) return false;
  if (uri.scheme.toLower() != QLatin1String("https")) return false;
  const auto web = Uri::parse(trimUnicode(webBaseUrl));
  if (!web || !web->hasAuthority) return false;
  const QString h = web->host.toLower();
  const QString d = h.startsWith(QLatin1String("www.")) ? h.mid(4) : h;
  if (d.isEmpty()) return false;
  const QString host = uri.host.toLower();
  // The dot in front of d keeps the match on a label boundary: "badexample.com" ends with
  // "example.com" but not with ".example.com".
  return host == h || host == d || host.endsWith(QLatin1Char('.') + d);
}

bool isTrustedUpdateDomainHost(const QString& host) {
  const QString h = lowerTrimmed(host);
  const QString domain = lowerTrimmed(trustedUpdateDomain());
  // Without this, a blank domain would make the suffix below a lone dot, which any host written
  // with a final dot would match.
  if (domain.isEmpty()) return false;
  return h == domain || h.endsWith(QLatin1Char('.') + domain);
}

// Ties the address to the manifest and to the build: the host must equal the manifest's own
// download host, start with "download." and lie under the trusted update domain. A manifest
// without a download host fails.
bool isTrustedManifestDownloadUrl(const Uri& uri, const ClientUpdateManifestResponse& manifest) {
  // The launcher's isInstallerUri refuses the same three parts, so loosening the rule here alone
  // would offer an update that cannot be launched.
  if (uri.query || uri.fragment || uri.path.contains(QLatin1Char(';'))) return false;
  const auto downloadHost = presentTrimmed(manifest.downloadHost);
  // Runs on the host as written, before lower-casing: toLower turns the Kelvin sign into a plain
  // "k", which would then pass as ASCII.
  if (!isPlainHostName(uri.host)) return false;
  const QString host = uri.host.toLower();
  if (!downloadHost || downloadHost->toLower() != host) return false;
  if (!host.startsWith(QLatin1String("download."))) return false;
  return isTrustedUpdateDomainHost(host);
}

// Attribute name to its values in order. Quotes and escapes are honoured
// when splitting at commas.
std::map<QString, QStringList> parseDistinguishedName(const QString& text) {
  // The first pass only cuts the text at commas and keeps quotes and backslashes in the parts,
  // because the second pass still has to resolve the escapes. The text CN="A, B",O=C becomes the
  // two parts CN="A, B" and O=C.
  QStringList parts;
  QString current;
  bool quoted = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // A backslash takes the next character with it, so an escaped comma does not cut and an
    // escaped quote does not toggle quoting. A lone backslash at the end is kept as an ordinary
    // character.
    if (c == QLatin1Char('\\') && i + 1 < text.size()) {
      current += c;
      current += text[++i];
    } else if (c == QLatin1Char('"')) {
      quoted = !quoted;
      current += c;
    } else if (c == QLatin1Char(',') && !quoted) {
      parts << current;
      current.clear();
    } else {
      current += c;
    }
  }
  // The last part has no comma after it. Empty input gives one empty part, which the loop below
  // drops for want of an equals sign.
  parts << current;
  std::map<QString, QStringList> out;
  for (const QString& part : parts) {
    // Cuts at the first equals sign, so a value may contain more of them. Parts without a sign or
    // without a name are skipped rather than reported.
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString name = lowerTrimmed(part.left(eq));
    if (name.isEmpty()) continue;
    QString raw = part.mid(eq + 1);
    raw.remove(QLatin1Char('"'));
    QString value;
    for (qsizetype i = 0; i < raw.size(); ++i) {
      if (raw[i] == QLatin1Char('\\') && i + 1 < raw.size()) {
        value += raw[++i];
      } else {
        value += raw[i];
      }
    }
    // ASCII case folding only: the full Unicode rules would let a look-alike
    // letter (the Kelvin sign for "k") stand for the trusted publisher name.
    value = toLowerAscii(trimUnicode(value).simplified());
    out[name] << value;
  }
  return out;
}

// The trimmed publisher when it is a lone common name naming the trusted
// publisher; none otherwise.
std::optional<QString> trustedWindowsManifestPublisher(const std::optional<QString>& publisher) {
  const auto text = presentTrimmed(publisher);
  // Any comma is refused, even a quoted or escaped one, so the parser below works on exactly one
  // part.
  if (!text || text->contains(QLatin1Char(','))) return std::nullopt;
  const auto attributes = parseDistinguishedName(*text);
  // With a single part the map holds one attribute or none; none means the text had no equals sign
  // or no name, as with a bare company name.
  if (attributes.size() != 1) return std::nullopt;
  const auto cn = attributes.find(QStringLiteral("cn"));
  if (cn == attributes.end() || cn->second.size() != 1) return std::nullopt;
  // The parsed value has had its inner runs of whitespace collapsed, but the build setting is only
  // trimmed and lower-cased, so the setting must be written with single spaces to match.
  if (cn->second.front() != lowerTrimmed(trustedPublisherCommonName())) return std::nullopt;
  // Gives back the manifest's text rather than the folded value, so "CN=Name" keeps its prefix and
  // case on its way into the call to action.
  return text;
}

// Expects a path that is already lower-cased, as do the two matching functions below.
bool isWindowsUpdaterArtifact(const QString& lowerPath) {
  return lowerPath.endsWith(QLatin1String(".msi")) || lowerPath.endsWith(QLatin1String(".msix")) ||
         lowerPath.endsWith(QLatin1String(".msixbundle")) ||
         lowerPath.endsWith(QLatin1String(".appinstaller"));
}

// An absent kind claims nothing and passes, but one that is present must be a known token, in
// exact case, that agrees with the extension. A blank or unknown kind is refused. The suffix test
// keeps the MSI kind from matching "app.msix".
bool windowsManifestArtifactKindMatches(const std::optional<QString>& kind,
                                        const QString& lowerPath) {
  if (!kind) return true;
  const QString k0 = trimUnicode(*kind);
  const QString* k = &k0;
  if (*k == QLatin1String("windows_msi")) return lowerPath.endsWith(QLatin1String(".msi"));
  if (*k == QLatin1String("windows_msix")) return lowerPath.endsWith(QLatin1String(".msix"));
  if (*k == QLatin1String("windows_msixbundle")) {
    return lowerPath.endsWith(QLatin1String(".msixbundle"));
  }
  if (*k == QLatin1String("windows_appinstaller")) {
    return lowerPath.endsWith(QLatin1String(".appinstaller"));
  }
  return false;
}

// An absent mode passes, and the launcher later derives it from the extension. The verified_helper
// test only excludes .appinstaller, so it relies on isWindowsUpdaterArtifact having limited the
// extensions beforehand.
bool windowsInstallModeMatchesArtifact(const std::optional<QString>& mode,
                                       const QString& lowerPath) {
  if (!mode) return true;
  const QString m0 = trimUnicode(*mode);
  const QString* m = &m0;
  const bool appInstaller = lowerPath.endsWith(QLatin1String(".appinstaller"));
  if (*m == QLatin1String("system_appinstaller")) return appInstaller;
  if (*m == QLatin1String("verified_helper")) return !appInstaller;
  return false;
}

bool isSha256Hex(const std::optional<QString>& text) {
  const auto t = presentTrimmed(text);
  // A SHA-256 value has 256 bits and a hex digit carries 4, which makes 64 digits. Either case is
  // accepted here; the launcher lower-cases the value.
  if (!t || t->size() != 64) return false;
  for (const QChar c : *t) {
    const char16_t u = c.unicode();
    const bool hex =
        (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
    if (!hex) return false;
  }
  return true;
}

// The kind and mode chosen here make usesManagedInstaller false, and the "about" scheme makes
// isManualInstall false, so neither way of installing is open. Any label other than "Windows" gets
// the macOS presentation id.
UpdateCta desktopUpdateUnavailableCta(const QString& label) {
  UpdateCta cta;
  cta.kind = UpdateCtaKind::directDownload;
  cta.uri = *Uri::parse(u"about:blank");
  cta.installMode = UpdateInstallMode::openExternal;
  cta.presentationId = label == QLatin1String("Windows")
                           ? UpdateCtaPresentationId::windowsUnavailable
                           : UpdateCtaPresentationId::macosUnavailable;
  cta.label = QStringLiteral("Обновление ") + label + QStringLiteral(" недоступно");
  cta.description = QStringLiteral("Quellmark не получил проверенный артефакт обновления ") +
                    label +
                    QStringLiteral(
                        ". Обновление заблокировано до публикации подписанного пакета "
                        "с SHA-256, издателем и доверенным хостом.");
  return cta;
}

UpdateCta windowsDirectDownloadCta(const QString& webBaseUrl) {
  UpdateCta cta;
  cta.kind = UpdateCtaKind::directDownload;
  cta.installMode = UpdateInstallMode::openExternal;
  cta.presentationId = UpdateCtaPresentationId::windowsDownload;
  cta.label = QStringLiteral("Открыть страницу загрузки Windows");
  cta.description = QStringLiteral(
      "Откройте официальную страницу загрузки Windows и установите обязательное обновление "
      "Quellmark вручную.");
  // When the base address does not parse, the call to action is still returned with its texts, but
  // with a default-constructed URI.
  if (auto web = Uri::parse(trimUnicode(webBaseUrl))) {
    QStringList segments;
    for (const QString& s : web->path.split(QLatin1Char('/'))) {
      // Dropping empty segments avoids doubled slashes: the base path "/app/" gives
      // "/app/apps/windows", and an empty one gives "/apps/windows".
      if (!s.isEmpty()) segments << s;
    }
    segments << QStringLiteral("apps") << QStringLiteral("windows");
    web->path = QLatin1Char('/') + segments.join(QLatin1Char('/'));
    cta.uri = *web;
  }
  return cta;
}

// Every refusal returns the same placeholder, so a caller cannot tell which check failed. Some
// checks lean on earlier ones: the URI must have parsed, the segment list must be non-empty before
// its ends are read, and the extension must be known before the install mode is judged.
UpdateCta resolveWindowsUpdateCta(const QString& webBaseUrl,
                                  const ClientUpdateManifestResponse& manifest) {
  const UpdateCta unavailable = desktopUpdateUnavailableCta(QStringLiteral("Windows"));
  const auto downloadUrl = presentTrimmed(manifest.downloadUrl);
  if (!downloadUrl) return unavailable;
  const auto uri = Uri::parse(*downloadUrl);
  if (!uri) return unavailable;
  if (lowerTrimmed(manifest.platform) != QLatin1String("windows")) return unavailable;
  // Both address checks are needed: this one ties the host to the environment's web address, the
  // next to the build's update domain. A host that satisfies only one of them is refused.
  if (!isTrustedDownloadUrl(*uri, webBaseUrl)) return unavailable;
  if (!isTrustedManifestDownloadUrl(*uri, manifest)) return unavailable;
  const auto publisher = trustedWindowsManifestPublisher(manifest.expectedPublisher);
  if (!publisher) return unavailable;
  // The path is not decoded here, so the extension has to appear literally at its end.
  const QString lowerPath = uri->path.toLower();
  if (!isWindowsUpdaterArtifact(lowerPath)) return unavailable;
  // A path such as "/windows/1.2/app.msi" gives the segments "windows", "1.2" and "app.msi"; the
  // first must name the platform and the last is the file name.
  const QStringList segments = artifactPathSegments(*uri);
  if (segments.isEmpty() || lowerTrimmed(segments.front()) != QLatin1String("windows")) {
    return unavailable;
  }
  // Done on the decoded segments, since an escape such as %0A becomes a control character only
  // after decoding.
  for (const QString& segment : segments) {
    if (hasC0OrC1Control(segment)) return unavailable;
  }
  if (!windowsManifestArtifactKindMatches(manifest.artifactKind, lowerPath)) return unavailable;
  const auto& metadata = manifest.artifactMetadata;
  // A file name and a positive size are mandatory even though neither is copied into the call to
  // action.
  if (!metadata || !metadata->fileName || !metadata->sizeBytes || *metadata->sizeBytes <= 0) {
    return unavailable;
  }
  // The comparison is case-sensitive and uses the decoded segment, so the metadata name "App
  // 1.msi" matches "App%201.msi" in the URL. Only the metadata side is trimmed.
  if (trimUnicode(*metadata->fileName) != segments.back()) return unavailable;
  if (!windowsInstallModeMatchesArtifact(manifest.installMode, lowerPath)) return unavailable;
  if (!isSha256Hex(manifest.sha256)) return unavailable;

  UpdateCta cta;
  cta.kind = UpdateCtaKind::windowsInstaller;
  cta.uri = *uri;
  // This mode together with the installer kind is what makes usesManagedInstaller true; the
  // launcher also insists on the kind.
  cta.installMode = UpdateInstallMode::downloadAndInstall;
  cta.sha256 = presentTrimmed(manifest.sha256);
  cta.expectedPublisher = publisher;
  cta.artifactKind = presentTrimmed(manifest.artifactKind);
  cta.artifactInstallMode = presentTrimmed(manifest.installMode);
  // The wording follows the manifest's token, not the extension, so an absent mode takes the
  // second branch.
  if (cta.artifactInstallMode == QLatin1String("system_appinstaller")) {
    cta.presentationId = UpdateCtaPresentationId::windowsAppInstaller;
    cta.label = QStringLiteral("Обновить Windows через App Installer");
    cta.description = QStringLiteral(
        "Quellmark скачает и проверит AppInstaller-feed, затем запустит системный установщик "
        "Windows с проверкой издателя, SHA-256 и rollback-отчётом.");
  } else {
    cta.presentationId = UpdateCtaPresentationId::windowsInstaller;
    cta.label = QStringLiteral("Открыть установщик Windows");
    cta.description = QStringLiteral(
        "Quellmark скачает подписанный MSI/MSIX/MSIXBundle, проверит SHA-256 и издателя, затем "
        "запустит проверенный Windows-помощник установки.");
  }
  return cta;
}

// Holds plain pointers to string literals, which live as long as the program, so the struct can be
// copied freely. The bytes are read as UTF-8 by the two localizing functions.
struct CtaTexts {
  const char* labelEn;
  const char* labelRu;
  const char* descriptionEn;
  const char* descriptionRu;
};

CtaTexts textsFor(UpdateCtaPresentationId id) {
  // The empty labels here and in the next constant are never returned: these two only share their
  // descriptions, and the cases below supply the labels.
  static constexpr CtaTexts store{"", "", "Install the update from the store.",
                                  "Установите обновление в магазине приложений."};
  static constexpr CtaTexts checked{"", "", "We check the update before installing.",
                                    "Перед установкой проверим обновление."};
  static constexpr CtaTexts download{"Open download page", "Открыть страницу загрузки",
                                     "Download the required update from the official site.",
                                     "Скачайте обязательное обновление с официального сайта."};
  static constexpr CtaTexts unavailable{"Update unavailable", "Обновление недоступно",
                                        "The update isn\u2019t ready yet. Try again later.",
                                        "Обновление пока не готово. Попробуйте позже."};
  using P = UpdateCtaPresentationId;
  // Without a default case the compiler can warn when a new presentation id has no texts. The
  // return after the switch covers a value outside the enumeration.
  switch (id) {
    case P::googlePlay:
      return {"Update in Google Play", "Обновить в Google Play", store.descriptionEn,
              store.descriptionRu};
    case P::ruStore:
      return {"Update in RuStore", "Обновить в RuStore", store.descriptionEn, store.descriptionRu};
    case P::androidApk:
      return {"Download update", "Скачать обновление",
              "Download the update from the official site and install it.",
              "Скачайте обновление с официального сайта и установите его."};
    case P::androidDownload:
      return {"Open download page", "Открыть страницу загрузки",
              "Download the latest version from the official site.",
              "Скачайте новую версию с официального сайта."};
    case P::windowsAppInstaller:
      return {"Update Quellmark", "Обновить Quellmark", checked.descriptionEn,
              checked.descriptionRu};
    case P::windowsInstaller:
      return {"Open installer", "Открыть установщик", checked.descriptionEn, checked.descriptionRu};
    case P::macosSparkle:
      return {"Install update", "Установить обновление", checked.descriptionEn,
              checked.descriptionRu};
    case P::windowsDownload:
    case P::macosDownload:
      return download;
    case P::windowsUnavailable:
    case P::macosUnavailable:
      return unavailable;
  }
  return unavailable;
}

}  // namespace

// With a blank setting isTrustedUpdateDomainHost refuses every host, so every manifest ends in the
// placeholder.
QString trustedUpdateDomain() {
  return fromView(build::kClientTrustedUpdateDomain);
}

QString trustedPublisherCommonName() {
  return fromView(build::kClientTrustedPublisherCommonName);
}

// Neither the channel nor the platform argument affects the result; the platform that counts is
// the manifest's own, which must read "windows".
UpdateCta resolvePlatformUpdateCta(settings::AndroidDistributionChannel /*channel*/,
                                   const QString& webBaseUrl,
                                   const ClientUpdateManifestResponse& manifest,
                                   const QString& /*platform*/) {
  // The other platforms' branches belong to their own builds; this client's
  // platform is always "windows".
  return resolveWindowsUpdateCta(webBaseUrl, manifest);
}

UpdateCta resolvePlatformFallbackUpdateCta(settings::AndroidDistributionChannel /*channel*/,
                                           const QString& webBaseUrl, const QString& /*platform*/) {
  return windowsDirectDownloadCta(webBaseUrl);
}

settings::AndroidDistributionChannel resolveAndroidDistributionChannel(const QString& channel) {
  const QString c = lowerTrimmed(channel);
  if (c == QLatin1String("play")) return settings::AndroidDistributionChannel::play;
  if (c == QLatin1String("rustore")) return settings::AndroidDistributionChannel::rustore;
  return settings::AndroidDistributionChannel::direct;
}

QString localizedUpdateCtaLabel(const l10n::AppLocalizations& l10n, const UpdateCta& cta) {
  if (!cta.presentationId) return cta.label;
  const CtaTexts t = textsFor(*cta.presentationId);
  // Every language other than Russian gets the English text.
  return QString::fromUtf8(l10n.isRussian() ? t.labelRu : t.labelEn);
}

QString localizedUpdateCtaDescription(const l10n::AppLocalizations& l10n, const UpdateCta& cta) {
  if (!cta.presentationId) return cta.description;
  const CtaTexts t = textsFor(*cta.presentationId);
  return QString::fromUtf8(l10n.isRussian() ? t.descriptionRu : t.descriptionEn);
}

}  // namespace qm::client::vpn
