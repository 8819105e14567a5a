// Feeds arbitrary text to the service snapshot mapping: it must yield a
// complete record for any input, its counters as the integer reader sees
// them, and a transition snapshot of it must clear what a transition clears.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/host/pipe/json_text_readers.hpp"
#include "client/host/tunnel/snapshot_mapping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::host::TunnelPhase;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto snapshot = qm::host::ParseSnapshotJson(text);
  const auto phase = static_cast<std::int32_t>(snapshot.phase());
  if (phase < 0 || phase > static_cast<std::int32_t>(TunnelPhase::kError)) __builtin_trap();
  if (snapshot.bytes_up() != qm::host::ReadJsonInt64Field(text, "bytes_up").value_or(0)) {
    __builtin_trap();
  }
  const auto transition = qm::host::MakeTransitionSnapshot(snapshot, TunnelPhase::kDisconnecting);
  if (transition.bytes_up() != 0 || transition.bytes_down() != 0 ||
      transition.last_error_code() != nullptr || transition.connected_since_epoch_ms() != nullptr) {
    __builtin_trap();
  }
  const std::string* before = snapshot.server_id();
  const std::string* after = transition.server_id();
  if ((before == nullptr) != (after == nullptr) || (before && *before != *after)) __builtin_trap();
  return 0;
}
