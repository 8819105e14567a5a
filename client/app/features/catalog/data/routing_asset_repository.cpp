/*
 * Prepares the routing rules a runtime configuration asks for and reports where they came from:
 * cache or download, current or rollback version. prepareGeoAssets runs prepare and keeps its
 * result as the last one; prepare tries the current version from disk, then from the network. When
 * that fails, rollbackPath tries the rollback version the same way and ends in an unavailable
 * result, or in an exception if the asset is required. Bytes are used only once their SHA-256
 * equals the descriptor's and they parse for the expected set and version. The provider at the end
 * supplies clock, HTTP client and downloader.
 */
#include "client/app/features/catalog/data/routing_asset_repository.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtGlobal>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "client/app/core/network/control_plane_http.hpp"
#include "client/app/core/runtime/bundle_reading.hpp"
#include "client/app/core/runtime/routing_geo_asset_config.hpp"
#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/features/catalog/data/routing_asset_downloader.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/local_file.hpp"

namespace qm::client::catalog {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Status = RoutingAssetPrepareStatus;

namespace {

// Written into each manifest but not compared when cachedAtOf reads one back, so changing it
// leaves existing manifests readable.
constexpr char kCacheSchema[] = "quellmark.routing-asset-cache.v1";

std::string iso(UtcInstant t) {
  return formatIso8601Utc(t).toStdString();
}

// Wraps the message without throwing, so a refusal found by a plain check travels to rollbackPath
// in the same form as a caught download error.
std::exception_ptr unavailableError(const QString& message) {
  return std::make_exception_ptr(RoutingAssetUnavailableException(message));
}

// The text form of a failure inside results and messages: a routing asset
// refusal is its message alone, other client errors "<type>: <message>".
QString textForm(const std::exception_ptr& error) {
  // Rethrowing is how the type inside the pointer is found, so the pointer must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const RoutingAssetUnavailableException& e) {
    return e.message();
  } catch (...) {
    return errorText(error);
  }
}

// Whole seconds from `from` to `to`, 0 when negative.
std::int64_t ageSeconds(UtcInstant from, UtcInstant to) {
  const auto span = runtime::secondsBetween(from, to);
  // With no span to be had, the order of the two times decides: 0 when `to` is earlier, otherwise
  // the largest value. A clock that was set back thus gives age 0 and never a negative one.
  if (!span) return to < from ? 0 : std::numeric_limits<std::int64_t>::max();
  return *span < 0 ? 0 : *span;
}

// The count is in microseconds: 12:00:00.5 leaves a remainder of 500,000 and is refused.
bool isWholeSecond(UtcInstant t) {
  return t.time_since_epoch().count() % 1'000'000 == 0;
}

// The first failed freshness condition at `t`, or nothing when fresh.
std::optional<QString> freshnessFailure(const RoutingAssetDescriptor& d, bool rollback,
                                        UtcInstant t) {
  // The rollback has its own two dates but shares max_age_sec with the current asset.
  const auto& published = rollback ? d.rollbackPublishedAt : d.publishedAt;
  const auto& expires = rollback ? d.rollbackExpiresAt : d.expiresAt;
  const QString asset =
      rollback ? QStringLiteral("routing rollback asset") : QStringLiteral("routing asset");
  const QString pub =
      rollback ? QStringLiteral("rollback_published_at") : QStringLiteral("published_at");
  const QString exp =
      rollback ? QStringLiteral("rollback_expires_at") : QStringLiteral("expires_at");
  // Has to come first, since the checks below dereference all three values.
  if (!published || !expires || !d.maxAgeSec) {
    return asset +
           QStringLiteral(" freshness identity requires %1, %2, and max_age_sec").arg(pub, exp);
  }
  if (!isWholeSecond(*published) || !isWholeSecond(*expires))
    return asset + QStringLiteral(" freshness timestamps must use whole-second precision");
  const auto span = runtime::secondsBetween(*published, *expires);
  // The window must match exactly. Published at 12:00:00 with a max age of 3600, the asset must
  // expire at 13:00:00; 13:00:01 is refused.
  if (!span || *span != *d.maxAgeSec)
    return asset + QStringLiteral(" %1 must equal %2 + max_age_sec").arg(exp, pub);
  if (*published > t) {
    return asset +
           QStringLiteral(" %1 is in the future: %1=%2").arg(pub, formatIso8601Utc(*published));
  }
  // Both ends of the window count as fresh, so an asset fails only after its expiry instant.
  // failureClass looks for the word "expired" in this message, so the wording is part of the
  // behaviour.
  if (t > *expires)
    return asset + QStringLiteral(" is expired: %1=%2").arg(exp, formatIso8601Utc(*expires));
  return std::nullopt;
}

// Windows reserves these names in any case and with any extension, so only the part before the
// first dot is judged: "nul.json" is refused. COM1 to COM9 and LPT1 to LPT9 are caught, while COM0
// and COM10 pass.
bool isDeviceName(const QString& name) {
  const QString stem = name.section(QLatin1Char('.'), 0, 0).toUpper();
  static const std::array<const char*, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (const char* n : kPlain)
    if (stem == QLatin1String(n)) return true;
  if (stem.size() == 4 &&
      (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))))
    return stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9');
  return false;
}

