/*
 * Runs a set of network probes side by side and condenses each into ok, restricted, unreachable or
 * inconclusive. The probes cover a bounded download, a STUN exchange over UDP, system against
 * encrypted name lookup and, when a server name is set, TLS probes with different names. The check
 * methods reach the network through replaceable operations, except the TLS one, which builds its
 * own probe. Failures travel as exceptions up to the check, which turns them into an outcome; a
 * time limit around each check catches what is left. A report therefore comes out even when every
 * probe fails.
 */
#include "client/app/core/network/network_restriction_check.hpp"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QUdpSocket>
#include <QUrlQuery>

#include <memory>

#include "client/app/core/network/control_plane_http.hpp"
#include "client/core/async.hpp"
#include "client/core/ip_literal.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/unicode_text.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::network {
namespace {

using std::chrono::milliseconds;
using Json = nlohmann::ordered_json;

// The same amount is written into the download URL's query in the constructor. The two must change
// together: if the server were asked for less, the download check could not reach ok.
constexpr std::int64_t kDownloadBytes = 65536;
constexpr milliseconds kDownloadTimeout{6000};
constexpr milliseconds kStunTimeout{3000};
constexpr milliseconds kLookupTimeout{4000};
constexpr milliseconds kDohTimeout{4000};
constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

// Splits a comma-separated build setting. Empty parts go in the split, parts made only of blanks
// after trimming, so " a, ,b" gives "a" and "b".
QStringList settingList(std::string_view text) {
  QStringList out;
  for (const QString& part : QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                                 .split(u',', Qt::SkipEmptyParts)) {
    const QString trimmed = trimUnicode(part);
    if (!trimmed.isEmpty()) out.append(trimmed);
  }
  return out;
}

QString settingText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

NetworkCheckResult result(NetworkCheckOutcome outcome, Json details = Json::object()) {
  return NetworkCheckResult{outcome, std::move(details)};
}

// Socket-level failures of the network layer, as opposed to TLS, protocol
// and content errors.
bool isSocketError(QNetworkReply::NetworkError code) {
  switch (code) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
      return true;
    default:
      return false;
  }
}

