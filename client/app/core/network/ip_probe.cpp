/*
 * Runs rounds of concurrent GET requests and reduces them to one address or one failure reason.
 * Each request of a round runs as a detached coroutine on a shared state, which the first parsed
 * address completes, or else the last failure to arrive. A response body is decoded strictly and
 * then parsed, and only text accepted as an IP literal counts as an address. A win ends the probe
 * at once; a failed round is followed by a pause and the next one.
 */
#include "client/app/core/network/ip_probe.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QStringDecoder>

#include <memory>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_http.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/ip_literal.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::network {
namespace {

// Holds either an ip with an empty failureReason, or no ip and the reason why. The request travels
// along so that a winner's URL can be reported as the source.
struct AttemptResult {
  IpProbeRequest request;
  std::optional<QString> ip;
  QString failureReason;
};

struct RoundResult {
  std::optional<AttemptResult> winner;
  QString failureReason;
};

// Stateless decoding makes a sequence cut off at the end of the body an error too, instead of
// leaving it pending. The exception ends up as a "probe_error_" reason in singleRequest.
QString decodeUtf8Strict(const QByteArray& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (utf8.hasError()) throw FormatException(QStringLiteral("Malformed UTF-8 in the response"));
  return text;
}

QCoro::Task<AttemptResult> singleRequest(Scheduler& scheduler, IpProbeRequest request,
                                         IpProbeSettings settings) {
  AttemptResult result{request, std::nullopt, {}};
  auto client = QuellmarkTunnelHttpProxy::create(settings.requestTimeout);
  // Closed forcibly on every path.
  struct Close {
    std::shared_ptr<ControlPlaneHttpClient> client;
    ~Close() { client->close(true); }
  } close{client};
  // The proxy has to be in place before the exchange opens the request below.
  if (request.useLocalProxy) {
    client->manager().setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                             settings.localProxyPort));
  }
  try {
    OpenRequest open{client, QByteArrayLiteral("GET"), request.url, {}};
    ExchangeLimits limits;
    limits.head = settings.requestTimeout;
    limits.body = settings.requestTimeout;
    limits.maxBodyBytes = settings.maxBodyBytes;
    const std::optional<QByteArray> noBody;
    const RawResponse response = co_await exchange(scheduler, std::move(open), noBody, limits);
    if (response.statusCode < 200 || response.statusCode > 299) {
      result.failureReason = QStringLiteral("status_") + QString::number(response.statusCode);
      co_return result;
    }
    result.ip = parseExternalIpProbeResponse(decodeUtf8Strict(response.body));
    if (!result.ip) result.failureReason = QStringLiteral("ip_parse_failed");
  } catch (...) {
    // Nothing may escape from the exchange or the parsing: runTarget would then skip its
    // countdown, and a round without a winner would never complete.
    result.failureReason = QStringLiteral("probe_error_") + errorTypeName(std::current_exception());
  }
  co_return result;
}

// Owned jointly by runRound and its detached targets, so a request still in flight after a win
// finds a valid state.
struct RoundState {
  SharedResult<RoundResult> done;
  int remaining = 0;
  QStringList reasons;
};

QCoro::Task<void> runTarget(std::shared_ptr<RoundState> round, Scheduler& scheduler,
                            IpProbeRequest request, IpProbeSettings settings) {
  // A request that ends after the round completed changes nothing; it has
  // still closed its client.
  AttemptResult attempt = co_await singleRequest(scheduler, std::move(request), settings);
  if (round->done.isCompleted()) co_return;
  if (attempt.ip) {
    round->done.setValue(RoundResult{std::move(attempt), {}});
    co_return;
  }
  round->reasons.append(attempt.failureReason);
  // Only failures count down. If three requests fail in the order C, A, B, remaining goes 3, 2, 1,
  // 0 and the round reports B's reason, whatever their order in the list.
  if (--round->remaining == 0) {
    round->done.setValue(RoundResult{std::nullopt, round->reasons.isEmpty()
                                                       ? QStringLiteral("probe_failed")
                                                       : round->reasons.last()});
  }
}

