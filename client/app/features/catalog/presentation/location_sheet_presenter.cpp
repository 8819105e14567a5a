// The product's sheet presenter: LocationPickerSheetPopup.qml, a modal popup
// in the host's window holding the picker in its sheet presentation.

#include <QDebug>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/features/catalog/presentation/managed_location_picker.hpp"
#include "client/core/async.hpp"

namespace qm::client::catalog {

namespace {

class QmlLocationSheetPresenter final : public LocationSheetPresenter {
 public:
  QCoro::Task<std::optional<QString>> present(QQuickItem* host,
                                              LocationPickerViewModel* model) override {
    QQmlEngine* engine = host ? qmlEngine(host) : nullptr;
    if (!host || !host->window() || !engine || !model) co_return std::nullopt;
    QQmlComponent component(
        engine, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/LocationPickerSheetPopup.qml")));
    // The first of: the committed code, the person's dismissal, or the
    // popup's (or the model's) end. The popup closes itself a moment after
    // the committed code (QML handlers of a signal run before C++ ones), so
    // the code is heard before the close reports a dismissal.
    SharedResult<std::optional<QString>> outcome;
    const auto done = [outcome]() mutable { outcome.setValue(std::nullopt); };
    QList<QMetaObject::Connection> connections{
        QObject::connect(model, &LocationPickerViewModel::closeRequested,
                         [outcome](const QString& code) mutable { outcome.setValue(code); }),
        QObject::connect(model, &LocationPickerViewModel::sheetClosed, done),
        QObject::connect(model, &QObject::destroyed, done),
    };
    const auto disconnectAll = [&connections] {
      for (const auto& connection : connections) QObject::disconnect(connection);
    };

    QQmlContext* context = qmlContext(host) ? qmlContext(host) : engine->rootContext();
    QObject* created = component.beginCreate(context);
    if (!created) {
      qDebug().noquote() << "[LOCATION] picker sheet failed to load:" << component.errorString();
      disconnectAll();
      co_return std::nullopt;
    }
    QQuickItem* overlayParent = host->window()->contentItem();
    // The control the keyboard was on gets it back as the sheet goes.
    const QPointer<QQuickItem> opener = platform::sheetOpener(host->window());
    created->setParent(overlayParent);
    created->setProperty("parent", QVariant::fromValue<QObject*>(overlayParent));
    created->setProperty("model", QVariant::fromValue<QObject*>(model));
    component.completeCreate();
    QPointer<QObject> popup(created);
    connections.append(QObject::connect(created, &QObject::destroyed, done));
    QMetaObject::invokeMethod(created, "open");
    const auto result = co_await outcome.get();
    disconnectAll();
    if (popup) {
      // After a choice the popup would close itself on a later turn; closed
      // now, the focus can go back at once.
      QMetaObject::invokeMethod(popup, "close");
      popup->deleteLater();
    }
    platform::returnFocus(opener);
    co_return result;
  }
};

}  // namespace

std::shared_ptr<LocationSheetPresenter> qmlLocationSheetPresenter() {
  static auto presenter = std::make_shared<QmlLocationSheetPresenter>();
  return presenter;
}

}  // namespace qm::client::catalog