// Counts the body bytes that arrive, up to limit, and answers the count instead of failing when
// the transfer merely stalls. The timer, the reply's signals and this coroutine meet in State;
// whichever completes its result first ends the wait.
QCoro::Task<std::int64_t> defaultReadVolume(Scheduler& scheduler, QUrl url, std::int64_t limit,
                                            milliseconds timeout) {
  struct State {
    SharedResult<std::int64_t> result;
    std::int64_t count = 0;
    TimerHandle timer;
  };
  auto client = QuellmarkTunnelHttpProxy::create(timeout);
  // Closes the client on every way out, exceptions included. It is declared before the state, so
  // the state is released first and signals raised by the closing do not find it through this
  // coroutine.
  struct Close {
    std::shared_ptr<ControlPlaneHttpClient> client;
    ~Close() { client->close(true); }
  } close{client};
  auto state = std::make_shared<State>();
  // Callbacks hold the state weakly, so one that fires after the coroutine has ended finds nothing
  // and returns.
  std::weak_ptr<State> weak = state;
  // Each wait (the head, then every next piece of the body) may take at
  // most the timeout; running out answers what arrived.
  const auto arm = [weak, &scheduler, timeout] {
    auto s = weak.lock();
    if (!s) return;
    // The previous timer has to go first, or it would end the transfer although new data had just
    // arrived. Since each piece restarts the wait, a slow but steady download can last much longer
    // than one timeout.
    s->timer.cancel();
    s->timer = scheduler.singleShot(timeout, [weak] {
      if (auto t = weak.lock()) t->result.setValue(t->count);
    });
  };
  QNetworkRequest request(url);
  // Redirects are not followed and the cache is neither read nor filled, so the bytes counted come
  // from this host over the network.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  QPointer<QNetworkReply> reply = client->manager().get(request);
  client->track(reply);
  arm();
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, arm);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak, reply, limit, arm] {
    auto s = weak.lock();
    if (!s || s->result.isCompleted() || !reply) return;
    // Reading only what is missing keeps the count from passing the limit: with 60000 counted and
    // 10000 waiting, 5536 are read and the result completes at 65536.
    s->count += reply->read(limit - s->count).size();
    if (s->count >= limit) {
      s->result.setValue(s->count);
      return;
    }
    arm();
  });
  std::weak_ptr<ControlPlaneHttpClient> owner = client;
  QObject::connect(reply, &QNetworkReply::finished, reply, [weak, reply, owner, limit] {
    if (auto c = owner.lock()) c->untrack(reply);
    // Deferred because this runs inside the reply's own signal.
    reply->deleteLater();
    auto s = weak.lock();
    if (!s || s->result.isCompleted()) return;
    // Picks up bytes that were still buffered when the reply ended, before the error is judged.
    s->count += reply->read(limit - s->count).size();
    const auto code = reply->error();
    // Qt numbers network and proxy errors 1 to 199. HTTP status errors such as 404 lie above that
    // and count as a normal end of the body.
    const bool transportFailure = (static_cast<int>(code) >= 1 && static_cast<int>(code) <= 199) ||
                                  code == QNetworkReply::ProtocolFailure ||
                                  code == QNetworkReply::UnknownServerError;
    if (!transportFailure || code == QNetworkReply::TimeoutError) {
      // The body ended (the status code is not examined) or timed out.
      s->result.setValue(s->count);
    } else if (isSocketError(code) && s->count > 0) {
      s->result.setValue(s->count);
    } else {
      s->result.setException(
          isSocketError(code)
              ? std::make_exception_ptr(SocketException(reply->errorString()))
              : std::make_exception_ptr(HttpProtocolException(reply->errorString())));
    }
  });
  const std::int64_t count = co_await state->result.get();
  // The last armed timer may still be pending when the limit or the end of the body completed the
  // result.
  state->timer.cancel();
  co_return count;
}

// Resolves a name through the system resolver and returns the addresses as text. A resolver error
// raises SocketException, running out of time raises TimeoutException.
QCoro::Task<QStringList> lookupHost(Scheduler& scheduler, QString host, milliseconds timeout) {
  SharedResult<QStringList> result;
  // Context object for the callback: once it is destroyed with this coroutine, Qt no longer
  // delivers the answer.
  auto guard = std::make_shared<QObject>();
  const int id = QHostInfo::lookupHost(host, guard.get(), [result](const QHostInfo& info) mutable {
    if (info.error() != QHostInfo::NoError) {
      result.setException(std::make_exception_ptr(SocketException(info.errorString())));
      return;
    }
    QStringList addresses;
    for (const QHostAddress& a : info.addresses()) addresses.append(a.toString());
    result.setValue(addresses);
  });
  // Runs when the time is up: it cancels the pending lookup and supplies the exception that the
  // waiting side receives.
  std::function<std::exception_ptr()> abortLookup = [id] {
    QHostInfo::abortHostLookup(id);
    return std::make_exception_ptr(TimeoutException(QStringLiteral("Host lookup timed out")));
  };
  co_return co_await awaitWithin(scheduler, result, timeout, std::move(abortLookup));
}

