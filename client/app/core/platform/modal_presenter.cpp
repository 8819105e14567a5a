#include "client/app/core/platform/modal_presenter.hpp"

#include <QDebug>
#include <QList>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "client/app/core/platform/modal_sheet_session.hpp"

namespace qm::client::platform {

namespace {

// The frame every sheet is shown in: a modal popup at the bottom of its
// parent (the window's content item), as tall as the sheet asks. Unless it
// is required, a press on the barrier or Escape closes it, which the session
// hears as a dismissal.
constexpr char kFrameQml[] = R"(
import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

Popup {
    id: frame
    property QtObject session: null
    property Item sheet: null
    property bool dismissible: true
    modal: true
    focus: true
    padding: 0
    closePolicy: dismissible ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.NoAutoClose
    width: parent ? Math.min(parent.width, 640) : 0
    x: parent ? (parent.width - width) / 2 : 0
    height: parent && sheet ? Math.min(sheet.implicitHeight, parent.height) : 0
    y: parent ? parent.height - height : 0
    background: Item {}
    contentItem: frame.sheet
    Overlay.modal: Rectangle { color: CalyraTheme.barrier }
    Connections {
        target: frame.sheet
        ignoreUnknownSignals: true
        function onCloseRequested(result) { if (frame.session) frame.session.finish(result); }
    }
    onClosed: if (session) session.dismiss()
}
)";

// Whether `item` lies inside a popup (a sheet or dialog still open).
bool insidePopup(const QQuickItem* item) {
  for (; item; item = item->parentItem()) {
    if (item->inherits("QQuickPopupItem")) return true;
  }
  return false;
}

}  // namespace

QPointer<QQuickItem> sheetOpener(QQuickWindow* window) {
  QQuickItem* focused = window ? window->activeFocusItem() : nullptr;
  if (!focused || focused == window->contentItem() || insidePopup(focused)) return nullptr;
  return focused;
}

// The page stays where the person left it. A scrolling area follows the
// keyboard focus, and the key that closed the sheet (Escape) woke that
// follower: an opener that stood partly out of view (pressed on its visible
// part) would be scrolled into view, and the page would move under the
// pointer just as the person aims at the next control. So the scroll areas
// around the opener get back the places they had before the focus came.
void returnFocus(const QPointer<QQuickItem>& opener) {
  if (!opener || !opener->window() || !opener->isVisible() || !opener->isEnabled()) return;
  if (insidePopup(opener->window()->activeFocusItem())) return;
  struct Place {
    QPointer<QQuickItem> area;
    QVariant x;
    QVariant y;
  };
  QList<Place> places;
  for (QQuickItem* item = opener->parentItem(); item; item = item->parentItem()) {
    if (item->inherits("QQuickFlickable")) {
      places.append({item, item->property("contentX"), item->property("contentY")});
    }
  }
  opener->forceActiveFocus(Qt::PopupFocusReason);
  for (const Place& place : places) {
    if (!place.area) continue;
    if (place.area->property("contentX") != place.x) place.area->setProperty("contentX", place.x);
    if (place.area->property("contentY") != place.y) place.area->setProperty("contentY", place.y);
  }
}

QCoro::Task<std::optional<QVariant>> ModalPresenter::present(QQuickItem* context, QUrl source) {
  return present(context, std::move(source), QVariantMap());
}

QCoro::Task<std::optional<QVariant>> ModalPresenter::presentRequired(QQuickItem* context,
                                                                     QUrl source) {
  return presentRequired(context, std::move(source), QVariantMap());
}

QCoro::Task<std::optional<QVariant>> ModalPresenter::presentRequired(QQuickItem* context,
                                                                     QUrl source,
                                                                     QVariantMap properties) {
  return present(context, std::move(source), std::move(properties));
}

QCoro::Task<std::optional<QVariant>> QmlModalPresenter::present(QQuickItem* context, QUrl source,
                                                                QVariantMap properties) {
  return show(context, std::move(source), std::move(properties), true);
}

