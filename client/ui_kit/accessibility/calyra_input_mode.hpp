#pragma once
// Whether the person is working the interface with the keyboard: true from
// a key press until the next press of a mouse button, a touch or a pen.
// Scrolling areas reveal the control with the focus only then, so that a
// focus change that comes from a click (or from a sheet closed by one)
// leaves the page where the person is looking, and focus rings show only
// then, so that a click leaves no ring on what was clicked nor where the
// focus went after it.
//
// One watcher per application sees every input event from the start; every
// other instance (one per QML engine) mirrors it.

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace qm::client::ui_kit {

class CalyraInputMode : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool keyboard READ keyboard NOTIFY keyboardChanged)

 public:
  explicit CalyraInputMode(QObject* parent = nullptr);
  ~CalyraInputMode() override;

  // The application's watcher, made with the application.
  static CalyraInputMode& shared();

  bool keyboard() const { return keyboard_; }

 signals:
  void keyboardChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Watcher {};
  CalyraInputMode(Watcher, QObject* parent);
  void setKeyboard(bool keyboard);

  bool watching_ = false;
  bool keyboard_ = false;
};

}  // namespace qm::client::ui_kit