// Sends one datagram and returns the first one that comes back, without judging its content;
// checkUdp does that. Lookup and answer each get the full timeout, so with 3 seconds the exchange
// can take about 6.
QCoro::Task<QByteArray> defaultStunExchange(Scheduler& scheduler, QString host, std::uint16_t port,
                                            QByteArray request, milliseconds timeout) {
  QStringList addresses;
  try {
    addresses = co_await lookupHost(scheduler, host, timeout);
  } catch (...) {
    throw StunHostUnresolved();
  }
  if (addresses.isEmpty()) throw StunHostUnresolved();
  // Deleted later: the answer may resume this task inside the socket's own
  // signal, and the socket must outlive that signal.
  struct DeleteLater {
    void operator()(QUdpSocket* s) const {
      // Disconnecting first keeps the readyRead handler from running again while the socket waits
      // for its deletion.
      s->disconnect();
      s->close();
      s->deleteLater();
    }
  };
  std::unique_ptr<QUdpSocket, DeleteLater> socket(new QUdpSocket());
  // The datagram has to leave directly, since an application-wide proxy would otherwise be the
  // thing measured.
  socket->setProxy(QNetworkProxy::NoProxy);
  if (!socket->bind(QHostAddress::AnyIPv4, 0)) throw SocketException(socket->errorString());
  SharedResult<QByteArray> answer;
  QObject::connect(
      socket.get(), &QUdpSocket::readyRead, socket.get(), [answer, s = socket.get()]() mutable {
        if (!s->hasPendingDatagrams()) return;
        // The pending size can be -1, so it is raised to 0 before it becomes an array length.
        QByteArray datagram(static_cast<qsizetype>(std::max<qint64>(s->pendingDatagramSize(), 0)),
                            '\0');
        s->readDatagram(datagram.data(), datagram.size());
        // Last: this may end the exchange.
        answer.setValue(datagram);
      });
  // A datagram sent only in part counts as a local failure, which checkUdp reports as
  // inconclusive, not as restricted.
  if (socket->writeDatagram(request, QHostAddress(addresses.first()), port) != request.size()) {
    throw SocketException(socket->errorString());
  }
  // The wait ends the answer itself, so nothing is left waiting on it.
  co_return co_await awaitWithin(scheduler, answer, timeout, [] {
    return std::make_exception_ptr(TimeoutException(QStringLiteral("No STUN answer in time")));
  });
}

// Asks one DNS-over-HTTPS endpoint for the A records of a domain, in the JSON answer format. Text
// that is not UTF-8 or not JSON raises FormatException, while valid JSON without a usable "Answer"
// array gives an empty list; the fallback lookup moves on to the next endpoint in both cases.
QCoro::Task<QStringList> dohQuery(Scheduler& scheduler, QUrl endpoint, QString domain) {
  auto client = QuellmarkTunnelHttpProxy::create(kDohTimeout);
  struct Close {
    std::shared_ptr<ControlPlaneHttpClient> client;
    ~Close() { client->close(true); }
  } close{client};
  // Starting from the endpoint's own query keeps parameters that are already part of its URL.
  QUrlQuery query(endpoint);
  query.addQueryItem(QStringLiteral("name"), domain);
  query.addQueryItem(QStringLiteral("type"), QStringLiteral("A"));
  QUrl url = endpoint;
  url.setQuery(query);
  OpenRequest open{client, QByteArrayLiteral("GET"), url, {}};
  open.setHeader(QByteArrayLiteral("accept"), QByteArrayLiteral("application/dns-json"));
  ExchangeLimits limits;
  limits.head = kDohTimeout;
  limits.body = kDohTimeout;
  const std::optional<QByteArray> noBody;
  const RawResponse response = co_await exchange(scheduler, std::move(open), noBody, limits);
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(response.body);
  if (utf8.hasError()) throw FormatException(QStringLiteral("Malformed UTF-8 in the DNS answer"));
  const auto json = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (json.is_discarded()) throw FormatException(QStringLiteral("The DNS answer is not JSON"));
  QStringList addresses;
  if (!json.is_object()) co_return addresses;
  const auto answer = json.find("Answer");
  if (answer == json.end() || !answer->is_array()) co_return addresses;
  for (const auto& record : *answer) {
    if (!record.is_object()) continue;
    const auto type = record.find("type");
    const auto data = record.find("data");
    // Type 1 is an A record. Answers often carry CNAME records (type 5) as well, whose data is a
    // name and not an address, so these are skipped.
    if (type == record.end() || !type->is_number_integer() || *type != 1) continue;
    if (data == record.end() || !data->is_string()) continue;
    addresses.append(QString::fromStdString(data->get<std::string>()));
  }
  co_return addresses;
}

