// The userspace AmneziaWG device as the tunnel host uses it: a device made
// from a TUN adapter, a UDP bind and a logger, configured through UAPI text
// ("key=value" lines), brought up, closed, and a signal that fires once it
// has closed, through Close or on its own.
//
// makeSimulatedAwgDevice is the stand-in of this machine. It keeps the UAPI
// state in memory, reads (and drops) what the adapter delivers, and, once up
// with a peer, reports a handshake and growing counters a moment later
// without sending a packet. It serves the same UAPI on
// "<socket folder>/<name>.sock" for the standard wg tool. The control file
// "<sim>/awg/control.json" makes it withhold handshakes, refuse a UAPI set,
// or close on its own, after a while or once at its next operation
// (docs/platform.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/sync/event.hpp"
#include "service/platform/udp_bind.hpp"

namespace qm {
class Clock;
}

namespace qm::platform {

class TunDevice;

inline constexpr std::uint16_t kUdpFamilyIPv4 = 2;
inline constexpr std::uint16_t kUdpFamilyIPv6 = 23;

// One family's binding as last requested.
struct UdpFamilyBinding {
  bool bound = false;  // a bind call was made for the family
  std::uint32_t interfaceIndex = 0;
  bool blackhole = false;

  bool operator==(const UdpFamilyBinding&) const = default;
};

// The stand-in bind: records each family's binding. The device closes it
// with itself; a closed bind refuses further bindings.
class SimulatedUdpBind final : public UdpBind, public SocketInterfaceBinder {
 public:
  Status Close();
  Status BindSocketToInterface4(std::uint32_t interfaceIndex, bool blackhole) override;
  Status BindSocketToInterface6(std::uint32_t interfaceIndex, bool blackhole) override;

  UdpFamilyBinding binding(std::uint16_t family) const;
  bool closed() const;

 private:
  mutable std::mutex mu_;
  UdpFamilyBinding v4_;
  UdpFamilyBinding v6_;
  bool closed_ = false;
};

// The device's two log sinks.
struct AwgDeviceLogger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
};

class AwgDevice {
 public:
  virtual ~AwgDevice() = default;
  // Applies UAPI set text (the lines after "set=1"). A refused text changes
  // nothing; its error reads "IPC error <n>: <reason>".
  virtual Status IpcSet(std::string_view uapi) = 0;
  // The UAPI get text (the lines before "errno=0").
  virtual Result<std::string> IpcGet() = 0;
  virtual Status Up() = 0;
  // Closes the device, its adapter and its bind; later calls do nothing.
  virtual void Close() = 0;
  // Set once the device has closed.
  virtual Event Closed() const = 0;
};

struct SimulatedAwgDeviceOptions {
  // Times of handshakes and counters, and the self-close delay; the system
  // clock when absent.
  std::shared_ptr<Clock> clock;
  // The folder of "awg/control.json"; empty: no control file.
  std::filesystem::path simDirectory;
  // The UAPI socket's folder (created owner-only when missing) and name;
  // an empty name serves no socket.
  std::filesystem::path socketDirectory;
  std::string name;
};

// The socket folder: QUELLMARK_WG_SOCKET_DIR, else "/run/wireguard" (where
// the standard wg tool looks).
std::filesystem::path awgSocketDirectory();

// How long after Up (on the device's clock) the stand-in reports its first
// handshake.
inline constexpr std::chrono::milliseconds kSimulatedHandshakeDelay{100};

// A simulated device over the adapter and bind. It starts reading from the
// adapter and following its events at once.
Result<std::shared_ptr<AwgDevice>> makeSimulatedAwgDevice(std::shared_ptr<TunDevice> tun,
                                                          std::shared_ptr<UdpBind> bind,
                                                          AwgDeviceLogger logger,
                                                          SimulatedAwgDeviceOptions options);

}  // namespace qm::platform
