#pragma once
// The result file of a release self-check run: `latest.json` in the output
// folder, rewritten whole after every event (written beside it with ".tmp"
// and renamed over it), pretty-printed with two-space indentation. Each event
// is also printed as one console line.

#include <optional>

#include <QString>
#include <nlohmann/json.hpp>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"

namespace qm::client {
class Scheduler;
}

namespace qm::client::vpn {

enum class NativeSmokeRunner { awg, stable };

// The user's temporary folder followed by "/quellmark-native-awg-smoke" or
// "/quellmark-native-stable-smoke"; none when there is no usable one.
std::optional<QString> defaultNativeSmokeDirectory(NativeSmokeRunner runner);

// phase, protocol, selected_protocol, routing_mode, connected_since,
// last_handshake_at, kill_switch_armed, bytes_up, bytes_down.
nlohmann::ordered_json nativeAwgSmokeSnapshotEvidence(const tunnel::TunnelSnapshot& snapshot);
// phase, protocol, selected_protocol, routing_mode, connected_since,
// kill_switch_armed, then raw_last_error_code, the redacted
// last_error_message and server_identity_sha256 when present. The server id
// itself is never written.
nlohmann::ordered_json nativeStableSmokeSnapshotEvidence(const tunnel::TunnelSnapshot& snapshot);

class NativeSmokeResultFile {
 public:
  NativeSmokeResultFile(NativeSmokeRunner runner, Scheduler& scheduler);

  // Creates the folder with its parents and turns file writing on; raises
  // StateError when the folder cannot be made.
  void open(const QString& directory);
  QString path() const { return path_; }

  // The lane the stable runner's events carry, while one runs.
  void setLane(std::optional<runtime::RoutingMode> lane) { lane_ = lane; }
  void setStatus(const QString& status);
  const QString& status() const { return status_; }

  // Appends the event and rewrites the file; a write that fails raises
  // StateError.
  void record(const QString& event, const std::optional<tunnel::TunnelSnapshot>& snapshot = {},
              nlohmann::ordered_json data = nlohmann::ordered_json::object());
  nlohmann::ordered_json document() const;

 private:
  void write() const;

  NativeSmokeRunner runner_;
  Scheduler* scheduler_;
  QString path_;
  QString status_ = QStringLiteral("running");
  std::optional<runtime::RoutingMode> lane_;
  nlohmann::ordered_json events_ = nlohmann::ordered_json::array();
};

// 0 for a passing run, 1 for any other status.
int nativeSmokeExitCode(const QString& status);

}  // namespace qm::client::vpn
