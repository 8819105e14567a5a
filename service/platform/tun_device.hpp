// A layer-3 TUN adapter as the userspace tunnel device sees it: batched
// packet reads and writes, the adapter's events, its MTU and name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace qm {
class Context;
}

namespace qm::platform {

// Adapter events, as flags.
enum TunEvent : std::uint32_t {
  kTunEventUp = 1,
  kTunEventDown = 2,
  kTunEventMTUUpdate = 4,
};

// The error of an operation on a closed adapter.
const Error& errTunFileAlreadyClosed();

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Reads up to bufs.size() packets, each placed at `offset` in its buffer
  // with its length in sizes[i]; the count of packets read.
  virtual Result<std::size_t> Read(std::vector<std::string>& bufs, std::vector<std::size_t>& sizes,
                                   std::size_t offset) = 0;
  virtual Result<std::size_t> Write(const std::vector<std::string>& bufs, std::size_t offset) = 0;
  // The next adapter event; blocks until one comes, the adapter closes
  // (errTunFileAlreadyClosed) or the context ends.
  virtual Result<std::uint32_t> NextEvent(const Context& ctx) = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  virtual std::size_t BatchSize() = 0;
  virtual Status Close() = 0;
};

}  // namespace qm::platform
