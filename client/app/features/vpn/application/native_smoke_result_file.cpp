/*
 * Gathers the events of a self-check run as JSON in memory and keeps a full copy of them on disk.
 * Each recorded event becomes an entry with a time, optional tunnel evidence and optional data;
 * once it is appended, the whole document is serialised to a temporary file and renamed into
 * place. Status and lane are shared state set between events: the lane is stamped on an entry when
 * it is recorded, while the status is read when the document is built, so a changed status reaches
 * the disk with the next recorded event. Until a folder has been opened, events only pile up in
 * memory, and the first write after that carries them too.
 */
#include "client/app/features/vpn/application/native_smoke_result_file.hpp"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/observability/redaction.hpp"
#include "client/app/features/vpn/application/native_release_smoke_checks.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::vpn {
namespace {

using Json = nlohmann::ordered_json;
using tunnel::TunnelSnapshot;

// An absent value becomes JSON null, so the key still appears in the evidence.
Json text(const std::optional<QString>& value) {
  return value ? Json(value->toStdString()) : Json(nullptr);
}

Json time(const std::optional<UtcMicros>& value) {
  return value ? Json(formatIso8601Utc(*value).toStdString()) : Json(nullptr);
}

std::string phaseName(const TunnelSnapshot& snapshot) {
  return tunnel::toString(snapshot.phase()).toStdString();
}

}  // namespace

std::optional<QString> defaultNativeSmokeDirectory(NativeSmokeRunner runner) {
  const auto base = bootstrap::userTemporaryDirectory();
  if (!base) return std::nullopt;
  return *base + (runner == NativeSmokeRunner::awg
                      ? QStringLiteral("/quellmark-native-awg-smoke")
                      : QStringLiteral("/quellmark-native-stable-smoke"));
}

Json nativeAwgSmokeSnapshotEvidence(const TunnelSnapshot& snapshot) {
  const auto& f = snapshot.fields();
  Json out = Json::object();
  out["phase"] = phaseName(snapshot);
  out["protocol"] = text(f.protocol);
  out["selected_protocol"] = text(f.selectedProtocol);
  out["routing_mode"] = text(f.routingMode);
  out["connected_since"] = time(f.connectedSince);
  out["last_handshake_at"] = time(f.lastHandshakeAt);
  out["kill_switch_armed"] = f.killSwitchArmed;
  out["bytes_up"] = f.bytesUp;
  out["bytes_down"] = f.bytesDown;
  return out;
}

Json nativeStableSmokeSnapshotEvidence(const TunnelSnapshot& snapshot) {
  const auto& f = snapshot.fields();
  Json out = Json::object();
  out["phase"] = phaseName(snapshot);
  out["protocol"] = text(f.protocol);
  out["selected_protocol"] = text(f.selectedProtocol);
  out["routing_mode"] = text(f.routingMode);
  out["connected_since"] = time(f.connectedSince);
  out["kill_switch_armed"] = f.killSwitchArmed;
  // The error fields and the server digest leave no key at all when absent, unlike the optional
  // fields above, which are written as null.
  if (f.rawLastErrorCode) out["raw_last_error_code"] = f.rawLastErrorCode->toStdString();
  if (f.lastErrorMessage) {
    out["last_error_message"] =
        diagnostics::redactUnstructuredDiagnostics(*f.lastErrorMessage).toStdString();
  }
  // A blank id counts as none; its digest would otherwise look like a real server identity.
  if (f.serverId && !isBlankUnicode(*f.serverId)) {
    out["server_identity_sha256"] = nativeSmokeEgressDigest(*f.serverId).toStdString();
  }
  return out;
}

NativeSmokeResultFile::NativeSmokeResultFile(NativeSmokeRunner runner, Scheduler& scheduler)
    : runner_(runner), scheduler_(&scheduler) {}

// The path is set only once the folder exists, so a failed first call leaves file writing off. A
// folder that is already there is accepted.
void NativeSmokeResultFile::open(const QString& directory) {
  if (!QDir().mkpath(directory)) {
    throw StateError(QStringLiteral("native smoke output folder cannot be created"));
  }
  path_ = QDir(directory).filePath(QStringLiteral("latest.json"));
}

