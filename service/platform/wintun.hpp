// Wintun, the layer-3 TUN driver library: an adapter created with a name, a
// tunnel type, a requested GUID and a forced MTU, seen as a TunDevice with
// its interface LUID.
//
// makeSimulatedWintun is the stand-in of this machine: a created adapter
// joins the simulated network model (ip_helper.hpp) with its name, GUID and
// LUID, and leaves it again on Close. Its packet reads wait until the
// adapter closes (nothing arrives from a simulated network); writes are
// taken and dropped. "<sim>/wintun/control.json" can make creations fail
// (SimulatedWintunControl).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error/error.hpp"
#include "service/platform/filter_engine.hpp"
#include "service/platform/tun_device.hpp"

namespace qm::platform {

// The MTU of an adapter created without a forced one.
inline constexpr int kWintunDefaultMTU = 1420;

// A TUN device over a Wintun adapter.
class NativeTun : public TunDevice {
 public:
  // The adapter's interface LUID.
  virtual std::uint64_t LUID() const = 0;
  // Sets the MTU the device reports; a changed value raises
  // kTunEventMTUUpdate.
  virtual void ForceMTU(int mtu) = 0;
};

class Wintun {
 public:
  virtual ~Wintun() = default;
  // Creates the adapter: `name` becomes its alias, `guid` its GUID name;
  // mtu 0 keeps kWintunDefaultMTU. An adapter left with the same name or
  // GUID (by a process that ended without closing it) is replaced. Closing
  // the device removes the adapter with its addresses and routes.
  virtual Result<std::shared_ptr<NativeTun>> CreateTUNWithRequestedGUID(std::string_view name,
                                                                        std::string_view tunnelType,
                                                                        const Guid& guid,
                                                                        int mtu) = 0;
};

std::shared_ptr<Wintun> makeSimulatedWintun(std::filesystem::path simDir);

// Test control of the stand-in, shared by processes through
// "<sim>/wintun/control.json" ({"fail_creates": N}).
class SimulatedWintunControl {
 public:
  explicit SimulatedWintunControl(std::filesystem::path simDir);
  // The next `count` creations fail with ERROR_GEN_FAILURE (31).
  Status failCreates(std::uint32_t count);

 private:
  std::filesystem::path dir_;
};

}  // namespace qm::platform
