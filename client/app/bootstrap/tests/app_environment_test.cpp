/*
 * Pins down how raw build settings become an AppEnvironment and which settings a production build
 * refuses. Most cases start from one valid set of release values, change it, pass it through
 * AppEnvironment::fromValues and compare the exact issue text or the derived getters. The
 * validation texts are compared literally and in order, so rewording or reordering a rule in the
 * environment code breaks these tests. The host, channel and flag helpers are also called directly
 * through tables. The last test reads the values compiled into the test build itself.
 */
#include "client/app/core/platform/app_environment.hpp"

#include <gtest/gtest.h>

#include "client/core/errors.hpp"

namespace qm::client::bootstrap {
namespace {

// A release build that passes every check; cases change one thing at a time.
AppEnvironmentValues release() {
  AppEnvironmentValues v;
  v.apiBaseUrl = QStringLiteral("https://api.quellmark.net/v1");
  v.webBaseUrl = QStringLiteral("https://quellmark.net");
  v.flavor = QStringLiteral("prod");
  v.channel = QStringLiteral("direct");
  // Provenance needs a full-length hash: the validation cases below show that "abc" counts as
  // incomplete.
  v.commitSha = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
  v.workflowRunId = QStringLiteral("4711");
  // The trailing Z is required; the same time without it is reported as incomplete provenance.
  v.buildTimestamp = QStringLiteral("2026-12-01T10:00:00Z");
  return v;
}

// Joins all issues with "; " instead of throwing, so one comparison checks both which rules fired
// and their order. An empty result means that no rule fired.
QString issuesOf(const AppEnvironmentValues& v) {
  return AppEnvironment::fromValues(v).productionReadinessIssues().join(QStringLiteral("; "));
}

TEST(AppEnvironmentTest, AReleaseBuildPassesAndPrintsItsDefaults) {
  const auto env = AppEnvironment::fromValues(release());
  EXPECT_TRUE(env.isProd());
  EXPECT_FALSE(env.isDev());
  EXPECT_NO_THROW(env.validateForBootstrap());
  EXPECT_EQ(env.devLoginLabel(), QStringLiteral("Быстрый dev-вход"));
  EXPECT_EQ(env.effectiveWebBaseUrl(), QStringLiteral("https://quellmark.net"));
  // The four getters are joined with ||, so a single one turning true fails the check.
  EXPECT_FALSE(env.hasDevLoginShortcut() || env.hasTestFixtureLogin() ||
               env.hasPartialTestFixtureLogin() || env.shouldAutoDevLogin());
}

TEST(AppEnvironmentTest, UnsafeAndSafeProductionHosts) {
  struct Case {
    const char* host;
    bool unsafe;
  };
  const Case cases[] = {
      {"10.1.2.3", true},
      {"172.20.0.1", true},
      {"100.100.1.1", true},
      {"192.0.2.10", true},
      {"198.19.5.5", true},
      {"203.0.113.7", true},
      {"169.254.1.1", true},
      {"172.32.0.1", false},
      {"100.128.0.1", false},
      {"192.1.0.1", false},
      {"203.1.0.1", false},
      {"my-example.net", true},
      {" LOCALHOST ", true},
      {"", true},
      {"::1", true},
      {"printer.local", true},
      {"0.1.2.3", true},
      {"127.0.0.1", true},
      {"192.168.1.1", true},
      {"198.18.0.1", true},
      {"1.2.3.256", false},
      {"1.2.3", false},
      {"api.quellmark.net", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUnsafeProductionHost(QString::fromUtf8(c.host)), c.unsafe) << c.host;
  }
  // The same host rule reached through a whole URL. The scheme is https, so the host is the single
  // thing left to report.
  auto v = release();
  v.apiBaseUrl = QStringLiteral("https://10.1.2.3/v1");
  EXPECT_EQ(issuesOf(v), QStringLiteral("prod API_BASE_URL host is placeholder/local/private"));
}

TEST(AppEnvironmentTest, FlavourChannelAndFlagRules) {
  struct Case {
    const char* value;
    const char* channel;
    bool flag;
  };
  // Each row feeds one text to both functions, so a text meant for one also shows the other's
  // fallback. An unknown channel such as "store" becomes "direct". For flags just "true" counts,
  // whatever its case or outer spaces; "1" and "yes" are false.
  const Case cases[] = {
      {" Play ", "play", false},  {"RUSTORE", "rustore", false}, {"app_store", "app_store", false},
      {"store", "direct", false}, {"", "direct", false},         {"TRUE", "direct", true},
      {" true ", "direct", true}, {"1", "direct", false},        {"yes", "direct", false},
  };
  for (const auto& c : cases) {
    const QString value = QString::fromUtf8(c.value);
    EXPECT_EQ(normalizeQuellmarkChannel(value), QString::fromUtf8(c.channel)) << c.value;
    EXPECT_EQ(compileTimeStringBool(value), c.flag) << c.value;
  }

  // The flavor is trimmed and lowercased for the comparison, but an unsupported one is quoted in
  // the issue as it was given, spaces included.
  auto v = release();
  v.flavor = QStringLiteral(" PROD ");
  EXPECT_TRUE(AppEnvironment::fromValues(v).isProd());
  EXPECT_EQ(issuesOf(v), QString());
  v.flavor = QStringLiteral(" beta ");
  EXPECT_EQ(issuesOf(v), QStringLiteral("unsupported flavor \" beta \""));
}

TEST(AppEnvironmentTest, ValidationTextsInOrder) {
  struct Case {
    std::function<void(AppEnvironmentValues&)> change;
    const char* issues;
  };
  // One wrong value can break several rules: "not a url" is reported as invalid and also as not
  // https. The provenance rows damage one field each, which shows that commit, run id and
  // timestamp are all needed.
  const Case cases[] = {
      {[](auto& v) { v.apiBaseUrl = QStringLiteral("http://api.quellmark.net/v1"); },
       "prod API_BASE_URL must use https"},
      {[](auto& v) { v.apiBaseUrl = QStringLiteral("not a url"); },
       "API_BASE_URL is not a valid absolute URL; prod API_BASE_URL must use https"},
      {[](auto& v) { v.webBaseUrl = QStringLiteral("https://www.example.org"); },
       "prod WEB_BASE_URL host is placeholder/local/private"},
      {[](auto& v) { v.webBaseUrl = QStringLiteral("http://quellmark.net"); },
       "prod WEB_BASE_URL must use https"},
      {[](auto& v) { v.commitSha = QStringLiteral("abc"); }, "prod build provenance is incomplete"},
      {[](auto& v) { v.workflowRunId.clear(); }, "prod build provenance is incomplete"},
      {[](auto& v) { v.buildTimestamp = QStringLiteral("2026-12-01T10:00:00"); },
       "prod build provenance is incomplete"},
      {[](auto& v) { v.devLoginCode = QStringLiteral("ABC"); },
       "prod build contains development login/test fixture settings"},
      {[](auto& v) { v.devAutoLogin = QStringLiteral("true"); },
       "prod build contains development login/test fixture settings"},
      {[](auto& v) { v.devTestFixtureTag = QStringLiteral("t"); },
       "prod build contains development login/test fixture settings"},
      {[](auto& v) {
         // With http in place, localhost draws the scheme issue and no host issue as well. The
         // second change shows that API address issues come before those about development
         // settings.
         v.apiBaseUrl = QStringLiteral("http://localhost/v1");
         v.devDeviceId = QStringLiteral("d");
       },
       "prod API_BASE_URL must use https; "
       "prod build contains development login/test fixture settings"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's change from leaking into the next.
    auto v = release();
    c.change(v);
    EXPECT_EQ(issuesOf(v), QString::fromUtf8(c.issues)) << c.issues;
  }
}

TEST(AppEnvironmentTest, NonProductionBuildsSkipTheProductionRules) {
  auto v = release();
  v.flavor = QStringLiteral("staging");
  v.apiBaseUrl = QStringLiteral("http://staging.internal:8080/v1");
  v.webBaseUrl.clear();
  v.commitSha.clear();
  v.devLoginCode = QStringLiteral("CODE");
  const auto env = AppEnvironment::fromValues(v);
  EXPECT_NO_THROW(env.validateForBootstrap());
  EXPECT_EQ(env.effectiveWebBaseUrl(), QStringLiteral("http://staging.internal:8080"));
  EXPECT_FALSE(env.hasDevLoginShortcut());  // only a dev build has the shortcut

  // Builds on the staging values, so devLoginCode is still "CODE" when automatic login is checked.
  // The device id is set while devTestFixtureTag stays empty, which counts as a partial fixture,
  // and its outer spaces are trimmed.
  v.flavor = QStringLiteral("dev");
  v.devAutoLogin = QStringLiteral("TRUE");
  v.devDeviceId = QStringLiteral(" device-1 ");
  const auto dev = AppEnvironment::fromValues(v);
  EXPECT_TRUE(dev.shouldAutoDevLogin());
  EXPECT_TRUE(dev.hasPartialTestFixtureLogin());
  EXPECT_EQ(dev.effectiveDevDeviceId(), QStringLiteral("device-1"));
}

TEST(AppEnvironmentTest, ValidationFailsWithAStateErrorNamingEveryIssue) {
  auto v = release();
  v.devLoginCode = QStringLiteral("CODE");
  // A try block rather than EXPECT_THROW, because the message is compared too. FAIL() catches the
  // case where nothing is thrown.
  try {
    AppEnvironment::fromValues(v).validateForBootstrap();
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("AppEnvironment validation failed: prod build contains "
                                          "development login/test fixture settings"));
  }
}

TEST(AppEnvironmentTest, ThisBuildIsADevBuildAgainstTheDevelopmentBackend) {
  // These expectations describe the configuration this test binary was built with, so building it
  // with another flavor or backend makes them fail.
  const auto env = AppEnvironment::load();
  EXPECT_EQ(env.flavor(), QStringLiteral("dev"));
  EXPECT_EQ(env.apiBaseUrl(), QStringLiteral("http://127.0.0.1:18480/v1"));
  // The settings footer's version and build number.
  EXPECT_EQ(env.version(), QStringLiteral("0.3.11"));
  // Version and build number are literals here and must be raised together with the build's own.
  EXPECT_EQ(env.buildNumber(), QStringLiteral("141"));
  EXPECT_NO_THROW(env.validateForBootstrap());
  // The provider has no usable default: reading it without an override throws, so a container that
  // serves the environment must be given one, as the second container is.
  ProviderContainer plain;
  EXPECT_THROW(plain.read(appEnvironmentProvider), UnimplementedError);
  ProviderContainer overridden({appEnvironmentProvider.overrideWithValue(env)});
  EXPECT_EQ(overridden.read(appEnvironmentProvider).channel(), QStringLiteral("direct"));
}

}  // namespace
}  // namespace qm::client::bootstrap