// Changes memory only; the file shows the new status after the next record().
void NativeSmokeResultFile::setStatus(const QString& status) {
  status_ = status;
}

Json NativeSmokeResultFile::document() const {
  const bool awg = runner_ == NativeSmokeRunner::awg;
  Json out = Json::object();
  out["schema"] = awg ? "quellmark.native.awg_smoke.v1" : "quellmark.native.stable_smoke.v1";
  out["platform"] = "windows";
  out["transport_mode"] = awg ? "fast" : "stable";
  if (awg) {
    out["routing_mode"] = "full_tunnel";
  } else {
    // The stable evidence has no handshake time or byte counters, so the document states outright
    // that neither proof is claimed.
    out["routing_modes"] = Json::array({"full_tunnel", "smart_tunnel"});
    out["handshake_proof"] = false;
    out["traffic_counter_proof"] = false;
  }
  out["status"] = status_.toStdString();
  out["events"] = events_;
  return out;
}

// The entry is appended before the file is written. If write() raises, the event stays in events_,
// and a later write that succeeds includes it.
void NativeSmokeResultFile::record(const QString& event,
                                   const std::optional<TunnelSnapshot>& snapshot, Json data) {
  const bool awg = runner_ == NativeSmokeRunner::awg;
  Json entry = Json::object();
  entry["timestamp"] = formatIso8601Utc(scheduler_->nowUtc()).toStdString();
  entry["event"] = event.toStdString();
  if (!awg && lane_) entry["routing_mode"] = lane_->wireName().toStdString();
  if (snapshot) {
    entry["native_snapshot"] = awg ? nativeAwgSmokeSnapshotEvidence(*snapshot)
                                   : nativeStableSmokeSnapshotEvidence(*snapshot);
  }
  // An empty object, the default argument, adds no "data" key.
  if (!data.empty()) entry["data"] = std::move(data);
  // Passed to the console before the file write, so an event whose write raises has still been
  // handed over for printing. The dump must also come before the entry is moved into events_.
  debugPrintThrottled((awg ? QStringLiteral("[AWG_SMOKE] ") : QStringLiteral("[STABLE_SMOKE] ")) +
                      QString::fromStdString(entry.dump()));
  events_.push_back(std::move(entry));
  if (!path_.isEmpty()) write();
}

void NativeSmokeResultFile::write() const {
  const QString temporary = path_ + QStringLiteral(".tmp");
  const QByteArray name = QFile::encodeName(temporary);
  const QByteArray bytes = QByteArray::fromStdString(document().dump(2));
  // Whatever stands at the temporary name goes first, and the new file is
  // made afresh without following a link: a link planted there must not
  // carry our writes elsewhere, nor a FIFO hold the run.
  if (::unlink(name.constData()) != 0 && errno != ENOENT) {
    throw StateError(QStringLiteral("native smoke result file cannot be written"));
  }
  // O_EXCL makes the open fail if the name has come back since the unlink, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const int fd =
      ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw StateError(QStringLiteral("native smoke result file cannot be written"));
  qsizetype written = 0;
  // One call may take only part of the data: if 4096 of 10000 bytes go through, the next pass
  // starts at offset 4096 with 5904 left. An interrupted call is repeated; another error or a zero
  // count ends the loop with `written` short.
  while (written < bytes.size()) {
    const ssize_t n =
        ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += n;
  }
  // The descriptor is closed even after a short write, and a failing close counts as a failed
  // write because it can report an error held back until then. Either way the old latest.json
  // stays untouched.
  const bool closed = ::close(fd) == 0;
  if (written != bytes.size() || !closed) {
    ::unlink(name.constData());
    throw StateError(QStringLiteral("native smoke result file cannot be written"));
  }
  // A reader sees the old file or the new one, never half of one.
  if (std::rename(name.constData(), QFile::encodeName(path_).constData()) != 0) {
    throw StateError(QStringLiteral("native smoke result file cannot be replaced"));
  }
}

// The initial "running" also gives 1, so a run that stops before a verdict is set does not count
// as passed.
int nativeSmokeExitCode(const QString& status) {
  return status == u"pass" ? 0 : 1;
}

}  // namespace qm::client::vpn
