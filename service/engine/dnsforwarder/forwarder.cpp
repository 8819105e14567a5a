/*
 * Answers DNS queries arriving on a loopback UDP port by sending them over HTTPS, through a SOCKS
 * proxy, to a ranked list of resolvers. Worker threads run work, which hands a datagram to replyTo
 * and exchange; exchange starts at the selected resolver and moves the selection when another one
 * answers. checkHealth runs on a thread of its own and can move it back towards the front. mu_
 * guards the selection, and generation_ shows a caller returning from the network whether its view
 * is out of date. Close cancels the requests and joins the threads before it closes the socket.
 */
#include "service/engine/dnsforwarder/forwarder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/http/http.hpp"
#include "common/net/url.hpp"
#include "service/engine/dnsforwarder/dns_wire.hpp"
#include "service/runtime/dns_filtering.hpp"

namespace qm::engine::dnsforwarder {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(5);
constexpr auto kConnectLimit = std::chrono::seconds(5);
// Counted from the start of one check to the start of the next.
constexpr auto kProbeSpacing = std::chrono::seconds(30);
// Checks in a row that must find the same better resolver; at 30 seconds' spacing the third starts
// at least 60 seconds after the first.
constexpr int kRecoveryStreak = 3;
constexpr std::size_t kDatagramBytes = 65535;
constexpr std::size_t kMaxAnswerBytes = 65535;

class DoHResolver final : public ResolverExchange {
 public:
  DoHResolver(std::string url, std::unique_ptr<http::Client> client)
      : url_(std::move(url)), client_(std::move(client)) {}

  Result<std::string> exchange(const Context& ctx, std::string_view query) override {
    // The reply is matched against this query further down, so one that does not parse, or is
    // itself a response, is refused before anything is sent.
    const auto asked = parseHeaderAndQuestion(query);
    if (!asked || asked->first.response()) return fail("dns_filtering_invalid_query");
    http::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", "application/dns-message"},
                   {"Accept", "application/dns-message"}};
    req.body = std::string(query);
    auto resp = client_->send(ctx, req);
    if (!resp) return fail(wrap(resp.error(), "dns_filtering_transport_failed"));
    if (resp->status != 200 || resp->bodyTruncated) return fail("dns_filtering_invalid_response");
    const std::string& body = resp->body;
    if (body.size() < 12 || body.size() > kMaxAnswerBytes)
      return fail("dns_filtering_invalid_response");
    const auto got = parseHeaderAndQuestion(body);
    // The id and the first question must both come back. Names are compared byte by byte with
    // compression already followed, so even a change of letter case counts as another question.
    if (!got || !got->first.response() || got->first.id != asked->first.id ||
        got->second != asked->second)
      return fail("dns_filtering_invalid_response");
    // Made an error so that Forwarder::exchange goes on to another resolver. Other codes, such as
    // 3 for a name that does not exist, are real answers and are passed on.
    if (got->first.rcode() == 2) return fail("dns_filtering_server_failed");
    return std::move(resp->body);
  }

  void closeIdleConnections() override { client_->closeIdleConnections(); }

