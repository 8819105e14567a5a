#pragma once
// Whether the person is working the interface with the keyboard: true from
// a key press until the next press of a mouse button, a touch or a pen.
// Scrolling areas reveal the control with the focus only then, so that a
// focus change that comes from a click (or from a sheet closed by one)
// leaves the page where the person is looking.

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

  bool keyboard() const { return keyboard_; }

 signals:
  void keyboardChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool keyboard_ = false;
};

}  // namespace qm::client::ui_kit
