#pragma once
// The development backend's address is fixed at build time
// (127.0.0.1:18480), so a program test that runs it on the machine's own
// network holds this machine-wide lock while its backend is up: test runs of
// other build trees wait instead of meeting another run's backend there.
// Within one build tree ctest runs such tests serially as well
// (qm_add_client_test(... SERIAL)).

#include <QDir>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qm::host::testing {

class DevBackendPortLock {
 public:
  DevBackendPortLock() {
    const QString path = QDir::tempPath() + QStringLiteral("/quellmark-dev-backend-18480.lock");
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DevBackendPortLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  DevBackendPortLock(const DevBackendPortLock&) = delete;
  DevBackendPortLock& operator=(const DevBackendPortLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace qm::host::testing
