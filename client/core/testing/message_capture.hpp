#pragma once
// The lines the program hands to Qt's message output (qDebug and the like,
// and so the diagnostic log's developer copy) while a capture is alive.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace qm::client::testing {

class MessageCapture {
 public:
  MessageCapture() {
    lines() = {};
    previous_ = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { lines().push_back(text); });
  }
  ~MessageCapture() { qInstallMessageHandler(previous_); }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  static QStringList& lines() {
    static QStringList captured;
    return captured;
  }
  // Whether a captured line contains `part`.
  static bool has(const QString& part) {
    for (const auto& line : lines()) {
      if (line.contains(part)) return true;
    }
    return false;
  }

 private:
  QtMessageHandler previous_;
};

}  // namespace qm::client::testing