QCoro::Task<std::optional<QVariant>> QmlModalPresenter::presentRequired(QQuickItem* context,
                                                                        QUrl source,
                                                                        QVariantMap properties) {
  return show(context, std::move(source), std::move(properties), false);
}

QCoro::Task<std::optional<QVariant>> QmlModalPresenter::show(QQuickItem* context, QUrl source,
                                                             QVariantMap properties,
                                                             bool dismissible) {
  QPointer<QQuickItem> host(context);
  QQmlEngine* engine = host ? qmlEngine(host) : nullptr;
  QPointer<QQuickWindow> window = host ? host->window() : nullptr;
  if (!engine || !window) co_return std::nullopt;
  QQmlContext* qmlScope = qmlContext(host) ? qmlContext(host) : engine->rootContext();

  QQmlComponent content(engine, source, QQmlComponent::PreferSynchronous);
  QQmlComponent frameComponent(engine);
  frameComponent.setData(kFrameQml, QUrl(QStringLiteral("qrc:/quellmark/platform/ModalFrame.qml")));
  if (!content.isReady() || !frameComponent.isReady()) {
    qDebug().noquote() << "[MODAL] sheet failed to load:" << source.toString()
                       << content.errorString() << frameComponent.errorString();
    co_return std::nullopt;
  }

  QQuickItem* overlayParent = window->contentItem();
  QPointer<QQuickItem> opener = sheetOpener(window);
  QObject* created = frameComponent.beginCreate(qmlScope);
  if (!created) co_return std::nullopt;
  QPointer<QObject> frame(created);
  // The session lives with the frame: a report may complete the outcome
  // from inside the session's own call, so nothing here deletes it directly.
  auto* session = new ModalSheetSession();
  session->setParent(created);
  created->setParent(overlayParent);
  created->setProperty("parent", QVariant::fromValue<QObject*>(overlayParent));
  created->setProperty("session", QVariant::fromValue<QObject*>(session));
  created->setProperty("dismissible", dismissible);
  frameComponent.completeCreate();

  QObject* sheetObject = content.createWithInitialProperties(properties, qmlScope);
  auto* sheet = qobject_cast<QQuickItem*>(sheetObject);
  if (!sheet) {
    qDebug().noquote() << "[MODAL] sheet is not an item:" << source.toString()
                       << content.errorString();
    delete sheetObject;
    frame->deleteLater();
    co_return std::nullopt;
  }
  sheet->setParent(created);
  created->setProperty("sheet", QVariant::fromValue<QObject*>(sheet));

  SharedResult<std::optional<QVariant>> outcome = session->outcome();
  const auto gone = [outcome]() mutable { outcome.setValue(std::optional<QVariant>()); };
  QList<QMetaObject::Connection> connections{
      QObject::connect(host, &QObject::destroyed, gone),
      QObject::connect(host, &QQuickItem::windowChanged,
                       [outcome, window](QQuickWindow* now) mutable {
                         if (now != window) outcome.setValue(std::optional<QVariant>());
                       }),
      QObject::connect(window, &QObject::destroyed, gone),
      QObject::connect(created, &QObject::destroyed, gone),
  };
  QMetaObject::invokeMethod(created, "open");

  std::optional<QVariant> result = co_await outcome.get();
  for (const auto& connection : connections) QObject::disconnect(connection);
  if (frame) {
    // Closing reports a dismissal, which the settled outcome ignores.
    QMetaObject::invokeMethod(frame, "close");
    frame->deleteLater();
  }
  returnFocus(opener);
  co_return result;
}

const Provider<std::shared_ptr<ModalPresenter>> modalPresenterProvider{
    "modalPresenterProvider",
    [](Ref) -> std::shared_ptr<ModalPresenter> { return std::make_shared<QmlModalPresenter>(); }};

}  // namespace qm::client::platform
