/*
 * Checks a diagnostics JSON text, packs it with two derived documents into a ZIP and writes that
 * to a temporary directory. The order follows the dependencies: the text is parsed and checked,
 * its bytes hashed, the support packet built from both, then the manifest, which records the hash
 * and both sizes. The archive is assembled in memory, so the disk is touched only after the last
 * refusal has been ruled out. Refusals carry a code in DiagnosticsFileExportException; directory
 * and file failures raise DiagnosticsFileSystemException. One clock reading is shared by packet,
 * manifest and ZIP entries.
 */
#include "client/app/features/diagnostics/data/diagnostics_file_exporter.hpp"

#include <QDir>
#include <QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/observability/redaction.hpp"
#include "client/app/features/diagnostics/domain/diagnostics_tiers.hpp"
#include "client/app/features/diagnostics/domain/support_packet.hpp"
#include "common/crypto/crypto.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;

// The entry names serve both the archive and the manifest that describes it, so the two cannot
// drift apart.
constexpr char kDiagnosticsEntry[] = "quellmark-diagnostics.json";
constexpr char kPacketEntry[] = "quellmark-support-packet.json";
constexpr char kManifestEntry[] = "manifest.json";

// Never returns, so the code after a failed check may rely on what was checked, such as `document`
// being an object.
[[noreturn]] void refuseExport(const char* code) {
  throw DiagnosticsFileExportException(QString::fromLatin1(code));
}

// strerror answers in the locale's encoding, hence fromLocal8Bit.
[[noreturn]] void fileSystemFailure(const QString& what, int error) {
  throw DiagnosticsFileSystemException(what + QStringLiteral(": ") +
                                       QString::fromLocal8Bit(std::strerror(error)));
}

// Low byte first, as ZIP demands: 20 becomes the bytes 14 00. Bits above the lowest 16 are dropped
// silently.
void put16(QByteArray& out, std::uint32_t v) {
  out.append(static_cast<char>(v & 0xFF));
  out.append(static_cast<char>((v >> 8) & 0xFF));
}

