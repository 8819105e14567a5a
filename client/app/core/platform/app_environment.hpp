#pragma once
// The client module's build environment: the values fixed when the module is
// built (flavour, backend and web addresses, distribution channel, development
// sign-in settings, build provenance), read once at start-up, checked by
// validateForBootstrap() and handed to every part through
// appEnvironmentProvider. There is no configuration file and no run-time
// switch for any of them.
//
// Text values are kept as built, surrounding blanks included; the getters and
// checks trim them before use.

#include <QString>
#include <QStringList>

#include "client/core/provider.hpp"

namespace qm::client::bootstrap {

// The raw build-time values, as text. load() reads the compiled ones; tests
// build environments from values of their own.
struct AppEnvironmentValues {
  QString apiBaseUrl;
  QString webBaseUrl;
  QString flavor;
  QString channel;
  QString devLoginCode;
  QString devLoginLabel;
  QString devAutoLogin;
  QString devTestExternalRef;
  QString devDeviceId;
  QString devTestLoginSecret;
  QString devTestFixtureTag;
  QString commitSha;
  QString workflowRunId;
  QString buildTimestamp;
  // The product version and the build's number ("0.3.11", "141").
  QString version;
  QString buildNumber;
};

class AppEnvironment {
 public:
  // The environment of this build.
  static AppEnvironment load();
  // An environment made from the given build values, by the rules load() uses.
  static AppEnvironment fromValues(const AppEnvironmentValues& values);

  const QString& apiBaseUrl() const { return apiBaseUrl_; }
  const QString& webBaseUrl() const { return webBaseUrl_; }
  const QString& flavor() const { return flavor_; }
  const QString& channel() const { return channel_; }
  const QString& devLoginCode() const { return devLoginCode_; }
  const QString& devLoginLabel() const { return devLoginLabel_; }
  bool devAutoLogin() const { return devAutoLogin_; }
  const QString& devTestExternalRef() const { return devTestExternalRef_; }
  const QString& devDeviceId() const { return devDeviceId_; }
  const QString& devTestLoginSecret() const { return devTestLoginSecret_; }
  const QString& devTestFixtureTag() const { return devTestFixtureTag_; }
  const QString& commitSha() const { return commitSha_; }
  const QString& workflowRunId() const { return workflowRunId_; }
  const QString& buildTimestamp() const { return buildTimestamp_; }
  const QString& version() const { return version_; }
  // As built; may be blank, in which case the version shows alone.
  const QString& buildNumber() const { return buildNumber_; }

  QString normalizedFlavor() const;
  bool isDev() const;
  bool isProd() const;
  // The web address links are built on: the web base URL when it is set,
  // else the API address's origin. Throws StateError when neither gives one.
  QString effectiveWebBaseUrl() const;
  QString effectiveDevLoginCode() const;
  QString effectiveDevDeviceId() const;
  QString effectiveDevTestLoginSecret() const;
  QString effectiveDevTestFixtureTag() const;
  QString effectiveDevLoginLabel() const;
  bool hasDevLoginShortcut() const;
  bool shouldAutoDevLogin() const;
  bool hasTestFixtureLogin() const;
  // Some, not all, of the fixture's external reference, device id and secret set.
  bool hasPartialTestFixtureLogin() const;
  // Commit of 40 hex digits, a decimal run id and an ISO-8601 UTC time with "Z".
  bool hasCompleteProvenance() const;
  QStringList productionReadinessIssues() const;
  // Throws StateError "AppEnvironment validation failed: <issues joined by "; ">".
  void validateForBootstrap() const;

 private:
  AppEnvironment() = default;

  QString apiBaseUrl_;
  QString webBaseUrl_;
  QString flavor_;
  QString channel_;
  QString devLoginCode_;
  QString devLoginLabel_;
  bool devAutoLogin_ = false;
  QString devTestExternalRef_;
  QString devDeviceId_;
  QString devTestLoginSecret_;
  QString devTestFixtureTag_;
  QString commitSha_;
  QString workflowRunId_;
  QString buildTimestamp_;
  QString version_;
  QString buildNumber_;
};

// Exposed for tests: the rules the environment applies to its values.
QString normalizeQuellmarkChannel(const QString& value);
bool compileTimeStringBool(const QString& value);
bool isUnsafeProductionHost(const QString& host);

// Every part reads the environment here; the start-up sequence overrides it
// with the loaded value (its own body fails "Override in bootstrap()").
extern const Provider<AppEnvironment> appEnvironmentProvider;

}  // namespace qm::client::bootstrap
