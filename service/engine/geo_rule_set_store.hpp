// The geo rule-set store: the core's geoip.dat and geosite.dat in its asset
// directory, checked against the runtime bundle's size and SHA-256, and a
// warm-up that fetches missing or outdated files through the session's
// SOCKS inlet, only from the admitted download host, and puts each in place
// by rename once it is verified.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "service/engine/dnsforwarder/forwarder.hpp"
#include "service/engine/xray_supervisor.hpp"

namespace qm::http {
class Client;
}

namespace qm::engine {

// (context, URL, expected size) -> the bytes.
using GeoFetch =
    std::function<Result<std::string>(const Context&, const std::string&, std::int64_t)>;

// 64 lower-case hex digits of the SHA-256 digest.
std::string hashHex(std::string_view bytes);

// GET of an admitted geo file: https, no user information, no port, the
// admitted host exactly, an expected size of 1..4,194,304 bytes. At most
// size + 1 bytes of a 200 body are returned; any other status fails.
Result<std::string> httpGeoFetch(const Context& ctx, http::Client& client, const std::string& url,
                                 std::int64_t expectedSize, std::string_view admittedHost);

// The warm-up's HTTPS client through the session SOCKS inlet.
Result<std::unique_ptr<http::Client>> newGeoHTTPClient(
    std::int64_t port, const std::string& user, const std::string& password,
    const dnsforwarder::HTTPSTestTransport* test = nullptr);

class GeoStore final : public GeoRuleSetStore, public std::enable_shared_from_this<GeoStore> {
 public:
  // dir: the absolute asset directory. admittedHost empty: the build's
  // download origin. test: the test-only transport seam.
  GeoStore(std::string dir, std::function<void(std::string_view)> logger,
           std::string admittedHost = {},
           std::optional<dnsforwarder::HTTPSTestTransport> test = std::nullopt);

  bool Ready(const std::vector<desktopruntime::GeoRuleSetFile>& files) override;
  Result<std::shared_ptr<GeoWarmup>> StartWarm(
      const Context& ctx, const compiler::SOCKSEndpoint& inlet,
      const std::vector<desktopruntime::GeoRuleSetFile>& files) override;

  // Fetches what does not match, one file after the other; warm-ups of one
  // store never overlap.
  void Warm(const Context& ctx, const std::vector<desktopruntime::GeoRuleSetFile>& files,
            const GeoFetch& fetch);
  bool matches(const desktopruntime::GeoRuleSetFile& file) const;
  // The warm-up task over any fetch; afterwards runs onDone. StartWarm
  // uses it with the HTTPS fetch through the inlet.
  std::shared_ptr<GeoWarmup> startWarm(std::vector<desktopruntime::GeoRuleSetFile> files,
                                       GeoFetch fetch, std::function<void()> onDone = {});

 private:
  void ensure(const Context& ctx, const GeoFetch& fetch, const desktopruntime::GeoRuleSetFile& f);
  void logFailure(std::string_view stage, std::string_view fileName) const;

  const std::string dir_;
  const std::function<void(std::string_view)> logger_;
  const std::string admittedHost_;
  const std::optional<dnsforwarder::HTTPSTestTransport> test_;
  std::mutex mu_;
};

}  // namespace qm::engine
