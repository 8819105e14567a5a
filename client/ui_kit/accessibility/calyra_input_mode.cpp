#include "client/ui_kit/accessibility/calyra_input_mode.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

namespace qm::client::ui_kit {

CalyraInputMode::CalyraInputMode(QObject* parent) : QObject(parent) {
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

CalyraInputMode::~CalyraInputMode() {
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

CalyraInputMode& CalyraInputMode::shared() {
  // Owned by the application, so that it goes with the events it watches
  // (a later application gets a watcher of its own); engines only borrow it.
  static QPointer<CalyraInputMode> mode;
  if (!mode) mode = new CalyraInputMode(QCoreApplication::instance());
  return *mode;
}

CalyraInputMode* CalyraInputMode::create(QQmlEngine*, QJSEngine*) {
  CalyraInputMode* mode = &shared();
  QJSEngine::setObjectOwnership(mode, QJSEngine::CppOwnership);
  return mode;
}

bool CalyraInputMode::eventFilter(QObject* watched, QEvent* event) {
  bool keyboard = keyboard_;
  switch (event->type()) {
    case QEvent::KeyPress:
      keyboard = true;
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
      keyboard = false;
      break;
    default:
      break;
  }
  if (keyboard != keyboard_) {
    keyboard_ = keyboard;
    emit keyboardChanged();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace qm::client::ui_kit
