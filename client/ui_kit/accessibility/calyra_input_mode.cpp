#include "client/ui_kit/accessibility/calyra_input_mode.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

namespace qm::client::ui_kit {

namespace {

QPointer<CalyraInputMode>& watcher() {
  static QPointer<CalyraInputMode> mode;
  return mode;
}

// The watcher starts with the application: made when a screen first reads
// the mode, it would miss the key that moved the focus there.
void startWatching() {
  CalyraInputMode::shared();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startWatching)

CalyraInputMode::CalyraInputMode(QObject* parent) : QObject(parent) {
  CalyraInputMode& source = shared();
  keyboard_ = source.keyboard();
  connect(&source, &CalyraInputMode::keyboardChanged, this,
          [this, &source] { setKeyboard(source.keyboard()); });
}

CalyraInputMode::CalyraInputMode(Watcher, QObject* parent) : QObject(parent), watching_(true) {
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

CalyraInputMode::~CalyraInputMode() {
  if (!watching_) return;
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

CalyraInputMode& CalyraInputMode::shared() {
  // Owned by the application, so that it goes with the events it watches
  // (a later application gets a watcher of its own).
  QPointer<CalyraInputMode>& mode = watcher();
  if (!mode) mode = new CalyraInputMode(Watcher{}, QCoreApplication::instance());
  return *mode;
}

void CalyraInputMode::setKeyboard(bool keyboard) {
  if (keyboard == keyboard_) return;
  keyboard_ = keyboard;
  emit keyboardChanged();
}

bool CalyraInputMode::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
      setKeyboard(true);
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
      setKeyboard(false);
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace qm::client::ui_kit
