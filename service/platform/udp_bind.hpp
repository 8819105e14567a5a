// The userspace tunnel device's UDP socket bind, as the adapter's network
// set-up sees it: a bind may be able to restrict each address family's
// socket to one interface and to drop that family's outgoing packets.
#pragma once

#include <cstdint>

#include "common/error/error.hpp"

namespace qm::platform {

class UdpBind {
 public:
  virtual ~UdpBind() = default;
};

// The socket-binding capability of a bind (asked of it with dynamic_cast).
class SocketInterfaceBinder {
 public:
  virtual ~SocketInterfaceBinder() = default;
  // Restricts the family's socket to the interface (index 0 lifts the
  // restriction); blackhole true drops the family's outgoing packets.
  virtual Status BindSocketToInterface4(std::uint32_t interfaceIndex, bool blackhole) = 0;
  virtual Status BindSocketToInterface6(std::uint32_t interfaceIndex, bool blackhole) = 0;
};

}  // namespace qm::platform
