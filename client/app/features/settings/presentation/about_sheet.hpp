#pragma once
// The about sheet: product name, version and build, and where the client
// stands with its updates, with one button that checks again or, when an
// update is offered, leaves for the home screen that carries it.

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/settings/presentation/settings_route_actions.hpp"
#include "client/core/provider.hpp"

class QQuickItem;

namespace qm::client::settings {

class AboutSheetModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool russian READ russian CONSTANT)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString buildNumber READ buildNumber CONSTANT)
  Q_PROPERTY(QString pillText READ pillText NOTIFY changed)
  Q_PROPERTY(QString pillVariant READ pillVariant NOTIFY changed)
  Q_PROPERTY(QString icon READ icon NOTIFY changed)
  Q_PROPERTY(QString information READ information NOTIFY changed)
  Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)

 public:
  AboutSheetModel(std::shared_ptr<UpdateRequirementController> updates, QString version,
                  QString buildNumber, bool russian, QObject* parent = nullptr);

  bool russian() const { return russian_; }
  QString version() const { return version_; }
  QString buildNumber() const { return buildNumber_; }
  QString pillText() const { return content().pillText; }
  QString pillVariant() const { return content().pillVariant; }
  QString icon() const { return content().icon; }
  QString information() const { return content().information; }
  QString buttonText() const { return content().buttonText; }
  bool checking() const { return checking_; }

  // The button: nothing while checking; with an update offered, leave at
  // once; else check, and leave when the check finds one.
  Q_INVOKABLE void activate();
  static QCoro::Task<void> handleUpdateAction(QPointer<AboutSheetModel> self);

 signals:
  void changed();
  // The sheet closes and the person continues on the home screen.
  void updateRequested();

 private:
  AboutSheetContent content() const;

  std::shared_ptr<UpdateRequirementController> updates_;
  std::optional<UpdateRequirementState> state_;
  QString version_;
  QString buildNumber_;
  bool russian_ = false;
  bool checking_ = false;
};

// Opens the sheet over the host's window; when the person asks for the
// update, the sheet closes and the actions' page goes to "/home" if it is
// still shown.
QCoro::Task<void> showAboutSheet(ProviderContainer& container, QQuickItem* host,
                                 std::shared_ptr<SettingsRouteActions> actions, bool russian);

}  // namespace qm::client::settings