// Every path below the base is made of the set id, a version number and a
// digest; the identity must not be able to name anything else.
bool isSafeIdentity(const RoutingAssetDescriptor& d) {
  // Dereferences the optional fields unchecked, so it may run only after isDownloadLaunchReady has
  // accepted the descriptor, as in prepare.
  return isSafeRoutingAssetFolderName(*d.assetSetId) && isRoutingAssetSha256Hex(*d.sha256) &&
         isRoutingAssetSha256Hex(*d.rollbackSha256) && *d.version >= 0 && *d.rollbackVersion >= 0;
}

// Reads errno at the time of the call, so nothing that could change it may run between the failed
// call and this one.
[[noreturn]] void raiseErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Creates the missing folders of `dir`, each readable by its owner only.
void createOwnerOnlyDirectories(const fs::path& dir) {
  // Grows the path one part at a time, as mkdir makes a single level only. Folders that already
  // exist are accepted and keep the permissions they have.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) raiseErrno("mkdir");
  }
}

// Writes the bytes and waits until the disk has them.
void writeSynced(const fs::path& path, const char* data, std::size_t size) {
  // A leftover file of the same name is emptied and reused, while a symbolic link in its place
  // makes the open fail. The 0600 mode applies only to a file created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) raiseErrno("open");
  std::size_t done = 0;
  while (done < size) {
    // One write may take fewer bytes than asked for, so the loop goes on from where it stopped.
    // With size 0 it is skipped and an empty file is synced.
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failed write is kept aside and put back
      // before it is reported.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      raiseErrno("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    raiseErrno("fsync");
  }
  if (::close(fd) != 0) raiseErrno("close");
}

// The whole name has to be a number that fits: "12" gives 12, while "12a", "+12", an empty name
// and an overflowing number give nothing.
std::optional<std::int64_t> integerName(const std::string& name) {
  std::int64_t value = 0;
  const char* end = name.data() + name.size();
  const auto [ptr, ec] = std::from_chars(name.data(), end, value);
  if (ec != std::errc{} || ptr != end || name.empty()) return std::nullopt;
  return value;
}

QString pathText(const fs::path& p) {
  return QString::fromStdString(p.string());
}

}  // namespace

// ---- Status and result ----------------------------------------------------------

QString toName(RoutingAssetPrepareStatus status) {
  // Indexed by the numeric value of the status, so the names must stay in the order of the enum. A
  // value beyond the table makes at() throw.
  static constexpr std::array<const char*, 6> kNames = {"notConfigured",      "currentCached",
                                                        "currentDownloaded",  "rollbackCached",
                                                        "rollbackDownloaded", "unavailable"};
  return QString::fromLatin1(kNames.at(static_cast<std::size_t>(status)));
}