// The low half goes first, so 0x04034B50 comes out as 50 4B 03 04, the "PK" mark of a local
// header.
void put32(QByteArray& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A length or offset in a 32-bit field; the archive limit keeps every one
// far below, so a larger one is a fault of the caller.
std::uint32_t field32(qsizetype n) {
  if (n < 0 || static_cast<std::uint64_t>(n) > 0xFFFFFFFFu)
    refuseExport("diagnostics_zip_too_large");
  return static_cast<std::uint32_t>(n);
}

// Missing, non-integer and negative values give `fallback`; a float such as 5.0 counts as
// non-integer.
std::int64_t nonNegative(const json& document, const char* key, std::int64_t fallback) {
  const auto it = document.find(key);
  if (it == document.end() || !it->is_number_integer()) return fallback;
  // is_number_integer holds for signed and unsigned values alike, so the unsigned ones are taken
  // first and capped at the int64 maximum; a plain cast could turn a huge count negative.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  const auto v = it->get<std::int64_t>();
  return v < 0 ? fallback : v;
}

// Describes the log by counts and limits only; no log line is copied into the manifest.
json ringLogReference(const json& document) {
  std::int64_t lines = 0;
  const auto explicitCount = document.find("ring_log_line_count");
  // A stated count of zero or more wins over the length of any list; a negative or non-integer one
  // is ignored and the list is counted instead.
  if (explicitCount != document.end() && explicitCount->is_number_integer() &&
      !(explicitCount->is_number_integer() && !explicitCount->is_number_unsigned() &&
        explicitCount->get<std::int64_t>() < 0)) {
    lines = nonNegative(document, "ring_log_line_count", 0);
  } else {
    auto list = document.find("ring_log");
    // "log_lines" is consulted only when "ring_log" is missing or null. A "ring_log" of another
    // wrong type leaves the count at 0.
    if (list == document.end() || list->is_null()) list = document.find("log_lines");
    if (list != document.end() && list->is_array()) lines = static_cast<std::int64_t>(list->size());
  }
  json out = json::object();
  out["format"] = "quellmark.diagnostics.jsonl_reference.v1";
  out["source"] = "redacted_ring_log";
  // Capped to match "max_line_count" below: 250 lines are reported as 200, 120 stay 120.
  out["line_count"] = std::min<std::int64_t>(lines, 200);
  out["omitted_line_count"] = nonNegative(document, "ring_log_omitted_line_count", 0);
  out["truncated_line_count"] = nonNegative(document, "ring_log_truncated_line_count", 0);
  out["limit_bytes"] = nonNegative(document, "ring_log_limit_bytes", kMaxDiagnosticsJsonBytes);
  out["max_line_count"] = 200;
  // Fixed values, not read from the document or from the logger.
  out["rotation_reference"] = {{"source", "client_rotating_file_log"},
                               {"opt_in", true},
                               {"max_bytes", 5242880},
                               {"max_backups", 5}};
  out["included_as"] = kDiagnosticsEntry;
  return out;
}

// `sha` and `size` must belong to the very bytes stored as the diagnostics entry, and `packetSize`
// to the serialized packet, so this can run only after both exist.
json manifestJson(const json& document, const std::string& sha, std::int64_t size,
                  UtcMicros createdAt, std::int64_t packetSize) {
  json m = json::object();
  m["format"] = "quellmark.diagnostics.zip_manifest.v1";
  m["diagnostics_file"] = kDiagnosticsEntry;
  m["diagnostics_content_type"] = "application/json";
  m["diagnostics_sha256"] = sha;
  m["diagnostics_byte_size"] = size;
  m["created_at"] = formatIso8601Utc(createdAt).toStdString();
  // A literal that has to agree with "allowed_entries", the "entries" list below and the entries
  // passed to buildStoredZip; adding an entry means changing all four places.
  m["entry_count"] = 3;
  // Copied with whatever JSON type it has; null when absent, so the key is present either way.
  const auto platform = document.find("platform");
  m["platform"] = platform == document.end() ? json(nullptr) : *platform;
  m["archive_policy"] = {
      {"format", "quellmark.diagnostics.archive_policy.v1"},
      {"zip_method", "store"},
      {"max_zip_bytes", kMaxDiagnosticsZipBytes},
      {"max_entry_bytes", kMaxDiagnosticsJsonBytes},
      {"allowed_entries", json::array({kDiagnosticsEntry, kPacketEntry, kManifestEntry})}};
  m["export_locator"] = {{"format", "quellmark.diagnostics.export_locator.v1"},
                         {"file_name", kDiagnosticsArchiveFileName},
                         {"mime_type", "application/zip"},
                         {"directory", "client_temporary_directory"},
                         {"visibility", "explicit_user_export"}};
  m["jsonl_reference"] = ringLogReference(document);
  m["diagnostics_tier"] = buildDeepDiagnosticsTierMetadata(document);
  // These are constant statements, not results measured here. They must be revisited whenever the
  // content of the archive changes.
  json privacy = json::object();
  privacy["privacy_mode"] = true;
  privacy["support_packet_mode"] = "explicit_user_export";
  privacy["redaction"] = "shell_and_host_allowlist_with_secret_redaction";
  privacy["endpoint_values_masked"] = true;
  privacy["archive_metadata_contains_raw_values"] = false;
  for (const char* key :
       {"raw_runtime_bundle_included", "raw_credentials_included", "raw_contact_included",
        "raw_hwid_included", "raw_subscription_links_included", "raw_vpn_profile_uris_included",
        "raw_network_identifiers_included"}) {
    privacy[key] = false;
  }
  privacy["support_diagnostics_retention_days"] = 30;
  m["privacy"] = std::move(privacy);
  json entries = json::array();
  entries.push_back({{"name", kDiagnosticsEntry},
                     {"mime_type", "application/json"},
                     {"source", "redacted_host_diagnostics"},
                     {"size_bytes", size}});
  entries.push_back({{"name", kPacketEntry},
                     {"mime_type", "application/json"},
                     {"source", "redacted_support_packet"},
                     {"size_bytes", packetSize}});
  // The manifest gives no size for itself, since writing the number would change the text being
  // measured.
  entries.push_back({{"name", kManifestEntry},
                     {"mime_type", "application/json"},
                     {"source", "support_bundle_manifest"}});
  m["entries"] = std::move(entries);
  return m;
}

// Indented by two spaces. The bytes are copied, because `text` ends with this function; dump
// throws on a string that is not valid UTF-8.
QByteArray pretty(const json& value) {
  const std::string text = value.dump(2);
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Sole owner of a file descriptor, which is thereby closed on every way out, exceptions included.
// Copying is barred because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it; the -1 left behind keeps the destructor
  // from doing so.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes a new owner-only file created exclusively beside the target and
// renames it over the target, so that nothing is written through a link and
// a name planted by someone else is refused rather than followed.
void writeReplacing(const QString& directory, const QString& fileName, const QByteArray& bytes) {
  const QByteArray dirPath = QFile::encodeName(directory);
  // Later steps name files relative to this descriptor, so they all act on the same directory even
  // if its path is renamed or replaced meanwhile.
  Fd dir(::open(dirPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fileSystemFailure(QStringLiteral("Cannot open ") + directory, errno);
  const QByteArray name = QFile::encodeName(fileName);
  struct stat existing {};
  // Without following links, a symbolic link is seen as itself and fails the regular-file test.
  // ENOENT is the normal case of a first export.
  if (::fstatat(dir.get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(existing.st_mode) || existing.st_uid != ::geteuid()) {
      throw DiagnosticsFileSystemException(
          QStringLiteral("Refusing to replace %1: not a file of this user").arg(fileName));
    }
  } else if (errno != ENOENT) {
    fileSystemFailure(QStringLiteral("Cannot inspect ") + fileName, errno);
  }
  QByteArray temp;
  int fd = -1;
  // Only a name collision leads to another try; any other error ends the loop at once. After 16
  // collisions EEXIST is reported.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The temporary file lies in the target's own directory because a rename cannot cross file
    // systems.
    temp = "." + name + "." + QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
           ".tmp";
    // O_EXCL makes an existing name, even a dangling link, an error. Mode 0600 applies from
    // creation, so there is no moment at which others could open the file.
    fd = ::openat(dir.get(), temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST)
      fileSystemFailure(QStringLiteral("Cannot create archive"), errno);
  }
  if (fd < 0) fileSystemFailure(QStringLiteral("Cannot create archive"), EEXIST);
  Fd file(fd);
  // Saves errno before unlinkat can overwrite it, removes the partial file and throws, so no step
  // after a failed one runs.
  const auto fail = [&](const char* what) {
    const int error = errno;
    ::unlinkat(dir.get(), temp.constData(), 0);
    fileSystemFailure(QString::fromLatin1(what), error);
  };
  qsizetype written = 0;
  // write may accept fewer bytes than offered: if 6 of 10 are taken, the next call starts at
  // offset 6 and offers 4. An interrupted call is simply repeated.
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.constData() + written,
                              static_cast<std::size_t>(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Cannot write archive");
    written += n;
  }
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (::fsync(file.get()) != 0) fail("Cannot flush archive");
  // Closed by hand because the destructor would swallow the error; released first so that a
  // failing close is not repeated.
  if (::close(file.release()) != 0) fail("Cannot close archive");
  // The rename swaps the name in one step: a reader finds either the earlier archive or the
  // complete new one.
  if (::renameat(dir.get(), temp.constData(), dir.get(), name.constData()) != 0) {
    fail("Cannot replace archive");
  }
}

}  // namespace

// The base class is initialized first and copies `code` into its message, so moving it into code_
// afterwards is sound.
DiagnosticsFileExportException::DiagnosticsFileExportException(QString code)
    : ClientException(QStringLiteral("DiagnosticsFileExportException: ") + code),
      code_(std::move(code)) {}

// CRC-32 in its reflected form: starts from all ones and is inverted at the end. "123456789" gives
// 0xCBF43926, empty data gives 0.
std::uint32_t zipCrc32(const QByteArray& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char byte : data) {
    // char may be signed; without the cast a byte such as 0x80 would be sign-extended and flip the
    // upper bits as well.
    crc ^= static_cast<std::uint8_t>(byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
  }
  return ~crc;
}

// Five bits of hours, six of minutes, five of seconds halved: 13:45:30 gives 13*2048 + 45*32 + 15
// = 28079. Odd seconds round down.
std::uint16_t zipDosTime(UtcMicros t) {
  // floor, unlike a truncating cast, picks the right day before 1970 too, so the time of day is
  // never negative.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - day));
  return static_cast<std::uint16_t>(hms.hours().count() * 2048 + hms.minutes().count() * 32 +
                                    hms.seconds().count() / 2);
}

std::uint16_t zipDosDate(UtcMicros t) {
  const std::chrono::year_month_day ymd(std::chrono::floor<std::chrono::days>(t));
  // Seven bits hold the years since 1980, so 2107 (127) is the last. Month and day survive the
  // clamp: 2024-03-15 gives 44*512 + 3*32 + 15 = 22639, and 1975-03-15 becomes 1980-03-15, 111.
  const int year = std::clamp(static_cast<int>(ymd.year()), 1980, 2107);
  return static_cast<std::uint16_t>((year - 1980) * 512 +
                                    static_cast<int>(static_cast<unsigned>(ymd.month())) * 32 +
                                    static_cast<int>(static_cast<unsigned>(ymd.day())));
}

// Fills two buffers in one pass: `out` takes headers and data, `central` the matching directory
// records, which are appended once every offset is known. Field order and widths are fixed by the
// ZIP format.
QByteArray buildStoredZip(const std::vector<ZipEntryInput>& entries, UtcMicros t) {
  const std::uint16_t time = zipDosTime(t);
  const std::uint16_t date = zipDosDate(t);
  QByteArray out;
  QByteArray central;
  for (const ZipEntryInput& entry : entries) {
    const QByteArray name = entry.name.toUtf8();
    const std::uint32_t crc = zipCrc32(entry.data);
    const std::uint32_t size = field32(entry.data.size());
    // Taken before the header is appended, since the directory must point at the header's first
    // byte. The first entry is at 0; the next follows 30 header bytes, the name and the data.
    const std::uint32_t offset = field32(out.size());
    put32(out, 0x04034B50u);
    // Version 2.0 to extract, no flags, method 0 for stored.
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put16(out, time);
    put16(out, date);
    put32(out, crc);
    // Compressed and uncompressed size, equal because nothing is compressed.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(name.size()));
    put16(out, 0);
    out.append(name);
    out.append(entry.data);

    put32(central, 0x02014B50u);
    // Made-by version, then the same fields as in the local header; readers expect both to agree.
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, time);
    put16(central, date);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint16_t>(name.size()));
    // No extra field, no comment, disk 0 and no file attributes, then the offset of the local
    // header.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central.append(name);
  }
  // Must be read before `central` is appended, as it marks where the directory starts.
  const std::uint32_t centralOffset = field32(out.size());
  const std::uint32_t centralSize = field32(central.size());
  out.append(central);
  put32(out, 0x06054B50u);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk and in total, the same for a single-disk archive.
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, centralSize);
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