// A probe verdict without a clear meaning, and a value outside the listed ones, ends as
// inconclusive.
NetworkCheckOutcome outcomeOf(SniProbeVerdict verdict) {
  switch (verdict) {
    case SniProbeVerdict::bothReachable:
      return NetworkCheckOutcome::ok;
    case SniProbeVerdict::sniBlockedIpReachable:
      return NetworkCheckOutcome::restricted;
    case SniProbeVerdict::ipUnreachable:
      return NetworkCheckOutcome::unreachable;
    case SniProbeVerdict::inconclusive:
      break;
  }
  return NetworkCheckOutcome::inconclusive;
}

}  // namespace

// The text written under "outcome" in the JSON report, so changing one changes the output format.
QString name(NetworkCheckOutcome outcome) {
  switch (outcome) {
    case NetworkCheckOutcome::ok:
      return QStringLiteral("ok");
    case NetworkCheckOutcome::restricted:
      return QStringLiteral("restricted");
    case NetworkCheckOutcome::unreachable:
      return QStringLiteral("unreachable");
    case NetworkCheckOutcome::inconclusive:
      break;
  }
  return QStringLiteral("inconclusive");
}

Json NetworkCheckResult::toJson() const {
  Json out = Json::object();
  out["outcome"] = name(outcome).toStdString();
  // Details are merged beside the outcome at the same level, and after it: a detail with the key
  // "outcome" would replace it.
  for (const auto& [key, value] : details.items()) out[key] = value;
  return out;
}

// A server-name check that did not run does not count against the result. This is not the opposite
// of anyRestricted: with DNS unreachable and the rest ok, both are false.
bool NetworkRestrictionReport::allOk() const {
  for (const NetworkCheckResult* r : {&foreignThrottle, &udp, &dns}) {
    if (r->outcome != NetworkCheckOutcome::ok) return false;
  }
  return !sniFilter || sniFilter->outcome == NetworkCheckOutcome::ok;
}

bool NetworkRestrictionReport::anyRestricted() const {
  for (const NetworkCheckResult* r : {&foreignThrottle, &udp, &dns}) {
    if (r->outcome == NetworkCheckOutcome::restricted) return true;
  }
  return sniFilter && sniFilter->outcome == NetworkCheckOutcome::restricted;
}

Json NetworkRestrictionReport::toJson() const {
  Json out = Json::object();
  out["checked_at"] = formatIso8601Utc(checkedAt).toStdString();
  out["tunnel_active"] = tunnelActive;
  out["foreign_throttle"] = foreignThrottle.toJson();
  out["udp"] = udp.toJson();
  out["dns"] = dns.toJson();
  // The key is left out, not written as null, when the check did not run.
  if (sniFilter) out["sni_filter"] = sniFilter->toJson();
  return out;
}

StunHostUnresolved::StunHostUnresolved()
    : ClientException(QStringLiteral("STUN host could not be resolved")) {}

QString StunHostUnresolved::typeName() const {
  return QStringLiteral("StunHostUnresolved");
}

// The order of the setting is the order in which the fallback lookup tries the endpoints.
QList<QUrl> defaultDohEndpoints() {
  QList<QUrl> out;
  for (const QString& text : settingList(build::kClientProbeDohResolvers)) out.append(QUrl(text));
  return out;
}

// Builds the 20-byte STUN header without attributes: type 0x0001, length 0, the magic cookie in
// network byte order (21 12 A4 42), then 12 random bytes as transaction ID. The caller must keep
// the request, since the answer is matched against it.
QByteArray buildStunBindingRequest() {
  QByteArray request;
  request.append('\x00').append('\x01').append('\x00').append('\x00');
  for (int shift = 24; shift >= 0; shift -= 8) {
    request.append(static_cast<char>((kStunMagicCookie >> shift) & 0xFF));
  }
  for (int i = 0; i < 12; ++i) {
    request.append(static_cast<char>(QRandomGenerator::system()->bounded(256)));
  }
  return request;
}

