/*
 * Keeps one shared error for closed adapters, made on first use.
 */
#include "service/platform/tun_device.hpp"

namespace qm::platform {

const Error& errTunFileAlreadyClosed() {
  static const Error err("file already closed");
  return err;
}

}  // namespace qm::platform