 private:
  std::string url_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace

Result<std::shared_ptr<ResolverExchange>> newDoHResolver(const std::string& url,
                                                         const std::string& bootstrap,
                                                         const SOCKSAccount& socks,
                                                         const HTTPSTestTransport* test) {
  auto parsed = net::parseUrl(url);
  if (!parsed) return fail(parsed.error());
  if (socks.port < 1 || socks.port > 65535)
    return fail("DNS filtering requires the tunnel SOCKS inlet");
  http::ClientOptions o;
  o.socks5 = http::Socks5Proxy{"127.0.0.1", static_cast<std::uint16_t>(socks.port), socks.user,
                               socks.password};
  // The connection goes to the bootstrap address, so reaching the resolver needs no DNS lookup of
  // its own name.
  o.pinnedAddress = bootstrap;
  // An empty test host matches every resolver; otherwise only the named one is redirected to the
  // local port.
  if (test && (test->host.empty() || test->host == parsed->hostname())) {
    o.pinnedAddress = "127.0.0.1";
    o.pinnedPort = test->port;
  }
  if (test) o.caFile = test->caFile;
  o.connectTimeout = kConnectLimit;
  o.requestTimeout = kRequestLimit;
  // One byte above the limit: a body of exactly 65535 bytes fits with room to spare, and exchange
  // refuses anything longer.
  o.maxBodyBytes = kMaxAnswerBytes + 1;
  auto client = http::Client::create(std::move(o));
  if (!client) return fail(client.error());
  return std::make_shared<DoHResolver>(url, std::move(*client));
}

Result<std::vector<FilteringResolver>> buildResolvers(const desktopruntime::DNSFiltering& block,
                                                      const SOCKSAccount& socks,
                                                      const HTTPSTestTransport* test) {
  // Each server is paired with each bootstrap address of its group, and the resulting order is the
  // ranking used by exchange and checkHealth. Two servers with two addresses give four entries:
  // the first server with both addresses, then the second with both. A single client that cannot
  // be built fails the whole list.
  std::vector<FilteringResolver> out;
  for (std::size_t g = 0; g < block.ResolverGroups.size(); ++g) {
    const auto& group = block.ResolverGroups[g];
    for (const auto& url : group.SecureServers) {
      for (const auto& bootstrap : group.BootstrapServers) {
        auto client = newDoHResolver(url, bootstrap, socks, test);
        if (!client) return fail(client.error());
        out.push_back({static_cast<int>(g), url, std::move(*client)});
      }
    }
  }
  return out;
}

// The threads wait together for the socket, and one of them takes each
// datagram and answers it, so a query wakes one thread and is handed over
// to no other. They wait in an epoll set, which wakes the thread that
// waited last: a lone query is answered by the thread that answered the
// one before, still warm, rather than by each of the pool in turn. The
// socket is armed for one wake-up at a time and armed again as soon as
// the datagram is taken, so the next one goes to another thread at once.
// There is one thread more than queries allowed in flight, so someone
// always receives: a datagram that finds every slot busy is dropped
// unanswered (the core asks again) and a local flood cannot pile up work.
struct Forwarder::Intake {
  explicit Intake(std::size_t limit) : maxInFlight(limit) {}
  ~Intake() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  const std::size_t maxInFlight;
  int epoll = -1;
  // Readable once the intake stops; it stays so, and wakes every thread.
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> inFlight{0};
  std::atomic<std::uint64_t> dropped{0};
  std::vector<std::thread> threads;
};

// A limit of zero is raised to one, as otherwise every query would find the slots taken.
Forwarder::Forwarder(std::vector<FilteringResolver> resolvers, ForwarderOptions options)
    : clients_(std::move(resolvers)),
      countShield_(options.countShield),
      sessionContext_(Context::withCancel(Context::background())),
      intake_(std::make_unique<Intake>(std::max<std::size_t>(options.maxInFlight, 1))) {}

Result<std::shared_ptr<Forwarder>> Forwarder::create(std::vector<FilteringResolver> resolvers,
                                                     ForwarderOptions options) {
  // From here on an early return destroys f, whose destructor runs Close and so also closes a
  // socket already opened.
  std::shared_ptr<Forwarder> f(new Forwarder(std::move(resolvers), options));
  f->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (f->fd_ < 0) return fail(fmt::format("listen udp 127.0.0.1:0: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is 0, so the system chooses one, and getsockname writes the choice back into
  // addr.
  if (::bind(f->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(f->fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(fmt::format("listen udp 127.0.0.1:0: {}", std::strerror(errno)));
  f->port_ = ntohs(addr.sin_port);
  Intake& intake = *f->intake_;
  intake.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  intake.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event socketEvent{};
  socketEvent.events = EPOLLIN | EPOLLONESHOT;
  socketEvent.data.fd = f->fd_;
  epoll_event wakeEvent{};
  // Unlike the socket, this entry is not one-shot. Its counter is written on stopping and never
  // read back, so it stays ready for thread after thread.
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.fd = intake.wake;
  if (intake.epoll < 0 || intake.wake < 0 ||
      ::epoll_ctl(intake.epoll, EPOLL_CTL_ADD, f->fd_, &socketEvent) != 0 ||
      ::epoll_ctl(intake.epoll, EPOLL_CTL_ADD, intake.wake, &wakeEvent) != 0)
    return fail(fmt::format("listen udp 127.0.0.1:0: {}", std::strerror(errno)));
  intake.threads.reserve(intake.maxInFlight + 1);
  // Started last, when the descriptors they use are in place. The bound is inclusive: a limit of 8
  // starts 9 threads. Each holds a bare pointer, since a shared one would keep the Forwarder alive
  // and its destructor from ever running.
  for (std::size_t i = 0; i <= intake.maxInFlight; ++i) {
    intake.threads.emplace_back([raw = f.get()] { raw->work(); });
  }
  return f;
}

Forwarder::~Forwarder() {
  Close();
}

void Forwarder::work() {
  Intake& intake = *intake_;
  // A fresh datagram buffer per thread, on its stack: the pages a short
  // query does not reach are never touched.
  std::array<char, kDatagramBytes> buffer;
  for (;;) {
    epoll_event ready{};
    const int events = ::epoll_wait(intake.epoll, &ready, 1, -1);
    // Tested before the event is looked at, because the wake-up for stopping arrives as an
    // ordinary event.
    if (intake.stopping.load()) return;
    if (events < 0) {
      if (errno == EINTR) continue;
      stopIntake();  // serving ends for every thread
      return;
    }
    if (events == 0 || ready.data.fd != fd_) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    // Saved now, because the epoll_ctl below can overwrite errno.
    const int readError = errno;
    epoll_event again{};
    again.events = EPOLLIN | EPOLLONESHOT;
    again.data.fd = fd_;
    // Done even when the read failed: a one-shot entry stays silent until it is armed again, and
    // without this no thread would hear the socket any more.
    if (::epoll_ctl(intake.epoll, EPOLL_CTL_MOD, fd_, &again) != 0) {
      stopIntake();
      return;
    }
    if (n < 0) {
      if (readError == EINTR || readError == EAGAIN || readError == EWOULDBLOCK) continue;
      // The socket failed: serving ends for every thread.
      stopIntake();
      return;
    }
    const std::string_view datagram(buffer.data(), static_cast<std::size_t>(n));
    const auto h = parseHeader(datagram);
    // Dropped without a reply. What passes has a full 12-byte header, which serverFailureCopy
    // relies on.
    if (!h || h->response() || h->questions != 1) continue;
    // fetch_add returns the count before this query. With a limit of 2 the first two get 0 and 1
    // and go on; a third gets 2, takes its count back and is dropped.
    if (intake.inFlight.fetch_add(1) >= intake.maxInFlight) {
      intake.inFlight.fetch_sub(1);
      intake.dropped.fetch_add(1);
      continue;
    }
    std::optional<std::string> reply = replyTo(datagram);
    // The slot is free before the answer goes out: a client that asks again
    // as soon as it has its answer must not find it still taken.
    intake.inFlight.fetch_sub(1);
    if (reply) {
      (void)::sendto(fd_, reply->data(), reply->size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&from), sizeof(from));
    }
  }
}

void Forwarder::stopIntake() {
  // Set before the wake-up is written, so a thread woken by it finds the flag already true.
  intake_->stopping.store(true);
  if (intake_->wake >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(intake_->wake, &one, sizeof(one));
  }
  // Answers still under way are no longer sent.
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

// The answer, or a server-failure copy of the query; none once closed.
std::optional<std::string> Forwarder::replyTo(std::string_view query) {
  auto answer = exchange(query);
  if (answer) return std::move(*answer);
  // Once stopped there is no reply; other failures do get one, so the client need not wait for its
  // own timeout.
  if (answer.error().text() == "dns_filtering_stopped") return std::nullopt;
  return serverFailureCopy(query);
}

// The caller must hold mu_ exclusively. The new generation makes queries and checks that began
// under the old selection leave this one alone. Serving from a group other than the first counts
// as degraded.
void Forwarder::select(std::size_t i) {
  selected_ = i;
  degraded_ = clients_[i].group != 0;
  selectedUnhealthy_ = false;
  recoveryCandidate_ = -1;
  recoveryStreak_ = 0;
  ++generation_;
}

void Forwarder::observe(std::size_t i, std::string_view answer) {
  // Only answers of the first group count, and each adds one however many block options it
  // carries.
  if (countShield_ && clients_[i].group == 0 && hasShieldBlockSignal(answer)) ++shieldBlocked_;
}

// Tries the selected resolver and those after it, then the earlier ones outside group 0. With
// groups 0, 0, 1, 1 and entry 3 selected the order is 3, 2; entries 0 and 1 are left to
// checkHealth. mu_ is held for the snapshot and for recording the outcome, but not during the
// network calls, so a slow resolver does not hold up other queries.
Result<std::string> Forwarder::exchange(std::string_view query) {
  std::size_t sel = 0;
  std::uint64_t gen = 0;
  {
    std::shared_lock lock(mu_);
    if (closed_) return fail("dns_filtering_stopped");
    sel = selected_;
    gen = generation_;
  }
  const auto commit = [&](std::size_t i, Result<std::string>& answer) -> Result<std::string> {
    {
      std::unique_lock lock(mu_);
      // If the selection changed in the meantime, the answer is still delivered but no longer
      // affects the selection.
      if (!closed_ && generation_ == gen) {
        if (i == selected_) {
          selectedUnhealthy_ = false;
        } else {
          select(i);
        }
      }
    }
    observe(i, *answer);
    return std::move(answer);
  };
  for (std::size_t i = sel; i < clients_.size(); ++i) {
    auto answer = clients_[i].client->exchange(sessionContext_, query);
    if (answer) return commit(i, answer);
  }
  for (std::size_t i = 0; i < sel && i < clients_.size(); ++i) {
    if (clients_[i].group == 0) continue;
    auto answer = clients_[i].client->exchange(sessionContext_, query);
    if (answer) return commit(i, answer);
  }
  {
    std::unique_lock lock(mu_);
    // Lets the next health check switch to a better resolver at once, without a streak.
    if (!closed_ && generation_ == gen) selectedUnhealthy_ = true;
  }
  return fail("dns_filtering_resolvers_unavailable");
}

bool Forwarder::answers(const Context& ctx, std::size_t i) {
  // A valid reply is enough, even one saying that the probe's name does not exist. It does not
  // pass through observe, so probes never raise the block count.
  return clients_[i].client->exchange(ctx, buildDNSFilteringProbeQuery()).has_value();
}

void Forwarder::checkHealth(const Context& parent) {
  std::size_t sel = 0;
  std::uint64_t gen = 0;
  {
    std::shared_lock lock(mu_);
    if (closed_) return;
    sel = selected_;
    gen = generation_;
  }
  // Ends with either of the two, so Close need not wait for a probe to run its course.
  const Context ctx = Context::linked(parent, sessionContext_);
  std::ptrdiff_t first = -1;
  // Goes by rank and stops at the first resolver that answers, so those behind it are not probed
  // here.
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    if (answers(ctx, i)) {
      first = static_cast<std::ptrdiff_t>(i);
      break;
    }
  }
  bool selectedHealthy = true;
  if (first > 0 && static_cast<std::size_t>(first) < sel) selectedHealthy = answers(ctx, sel);
  {
    std::unique_lock lock(mu_);
    // A query can move the selection while the probes run; their result then describes an old
    // state and is thrown away.
    if (closed_ || generation_ != gen) {
      ctx.cancel();
      return;
    }
    if (first < 0 || static_cast<std::size_t>(first) >= sel || selectedUnhealthy_ ||
        !selectedHealthy) {
      // The streak is void here, and a resolver that answered is taken at once unless it is
      // already selected. With entry 2 selected and selectedUnhealthy_ set by exchange, an answer
      // from entry 0 moves the selection on this very check.
      recoveryCandidate_ = -1;
      recoveryStreak_ = 0;
      if (first >= 0 && static_cast<std::size_t>(first) != sel)
        select(static_cast<std::size_t>(first));
    } else {
      // Another candidate starts the count anew. With entry 2 selected, checks that find 0, 1, 1,
      // 1 switch to entry 1 on the fourth.
      if (first != recoveryCandidate_) {
        recoveryCandidate_ = first;
        recoveryStreak_ = 0;
      }
      if (++recoveryStreak_ >= kRecoveryStreak) select(static_cast<std::size_t>(first));
    }
  }
  ctx.cancel();
}

void Forwarder::ScheduleHealthCheck(const Context& ctx) {
  std::thread finished;
  {
    std::unique_lock lock(mu_);
    const TimePoint now = ctx.clock().now();
    if (closed_ || probing_ || (nextProbe_ && now < *nextProbe_)) return;
    // Set at the start, so a long check uses up part of the spacing. The addition saturates and
    // cannot wrap round into the past.
    nextProbe_ = addSaturating(now, std::chrono::duration_cast<Duration>(kProbeSpacing));
    probing_ = true;
    // The previous check's thread has already cleared probing_, but it still has to be joined
    // before its handle goes; that happens below, after mu_ is released.
    finished = std::move(prober_);
    prober_ = std::thread([this, ctx] {
      checkHealth(ctx);
      std::unique_lock l(mu_);
      probing_ = false;
    });
  }
  if (finished.joinable()) finished.join();
}

bool Forwarder::Degraded() const {
  std::shared_lock lock(mu_);
  return degraded_;
}

std::size_t Forwarder::selected() const {
  std::shared_lock lock(mu_);
  return selected_;
}

bool Forwarder::healthCheckRunning() const {
  std::shared_lock lock(mu_);
  return probing_;
}

std::uint64_t Forwarder::droppedQueries() const {
  return intake_->dropped.load();
}

void Forwarder::Close() {
  // A second caller waits here until the first is done, and then finds no thread left to join and
  // no socket to close.
  std::lock_guard closing(closeMu_);
  std::thread prober;
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      closed_ = true;
      ++generation_;
    }
    prober = std::move(prober_);
  }
  // Cancelled before the joins, which would otherwise wait for requests under way to finish or
  // time out.
  sessionContext_.cancel();
  stopIntake();
  // Queries under way end (their context is cancelled) before the socket
  // they answer on closes.
  for (auto& t : intake_->threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  // Joined with mu_ released, because the prober needs that lock to finish.
  if (prober.joinable()) prober.join();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  for (const auto& c : clients_)
    if (c.client) c.client->closeIdleConnections();
}

}  // namespace qm::engine::dnsforwarder
