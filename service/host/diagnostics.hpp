// Diagnostics the service shows or keeps: the text redaction applied to every
// message that leaves the service, the bounded ring of the coordinator's own
// log lines, and the user diagnostics export, a short document of values
// from fixed vocabularies that can be shown to a person without leaking
// servers, keys or addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.hpp"
#include "service/tunnel/service_log.hpp"
#include "service/tunnel/snapshot.hpp"

namespace qm::host {

// Masks authorisation credentials, share links, subscription addresses and
// the values of sensitive keys.
std::string redactSensitiveText(std::string_view text);

struct SanitizedLine {
  std::string line;
  bool shortened = false;
};
// NULs removed, trimmed, redacted, and cut to at most 1024 bytes at a
// character boundary with "...<truncated>" appended.
SanitizedLine sanitizeLogLineWithMetadata(std::string_view text);

// The coordinator's diagnostic ring: at most 200 lines and 65536 bytes,
// oldest dropped first, every line sanitised on entry.
class diagnosticsRingBuffer final : public tunnel::DiagnosticsRing {
 public:
  static constexpr std::size_t kMaxLines = 200;
  static constexpr std::size_t kMaxBytes = 65536;

  void Add(std::string_view line) override;

  std::vector<std::string> lines() const;
  std::size_t size() const;
  std::uint64_t omittedLineCount() const;
  std::uint64_t truncatedLineCount() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t size_ = 0;
  std::uint64_t omittedLineCount_ = 0;
  std::uint64_t truncatedLineCount_ = 0;
};

struct userDiagnosticsSnapshot {
  std::string Phase;
  std::string Protocol;
  std::string RoutingMode;
  std::optional<std::int64_t> ConnectedSinceMs;
  std::optional<std::int64_t> RuntimeStartedAtMs;
  std::uint64_t BytesUp = 0;
  std::uint64_t BytesDown = 0;
  std::optional<std::int64_t> LastHandshakeAtMs;
  bool KillSwitchArmed = false;
  bool KillSwitchEnabled = false;
  std::optional<bool> StrictDNSRequired;
  std::optional<bool> StrictDNSApplied;
  std::string LastErrorCode;
};

struct userDiagnosticsPayload {
  std::string Format = "quellmark.diagnostics.v1";
  std::string Scope = "active_console_summary";
  std::string Service = "QuellmarkTunnelService";
  std::string ContractID = "quellmark.tunnel.v1";
  std::int64_t ServiceVersion = 1;
  std::string HostVersion = "1";
  std::string Platform = "windows";
  std::vector<std::string> HostCapabilities;
  std::string CurrentPhase;
  std::string Protocol;
  bool KillSwitchArmed = false;
  bool KillSwitchEnabled = false;
  userDiagnosticsSnapshot Snapshot;
};

// The document for a snapshot, keeping only values of the fixed lists (the
// phase, given as text so that a value outside the list reads "unknown").
userDiagnosticsPayload buildUserDiagnosticsPayload(const tunnel::Snapshot& snapshot);
userDiagnosticsPayload buildUserDiagnosticsPayload(const tunnel::Snapshot& snapshot,
                                                   std::string_view phase);
nlohmann::ordered_json userDiagnosticsJson(const userDiagnosticsPayload& payload);
// The export text: the document as JSON indented with two spaces.
Result<std::string> encodeUserDiagnostics(const userDiagnosticsPayload& payload);

}  // namespace qm::host
