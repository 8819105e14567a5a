#pragma once
// Asks public address-echo services from which address the machine's HTTPS
// traffic leaves: every target of a round at once, the first usable address
// wins, up to five rounds two seconds apart.

#include <chrono>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

namespace qm::client {
class Scheduler;
}

namespace qm::client::network {

struct IpProbeRequest {
  QUrl url;
  // Through the local HTTP proxy inlet at 127.0.0.1:28990.
  bool useLocalProxy = false;
};

struct IpProbeOutcome {
  bool success = false;
  int attempts = 0;
  std::chrono::microseconds elapsed{0};
  std::optional<QString> ip;
  std::optional<QString> source;
  std::optional<QString> failureReason;
};

struct IpProbeSettings {
  int rounds = 5;
  std::chrono::milliseconds pauseBetweenRounds{2000};
  // The connection timeout and each of the three waits of one request.
  std::chrono::milliseconds requestTimeout{6000};
  // A body over this fails the request: the services are third parties.
  qsizetype maxBodyBytes = 1'048'576;
  quint16 localProxyPort = 28990;
};

// Never fails: every error becomes the failure reason ("no_probe_urls",
// "probe_failed", "status_<code>", "ip_parse_failed", "probe_error_<type>").
QCoro::Task<IpProbeOutcome> runParallelIpProbe(Scheduler& scheduler, QList<IpProbeRequest> requests,
                                               IpProbeSettings settings);
// With the default settings. An overload rather than a default argument: a
// default is built inside the caller's co_await expression.
QCoro::Task<IpProbeOutcome> runParallelIpProbe(Scheduler& scheduler,
                                               QList<IpProbeRequest> requests);

// The address a response body names, in the four forms the services use.
std::optional<QString> parseExternalIpProbeResponse(const QString& body);
// The trimmed text when it is a numeric IPv4 or IPv6 address.
std::optional<QString> normalizeExternalIpProof(const std::optional<QString>& value);

}  // namespace qm::client::network
