// Feeds arbitrary text to the service snapshot mapping: it must yield a
// record for any input, and that record must survive its list form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/host/tunnel/snapshot_mapping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto snapshot = qm::host::ParseSnapshotJson(text);
  if (qm::host::TunnelSnapshot::FromList(snapshot.ToList()) != snapshot) __builtin_trap();
  return 0;
}
