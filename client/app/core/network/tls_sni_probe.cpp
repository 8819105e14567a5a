/*
 * Builds two ClientHello records, sends them over separate direct connections and turns the two
 * outcomes into one verdict. probe starts both attempts; attempt runs the handshake runner under a
 * time-out and judges the returned prefix with isValidServerHello. The socket runner connects,
 * writes and then waits in readResponsePrefix, where Qt signals settle a shared result. A socket
 * can be deleted while a coroutine is suspended, so it is held through QPointer and tested again
 * after a wait. Network failures travel as exceptions up to attempt, which turns them into a
 * failed outcome.
 */
#include "client/app/core/network/tls_sni_probe.hpp"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/value_hash.hpp"

namespace qm::client::network {
namespace {

// Five bytes of record header plus the first byte of the message inside, as far as
// isValidServerHello looks.
constexpr qsizetype kPrefixBytes = 6;
// The largest name whose lengths still fit the record's 16-bit length field
// (record length = 149 + n).
constexpr qsizetype kMaxNameBytes = 0xFFFF - 149;

// Appends the low 16 bits, high byte first: 160 becomes 00 A0. Higher bits are dropped without an
// error, so lengths must stay within 0xFFFF; kMaxNameBytes ensures that for buildClientHello.
void put16(QByteArray& out, qsizetype value) {
  out.append(static_cast<char>((value >> 8) & 0xFF));
  out.append(static_cast<char>(value & 0xFF));
}

void put24(QByteArray& out, qsizetype value) {
  out.append(static_cast<char>((value >> 16) & 0xFF));
  put16(out, value);
}

void putBytes(QByteArray& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.append(static_cast<char>(b));
}

// Disconnects the listed connections when a wait ends, whichever way.
struct Connections {
  std::vector<QMetaObject::Connection> list;
  // Without this, connectTo's error handler would still fire during the later read.
  ~Connections() {
    for (const auto& c : list) QObject::disconnect(c);
  }
};

QCoro::Task<void> connectTo(QPointer<QTcpSocket> socket, QString address, std::uint16_t port) {
  const QHostAddress host(address);
  // Host names are refused here, so no name lookup takes part in the measurement.
  if (host.isNull()) throw SocketException(QStringLiteral("Not a numeric address"));
  SharedResult<void> connected;
  {
    Connections c;
    c.list.push_back(QObject::connect(socket, &QTcpSocket::connected, socket,
                                      [connected]() mutable { connected.setValue(); }));
    c.list.push_back(QObject::connect(
        socket, &QAbstractSocket::errorOccurred, socket, [connected, socket]() mutable {
          connected.setException(std::make_exception_ptr(SocketException(
              socket ? socket->errorString() : QStringLiteral("Connection failed"))));
        }));
    // A socket deleted during the wait may send neither of the other signals; this keeps the
    // coroutine from waiting for good.
    c.list.push_back(QObject::connect(socket, &QObject::destroyed, [connected]() mutable {
      connected.setException(
          std::make_exception_ptr(SocketException(QStringLiteral("Connection closed"))));
    }));
    // Started after the handlers are in place, so a signal emitted at once is not missed.
    socket->connectToHost(host, port);
    co_await connected.get();
  }
}

QCoro::Task<QByteArray> connectWriteRead(QPointer<QTcpSocket> socket, QString address,
                                         std::uint16_t port, QByteArray bytes) {
  co_await connectTo(socket, address, port);
  if (!socket) throw SocketException(QStringLiteral("Connection closed"));
  // write returns how many bytes it took, or -1; a partly queued hello could not be judged by its
  // answer.
  if (socket->write(bytes) != bytes.size()) throw SocketException(socket->errorString());
  socket->flush();
  co_return co_await TlsSniProbe::readResponsePrefix(*socket);
}

// The socket has no parent, so the Destroy guard ends it on return and on exception alike. Its
// deletion also settles a wait that is still pending, through the destroyed handlers. A negative
// budget becomes zero.
QCoro::Task<QByteArray> runSocketHandshake(Scheduler& scheduler, QString address,
                                           std::uint16_t port, QByteArray bytes,
                                           std::chrono::milliseconds budget) {
  QPointer<QTcpSocket> socket = new QTcpSocket();
  // An application-wide proxy would otherwise carry the connection, and the result would describe
  // its route instead of the direct one.
  socket->setProxy(QNetworkProxy::NoProxy);
  struct Destroy {
    QPointer<QTcpSocket> socket;
    ~Destroy() {
      if (!socket) return;
      socket->abort();
      // Later: this may run inside one of the socket's own signals.
      socket->deleteLater();
    }
  } destroy{socket};
  // One budget for connect, write and read: each step has what remains.
  co_return co_await withTimeout(scheduler, connectWriteRead(socket, address, port, bytes),
                                 std::max(budget, std::chrono::milliseconds{0}),
                                 QStringLiteral("TLS probe timed out"));
}

}  // namespace

// These strings also go into toJson, so renaming one changes that output. Values outside the
// enumeration share the last return with inconclusive.
QString name(SniProbeVerdict verdict) {
  switch (verdict) {
    case SniProbeVerdict::bothReachable:
      return QStringLiteral("bothReachable");
    case SniProbeVerdict::sniBlockedIpReachable:
      return QStringLiteral("sniBlockedIpReachable");
    case SniProbeVerdict::ipUnreachable:
      return QStringLiteral("ipUnreachable");
    case SniProbeVerdict::inconclusive:
      break;
  }
  return QStringLiteral("inconclusive");
}

nlohmann::ordered_json TlsClientHelloFragmentPolicy::toXrayFragmentJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["packets"] = packets.toStdString();
  out["length"] = length.toStdString();
  out["interval"] = interval.toStdString();
  return out;
}