QString joinDiagnosticsExportPath(const QString& directory, const QString& fileName) {
  // Either slash counts as a separator already present, so "/tmp" and "/tmp/" give the same path.
  if (directory.endsWith(u'\\') || directory.endsWith(u'/')) return directory + fileName;
  return directory + QDir::separator() + fileName;
}

DiagnosticsFileExporter::DiagnosticsFileExporter(
    std::function<std::optional<QString>()> temporaryDirectory, std::function<UtcMicros()> now)
    : temporaryDirectory_(std::move(temporaryDirectory)), now_(std::move(now)) {
  // An empty clock is replaced here, so now_ can be called unchecked. An empty temporaryDirectory_
  // is kept and handled at export.
  if (!now_) {
    now_ = [] {
      return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    };
  }
}

DiagnosticsExportFile DiagnosticsFileExporter::writeDiagnosticsBundle(
    const QString& diagnosticsJson, const SupportPacketIntake& intake) const {
  const QByteArray bytes = diagnosticsJson.toUtf8();
  // The archive stores the text itself, but the clean proof reads the
  // decoded document, which keeps only the last value of a repeated key: an
  // earlier value would reach the archive unproven.
  std::vector<std::unordered_set<std::string>> keysOfOpenObjects;
  bool repeatedKey = false;
  // One key set per open object, so {"a":{"x":1},"b":{"x":2}} passes while {"x":1,"x":2} raises
  // the flag. Keys arrive decoded, so an escaped spelling of the same key is caught too.
  const json::parser_callback_t noteKeys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      keysOfOpenObjects.emplace_back();
    } else if (event == json::parse_event_t::object_end && !keysOfOpenObjects.empty()) {
      keysOfOpenObjects.pop_back();
    } else if (event == json::parse_event_t::key && !keysOfOpenObjects.empty() &&
               !keysOfOpenObjects.back().insert(parsed.get_ref<const std::string&>()).second) {
      repeatedKey = true;
    }
    // Returning false would drop the value from the document that is checked afterwards.
    return true;
  };
  // With exceptions off, malformed text yields a discarded value, which is turned into a code
  // below.
  const json document =
      json::parse(bytes.constData(), bytes.constData() + bytes.size(), noteKeys, false);
  if (document.is_discarded()) refuseExport("diagnostics_json_malformed");
  if (!document.is_object()) refuseExport("diagnostics_json_not_object");
  const auto format = document.find("format");
  if (format == document.end() || *format != "quellmark.diagnostics.v1") {
    refuseExport("diagnostics_json_format_unsupported");
  }
  const UtcMicros now = now_();
  // Measured in UTF-8 bytes, not QString characters; exactly the limit still passes.
  if (bytes.size() > kMaxDiagnosticsJsonBytes) refuseExport("diagnostics_json_too_large");
  if (repeatedKey || diagnosticsHasUnredactedSensitiveFields(document)) {
    refuseExport("diagnostics_secret_field_not_redacted");
  }
  // Hashes the stored text rather than a re-serialized document, so hashing the extracted entry
  // gives the manifest's value.
  const std::string sha = crypto::sha256Hex(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  json packet;
  try {
    packet = buildSupportPacket(now, document, QString::fromStdString(sha), bytes.size(), intake);
  } catch (const SupportPacketValidationException& e) {
    throw DiagnosticsFileExportException(e.code());
  }
  // The packet also draws on `intake`, which the check of the document did not cover.
  if (diagnosticsHasUnredactedSensitiveFields(packet)) {
    refuseExport("support_packet_secret_field_not_redacted");
  }
  const QByteArray packetBytes = pretty(packet);
  const QByteArray manifestBytes =
      pretty(manifestJson(document, sha, bytes.size(), now, packetBytes.size()));
  const QByteArray zip = buildStoredZip({{QString::fromLatin1(kDiagnosticsEntry), bytes},
                                         {QString::fromLatin1(kPacketEntry), packetBytes},
                                         {QString::fromLatin1(kManifestEntry), manifestBytes}},
                                        now);
  // The JSON limit leaves 1048576 bytes below this one for packet, manifest and ZIP headers.
  if (zip.size() > kMaxDiagnosticsZipBytes) refuseExport("diagnostics_zip_too_large");

  const std::optional<QString> directory =
      temporaryDirectory_ ? temporaryDirectory_() : std::nullopt;
  if (!directory || directory->isEmpty()) {
    throw DiagnosticsFileSystemException(QStringLiteral("No temporary directory"));
  }
  // mkpath also succeeds when the directory already exists.
  if (!QDir().mkpath(*directory)) {
    throw DiagnosticsFileSystemException(QStringLiteral("Cannot create ") + *directory);
  }
  const QString fileName = QString::fromLatin1(kDiagnosticsArchiveFileName);
  writeReplacing(*directory, fileName, zip);
  // The packet text returned is the same as the one archived.
  return {joinDiagnosticsExportPath(*directory, fileName), fileName,
          QString::fromUtf8(packetBytes)};
}

// Passes no clock, so the constructor's system clock applies.
const Provider<std::shared_ptr<const DiagnosticsFileExporter>> diagnosticsFileExporterProvider{
    "diagnosticsFileExporterProvider", [](Ref) -> std::shared_ptr<const DiagnosticsFileExporter> {
      return std::make_shared<const DiagnosticsFileExporter>(
          [] { return bootstrap::userTemporaryDirectory(); });
    }};

}  // namespace qm::client::diagnostics