// Accepts only a success response (type 0x0101) that carries the magic cookie and repeats the
// request's transaction ID, so a late answer to another request or a stray datagram is refused.
// The size test comes first because the byte accesses below need a full header. Length field and
// attributes are not looked at.
bool isStunBindingSuccess(const QByteArray& response, const QByteArray& request) {
  if (response.size() < 20 || request.size() < 20) return false;
  return response[0] == '\x01' && response[1] == '\x01' &&
         response.mid(4, 4) == request.mid(4, 4) &&
         response.mid(4, 4) == QByteArray::fromHex("2112A442") &&
         response.mid(8, 12) == request.mid(8, 12);
}

bool isSinkholeIpv4(const QString& address) {
  const auto ip = parseIpv4(address);
  if (!ip) return false;
  const int a = (*ip)[0];
  const int b = (*ip)[1];
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 198 && (b == 18 || b == 19)) || a >= 240;
}

QCoro::Task<QStringList> lookupEncryptedWithFallback(Scheduler& scheduler, QString domain) {
  return lookupEncryptedWithFallback(scheduler, std::move(domain), defaultDohEndpoints());
}

// Asks the endpoints one after another and returns the first non-empty answer. When none has one,
// the last error wins over an empty answer: if the first endpoint fails and the second answers
// with no records, the first one's error is raised. An empty list comes back only if no endpoint
// failed.
QCoro::Task<QStringList> lookupEncryptedWithFallback(Scheduler& scheduler, QString domain,
                                                     QList<QUrl> endpoints) {
  std::exception_ptr lastError;
  for (const QUrl& endpoint : endpoints) {
    try {
      QStringList answer = co_await dohQuery(scheduler, endpoint, domain);
      if (!answer.isEmpty()) co_return answer;
    } catch (...) {
      lastError = std::current_exception();
    }
  }
  if (lastError) std::rethrow_exception(lastError);
  co_return QStringList{};
}

// The operations keep a pointer to the scheduler, which must outlive them and the tasks they
// start. The lambdas are plain functions that return a task, so a running task does not depend on
// the lambda's captures.
NetworkRestrictionOperations defaultNetworkRestrictionOperations(Scheduler& scheduler) {
  Scheduler* s = &scheduler;
  NetworkRestrictionOperations ops;
  ops.readVolume = [s](QUrl url, std::int64_t limit, milliseconds timeout) {
    return defaultReadVolume(*s, std::move(url), limit, timeout);
  };
  ops.stunExchange = [s](QString host, std::uint16_t port, QByteArray request,
                         milliseconds timeout) {
    return defaultStunExchange(*s, std::move(host), port, std::move(request), timeout);
  };
  ops.systemLookup = [s](QString domain, milliseconds timeout) {
    return lookupHost(*s, std::move(domain), timeout);
  };
  // Takes no timeout: dohQuery limits the head and the body of each endpoint's reply itself, so
  // the total grows with the number of endpoints.
  ops.encryptedLookup = [s](QString domain) {
    return lookupEncryptedWithFallback(*s, std::move(domain));
  };
  return ops;
}

NetworkRestrictionCheck::NetworkRestrictionCheck(Scheduler& scheduler, QString serverName,
                                                 QString probeAddress)
    : sniControlNames(settingList(build::kClientProbeSniControlNames)),
      stunHost(settingText(build::kClientProbeStunHost)),
      dnsTestDomains(settingList(build::kClientProbeDnsTestDomains)),
      operations(defaultNetworkRestrictionOperations(scheduler)),
      scheduler_(&scheduler),
      serverName_(std::move(serverName)),
      probeAddress_(std::move(probeAddress)) {
  downloadUrl.setScheme(QStringLiteral("https"));
  downloadUrl.setHost(settingText(build::kClientProbeDownloadHost));
  downloadUrl.setPath(QStringLiteral("/__down"));
  downloadUrl.setQuery(QStringLiteral("bytes=65536"));
}