std::size_t TlsClientHelloFragmentPolicy::hash() const {
  return hashAll(packets, length, interval);
}

std::optional<TlsClientHelloFragmentPolicy> SniProbeResult::recommendedFragmentPolicy() const {
  // With this verdict the address answers TLS properly but the named hello fails; the other
  // verdicts do not show that.
  if (verdict != SniProbeVerdict::sniBlockedIpReachable) return std::nullopt;
  return TlsClientHelloFragmentPolicy{};
}

nlohmann::ordered_json SniProbeResult::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["verdict"] = name(verdict).toStdString();
  out["with_sni_succeeded"] = withSniSucceeded;
  out["without_sni_succeeded"] = withoutSniSucceeded;
  // A latency exists only for a successful attempt; otherwise the key is left out rather than
  // written as null.
  if (withSniLatencyMs) out["with_sni_latency_ms"] = *withSniLatencyMs;
  if (withoutSniLatencyMs) out["without_sni_latency_ms"] = *withoutSniLatencyMs;
  const auto policy = recommendedFragmentPolicy();
  out["recommends_sni_rotation_or_fragmentation"] = policy.has_value();
  if (policy) out["recommended_fragment_policy"] = policy->toXrayFragmentJson();
  return out;
}

// Keeps a pointer to the scheduler, which must outlive the probe and its running tasks. An empty
// runner is replaced here, so attempt can call runner_ without a check.
TlsSniProbe::TlsSniProbe(Scheduler& scheduler, TlsHandshakeRunner runner,
                         std::chrono::milliseconds attemptTimeout, std::uint16_t port)
    : scheduler_(&scheduler),
      runner_(runner ? std::move(runner) : socketRunner(scheduler)),
      attemptTimeout_(attemptTimeout),
      port_(port) {}

