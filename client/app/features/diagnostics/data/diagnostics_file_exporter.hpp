#pragma once
// The support archive: one uncompressed ZIP file with the redacted
// diagnostics document, the support packet and a manifest, written to the
// client's temporary directory for the person to upload or send by hand.
// Anything too large or not provably redacted is refused before a byte is
// written; the archive replaces an earlier one only once it is complete.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "client/core/client_error.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/provider.hpp"

namespace qm::client::diagnostics {

class SupportPacketIntake;

inline constexpr char kDiagnosticsArchiveFileName[] = "quellmark-diagnostics.zip";
inline constexpr std::int64_t kMaxDiagnosticsJsonBytes = 9437184;
inline constexpr std::int64_t kMaxDiagnosticsZipBytes = 10485760;

// A refused export, with one snake_case code.
class DiagnosticsFileExportException : public ClientException {
 public:
  explicit DiagnosticsFileExportException(QString code);
  QString typeName() const override { return QStringLiteral("DiagnosticsFileExportException"); }
  const QString& code() const noexcept { return code_; }

 private:
  QString code_;
};

// The temporary directory or the archive file could not be made or written.
class DiagnosticsFileSystemException : public ClientException {
 public:
  using ClientException::ClientException;
  QString typeName() const override { return QStringLiteral("FileSystemException"); }
};

struct DiagnosticsExportFile {
  QString path;
  QString fileName;
  QString supportPacketJson;
};

// One stored ZIP entry.
struct ZipEntryInput {
  QString name;
  QByteArray data;
};

// The ZIP checksum, bit by bit.
std::uint32_t zipCrc32(const QByteArray& data);
// From the UTC fields of `t`; the year clamped to 1980..2107.
std::uint16_t zipDosTime(UtcMicros t);
std::uint16_t zipDosDate(UtcMicros t);
// Local headers and data, the central directory and the end record; all
// entries stored, stamped with `t`.
QByteArray buildStoredZip(const std::vector<ZipEntryInput>& entries, UtcMicros t);
// The directory and the file name with one separator between them.
QString joinDiagnosticsExportPath(const QString& directory, const QString& fileName);

class DiagnosticsFileExporter {
 public:
  // `temporaryDirectory` gives the directory to write to (none: it cannot
  // be had); `now` the current time.
  explicit DiagnosticsFileExporter(std::function<std::optional<QString>()> temporaryDirectory,
                                   std::function<UtcMicros()> now = {});

  DiagnosticsExportFile writeDiagnosticsBundle(const QString& diagnosticsJson,
                                               const SupportPacketIntake& intake) const;

 private:
  std::function<std::optional<QString>()> temporaryDirectory_;
  std::function<UtcMicros()> now_;
};

extern const Provider<std::shared_ptr<const DiagnosticsFileExporter>>
    diagnosticsFileExporterProvider;

}  // namespace qm::client::diagnostics
