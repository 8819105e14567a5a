/*
 * Keeps the geo rule-set files in one directory in step with given sizes and digests, downloading
 * those that differ. StartWarm checks the files, builds a client through the local SOCKS port and
 * gives startWarm a fetch callback, which runs Warm on a thread of its own. Warm holds the store's
 * mutex and passes each file to ensure, which fetches, verifies, writes a temporary file and
 * renames it over the target. The returned handle cancels that thread and waits for it.
 */
#include "service/engine/geo_rule_set_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"
#include "common/http/http.hpp"
#include "common/net/url.hpp"
#include "common/sync/event.hpp"
#include "qm/build_settings.hpp"

namespace qm::engine {
namespace {

constexpr std::int64_t kMaxGeoFileBytes = 4'194'304;
// Covers the whole pass over all files, not each download, because startWarm creates the context
// once.
constexpr auto kWarmLimit = std::chrono::seconds(60);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kConnectLimit = std::chrono::seconds(30);

// Only these two names are ever downloaded, and logFailure writes any other name as "unknown".
bool fetchable(std::string_view name) {
  return name == "geoip.dat" || name == "geosite.dat";
}

// The caller's hold on a running warm-up. The thread captures the store but not this object, so
// dropping the last reference reaches the destructor, which cancels and then blocks until the
// thread has ended; Stop is the variant with a bounded wait.
class Warmup final : public GeoWarmup {
 public:
  Warmup(Context ctx, Event done) : ctx_(std::move(ctx)), done_(std::move(done)) {}
  ~Warmup() override {
    ctx_.cancel();
    // The task ends once its fetch notices the cancellation.
    if (task_.joinable()) task_.join();
  }
  Status Stop(const Context& caller) override {
    ctx_.cancel();
    // A finished task counts as stopped even when the caller's context has already ended.
    if (done_.isSet()) return {};
    const Context bounded = Context::withTimeout(caller, kStopWait);
    return done_.wait(bounded);
  }
  std::thread task_;