QByteArray TlsSniProbe::buildClientHello(const std::optional<QString>& serverName) {
  const QByteArray name = serverName ? trimUnicode(*serverName).toUtf8() : QByteArray();
  if (name.size() > kMaxNameBytes) {
    throw ArgumentError(QStringLiteral("serverName"), QStringLiteral("serverName is too long"));
  }
  QByteArray extensions;
  if (!name.isEmpty()) {
    // Three nested lengths, each counting what follows it: for an 11-byte name they are 16 for the
    // extension, 14 for the list and 11 for the name. They count UTF-8 bytes, not characters.
    put16(extensions, 0x0000);
    put16(extensions, name.size() + 5);
    put16(extensions, name.size() + 3);
    extensions.append('\0');
    put16(extensions, name.size());
    extensions.append(name);
  }
  // These blocks carry their lengths as literal bytes, so changing one means recounting by hand.
  // With the zeros appended last they take 81 bytes.
  putBytes(extensions, {0x00, 0x0A, 0x00, 0x08, 0x00, 0x06, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x18});
  putBytes(extensions, {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
  putBytes(extensions, {0x00, 0x0D, 0x00, 0x08, 0x00, 0x06, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01});
  putBytes(extensions, {0x00, 0x2B, 0x00, 0x05, 0x04, 0x03, 0x04, 0x03, 0x03});
  // The declared 0x0020 = 32 bytes are the closing 0x09 plus the 31 zeros appended next; 0x0024
  // and 0x0026 count them too.
  putBytes(extensions, {0x00, 0x33, 0x00, 0x26, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20, 0x09});
  extensions.append(QByteArray(31, '\0'));

  QByteArray body;
  putBytes(body, {0x03, 0x03});
  // Fixed bytes instead of random ones, so the two hellos of a probe differ just in the name
  // extension and the lengths around it.
  for (int i = 1; i <= 32; ++i) body.append(static_cast<char>(i));
  body.append('\0');
  putBytes(body, {0x00, 0x0E, 0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0xC0, 0x2F, 0xC0, 0x2B, 0xC0,
                  0x30, 0xC0, 0x2C});
  putBytes(body, {0x01, 0x00});
  put16(body, extensions.size());
  body.append(extensions);

  QByteArray record;
  putBytes(record, {0x16, 0x03, 0x01});
  // The 4 covers the message type byte and the 24-bit length. Without a name the body is 136
  // bytes, giving 140 here and 145 in total; an 11-byte name gives 156, 160 and 165.
  put16(record, body.size() + 4);
  record.append('\x01');
  put24(record, body.size());
  record.append(body);
  return record;
}

// The declared length need only be non-zero, since the rest is not read. 16 03 03 00 7A 02 passes;
// the alert 15 03 03 00 02 02 fails on its first byte although its last one matches.
bool TlsSniProbe::isValidServerHello(const QByteArray& bytes) {
  if (bytes.size() < kPrefixBytes) return false;
  const auto at = [&](int i) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
  };
  const unsigned version = (at(1) << 8) | at(2);
  const unsigned length = (at(3) << 8) | at(4);
  return at(0) == 0x16 && version >= 0x0301 && version <= 0x0303 && length != 0 && at(5) == 0x02;
}

QCoro::Task<QByteArray> TlsSniProbe::readResponsePrefix(QAbstractSocket& socket) {
  struct State {
    SharedResult<QByteArray> result;
    QByteArray prefix;
  };
  auto state = std::make_shared<State>();
  QPointer<QAbstractSocket> guarded = &socket;
  // Takes no more than the prefix still needs; the rest stays unread.
  const auto take = [state, guarded] {
    if (!guarded || state->result.isCompleted() || !guarded->isReadable()) return;
    // If 4 bytes arrive and then 10, this reads 4 and then 2.
    state->prefix.append(guarded->read(kPrefixBytes - state->prefix.size()));
    if (state->prefix.size() >= kPrefixBytes) state->result.setValue(state->prefix);
  };
  // Bytes can still be buffered when the connection ends, so they are taken first. take may have
  // completed the result already, so SharedResult has to accept a second set.
  const auto end = [state, take] {
    take();
    state->result.setValue(state->prefix);
  };
  Connections c;
  c.list.push_back(QObject::connect(&socket, &QIODevice::readyRead, &socket, take));
  c.list.push_back(QObject::connect(&socket, &QAbstractSocket::disconnected, &socket, end));
  // take is not used here: when destroyed fires, the socket part of the object is already gone.
  c.list.push_back(QObject::connect(&socket, &QObject::destroyed,
                                    [state] { state->result.setValue(state->prefix); }));
  c.list.push_back(QObject::connect(
      &socket, &QAbstractSocket::errorOccurred, &socket,
      [state, take, guarded](QAbstractSocket::SocketError error) {
        take();
        // A peer that closes or resets ends the stream: what arrived counts.
        if (error == QAbstractSocket::RemoteHostClosedError || !state->prefix.isEmpty()) {
          state->result.setValue(state->prefix);
          return;
        }
        state->result.setException(std::make_exception_ptr(SocketException(
            guarded ? guarded->errorString() : QStringLiteral("Connection closed"))));
      }));
  // Data may have arrived before the handlers existed, and readyRead is not repeated for it.
  take();
  // A socket that has already closed may send no further signal, so the wait is settled here.
  if (!state->result.isCompleted() && socket.state() != QAbstractSocket::ConnectedState) {
    state->result.setValue(state->prefix);
  }
  co_return co_await state->result.get();
}

TlsHandshakeRunner TlsSniProbe::socketRunner(Scheduler& scheduler) {
  // The lambda is not a coroutine: it passes its arguments into the frame of runSocketHandshake,
  // so a suspended handshake does not depend on the closure.
  Scheduler* s = &scheduler;
  return
      [s](QString address, std::uint16_t port, QByteArray bytes, std::chrono::milliseconds budget) {
        return runSocketHandshake(*s, std::move(address), port, std::move(bytes), budget);
      };
}

QCoro::Task<TlsSniProbe::Attempt> TlsSniProbe::attempt(QString address, QByteArray hello) {
  Stopwatch stopwatch(*scheduler_);
  stopwatch.start();
  Attempt out;
  try {
    // The runner receives the budget as well, but a supplied one may ignore it; the outer time-out
    // still applies.
    const QByteArray prefix = co_await withTimeout(
        *scheduler_, runner_(address, port_, hello, attemptTimeout_), attemptTimeout_);
    if (isValidServerHello(prefix)) {
      out.succeeded = true;
      out.receivedResponse = true;
      out.latencyMs = stopwatch.elapsedMilliseconds().count();
    } else {
      // An alert or a reply of one to five bytes counts as a response without success; an empty
      // prefix means the stream ended silently.
      out.receivedResponse = !prefix.isEmpty();
    }
  } catch (...) {
    // Errors and time-outs are failed attempts without a response.
  }
  co_return out;
}

QCoro::Task<SniProbeResult> TlsSniProbe::probe(QString address, QString serverName) {
  const QString name = trimUnicode(serverName);
  if (name.isEmpty()) {
    throw ArgumentError(QStringLiteral("serverName"),
                        QStringLiteral("serverName must not be empty"));
  }
  const QByteArray named = buildClientHello(name);
  const QByteArray unnamed = buildClientHello(std::nullopt);
  // Both attempts are created before either is awaited, so they share the waiting time instead of
  // adding it up.
  auto withName = SharedResult<Attempt>::fromTask(attempt(address, named));
  auto withoutName = SharedResult<Attempt>::fromTask(attempt(address, unnamed));
  const Attempt with = co_await withName.get();
  const Attempt without = co_await withoutName.get();

  SniProbeResult result;
  result.withSniSucceeded = with.succeeded;
  result.withoutSniSucceeded = without.succeeded;
  result.withSniLatencyMs = with.latencyMs;
  result.withoutSniLatencyMs = without.latencyMs;
  // Success of the unnamed hello alone means blocked, even if the named one drew some other reply.
  // Success of the named hello alone is inconclusive, as is a pair of failures where at least one
  // got bytes back. Unreachable needs silence or errors on both.
  if (with.succeeded && without.succeeded) {
    result.verdict = SniProbeVerdict::bothReachable;
  } else if (without.succeeded) {
    result.verdict = SniProbeVerdict::sniBlockedIpReachable;
  } else if (with.succeeded || with.receivedResponse || without.receivedResponse) {
    result.verdict = SniProbeVerdict::inconclusive;
  } else {
    result.verdict = SniProbeVerdict::ipUnreachable;
  }
  co_return result;
}

}  // namespace qm::client::network
