#pragma once
// One page of the route table as the QML views see it: the route's name, the
// screen that shows it, the actions the route table hands the screen, what
// the screen displays, and for pages on the desktop scaffold its view model.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <utility>
#include <vector>

namespace qm::client::app {

class RoutePage final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString screen READ screen CONSTANT)
  Q_PROPERTY(QString location READ location CONSTANT)
  Q_PROPERTY(QStringList actionNames READ actionNames CONSTANT)
  Q_PROPERTY(QVariantMap details READ details NOTIFY detailsChanged)
  Q_PROPERTY(QObject* scaffold READ scaffold CONSTANT)
  Q_PROPERTY(QObject* model READ model CONSTANT)

 public:
  RoutePage(QString name, QString screen, QString location, QObject* parent = nullptr)
      : QObject(parent),
        name_(std::move(name)),
        screen_(std::move(screen)),
        location_(std::move(location)) {}

  const QString& name() const { return name_; }
  const QString& screen() const { return screen_; }
  const QString& location() const { return location_; }
  QStringList actionNames() const;
  QVariantMap details() const { return details_; }
  QObject* scaffold() const { return scaffold_; }
  // The page's own logic, for pages that have more than actions and details.
  QObject* model() const { return model_; }

  void addAction(const QString& name, std::function<void()> action);
  void setDetails(QVariantMap details);
  // Takes ownership.
  void setScaffold(QObject* scaffold);
  // Takes ownership.
  void setModel(QObject* model);

  // Runs the named action; false when the page has none of that name.
  Q_INVOKABLE bool runAction(const QString& name);

 signals:
  void detailsChanged();

 private:
  QString name_;
  QString screen_;
  QString location_;
  std::vector<std::pair<QString, std::function<void()>>> actions_;
  QVariantMap details_;
  QObject* scaffold_ = nullptr;
  QObject* model_ = nullptr;
};

}  // namespace qm::client::app