// These are the four statuses for which prepare and rollbackPath fill in the file path and the
// rules.
bool isUsable(RoutingAssetPrepareStatus status) {
  return status == Status::currentCached || status == Status::currentDownloaded ||
         status == Status::rollbackCached || status == Status::rollbackDownloaded;
}

// Absent values are left out instead of being written as null. This form holds the file path and
// the complete rules.
Json RoutingAssetPrepareResult::toJson() const {
  Json o = Json::object();
  o["status"] = toName(status).toStdString();
  if (assetSetId) o["asset_set_id"] = assetSetId->toStdString();
  if (version) o["version"] = *version;
  if (sha256) o["sha256"] = sha256->toStdString();
  if (filePath) o["file_path"] = filePath->toStdString();
  if (rules) o["rules"] = rules->toJson();
  if (publishedAt) o["published_at"] = iso(*publishedAt);
  if (updateChannel) o["update_channel"] = updateChannel->toStdString();
  if (maxAgeSec) o["max_age_sec"] = *maxAgeSec;
  if (cachedAt) o["cached_at"] = iso(*cachedAt);
  if (preparedAt) o["prepared_at"] = iso(*preparedAt);
  if (errorType) o["error_type"] = errorType->toStdString();
  if (errorMessage) o["error_message"] = errorMessage->toStdString();
  return o;
}

// Has neither the file path nor the rule entries as fields of their own; a presence flag, the mode
// and the entry counts take their place.
Json RoutingAssetPrepareResult::toDiagnosticsJson() const {
  Json o = Json::object();
  o["status"] = toName(status).toStdString();
  if (assetSetId) o["asset_set_id"] = assetSetId->toStdString();
  if (version) o["version"] = *version;
  if (sha256) o["sha256"] = sha256->toStdString();
  if (publishedAt) o["published_at"] = iso(*publishedAt);
  if (updateChannel) o["update_channel"] = updateChannel->toStdString();
  if (maxAgeSec) o["max_age_sec"] = *maxAgeSec;
  if (cachedAt) o["cached_at"] = iso(*cachedAt);
  if (preparedAt) o["prepared_at"] = iso(*preparedAt);
  // Ages are measured up to the moment of preparation, not of this call: published at 12:00:00 and
  // prepared at 12:10:00 gives 600 however late it is read.
  if (publishedAt && preparedAt) o["asset_age_seconds"] = ageSeconds(*publishedAt, *preparedAt);
  if (cachedAt && preparedAt) o["cache_age_seconds"] = ageSeconds(*cachedAt, *preparedAt);
  std::error_code ec;
  // Looks at the disk at the time of this call, and only for existence; the bytes were hashed when
  // the result was made. The error code keeps a file system error from throwing.
  o["verified_local_file"] = filePath && fs::exists(fs::path(filePath->toStdString()), ec);
  if (rules) {
    o["mode"] = rules->mode.wireName().toStdString();
    o["domain_suffix_count"] = rules->domainSuffixes.size();
    o["exception_host_count"] = rules->exceptionHosts.size();
    o["ip_cidr_count"] = rules->ipCidrs.size();
  }
  if (errorType) o["error_type"] = errorType->toStdString();
  if (errorMessage) o["error_message"] = errorMessage->toStdString();
  return o;
}

Json RoutingAssetPrepareResult::toTelemetryJson() const {
  Json o = Json::object();
  o["status"] = toName(status).toStdString();
  if (assetSetId) o["profile"] = assetSetId->toStdString();
  if (currentVersion) o["currentVersion"] = *currentVersion;
  // resultFor takes publishedAt from the current asset even when the rollback is in use, so this
  // age belongs to currentVersion and not to fallbackVersion.
  if (publishedAt && preparedAt) o["currentAge"] = ageSeconds(*publishedAt, *preparedAt);
  // In the other statuses `version` is the current version, which must not be reported as a
  // fallback.
  if (version && (status == Status::rollbackCached || status == Status::rollbackDownloaded))
    o["fallbackVersion"] = *version;
  o["failureClass"] = failureClass().toStdString();
  return o;
}

