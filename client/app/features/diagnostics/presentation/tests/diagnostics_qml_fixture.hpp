#pragma once
// The diagnostics page's screen object for the Qt Quick Tests, over a
// container whose view state, view model actions, update requirement,
// clipboard, browser and lifecycle are stand-ins the tests steer.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace qm::client {
class ProviderContainer;
}
namespace qm::client::platform {
class AppLifecycle;
}

namespace qm::client::diagnostics {
class DiagnosticsScreenModel;
}

namespace qm::client::diagnostics::testing {

class RecordingDiagnosticsActions;
class FixtureClipboard;

class DiagnosticsQmlFixture final : public QObject {
  Q_OBJECT
 public:
  DiagnosticsQmlFixture();
  ~DiagnosticsQmlFixture() override;

  // A new container and screen object; the fixture owns both until the next
  // make(). Options (all optional): "language" ("en"/"ru"), "status"
  // ("loading", "error", "data"), "update" (false: still loading), and the
  // state options of publish().
  Q_INVOKABLE QObject* make(const QVariantMap& options);
  // Publishes a new view state built from: "phase" (a tunnel phase name),
  // "report", "file", "packet" (bools), "exporting", "uploading", "receipt" (a map of
  // "ticket", "days", "tag", "deleteSupported"), "uploadDeleted",
  // "totalMs", "probeUrls" (a list), "network" (a map of "foreign", "udp",
  // "dns", "sni" outcome names and "tunnelActive"), "preference"
  // ("stable"), "repairError" (a code name).
  Q_INVOKABLE void publish(const QVariantMap& options);
  // The view model actions called so far, in order ("assembleBundle:3" with
  // the intake's attachment count, "uploadBundle", ...).
  Q_INVOKABLE QStringList calls() const;
  // The brief messages shown so far, in order.
  Q_INVOKABLE QStringList notices() const { return notices_; }
  Q_INVOKABLE QString clipboardText() const;
  Q_INVOKABLE void setClipboardRefuses(bool refuses);
  // The browser's answer to every launch (default false).
  Q_INVOKABLE void setBrowserOpens(bool opens);
  Q_INVOKABLE int launches() const { return *launches_; }
  // The application goes to the background and returns.
  Q_INVOKABLE void resume();

 private:
  std::unique_ptr<ProviderContainer> container_;
  std::unique_ptr<DiagnosticsScreenModel> model_;
  std::shared_ptr<RecordingDiagnosticsActions> actions_;
  std::shared_ptr<FixtureClipboard> clipboard_;
  std::shared_ptr<platform::AppLifecycle> lifecycle_;
  std::shared_ptr<bool> browserOpens_ = std::make_shared<bool>(false);
  std::shared_ptr<int> launches_ = std::make_shared<int>(0);
  QStringList notices_;
  QMetaObject::Connection messengerConnection_;
};

}  // namespace qm::client::diagnostics::testing
