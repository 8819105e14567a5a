// The gate between the userspace AmneziaWG device and its TUN adapter: the
// device's first Read and its event stream wait until the device has been
// configured and brought up, so no packet and no adapter event reaches a
// device that is not configured yet.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/sync/event.hpp"
#include "service/platform/tun_device.hpp"

namespace qm::netguard {

class configurationTUN final : public platform::TunDevice {
 public:
  explicit configurationTUN(std::shared_ptr<platform::TunDevice> adapter);

  // The first call delivers no packet (the device reads again); later calls
  // pass to the adapter once released. After Close: the closed-file error.
  Result<std::size_t> Read(std::vector<std::string>& bufs, std::vector<std::size_t>& sizes,
                           std::size_t offset) override;
  Result<std::size_t> Write(const std::vector<std::string>& bufs, std::size_t offset) override;
  // The adapter's events, only after release.
  Result<std::uint32_t> NextEvent(const Context& ctx) override;
  Result<int> MTU() override;
  Result<std::string> Name() override;
  std::size_t BatchSize() override;
  // Once: wakes every waiter, closes the adapter; every call returns the
  // adapter's close result.
  Status Close() override;

  // Lets reads and events through (once).
  void release();
  // Set by the first Read.
  const Event& readEntered() const { return readEntered_; }
  const Event& configured() const { return configured_; }

 private:
  std::shared_ptr<platform::TunDevice> adapter_;
  Event readEntered_;
  Event configured_;
  std::atomic<bool> firstRead_{false};
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  Status closeErr_;
};

}  // namespace qm::netguard
