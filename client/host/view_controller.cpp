#include "client/host/view_controller.hpp"

#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTimer>

#include "client/host/plugins.hpp"
#include "client/tunnel_api/messenger.hpp"

namespace qm::host {

QUrl clientRootView() {
  return QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/RootView.qml"));
}

ViewController::ViewController(int width, int height, const EngineProject& project)
    : messenger_(std::make_unique<tunnel_api::LocalBinaryMessenger>()),
      engine_(std::make_unique<QQmlApplicationEngine>()),
      plugins_(std::make_unique<PluginRegistry>()),
      startModule_(project.startClientModule),
      stopModule_(project.stopClientModule) {
  // The linked-in QML modules (the client's and the design system's).
  engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(engine_.get(), project.rootView, QQmlComponent::PreferSynchronous);
  if (component.status() != QQmlComponent::Ready) {
    loadError_ = component.isError() ? component.errorString()
                                     : QStringLiteral("the root view did not load at once");
    return;
  }
  QObject* object = component.create();
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item) {
    loadError_ = component.isError() ? component.errorString()
                                     : QStringLiteral("the root view is not a visual item");
    delete object;
    return;
  }
  QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
  item->setSize(QSizeF(width, height));
  view_ = item;
}

ViewController::~ViewController() {
  delete view_;
  view_ = nullptr;
  plugins_.reset();
  engine_.reset();
  // The client module's own objects go with its views, before it stops.
  qDeleteAll(children());
  if (moduleStarted_ && stopModule_) stopModule_();
}

std::optional<std::int64_t> ViewController::handleTopLevelWindowMessage(std::uint32_t message,
                                                                        std::uint64_t wparam,
                                                                        std::int64_t lparam) {
  return plugins_->handleWindowMessage(message, wparam, lparam);
}

void ViewController::reloadSystemFonts() {
  // Qt re-reads the system fonts itself; the root only needs a new layout.
  if (view_) view_->polish();
}

void ViewController::onNextFrame(std::function<void()> callback) {
  // The root item exists and is laid out; its first frame is the one the
  // window renders once shown, so the callback runs on the next turn.
  QTimer::singleShot(0, this, std::move(callback));
}

void ViewController::forceRedraw() {
  if (view_) view_->update();
}

void ViewController::startClientModule() {
  if (moduleStarted_ || !startModule_) return;
  moduleStarted_ = true;
  startModule_(*this);
}

}  // namespace qm::host
