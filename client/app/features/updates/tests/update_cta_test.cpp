/*
 * Pins what the update button offers on Windows. A manifest leads to the managed installer only if
 * its address, host, file name, kind, mode, size, digest, publisher and platform all fit together;
 * otherwise the result is a placeholder that opens nothing. Most checks start from
 * trustedManifest, change one aspect and pass it through resolve. A separate resolver builds the
 * manual download page from the web base alone. The localisation functions then turn either result
 * into text by its presentation id.
 */
#include "client/app/features/updates/application/update_cta.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "client/app/core/network/update_manifest.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::vpn {
namespace {

using network::ClientUpdateArtifactMetadata;
using network::ClientUpdateManifestResponse;
using settings::AndroidDistributionChannel;
using settings::UpdateCta;
using settings::UpdateCtaKind;
using settings::UpdateCtaPresentationId;

// The domain of this base decides which download hosts are accepted, so it must match the one in
// trustedManifest. Its path /ru/ matters for the download page.
const QString kWebBase = QStringLiteral("https://www.quellmark.net/ru/");

// Passes every check as it stands. The fields depend on one another: the host repeats the one in
// the address, the file name repeats its last segment, and kind and mode fit the .msi ending.
// Changing one of them here without the others would make the rows below fail for the wrong
// reason.
ClientUpdateManifestResponse trustedManifest() {
  ClientUpdateManifestResponse m;
  m.platform = QStringLiteral("windows");
  m.channel = QStringLiteral("stable");
  m.latestVersion = QStringLiteral("1.3.0");
  m.minSupportedVersion = QStringLiteral("1.0.0");
  m.downloadUrl = QStringLiteral("https://download.quellmark.net/windows/Quellmark-1.3.0.msi");
  m.downloadHost = QStringLiteral("download.quellmark.net");
  // A SHA-256 digest has 32 bytes, hence 64 hex digits; the rows below try 63 digits and a letter
  // outside the hex range.
  m.sha256 = QString(64, QLatin1Char('a'));
  m.expectedPublisher = QStringLiteral("CN=quellmark");
  m.artifactKind = QStringLiteral("windows_msi");
  m.installMode = QStringLiteral("verified_helper");
  m.artifactMetadata = ClientUpdateArtifactMetadata{
      .fileName = QStringLiteral("Quellmark-1.3.0.msi"), .sizeBytes = 1000};
  return m;
}

// Fixes channel and platform, so the manifest and the web base are all that vary between calls.
UpdateCta resolve(const ClientUpdateManifestResponse& m, const QString& web = kWebBase) {
  return resolvePlatformUpdateCta(AndroidDistributionChannel::direct, web, m,
                                  QStringLiteral("windows"));
}

TEST(UpdateCtaTest, OnlyAFullyTrustedArtifactIsInstalled) {
  using Edit = std::function<void(ClientUpdateManifestResponse&)>;
  // Replaces the address but not downloadHost or the file name. The returned function keeps just
  // the pointer, which is fine for string literals because they live as long as the program.
  const auto url = [](const char* u) -> Edit {
    return [u](auto& m) { m.downloadUrl = QString::fromUtf8(u); };
  };
  struct Case {
    const char* name;
    Edit edit;
    bool trusted;
  };
  // Port 443 may be written out because it is the https default, while 8443 is refused. A lone "?"
  // or "#" is refused even with nothing after it. The first segment is compared decoded and
  // without regard to case, so "%77indows" and "Windows" both pass, yet the file name must match
  // in case. A missing kind is accepted, a contradicting one is not. U+212A, the Kelvin sign,
  // folds to "k" in Unicode, so the publisher comparison must not use full Unicode folding.
  const Case cases[] = {
      {"as published", [](auto&) {}, true},
      {"http", url("http://download.quellmark.net/windows/Quellmark-1.3.0.msi"), false},
      {"port 8443", url("https://download.quellmark.net:8443/windows/Quellmark-1.3.0.msi"), false},
      {"port 443 written", url("https://download.quellmark.net:443/windows/Quellmark-1.3.0.msi"),
       true},
      {"user info", url("https://me@download.quellmark.net/windows/Quellmark-1.3.0.msi"), false},
      {"bare query", url("https://download.quellmark.net/windows/Quellmark-1.3.0.msi?"), false},
      {"query", url("https://download.quellmark.net/windows/Quellmark-1.3.0.msi?a=b"), false},
      {"bare fragment", url("https://download.quellmark.net/windows/Quellmark-1.3.0.msi#"), false},
      {"semicolon", url("https://download.quellmark.net/windows;x/Quellmark-1.3.0.msi"), false},
      {"not a download host",
       [](auto& m) {
         // Address and downloadHost change together, so they still agree and the host itself must
         // be the ground for refusal.
         m.downloadUrl = QStringLiteral("https://cdn.quellmark.net/windows/Quellmark-1.3.0.msi");
         m.downloadHost = QStringLiteral("cdn.quellmark.net");
       },
       false},
      {"download host in other case",
       [](auto& m) { m.downloadHost = QStringLiteral(" Download.Quellmark.NET "); }, true},
      {"download host differs",
       [](auto& m) { m.downloadHost = QStringLiteral("download2.quellmark.net"); }, false},
      {"no download host", [](auto& m) { m.downloadHost.reset(); }, false},
      {"first segment win", url("https://download.quellmark.net/win/Quellmark-1.3.0.msi"), false},
      {"first segment Windows", url("https://download.quellmark.net/Windows/Quellmark-1.3.0.msi"),
       true},
      {"encoded first segment", url("https://download.quellmark.net/%77indows/Quellmark-1.3.0.msi"),
       true},
      {"file name case",
       [](auto& m) { m.artifactMetadata->fileName = QStringLiteral("quellmark-1.3.0.msi"); },
       false},
      {"not an installer", url("https://download.quellmark.net/windows/Quellmark-1.3.0.exe"),
       false},
      {"kind of another ending", [](auto& m) { m.artifactKind = QStringLiteral("windows_msix"); },
       false},
      {"unknown kind", [](auto& m) { m.artifactKind = QStringLiteral("windows_zip"); }, false},
      {"no kind", [](auto& m) { m.artifactKind.reset(); }, true},
      {"app installer mode on an msi",
       [](auto& m) { m.installMode = QStringLiteral("system_appinstaller"); }, false},
      {"helper mode on an app installer",
       [](auto& m) {
         // Address and file name agree and the kind is absent, which is allowed; what remains is
         // the verified_helper mode, which does not suit an .appinstaller file.
         m.downloadUrl = QStringLiteral("https://download.quellmark.net/windows/q.appinstaller");
         m.artifactMetadata->fileName = QStringLiteral("q.appinstaller");
         m.artifactKind.reset();
       },
       false},
      {"size 0", [](auto& m) { m.artifactMetadata->sizeBytes = 0; }, false},
      {"no metadata", [](auto& m) { m.artifactMetadata.reset(); }, false},
      {"short digest", [](auto& m) { m.sha256 = QString(63, QLatin1Char('a')); }, false},
      {"digest not hex", [](auto& m) { m.sha256 = QString(64, QLatin1Char('g')); }, false},
      {"organisation after the name",
       [](auto& m) { m.expectedPublisher = QStringLiteral("CN=quellmark, O=Y"); }, false},
      {"another company", [](auto& m) { m.expectedPublisher = QStringLiteral("CN=X"); }, false},
      {"two common names",
       [](auto& m) { m.expectedPublisher = QStringLiteral("CN=quellmark+CN=quellmark"); }, false},
      {"upper case name", [](auto& m) { m.expectedPublisher = QStringLiteral("CN=QUELLMARK"); },
       true},
      {"another platform", [](auto& m) { m.platform = QStringLiteral("macos"); }, false},
      // A host with escapes the parser keeps is no host under the domain,
      // whatever the manifest says its download host is.
      {"escaped NUL in the host",
       [](auto& m) {
         // The host text ends in .quellmark.net and equals downloadHost, so a comparison of
         // endings alone would accept it. The escape %00 has to rule it out.
         m.downloadUrl = QStringLiteral(
             "https://download.evil.com%00.quellmark.net/windows/Quellmark-1.3.0.msi");
         m.downloadHost = QStringLiteral("download.evil.com%00.quellmark.net");
       },
       false},
      {"escaped at sign in the host",
       [](auto& m) {
         // %40 is an escaped at sign. Unescaped, it would turn the front part into user info and
         // leave download.quellmark.net as the host, so decoding before the check would change
         // which host is judged.
         m.downloadUrl = QStringLiteral(
             "https://download.evil.com%40download.quellmark.net/windows/Quellmark-1.3.0.msi");
         m.downloadHost = QStringLiteral("download.evil.com%40download.quellmark.net");
       },
       false},
      {"control character in a segment",
       url("https://download.quellmark.net/windows/a%01/Quellmark-1.3.0.msi"), false},
      {"a look-alike letter in the publisher",
       [](auto& m) { m.expectedPublisher = QStringLiteral("CN=quellmar\u212A"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manifest for each row keeps the edits from adding up.
    auto m = trustedManifest();
    c.edit(m);
    const UpdateCta cta = resolve(m);
    // Compared as booleans so that one line covers both directions: a trusted row must give the
    // installer and any other row must not.
    EXPECT_EQ(cta.kind == UpdateCtaKind::windowsInstaller, c.trusted);
    EXPECT_EQ(cta.usesManagedInstaller(), c.trusted);
    EXPECT_FALSE(cta.isManualInstall());
    if (!c.trusted) {
      // A refused manifest leaves no trace of its address in the result, so opening the button's
      // target cannot start a download. Digest and publisher are absent for the same reason.
      EXPECT_EQ(cta.uri.toString(), QStringLiteral("about:blank"));
      EXPECT_EQ(cta.presentationId, UpdateCtaPresentationId::windowsUnavailable);
      EXPECT_EQ(cta.label, QStringLiteral("Обновление Windows недоступно"));
      EXPECT_FALSE(cta.sha256 || cta.expectedPublisher);
    }
  }
  // A web base on another domain trusts nothing of this one.
  EXPECT_EQ(resolve(trustedManifest(), QStringLiteral("http://127.0.0.1:18480")).kind,
            UpdateCtaKind::directDownload);
}

TEST(UpdateCtaTest, ATrustedArtifactCarriesTheManifestsValues) {
  auto m = trustedManifest();
  // The outer spaces go, but the inner spaces and quotes stay in the result. The name is
  // normalised for the check alone; what is passed on is the manifest's own spelling.
  m.expectedPublisher = QStringLiteral(" CN = \"quellmark\" ");
  // Upper-case hex is accepted and not lowered, so later users of the digest must expect either
  // case.
  m.sha256 = QString(64, QLatin1Char('B'));
  const UpdateCta cta = resolve(m);
  ASSERT_EQ(cta.kind, UpdateCtaKind::windowsInstaller);
  EXPECT_EQ(cta.expectedPublisher, QStringLiteral("CN = \"quellmark\""));
  EXPECT_EQ(cta.sha256, QString(64, QLatin1Char('B')));
  EXPECT_EQ(cta.artifactKind, QStringLiteral("windows_msi"));
  EXPECT_EQ(cta.artifactInstallMode, QStringLiteral("verified_helper"));
  EXPECT_EQ(cta.presentationId, UpdateCtaPresentationId::windowsInstaller);
  EXPECT_EQ(cta.sourceHost(), QStringLiteral("download.quellmark.net"));

  // Address, file name, kind and mode have to move together to turn the MSI into an App Installer
  // feed; leaving one behind would give the placeholder instead.
  m.downloadUrl = QStringLiteral("https://download.quellmark.net/windows/q.appinstaller");
  m.artifactMetadata->fileName = QStringLiteral("q.appinstaller");
  m.artifactKind = QStringLiteral("windows_appinstaller");
  m.installMode = QStringLiteral("system_appinstaller");
  const UpdateCta feed = resolve(m);
  EXPECT_EQ(feed.presentationId, UpdateCtaPresentationId::windowsAppInstaller);
  EXPECT_EQ(feed.label, QStringLiteral("Обновить Windows через App Installer"));
}

TEST(UpdateCtaTest, TheDownloadPageFollowsTheWebBase) {
  // The page path is appended to the path of the base. In the last row the empty segment of /a//b
  // is dropped, giving /a/b/apps/windows, and the query stays behind the new path. Port 8443 is
  // kept here, although an artifact address may not carry it.
  const struct {
    const char* web;
    const char* page;
  } cases[] = {
      {"https://www.quellmark.net/ru/", "https://www.quellmark.net/ru/apps/windows"},
      {"https://quellmark.net", "https://quellmark.net/apps/windows"},
      {"https://quellmark.net/", "https://quellmark.net/apps/windows"},
      {"https://quellmark.net:8443/a//b?x=1", "https://quellmark.net:8443/a/b/apps/windows?x=1"},
  };
  for (const auto& c : cases) {
    // No manifest is passed, so there is no digest or publisher to check against, and the user has
    // to install by hand.
    const UpdateCta page = resolvePlatformFallbackUpdateCta(
        AndroidDistributionChannel::direct, QString::fromUtf8(c.web), QStringLiteral("windows"));
    EXPECT_EQ(page.uri.toString(), QString::fromUtf8(c.page)) << c.web;
    EXPECT_TRUE(page.isManualInstall());
    EXPECT_FALSE(page.usesManagedInstaller());
    EXPECT_EQ(page.presentationId, UpdateCtaPresentationId::windowsDownload);
  }
  // The channel name is matched without outer spaces and without regard to case.
  EXPECT_EQ(resolveAndroidDistributionChannel(QStringLiteral(" RuStore ")),
            AndroidDistributionChannel::rustore);
  EXPECT_EQ(resolveAndroidDistributionChannel(QStringLiteral("direct")),
            AndroidDistributionChannel::direct);
}

TEST(UpdateCtaTest, TextsByPresentationInBothLanguages) {
  const l10n::AppLocalizationsEn en;
  const l10n::AppLocalizationsRu ru;
  const UpdateCta installer = resolve(trustedManifest());
  EXPECT_EQ(localizedUpdateCtaLabel(en, installer), QStringLiteral("Open installer"));
  EXPECT_EQ(localizedUpdateCtaLabel(ru, installer), QStringLiteral("Открыть установщик"));
  EXPECT_EQ(localizedUpdateCtaDescription(en, installer),
            QStringLiteral("We check the update before installing."));
  auto broken = trustedManifest();
  // One missing field is enough to turn the installer into the placeholder, and the texts follow
  // the result rather than the platform.
  broken.sha256.reset();
  const UpdateCta placeholder = resolve(broken);
  EXPECT_EQ(localizedUpdateCtaLabel(en, placeholder), QStringLiteral("Update unavailable"));
  EXPECT_EQ(localizedUpdateCtaDescription(en, placeholder),
            QStringLiteral("The update isn\u2019t ready yet. Try again later."));
  EXPECT_EQ(localizedUpdateCtaDescription(ru, placeholder),
            QStringLiteral("Обновление пока не готово. Попробуйте позже."));
  const UpdateCta page = resolvePlatformFallbackUpdateCta(AndroidDistributionChannel::direct,
                                                          kWebBase, QStringLiteral("windows"));
  EXPECT_EQ(localizedUpdateCtaLabel(ru, page), QStringLiteral("Открыть страницу загрузки"));
  EXPECT_EQ(localizedUpdateCtaDescription(en, page),
            QStringLiteral("Download the required update from the official site."));
  UpdateCta stored = page;
  // Without a presentation id there is nothing to translate by, so even the English table yields a
  // Russian label. The id therefore has to be kept with a button wherever its text should follow
  // the user's language.
  stored.presentationId.reset();
  EXPECT_EQ(localizedUpdateCtaLabel(en, stored),
            QStringLiteral("Открыть страницу загрузки Windows"));
}

}  // namespace
}  // namespace qm::client::vpn