 private:
  Context ctx_;
  Event done_;
};

}  // namespace

std::string hashHex(std::string_view bytes) {
  return crypto::sha256Hex(bytes);
}

Result<std::string> httpGeoFetch(const Context& ctx, http::Client& client, const std::string& url,
                                 std::int64_t expectedSize, std::string_view admittedHost) {
  auto u = net::parseUrl(url);
  // Everything is checked before a request is sent. Both forms of the host must equal the admitted
  // one, which is how an explicit port is refused.
  if (!u || u->scheme != "https" || u->hasUserinfo || u->host != admittedHost ||
      u->hostname() != admittedHost || expectedSize < 1 || expectedSize > kMaxGeoFileBytes)
    return fail("invalid admitted geo resource");
  http::Request req;
  req.url = url;
  auto resp = client.send(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(fmt::format("geo rule set download: HTTP {}", resp->status));
  std::string body = std::move(resp->body);
  // The extra byte keeps an oversized body recognisable: with 1000 expected, a body of 1500 is cut
  // to 1001, which still fails the length check in ensure.
  const auto cap = static_cast<std::size_t>(expectedSize) + 1;
  if (body.size() > cap) body.resize(cap);
  return body;
}

Result<std::unique_ptr<http::Client>> newGeoHTTPClient(
    std::int64_t port, const std::string& user, const std::string& password,
    const dnsforwarder::HTTPSTestTransport* test) {
  if (port < 1 || port > 65535 || user.empty() || password.empty())
    return fail("geo bootstrap requires session SOCKS credentials");
  http::ClientOptions o;
  o.socks5 = http::Socks5Proxy{"127.0.0.1", static_cast<std::uint16_t>(port), user, password};
  o.connectTimeout = kConnectLimit;
  o.maxHeaderBytes = 16384;
  // The body cap is the file limit plus the one byte that shows an
  // oversized file as a length mismatch.
  o.maxBodyBytes = static_cast<std::size_t>(kMaxGeoFileBytes) + 1;
  if (test) {
    o.caFile = test->caFile;
    o.pinnedAddress = "127.0.0.1";
    o.pinnedPort = test->port;
  }
  auto client = http::Client::create(std::move(o));
  if (!client) return fail(wrap(client.error(), "geo bootstrap SOCKS transport unavailable"));
  return std::move(*client);
}

GeoStore::GeoStore(std::string dir, std::function<void(std::string_view)> logger,
                   std::string admittedHost, std::optional<dnsforwarder::HTTPSTestTransport> test)
    : dir_(std::move(dir)),
      logger_(std::move(logger)),
      admittedHost_(admittedHost.empty() ? std::string(build::kDownloadOriginHost)
                                         : std::move(admittedHost)),
      test_(std::move(test)) {}

bool GeoStore::matches(const desktopruntime::GeoRuleSetFile& f) const {
  // An empty name would resolve to the directory itself, and a slash could lead out of it.
  if (f.FileName.empty() || f.FileName.find('/') != std::string::npos) return false;
  const auto path = std::filesystem::path(dir_) / f.FileName;
  // A file of another size is not read at all.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The sign is checked before the cast, since a negative size would turn into a huge unsigned
  // one.
  if (ec || f.Size < 0 || size != static_cast<std::uintmax_t>(f.Size)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  // The length is compared again because the file can change between the size query and the read.
  if (in.bad() || static_cast<std::int64_t>(content.size()) != f.Size) return false;
  return hashHex(content) == f.SHA256;
}

bool GeoStore::Ready(const std::vector<desktopruntime::GeoRuleSetFile>& files) {
  // An empty list is not ready, so StartWarm has to test for it separately.
  if (files.empty()) return false;
  for (const auto& f : files)
    if (!matches(f)) return false;
  return true;
}

void GeoStore::logFailure(std::string_view stage, std::string_view fileName) const {
  if (!logger_) return;
  logger_(fmt::format("geo rule set unavailable stage={} file={}", stage,
                      fetchable(fileName) ? fileName : "unknown"));
}

void GeoStore::Warm(const Context& ctx, const std::vector<desktopruntime::GeoRuleSetFile>& files,
                    const GeoFetch& fetch) {
  if (!fetch) return;
  // Held through the downloads too. Ready does not take it, and thanks to the rename it sees
  // either the old file or the complete new one.
  std::lock_guard lock(mu_);
  for (const auto& f : files) {
    if (ctx.done()) return;
    ensure(ctx, fetch, f);
  }
}

void GeoStore::ensure(const Context& ctx, const GeoFetch& fetch,
                      const desktopruntime::GeoRuleSetFile& f) {
  // Matching is tested under the lock, so a second warm-up skips what the first has just put in
  // place.
  if (ctx.done() || !fetchable(f.FileName) || matches(f)) return;
  auto bytes = fetch(ctx, f.URL, f.Size);
  // A cancelled fetch is dropped without a log entry, as it says nothing about the file.
  if (ctx.done()) return;
  if (!bytes) {
    logFailure("fetch", f.FileName);
    return;
  }
  if (static_cast<std::int64_t>(bytes->size()) != f.Size || hashHex(*bytes) != f.SHA256) {
    logFailure("hash", f.FileName);
    return;
  }
  const auto target = std::filesystem::path(dir_) / f.FileName;
  // The temporary file lies beside its target, so the rename stays within one file system and
  // replaces the target in one step.
  const std::string temp = target.string() + ".download";
  // O_TRUNC discards what an earlier attempt left, O_NOFOLLOW makes the open fail on a symbolic
  // link, and O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool written = fd >= 0;
  // A write may take only part of the data, so the loop goes on from the offset reached.
  for (std::size_t off = 0; written && off < bytes->size();) {
    const ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Closing can report a delayed write error, so its failure counts as a failed write.
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    logFailure("write", f.FileName);
    return;
  }
  // Removes the temporary file when the context has ended or the rename fails; after a successful
  // rename the name is gone and there is nothing left to unlink.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } cleanup{temp};
  if (ctx.done()) return;
  if (::rename(temp.c_str(), target.c_str()) != 0) logFailure("rename", f.FileName);
}

Result<std::shared_ptr<GeoWarmup>> GeoStore::StartWarm(
    const Context&, const compiler::SOCKSEndpoint& inlet,
    const std::vector<desktopruntime::GeoRuleSetFile>& files) {
  // Success with a null pointer means there is nothing to warm, so callers must test the pointer
  // as well as the result.
  if (files.empty() || Ready(files)) return std::shared_ptr<GeoWarmup>();
  auto client =
      newGeoHTTPClient(inlet.Port, inlet.Username, inlet.Password, test_ ? &*test_ : nullptr);
  if (!client) return fail(client.error());
  // std::function needs copyable callables, and both callbacks use the same client, hence shared
  // ownership.
  std::shared_ptr<http::Client> shared(std::move(*client));
  return startWarm(
      files,
      [shared, host = admittedHost_](const Context& c, const std::string& url, std::int64_t size) {
        return httpGeoFetch(c, *shared, url, size, host);
      },
      [shared] { shared->closeIdleConnections(); });
}

std::shared_ptr<GeoWarmup> GeoStore::startWarm(std::vector<desktopruntime::GeoRuleSetFile> files,
                                               GeoFetch fetch, std::function<void()> onDone) {
  // Based on the background context, so the warm-up outlives the call that started it.
  const Context ctx = Context::withTimeout(Context::background(), kWarmLimit);
  Event done;
  auto warm = std::make_shared<Warmup>(ctx, done);
  // The captured self keeps the store alive while the thread runs; shared_from_this requires the
  // store to be owned by a shared_ptr.
  warm->task_ = std::thread([self = shared_from_this(), ctx, done, files = std::move(files),
                             fetch = std::move(fetch), onDone = std::move(onDone)] {
    self->Warm(ctx, files, fetch);
    // Runs before the event is set, so whoever sees the event knows this step is over too.
    if (onDone) onDone();
    ctx.cancel();
    done.set();
  });
  return warm;
}

}  // namespace qm::engine
