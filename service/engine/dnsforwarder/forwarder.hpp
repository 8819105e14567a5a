// The DNS filtering forwarder: plain DNS over UDP on 127.0.0.1, passed on
// as DNS over HTTPS to the filtering resolvers of a session, with failover
// between resolvers and groups, health checks that lead back to a better
// resolver, and a count of the primary resolvers' block signals.
//
// Lock order: callers holding the supervisor's lock may take this one's,
// never the reverse. The lock is never held during network traffic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock/clock.hpp"
#include "common/context/context.hpp"
#include "common/error/error.hpp"

namespace desktopruntime {
struct DNSFiltering;
}

namespace qm::engine::dnsforwarder {

// One resolver's exchange of a query for an answer. Failures carry the
// texts "dns_filtering_invalid_query", "dns_filtering_invalid_request",
// "dns_filtering_transport_failed", "dns_filtering_invalid_response" or
// "dns_filtering_server_failed".
class ResolverExchange {
 public:
  virtual ~ResolverExchange() = default;
  virtual Result<std::string> exchange(const Context& ctx, std::string_view query) = 0;
  virtual void closeIdleConnections() {}
};

struct FilteringResolver {
  int group = 0;
  std::string address;
  std::shared_ptr<ResolverExchange> client;
};

// Tests only: trust a test CA and send the connections for one host name
// (any host when empty) to a loopback port through the SOCKS inlet.
struct HTTPSTestTransport {
  std::string caFile;
  std::string host;
  std::uint16_t port = 0;
};

struct SOCKSAccount {
  std::int64_t port = 0;
  std::string user;
  std::string password;
};

// The checked DNS-over-HTTPS exchange with one resolver URL over the SOCKS
// inlet, every connection going to the bootstrap address.
Result<std::shared_ptr<ResolverExchange>> newDoHResolver(const std::string& url,
                                                         const std::string& bootstrap,
                                                         const SOCKSAccount& socks,
                                                         const HTTPSTestTransport* test = nullptr);

// The resolver list of a block: groups in order, within a group its secure
// servers, within those the group's bootstrap servers.
Result<std::vector<FilteringResolver>> buildResolvers(const desktopruntime::DNSFiltering& block,
                                                      const SOCKSAccount& socks,
                                                      const HTTPSTestTransport* test = nullptr);

struct ForwarderOptions {
  // Queries handled at once; datagrams beyond it are dropped unanswered
  // (the core asks again), so a local flood cannot pile up work.
  std::size_t maxInFlight = 64;
  bool countShield = true;
};

class Forwarder {
 public:
  static Result<std::shared_ptr<Forwarder>> create(std::vector<FilteringResolver> resolvers,
                                                   ForwarderOptions options = {});
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  std::uint16_t Port() const { return port_; }
  // Starts a health check in its own task when none runs, the forwarder is
  // open and the previous check began at least 30 s ago on ctx's clock.
  void ScheduleHealthCheck(const Context& ctx);
  bool Degraded() const;
  std::int64_t ShieldBlockedResponses() const { return shieldBlocked_.load(); }
  // Final: in-flight queries and checks end, the socket closes.
  void Close();

  // One query through the resolvers, failing over as needed.
  Result<std::string> exchange(std::string_view query);
  // The health check itself, run synchronously.
  void checkHealth(const Context& ctx);
  std::size_t selected() const;
  bool healthCheckRunning() const;
  // Queries dropped because every slot was busy.
  std::uint64_t droppedQueries() const;

 private:
  struct Intake;

  Forwarder(std::vector<FilteringResolver> resolvers, ForwarderOptions options);
  void work();
  void stopIntake();
  std::optional<std::string> replyTo(std::string_view query);
  void select(std::size_t i);
  void observe(std::size_t i, std::string_view answer);
  bool answers(const Context& ctx, std::size_t i);

  const std::vector<FilteringResolver> clients_;
  const bool countShield_;
  std::atomic<std::int64_t> shieldBlocked_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  Context sessionContext_;
  // The threads taking turns at the socket and answering (see work()).
  std::unique_ptr<Intake> intake_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  bool degraded_ = false;
  bool selectedUnhealthy_ = false;
  std::size_t selected_ = 0;
  std::ptrdiff_t recoveryCandidate_ = 0;
  int recoveryStreak_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<TimePoint> nextProbe_;
  bool closed_ = false;
  bool probing_ = false;
  std::thread prober_;
  std::mutex closeMu_;
};

}  // namespace qm::engine::dnsforwarder