// Turns a check that throws or exceeds perCheckBound into inconclusive, so waiting for it in run
// does not raise the check's error. The bound has to be longer than the timeouts inside a check;
// if it cut in before the STUN timeout, blocked UDP would be reported as inconclusive instead of
// restricted.
QCoro::Task<NetworkCheckResult> NetworkRestrictionCheck::bounded(
    QCoro::Task<NetworkCheckResult> check) {
  try {
    co_return co_await withTimeout(*scheduler_, std::move(check), perCheckBound);
  } catch (...) {
    co_return result(NetworkCheckOutcome::inconclusive);
  }
}

// Starts the checks before waiting for the first, so they overlap and the run lasts about as long
// as the slowest. They use this object's members, so it must outlive the run. The tunnelActive
// flag is only recorded and changes no check.
QCoro::Task<NetworkRestrictionReport> NetworkRestrictionCheck::run(bool tunnelActive) {
  auto throttle = SharedResult<NetworkCheckResult>::fromTask(bounded(checkForeignThrottle()));
  auto udp = SharedResult<NetworkCheckResult>::fromTask(bounded(checkUdp()));
  auto dns = SharedResult<NetworkCheckResult>::fromTask(bounded(checkDns()));
  std::optional<SharedResult<NetworkCheckResult>> sni;
  // With a blank server name there is nothing to probe, and the report's sniFilter stays unset.
  if (!trimUnicode(serverName_).isEmpty()) {
    sni = SharedResult<NetworkCheckResult>::fromTask(bounded(checkSniFilter()));
  }
  NetworkRestrictionReport report;
  report.tunnelActive = tunnelActive;
  report.foreignThrottle = co_await throttle.get();
  report.udp = co_await udp.get();
  report.dns = co_await dns.get();
  if (sni) report.sniFilter = co_await sni->get();
  // Taken after the last check, so it marks the end of the run.
  report.checkedAt = scheduler_->nowUtc();
  co_return report;
}

// Judges the path by how many of the 65536 bytes arrive. An exception means that the transfer
// failed outright, and the result then has no byte count.
QCoro::Task<NetworkCheckResult> NetworkRestrictionCheck::checkForeignThrottle() {
  std::int64_t received = 0;
  try {
    received = co_await operations.readVolume(downloadUrl, kDownloadBytes, kDownloadTimeout);
  } catch (...) {
    co_return result(NetworkCheckOutcome::unreachable);
  }
  NetworkCheckOutcome outcome = NetworkCheckOutcome::inconclusive;
  if (received >= kDownloadBytes) {
    outcome = NetworkCheckOutcome::ok;
  } else if (received >= 12288 && received <= 24576) {
    outcome = NetworkCheckOutcome::restricted;  // the transfer stalled near 16 KiB
  } else if (received == 0) {
    outcome = NetworkCheckOutcome::unreachable;
  }
  co_return result(outcome, Json{{"bytes_received", received}});
}

// Only silence after a request that was sent counts as restricted. An unresolved host, a socket
// error or an answer that does not match the request says nothing definite about UDP and stays
// inconclusive.
QCoro::Task<NetworkCheckResult> NetworkRestrictionCheck::checkUdp() {
  const QByteArray request = buildStunBindingRequest();
  try {
    const QByteArray answer =
        co_await operations.stunExchange(stunHost, stunPort, request, kStunTimeout);
    co_return result(isStunBindingSuccess(answer, request) ? NetworkCheckOutcome::ok
                                                           : NetworkCheckOutcome::inconclusive);
  } catch (const StunHostUnresolved&) {
    co_return result(NetworkCheckOutcome::inconclusive, Json{{"reason", "stun_host_unresolved"}});
  } catch (const TimeoutException&) {
    co_return result(NetworkCheckOutcome::restricted);
  } catch (...) {
    co_return result(NetworkCheckOutcome::inconclusive);
  }
}

