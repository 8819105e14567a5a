#pragma once
// The application's router as the shell's tests see it.

#include <QObject>
#include <QString>

namespace qm::client::shell {

// Stands in for the application's router: the shell reaches it only through
// its "go" slot.
class RecordingRouter : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void go(const QString& path) { location_ = path; }
  QString location() const { return location_; }

 private:
  QString location_;
};

}  // namespace qm::client::shell
