#pragma once
// The development backend's address is fixed at build time
// (127.0.0.1:18480), so a program test that runs it on the machine's own
// network holds this machine-wide lock while its backend is up: test runs of
// other build trees wait instead of meeting another run's backend there.
// Within one build tree ctest runs such tests serially as well
// (qm_add_client_test(... SERIAL)).
//
// The lock is a name in the abstract socket namespace, not a file: every
// test program has a temporary folder of its own, and the name leaves
// nothing behind and goes with the process that holds it, however it ends.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace qm::host::testing {

class DevBackendPortLock {
 public:
  // Waits until no other process holds the lock.
  DevBackendPortLock() {
    static constexpr char kName[] = "quellmark-dev-backend-18480.lock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, kName, sizeof kName - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kName);
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return;
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0) return;
      const int error = errno;
      ::close(fd_);
      fd_ = -1;
      if (error != EADDRINUSE) return;
      ::usleep(50'000);
    }
  }
  ~DevBackendPortLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the name
  }
  DevBackendPortLock(const DevBackendPortLock&) = delete;
  DevBackendPortLock& operator=(const DevBackendPortLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace qm::host::testing