// Goes through the domains in order and stops at the first one that proves something: a sinkhole
// address, or a name that only encrypted lookup can resolve. A domain that fails both ways does
// not end the loop, because a later one may still give a definite result.
QCoro::Task<NetworkCheckResult> NetworkRestrictionCheck::checkDns() {
  int resolved = 0;
  for (const QString& domain : dnsTestDomains) {
    QStringList answer;
    try {
      answer = co_await operations.systemLookup(domain, kLookupTimeout);
    } catch (...) {
      answer.clear();
    }
    for (const QString& address : answer) {
      // One such address is enough, even among ordinary ones, and the test has to come before the
      // domain is counted as resolved.
      if (isSinkholeIpv4(address)) {
        co_return result(NetworkCheckOutcome::restricted,
                         Json{{"domain", domain.toStdString()}, {"reason", "sinkhole_answer"}});
      }
    }
    if (!answer.isEmpty()) {
      ++resolved;
      continue;
    }
    QStringList encrypted;
    try {
      encrypted = co_await operations.encryptedLookup(domain);
    } catch (...) {
      encrypted.clear();
    }
    // The name exists but the system resolver did not deliver it. That points to the resolver
    // without proving a block, hence inconclusive with a reason.
    if (!encrypted.isEmpty()) {
      co_return result(
          NetworkCheckOutcome::inconclusive,
          Json{{"domain", domain.toStdString()}, {"reason", "system_resolver_failed"}});
    }
  }
  // Reached when no domain gave a definite result. With three domains of which one failed both
  // ways, resolved is 2 and the outcome is unreachable.
  co_return result(resolved == dnsTestDomains.size() ? NetworkCheckOutcome::ok
                                                     : NetworkCheckOutcome::unreachable);
}

// Probes the same address with the server's name and then with each control name, one at a time.
// The first verdict sets the outcome; a control name can only change it to restricted, never back.
QCoro::Task<NetworkCheckResult> NetworkRestrictionCheck::checkSniFilter() {
  const QString serverName = trimUnicode(serverName_);
  if (serverName.isEmpty()) co_return result(NetworkCheckOutcome::inconclusive);
  TlsSniProbe probe(*scheduler_, {}, TlsSniProbe::kAttemptTimeout, sniPort);
  const SniProbeResult main = co_await probe.probe(probeAddress_, serverName);
  NetworkCheckOutcome outcome = outcomeOf(main.verdict);
  QStringList controls;
  for (const QString& raw : sniControlNames) {
    const QString control = trimUnicode(raw);
    // Results are stored by name, so a repeated control, or one equal to the server name, would
    // cost another probe without adding anything.
    if (control.isEmpty() || control == serverName || controls.contains(control)) continue;
    controls.append(control);
  }
  Json details = main.toJson();
  // Without controls the details are the main probe's alone, and "server_name" and
  // "control_targets" are not written.
  if (controls.isEmpty()) co_return result(outcome, std::move(details));
  Json targets = Json::object();
  for (const QString& control : controls) {
    const SniProbeResult probed = co_await probe.probe(probeAddress_, control);
    // A blocked control name is enough: if the server's own name gets through and one control is
    // blocked, the outcome is still restricted. Other verdicts for a control appear only in its
    // details.
    if (probed.verdict == SniProbeVerdict::sniBlockedIpReachable) {
      outcome = NetworkCheckOutcome::restricted;
    }
    targets[control.toStdString()] = probed.toJson();
  }
  details["server_name"] = serverName.toStdString();
  details["control_targets"] = std::move(targets);
  co_return result(outcome, std::move(details));
}

}  // namespace qm::client::network
