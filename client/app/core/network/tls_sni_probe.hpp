#pragma once
// Tells whether a network filters TLS by the announced server name: two
// hand-built ClientHello messages, one with a server name and one without,
// go to the same address at the same time, and the verdict compares whether
// a server hello comes back to each. Only the first six bytes of an answer
// are read; no handshake is ever completed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <nlohmann/json_fwd.hpp>

class QAbstractSocket;

namespace qm::client {
class Scheduler;
}

namespace qm::client::network {

enum class SniProbeVerdict { bothReachable, sniBlockedIpReachable, ipUnreachable, inconclusive };
QString name(SniProbeVerdict verdict);

// The ClientHello fragmentation the Xray core is asked for when named
// handshakes are filtered. Every instance carries the same three values.
struct TlsClientHelloFragmentPolicy {
  QString packets = QStringLiteral("tlshello");
  QString length = QStringLiteral("80-250");
  QString interval = QStringLiteral("10-100");

  nlohmann::ordered_json toXrayFragmentJson() const;
  std::size_t hash() const;
  bool operator==(const TlsClientHelloFragmentPolicy&) const = default;
};

struct SniProbeResult {
  SniProbeVerdict verdict = SniProbeVerdict::inconclusive;
  bool withSniSucceeded = false;
  bool withoutSniSucceeded = false;
  std::optional<std::int64_t> withSniLatencyMs;
  std::optional<std::int64_t> withoutSniLatencyMs;

  std::optional<TlsClientHelloFragmentPolicy> recommendedFragmentPolicy() const;
  nlohmann::ordered_json toJson() const;
  bool operator==(const SniProbeResult&) const = default;
};

// Sends `bytes` to `address`:`port` and answers the first bytes of the
// reply, all within `budget`.
using TlsHandshakeRunner = std::function<QCoro::Task<QByteArray>(
    QString address, std::uint16_t port, QByteArray bytes, std::chrono::milliseconds budget)>;

class TlsSniProbe {
 public:
  static constexpr std::chrono::milliseconds kAttemptTimeout{3000};
  static constexpr std::uint16_t kDefaultPort = 443;

  // Without a runner the probe uses the socket runner. The port is 443 in
  // the product; tests point it at a loopback listener.
  explicit TlsSniProbe(Scheduler& scheduler, TlsHandshakeRunner runner = {},
                       std::chrono::milliseconds attemptTimeout = kAttemptTimeout,
                       std::uint16_t port = kDefaultPort);

  // Raises ArgumentError on `serverName` for a blank name, before anything
  // is sent; every other failure becomes the verdict.
  QCoro::Task<SniProbeResult> probe(QString address, QString serverName);

  // One TLS record; the server_name extension only for a name that is not
  // blank after trimming. A name too long for the record's length fields
  // raises ArgumentError.
  static QByteArray buildClientHello(const std::optional<QString>& serverName);
  static bool isValidServerHello(const QByteArray& bytes);
  // Up to six bytes: fewer when the stream ends first.
  static QCoro::Task<QByteArray> readResponsePrefix(QAbstractSocket& socket);
  // Opens a TCP connection, writes the bytes and reads the prefix within the
  // budget; the connection is destroyed on every path.
  static TlsHandshakeRunner socketRunner(Scheduler& scheduler);

 private:
  struct Attempt {
    bool succeeded = false;
    bool receivedResponse = false;
    std::optional<std::int64_t> latencyMs;
  };
  QCoro::Task<Attempt> attempt(QString address, QByteArray hello);

  Scheduler* scheduler_;
  TlsHandshakeRunner runner_;
  std::chrono::milliseconds attemptTimeout_;
  std::uint16_t port_;
};

}  // namespace qm::client::network