// Classifies by searching the lower-cased message, so the texts built elsewhere feed into it and
// the order of the tests counts. "routing asset download failed with HTTP 404" holds both "http
// 404" and "download failed", and becomes not_found because that test runs first.
QString RoutingAssetPrepareResult::failureClass() const {
  const QString message = errorMessage.value_or(QString()).toLower();
  if (message.contains(QLatin1String("expired"))) return QStringLiteral("expired");
  if (message.contains(QLatin1String("sha256 mismatch"))) return QStringLiteral("hash_mismatch");
  if (message.contains(QLatin1String("http 404"))) return QStringLiteral("not_found");
  if (!errorType && !errorMessage) return QStringLiteral("none");
  if (message.contains(QLatin1String("download failed")) || message.contains(QLatin1String("cdn")))
    return QStringLiteral("download_failed");
  return QStringLiteral("invalid_asset");
}

// ---- Paths -----------------------------------------------------------------------

bool isSafeRoutingAssetFolderName(const QString& name) {
  // Accepts one plain ASCII path component: no separators, no dot at either end, 128 characters at
  // most. "." and ".." are therefore impossible, while "set-1.2" passes.
  if (name.isEmpty() || name.size() > 128 || name.endsWith(QLatin1Char('.'))) return false;
  for (qsizetype i = 0; i < name.size(); ++i) {
    const char16_t c = name.at(i).unicode();
    const bool alnum =
        (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    const bool ok = alnum || c == u'_' || c == u'-' || (i > 0 && c == u'.');
    if (!ok) return false;
  }
  return !isDeviceName(name);
}

// Only works out the path and creates nothing, which clearCache relies on. A non-empty APPDATA
// wins over HOME, and with neither set it throws.
fs::path defaultRoutingAssetBaseDirectory() {
  fs::path support;
  const QByteArray appData = qgetenv("APPDATA");
  if (!appData.isEmpty()) {
    support = fs::path(appData.toStdString());
  } else {
    const QByteArray home = qgetenv("HOME");
    if (home.isEmpty())
      throw StateError(QStringLiteral("application support directory is unavailable"));
    support = fs::path(home.toStdString()) / ".local" / "share";
  }
  return support / "Quellmark" / "Quellmark VPN" / "routing-assets";
}

// ---- Repository -------------------------------------------------------------------

namespace {

// A verified file in the cache.
struct CacheHit {
  fs::path file;
  RoutingAssetRules rules;
  // Empty when the time could not be determined; the file still counts as a hit.
  std::optional<UtcInstant> cachedAt;
};

// The digest is the file name, so different bytes under the same version never share a file. Set
// id and digest go into the path as they are, which is why prepare runs isSafeIdentity first.
fs::path assetFile(const fs::path& base, const QString& setId, std::int64_t version,
                   const QString& sha) {
  return base / setId.toStdString() / std::to_string(version) / (sha.toStdString() + ".json");
}

// Appends behind the existing extension, "x.json" becoming "x.json.tmp", where replace_extension
// would drop ".json".
fs::path withSuffix(const fs::path& file, const char* suffix) {
  fs::path p = file;
  p += suffix;
  return p;
}

// Prefers the time in the manifest and falls back to the file's modification time when the
// manifest is missing or has no such text. Other read errors and malformed JSON give nothing, and
// no exception leaves the function, so a damaged manifest cannot spoil a verified asset.
std::optional<UtcInstant> cachedAtOf(const fs::path& file) {
  try {
    const fs::path manifestPath = withSuffix(file, ".manifest.json");
    LocalFileRules rules;
    rules.maxBytes = 64 * 1024;
    const auto manifest = readSmallLocalFile(manifestPath, rules);
    if (manifest) {
      const Json doc = Json::parse(*manifest);
      const auto it = doc.is_object() ? doc.find("cached_at") : doc.end();
      if (doc.is_object() && it != doc.end() && it->is_string())
        return parseIso8601(QString::fromStdString(it->get<std::string>()));
    } else if (manifest.error() != LocalFileError::missing) {
      return std::nullopt;
    }
    const auto written = fs::last_write_time(file);
    const auto system = std::chrono::file_clock::to_sys(written);
    return std::chrono::floor<std::chrono::microseconds>(system);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Keeps only a pointer to the clock, so the scheduler has to outlive the repository.
RoutingAssetRepository::RoutingAssetRepository(Scheduler& clock, RoutingAssetDownloader downloader,
                                               fs::path baseDirectory)
    : clock_(&clock),
      downloader_(std::move(downloader)),
      baseDirectory_(std::move(baseDirectory)) {}

// Leaves the downloader empty: prepare then works from the cache alone and treats each needed
// download as failed.
RoutingAssetRepository::RoutingAssetRepository() : clock_(&Scheduler::system()) {}

// A directory given to the constructor is returned as it is. For the default one the folders above
// it are created, but not the last, which appears with the first cached file.
fs::path RoutingAssetRepository::baseDirectory() const {
  if (!baseDirectory_.empty()) return baseDirectory_;
  const fs::path base = defaultRoutingAssetBaseDirectory();
  // The application-support folder is made when missing, as the platform does.
  createOwnerOnlyDirectories(base.parent_path());
  return base;
}

void RoutingAssetRepository::clearCache() {
  // Dropped before the deletion, so that even a partly failed clearing leaves no remembered result
  // pointing at a removed file.
  lastPrepareResult_.reset();
  // Does not call baseDirectory(), which would create folders just to clear them.
  const fs::path base =
      baseDirectory_.empty() ? defaultRoutingAssetBaseDirectory() : baseDirectory_;
  std::error_code ec;
  fs::remove_all(base, ec);
  // A cache folder that does not exist is not an error for remove_all, so clearing twice works.
  if (ec) {
    throw RoutingAssetUnavailableException(QStringLiteral("failed to clear routing asset cache: ") +
                                           QString::fromStdString(ec.message()));
  }
}

QCoro::Task<RoutingAssetPrepareResult> RoutingAssetRepository::prepareForRuntime(
    const runtime::RuntimeConfig& config, bool requireAsset) {
  // The descriptor is passed on by value before this returns, so the configuration need not
  // outlive the call while the task runs.
  return prepareGeoAssets(config.routing().geoAssets().download(), requireAsset);
}

QCoro::Task<RoutingAssetPrepareResult> RoutingAssetRepository::prepareGeoAssets(
    RoutingAssetDescriptor descriptor, bool requireAsset) {
  auto result = co_await prepare(std::move(descriptor), requireAsset);
  // Reached only when prepare returns. If it throws, as it can for a required asset, the previous
  // result stays.
  lastPrepareResult_ = result;
  co_return result;
}

namespace {

// Version and digest follow the status, while currentVersion does not. With current 8 and rollback
// 7, a rollbackCached result has version 7 and currentVersion 8; an unavailable one names 8 in
// both.
RoutingAssetPrepareResult resultFor(const RoutingAssetDescriptor& d, Status status) {
  RoutingAssetPrepareResult r;
  r.status = status;
  r.assetSetId = d.assetSetId;
  r.currentVersion = d.version;
  r.publishedAt = d.publishedAt;
  r.updateChannel = d.updateChannel;
  r.maxAgeSec = d.maxAgeSec;
  const bool rollback = status == Status::rollbackCached || status == Status::rollbackDownloaded;
  r.version = rollback ? d.rollbackVersion : d.version;
  r.sha256 = rollback ? d.rollbackSha256 : d.sha256;
  return r;
}

// Also used for usable rollback results, to tell why the current asset was passed over. An error
// message therefore does not mean failure; isUsable decides that.
void carryFailure(RoutingAssetPrepareResult& r, const std::exception_ptr& failure) {
  r.errorType = errorTypeName(failure);
  r.errorMessage = textForm(failure);
}

// The verified file of one asset below `base`, or nothing. A file whose
// bytes do not hash to its name is deleted; one that fails verification stays.
std::optional<CacheHit> readCache(const fs::path& base, const QString& setId, std::int64_t version,
                                  const QString& sha) {
  const fs::path file = assetFile(base, setId, version, sha);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  LocalFileRules rules;
  // The same cap as for the download, so whatever could be downloaded is within the limit when
  // read back.
  rules.maxBytes = static_cast<std::size_t>(kMaxRoutingAssetDownloadBytes);
  const auto read = readSmallLocalFile(file, rules);
  if (!read) return std::nullopt;
  const QByteArray bytes((*read).data(), qsizetype((*read).size()));
  // Deleting the file turns a damaged entry into a plain miss, and the caller goes on to download
  // it again.
  if (routingAssetSha256Hex(bytes) != sha) {
    fs::remove(file, ec);
    return std::nullopt;
  }
  try {
    CacheHit hit{file, parseVerifiedRoutingAssetRules(bytes, setId, version), std::nullopt};
    hit.cachedAt = cachedAtOf(file);
    return hit;
  } catch (...) {
    return std::nullopt;
  }
}

fs::path writeCache(const fs::path& base, const QString& setId, const QByteArray& bytes,
                    UtcInstant at, const QString& sha, std::int64_t version) {
  // `sha` has to be the digest of `bytes`: readCache compares the content with the name and would
  // delete the file otherwise.
  const fs::path file = assetFile(base, setId, version, sha);
  createOwnerOnlyDirectories(file.parent_path());
  const fs::path tmp = withSuffix(file, ".tmp");
  try {
    // The bytes are on disk before the rename gives them their final name in the same folder, so a
    // reader finds either the complete new file or what was there before.
    writeSynced(tmp, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    fs::rename(tmp, file);
  } catch (...) {
    // A half-written file is never taken for the asset; it goes at once.
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  Json manifest = Json::object();
  manifest["schema"] = kCacheSchema;
  manifest["asset_set_id"] = setId.toStdString();
  manifest["version"] = version;
  manifest["sha256"] = sha.toStdString();
  manifest["cached_at"] = iso(at);
  const std::string text = manifest.dump();
  // Comes after the asset, so no manifest is written for a file that was never put in place.
  writeSynced(withSuffix(file, ".manifest.json"), text.data(), text.size());
  return file;
}

// Drops the other integer-named version folders of the set; never fails.
void prune(const fs::path& base, const QString& setId, std::int64_t keepA, std::int64_t keepB) {
  std::error_code ec;
  fs::directory_iterator it(base / setId.toStdString(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code entryEc;
    // is_directory follows links, so the second test is what leaves a link to a folder alone.
    if (!entry.is_directory(entryEc) || entry.is_symlink(entryEc)) continue;
    const auto version = integerName(entry.path().filename().string());
    // With current 7 and rollback 6, of the folders 5, 6, 7 and "notes" only 5 goes.
    if (!version || *version == keepA || *version == keepB) continue;
    fs::remove_all(entry.path(), entryEc);
  }
}

}  // namespace

QCoro::Task<RoutingAssetPrepareResult> RoutingAssetRepository::prepare(RoutingAssetDescriptor d,
                                                                       bool requireAsset) {
  // The dereferences below depend on this check. The result is notConfigured even when the asset
  // is required; no exception is thrown here.
  if (!d.isDownloadLaunchReady()) co_return RoutingAssetPrepareResult{Status::notConfigured};
  const bool safe = isSafeIdentity(d);
  const UtcInstant now = clock_->nowUtc();
  std::exception_ptr currentFailure;
  // The identity is judged before any path is built from it. Each branch that does not return sets
  // currentFailure, so rollbackPath never gets a null pointer.
  if (!safe) {
    currentFailure = unavailableError(QStringLiteral("routing asset identity is not a safe path"));
  } else if (auto stale = freshnessFailure(d, false, now)) {
    // A current asset outside its window is neither read from the cache nor downloaded.
    currentFailure = unavailableError(*stale);
  } else if (auto hit = readCache(baseDirectory(), *d.assetSetId, *d.version, *d.sha256)) {
    auto r = resultFor(d, Status::currentCached);
    r.filePath = pathText(hit->file);
    r.rules = std::move(hit->rules);
    r.cachedAt = hit->cachedAt;
    r.preparedAt = now;
    co_return r;
  } else {
    try {
      // Thrown inside the try, so a missing downloader leads to the rollback just like a failed
      // transfer.
      if (!downloader_) throw SocketException(QStringLiteral("no routing asset downloader"));
      const QByteArray bytes = co_await downloader_(*d.downloadUrl);
      const QString actual = routingAssetSha256Hex(bytes);
      // Compared before parsing and writing, so unexpected bytes never reach the parser or the
      // cache.
      if (actual != *d.sha256) {
        throw RoutingAssetUnavailableException(
            QStringLiteral("routing asset sha256 mismatch: expected=%1 actual=%2")
                .arg(*d.sha256, actual));
      }
      auto rules = parseVerifiedRoutingAssetRules(bytes, *d.assetSetId, *d.version);
      // Read again because the download took time; `now` would date the file before it existed.
      const UtcInstant writtenAt = clock_->nowUtc();
      const fs::path base = baseDirectory();
      const fs::path file = writeCache(base, *d.assetSetId, bytes, writtenAt, actual, *d.version);
      // Runs only after the new file is in place and spares the rollback version, which the next
      // failure may need.
      prune(base, *d.assetSetId, *d.version, *d.rollbackVersion);
      auto r = resultFor(d, Status::currentDownloaded);
      r.filePath = pathText(file);
      r.rules = std::move(rules);
      r.cachedAt = writtenAt;
      r.preparedAt = writtenAt;
      co_return r;
    } catch (...) {
      // A coroutine cannot await inside a catch block, so the error is stored here and the
      // rollback awaited after it.
      currentFailure = std::current_exception();
    }
  }
  // The descriptor is passed by reference and lives in this coroutine's frame, so the rollback has
  // to be awaited here.
  co_return co_await rollbackPath(d, requireAsset, safe, currentFailure, now);
}

QCoro::Task<RoutingAssetPrepareResult> RoutingAssetRepository::rollbackPath(
    const RoutingAssetDescriptor& d, bool requireAsset, bool safeIdentity,
    std::exception_ptr currentFailure, UtcInstant now) {
  // Shared ending for a rollback outside its window. The exception names both failures; the
  // unavailable result carries only the current one, so failureClass speaks of the current asset.
  const auto expired = [&](const QString& rollbackFailure) {
    if (requireAsset) {
      throw RoutingAssetUnavailableException(
          QStringLiteral(
              "routing asset unavailable and rollback is expired: %1; current failure: %2")
              .arg(rollbackFailure, textForm(currentFailure)));
    }
    auto r = resultFor(d, Status::unavailable);
    r.preparedAt = clock_->nowUtc();
    carryFailure(r, currentFailure);
    return r;
  };

  if (auto stale = freshnessFailure(d, true, now)) co_return expired(*stale);
  // With an unsafe identity neither cache nor network is tried, and control goes straight to the
  // ending below.
  if (safeIdentity) {
    if (auto hit =
            readCache(baseDirectory(), *d.assetSetId, *d.rollbackVersion, *d.rollbackSha256)) {
      const UtcInstant readAt = clock_->nowUtc();
      // Reading and hashing took time, so the window is checked again against the moment the
      // result will carry.
      if (auto stale = freshnessFailure(d, true, readAt)) co_return expired(*stale);
      auto r = resultFor(d, Status::rollbackCached);
      r.filePath = pathText(hit->file);
      r.rules = std::move(hit->rules);
      r.cachedAt = hit->cachedAt;
      r.preparedAt = readAt;
      carryFailure(r, currentFailure);
      co_return r;
    }
    std::optional<QByteArray> bytes;
    try {
      if (downloader_) bytes = co_await downloader_(*d.rollbackDownloadUrl);
    } catch (...) {
      // The rollback download is a second chance; its failure is not reported.
    }
    if (bytes) {
      // The wait for the download may have outlasted the window: begun at 11:59:58 for an expiry
      // at 12:00:00, a transfer of 5 s ends at 12:00:03 and is refused before anything is written.
      if (auto stale = freshnessFailure(d, true, clock_->nowUtc())) co_return expired(*stale);
      std::optional<CacheHit> written;
      try {
        const QString actual = routingAssetSha256Hex(*bytes);
        if (actual != *d.rollbackSha256) {
          throw RoutingAssetUnavailableException(
              QStringLiteral("routing rollback asset sha256 mismatch: expected=%1 actual=%2")
                  .arg(*d.rollbackSha256, actual));
        }
        auto rules = parseVerifiedRoutingAssetRules(*bytes, *d.assetSetId, *d.rollbackVersion);
        const UtcInstant writtenAt = clock_->nowUtc();
        const fs::path base = baseDirectory();
        const fs::path file =
            writeCache(base, *d.assetSetId, *bytes, writtenAt, actual, *d.rollbackVersion);
        prune(base, *d.assetSetId, *d.version, *d.rollbackVersion);
        // Set as the last step, so it has a value only if hash, parsing and writing all succeeded.
        written = CacheHit{file, std::move(rules), writtenAt};
      } catch (...) {
        // The rollback's own error is dropped; the ending below reports why the current asset
        // failed.
        written.reset();
      }
      if (written) {
        // Syncing to disk can take long enough to pass the expiry, so the asset file just written
        // is removed again and not handed out.
        if (auto stale = freshnessFailure(d, true, clock_->nowUtc())) {
          std::error_code ec;
          fs::remove(written->file, ec);
          co_return expired(*stale);
        }
        auto r = resultFor(d, Status::rollbackDownloaded);
        r.filePath = pathText(written->file);
        r.rules = std::move(written->rules);
        r.cachedAt = written->cachedAt;
        // Equal to cachedAt, so the diagnostics give a fresh rollback download a cache age of 0.
        r.preparedAt = written->cachedAt;
        carryFailure(r, currentFailure);
        co_return r;
      }
    }
  }
  // Reached when no rollback could be used: unsafe identity, no bytes, or bytes that failed
  // verification or writing.
  if (requireAsset) {
    throw RoutingAssetUnavailableException(
        QStringLiteral("routing asset unavailable and no verified rollback cache exists: ") +
        textForm(currentFailure));
  }
  auto r = resultFor(d, Status::unavailable);
  r.preparedAt = clock_->nowUtc();
  carryFailure(r, currentFailure);
  co_return r;
}

const Provider<std::shared_ptr<RoutingAssetRepository>> routingAssetRepositoryProvider{
    "routingAssetRepositoryProvider", [](Ref ref) -> std::shared_ptr<RoutingAssetRepository> {
      Scheduler* clock = ref.watch(clockProvider);
      auto client = network::QuellmarkTunnelHttpProxy::create(std::chrono::milliseconds{5'000});
      // The downloader below shares ownership of the client, so it is closed explicitly here. A
      // repository kept beyond that point gets "HTTP client is closed" for each download and can
      // only serve cached files.
      ref.onDispose([client] { client->close(true); });
      RoutingAssetDownloader downloader = [clock, client](QString uri) {
        // Uses the form without a cancel, so a transfer is given up early only when its waiting
        // task goes away or a limit ends it.
        return downloadRoutingAsset(*clock, client, std::move(uri));
      };
      return std::make_shared<RoutingAssetRepository>(*clock, std::move(downloader));
    }};

}  // namespace qm::client::catalog