// Returns at the first win without cancelling the other requests. They keep using the scheduler by
// reference, so it must outlive them as well.
QCoro::Task<RoundResult> runRound(Scheduler& scheduler, const QList<IpProbeRequest>& requests,
                                  IpProbeSettings settings) {
  auto round = std::make_shared<RoundState>();
  // Set before the first target starts, since a target that finishes early already counts down.
  round->remaining = static_cast<int>(requests.size());
  for (const IpProbeRequest& request : requests)
    detach(runTarget(round, scheduler, request, settings));
  co_return co_await round->done.get();
}

}  // namespace

std::optional<QString> normalizeExternalIpProof(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  const QString text = trimUnicode(*value);
  if (!isIpLiteral(text)) return std::nullopt;
  return text;
}

// Tries JSON, then single lines, then the HTML page. A string "ip" member or a bare JSON string is
// final even when it holds no address; other JSON falls through to the text forms.
std::optional<QString> parseExternalIpProbeResponse(const QString& body) {
  const QString text = trimUnicode(body);
  if (text.isEmpty()) return std::nullopt;
  // With exceptions off, plain text and HTML give a discarded value and move on to the line scan.
  const auto json = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (!json.is_discarded()) {
    if (json.is_object()) {
      const auto ip = json.find("ip");
      if (ip != json.end() && ip->is_string()) {
        return normalizeExternalIpProof(QString::fromStdString(ip->get<std::string>()));
      }
    } else if (json.is_string()) {
      return normalizeExternalIpProof(QString::fromStdString(json.get<std::string>()));
    }
  }
  // Trimming each line also drops the carriage return of CRLF text. The first "ip=" line decides,
  // even if its value is no address.
  for (const QString& rawLine : text.split(u'\n')) {
    const QString line = trimUnicode(rawLine);
    if (line.startsWith(u"ip=")) return normalizeExternalIpProof(line.mid(3));
    if (isIpLiteral(line)) return line;
  }
  // The lazy match crosses line breaks and stops at the nearest value element after the marker.
  static const QRegularExpression page(
      QStringLiteral(
          R"(data-title="ipv4"[\s\S]*?<div class="general-info__parameter-value">([^<]+)</div>)"),
      QRegularExpression::CaseInsensitiveOption);
  const auto match = page.match(text);
  if (match.hasMatch()) return normalizeExternalIpProof(match.captured(1));
  return normalizeExternalIpProof(text);
}

QCoro::Task<IpProbeOutcome> runParallelIpProbe(Scheduler& scheduler,
                                               QList<IpProbeRequest> requests) {
  return runParallelIpProbe(scheduler, std::move(requests), IpProbeSettings());
}

QCoro::Task<IpProbeOutcome> runParallelIpProbe(Scheduler& scheduler, QList<IpProbeRequest> requests,
                                               IpProbeSettings settings) {
  IpProbeOutcome outcome;
  // A round completes only through a finished request, so an empty list would wait forever.
  if (requests.isEmpty()) {
    outcome.failureReason = QStringLiteral("no_probe_urls");
    co_return outcome;
  }
  const auto started = scheduler.nowUtc();
  std::optional<QString> lastReason;
  for (int round = 1; round <= settings.rounds; ++round) {
    const RoundResult result = co_await runRound(scheduler, requests, settings);
    // Counts requests started, not answered: three targets and a win in round two give 6.
    outcome.attempts += static_cast<int>(requests.size());
    if (result.winner) {
      outcome.success = true;
      outcome.elapsed = scheduler.nowUtc() - started;
      outcome.ip = result.winner->ip;
      outcome.source = result.winner->request.url.toString();
      co_return outcome;
    }
    lastReason = result.failureReason;
    // No pause follows the last round, so five failed rounds sleep four times.
    if (round < settings.rounds) co_await sleepFor(scheduler, settings.pauseBetweenRounds);
  }
  outcome.elapsed = scheduler.nowUtc() - started;
  // The fallback applies when settings.rounds is below 1 and the loop never ran.
  outcome.failureReason = lastReason.value_or(QStringLiteral("probe_failed"));
  co_return outcome;
}

}  // namespace qm::client::network
