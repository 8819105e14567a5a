#pragma once
// The diagnostics page's object for its QML: it follows the view model's
// published state (loading, data or error) and the update requirement, turns
// them into the texts and flags the panels show, keeps the page's draft of
// the support request and the page-lifetime view state (disclosures, report
// scroll positions), and runs the page's actions on the view model. It asks
// for a refresh of the system status right after the page's first frame and
// whenever the application returns to the foreground.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "client/app/features/diagnostics/application/diagnostics_view_state.hpp"
#include "client/core/provider.hpp"

namespace qm::client::settings {
struct UpdateRequirementState;
}

namespace qm::client::diagnostics {

// Tile texts of the system state grid (exposed for the page and its tests).
// "1 234 567": a space before every group of three digits from the right.
QString groupedMilliseconds(std::int64_t value);
// "13.12 09:05 UTC".
QString shortUtcTime(UtcMicros moment);
// The nine tiles, each {"label","value","detail","tone","icon"}.
QVariantList systemStateTiles(const DiagnosticsViewState& state,
                              const settings::UpdateRequirementState* update, bool russian);

class DiagnosticsScreenModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool russian READ russian CONSTANT)
  Q_PROPERTY(QString supportUrl READ supportUrl CONSTANT)
  Q_PROPERTY(QString statusUrl READ statusUrl CONSTANT)
  // "loading", "error" or "data".
  Q_PROPERTY(QString status READ status NOTIFY viewChanged)
  Q_PROPERTY(QVariantMap view READ view NOTIFY viewChanged)
  Q_PROPERTY(int issueType READ issueType NOTIFY draftChanged)
  // -1: none ("Do not provide one"); else the method's index.
  Q_PROPERTY(int contactMethod READ contactMethod NOTIFY draftChanged)
  Q_PROPERTY(QString contactText READ contactText NOTIFY draftChanged)
  Q_PROPERTY(QString messageText READ messageText NOTIFY draftChanged)
  Q_PROPERTY(QStringList attachmentKinds READ attachmentKinds NOTIFY draftChanged)
  Q_PROPERTY(QString draftError READ draftError NOTIFY draftChanged)
  Q_PROPERTY(int refreshCount READ refreshCount NOTIFY refreshCountChanged)

 public:
  DiagnosticsScreenModel(ProviderContainer& container, QString supportUrl, QString statusUrl,
                         QObject* parent = nullptr);
  ~DiagnosticsScreenModel() override;

  bool russian() const { return russian_; }
  const QString& supportUrl() const { return supportUrl_; }
  const QString& statusUrl() const { return statusUrl_; }
  QString status() const { return status_; }
  QVariantMap view() const { return view_; }
  int issueType() const { return issueType_; }
  int contactMethod() const { return contactMethod_; }
  const QString& contactText() const { return contactText_; }
  const QString& messageText() const { return messageText_; }
  QStringList attachmentKinds() const { return attachments_; }
  const QString& draftError() const { return draftError_; }
  int refreshCount() const { return refreshCount_; }

  // The menus' entries and the contact field's label and hint.
  Q_INVOKABLE QStringList issueTypeLabels() const;
  Q_INVOKABLE QStringList contactMethodLabels() const;  // "Do not provide one" first
  Q_INVOKABLE QString contactFieldLabel() const;
  Q_INVOKABLE QString contactFieldHint() const;
  // The four attachment rows: {"kind","title","line"}.
  Q_INVOKABLE QVariantList attachmentRows() const;

  // Draft edits; each clears a shown draft error.
  Q_INVOKABLE void setIssueType(int index);
  Q_INVOKABLE void setContactMethod(int index);
  Q_INVOKABLE void setContactText(const QString& text);
  Q_INVOKABLE void setMessageText(const QString& text);
  Q_INVOKABLE void toggleAttachment(const QString& kind);

  // Page actions.
  Q_INVOKABLE void collect();
  Q_INVOKABLE void upload();
  Q_INVOKABLE void deleteUpload();
  Q_INVOKABLE void runNetworkCheck();
  Q_INVOKABLE void applyStableMode();
  Q_INVOKABLE void repair();
  Q_INVOKABLE void openServices();
  Q_INVOKABLE void openLink(const QString& url);
  Q_INVOKABLE void copyReport();
  Q_INVOKABLE void copyRequest();
  Q_INVOKABLE void copyFilePath();
  Q_INVOKABLE void contactSupport();
  // Called by the page once its first frame is drawn.
  Q_INVOKABLE void firstFrameShown();

  // Page-lifetime view state.
  Q_INVOKABLE bool isExpanded(const QString& key) const;
  Q_INVOKABLE void setExpanded(const QString& key, bool expanded);
  Q_INVOKABLE double rawScroll(const QString& name) const;
  Q_INVOKABLE void setRawScroll(const QString& name, double y);

 signals:
  void viewChanged();
  void draftChanged();
  void refreshCountChanged();

 private:
  void rebuild();
  void clearDraftError();
  void refreshSystemStatus();
  std::shared_ptr<DiagnosticsActions> actions() const;
  void copyText(const QString& text, const QString& done, const QString& refused);
  bool copySucceeded(const QString& text);
  void notice(const QString& text, int milliseconds);
  QString txt(const char* english, const char* russianText) const;

  // The container while it is in use; throws StateError once it is
  // disposed, also when it is gone (the page may outlive it).
  ProviderContainer& container() const { return containerRef_.container(); }

  // A checked handle on the container.
  Ref containerRef_;
  bool russian_ = false;
  QString supportUrl_;
  QString statusUrl_;
  QString status_ = QStringLiteral("loading");
  QVariantMap view_;
  std::optional<DiagnosticsViewState> state_;
  int issueType_ = 0;
  int contactMethod_ = -1;
  QString contactText_;
  QString messageText_;
  QStringList attachments_;
  QString draftError_;
  int refreshCount_ = 0;
  QVariantMap expanded_;
  QVariantMap scrolls_;
  ProviderSubscription stateSubscription_;
  ProviderSubscription updateSubscription_;
  std::shared_ptr<void> lifecycleRegistration_;
  // Alive while the page is: work that finishes later checks it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::client::diagnostics
