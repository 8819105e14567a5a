#pragma once
// Tests the user's network for four kinds of interference that matter to a
// VPN client: a foreign download that stalls after a few kilobytes, a STUN
// request that gets no answer, a system resolver that answers private or
// reserved addresses (or fails while encrypted DNS works), and TLS
// handshakes that fail only when they carry the session's server name. The
// checks run side by side, each bounded, and never fail: every failure
// becomes an outcome. The four network operations are replaceable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "client/app/core/network/tls_sni_probe.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::network {

enum class NetworkCheckOutcome { ok, restricted, unreachable, inconclusive };
QString name(NetworkCheckOutcome outcome);

struct NetworkCheckResult {
  NetworkCheckOutcome outcome = NetworkCheckOutcome::inconclusive;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  // {"outcome": <name>, ...details}.
  nlohmann::ordered_json toJson() const;
};

struct NetworkRestrictionReport {
  UtcInstant checkedAt;
  bool tunnelActive = false;
  NetworkCheckResult foreignThrottle;
  NetworkCheckResult udp;
  NetworkCheckResult dns;
  std::optional<NetworkCheckResult> sniFilter;

  bool allOk() const;
  bool anyRestricted() const;
  nlohmann::ordered_json toJson() const;
};

// The STUN server's name did not resolve.
class StunHostUnresolved : public ClientException {
 public:
  StunHostUnresolved();
  QString typeName() const override;
};

// The replaceable network operations.
struct NetworkRestrictionOperations {
  // Body bytes counted up to `limit`; a time-out answers the count so far.
  std::function<QCoro::Task<std::int64_t>(QUrl url, std::int64_t limit,
                                          std::chrono::milliseconds timeout)>
      readVolume;
  // The first datagram answered to `request`; raises StunHostUnresolved when
  // the host does not resolve and TimeoutException without an answer.
  std::function<QCoro::Task<QByteArray>(QString host, std::uint16_t port, QByteArray request,
                                        std::chrono::milliseconds timeout)>
      stunExchange;
  // Address texts from the platform resolver.
  std::function<QCoro::Task<QStringList>(QString domain, std::chrono::milliseconds timeout)>
      systemLookup;
  // IPv4 address texts over DNS-over-HTTPS.
  std::function<QCoro::Task<QStringList>(QString domain)> encryptedLookup;
};

// The three DNS-over-HTTPS resolvers, in the order they are asked.
QList<QUrl> defaultDohEndpoints();

QByteArray buildStunBindingRequest();
bool isStunBindingSuccess(const QByteArray& response, const QByteArray& request);
bool isSinkholeIpv4(const QString& address);
// The first non-empty answer of the resolvers in order; when none answered,
// the last error is raised, else the empty list.
QCoro::Task<QStringList> lookupEncryptedWithFallback(Scheduler& scheduler, QString domain,
                                                     QList<QUrl> endpoints);
// Over defaultDohEndpoints().
QCoro::Task<QStringList> lookupEncryptedWithFallback(Scheduler& scheduler, QString domain);

// The default operations, on `scheduler`'s timers.
NetworkRestrictionOperations defaultNetworkRestrictionOperations(Scheduler& scheduler);

class NetworkRestrictionCheck {
 public:
  // The session's server name (or a public site name) and the numeric
  // address of a resolver that also serves TLS on port 443.
  NetworkRestrictionCheck(Scheduler& scheduler, QString serverName, QString probeAddress);

  QCoro::Task<NetworkRestrictionReport> run(bool tunnelActive);
  QCoro::Task<NetworkCheckResult> checkForeignThrottle();
  QCoro::Task<NetworkCheckResult> checkUdp();
  QCoro::Task<NetworkCheckResult> checkDns();
  QCoro::Task<NetworkCheckResult> checkSniFilter();

  // Settings with their defaults; the public host names are build settings.
  QStringList sniControlNames;
  std::uint16_t sniPort = TlsSniProbe::kDefaultPort;
  QString stunHost;
  std::uint16_t stunPort = 3478;
  QStringList dnsTestDomains;
  std::chrono::milliseconds perCheckBound{20'000};
  QUrl downloadUrl;
  NetworkRestrictionOperations operations;

 private:
  QCoro::Task<NetworkCheckResult> bounded(QCoro::Task<NetworkCheckResult> check);

  Scheduler* scheduler_;
  QString serverName_;
  QString probeAddress_;
};

}  // namespace qm::client::network
