/*
 * Exercises the checks for throttled downloads, blocked UDP, altered DNS answers and filtered
 * server names, without reaching a public host. makeCheck supplies a check with stub operations; a
 * test replaces the ones it needs before it runs a check, and compares the result as JSON text.
 * Other tests run the default operations against loopback sockets. Time comes from a
 * VirtualScheduler that moves only on advance, so a timeout test starts its task through
 * SharedResult::fromTask, moves the clock by the full timeout and then collects the result.
 */
#include "client/app/core/network/network_restriction_check.hpp"

#include <gtest/gtest.h>

#include <QUdpSocket>

#include "client/app/core/network/tests/loopback_server.hpp"

namespace qm::client::network {
namespace {

using client::testing::runTask;
using std::chrono::milliseconds;
using testing::LoopbackServer;
using testing::Reply;

// A check whose operations all fail unless a test sets them.
NetworkRestrictionCheck makeCheck(Scheduler& scheduler, QString serverName = {}) {
  NetworkRestrictionCheck check(scheduler, std::move(serverName), QStringLiteral("127.0.0.1"));
  // Names under .test are reserved and never resolve publicly, so a lookup that slipped past the
  // stubs would find nothing.
  check.dnsTestDomains = {QStringLiteral("first.test"), QStringLiteral("second.test")};
  check.sniControlNames = {QStringLiteral("control-one.test"), QStringLiteral("control-two.test")};
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the call itself instead of being delivered through the task.
  check.operations.readVolume = [](QUrl, std::int64_t, milliseconds) -> QCoro::Task<std::int64_t> {
    throw SocketException(QStringLiteral("refused"));
    co_return 0;
  };
  check.operations.stunExchange = [](QString, std::uint16_t, QByteArray,
                                     milliseconds) -> QCoro::Task<QByteArray> {
    throw SocketException(QStringLiteral("unreachable"));
    co_return QByteArray();
  };
  check.operations.systemLookup = [](QString, milliseconds) -> QCoro::Task<QStringList> {
    throw SocketException(QStringLiteral("no answer"));
    co_return QStringList{};
  };
  // This stub answers with an empty list and does not throw. DnsOutcomes replaces it to cover both
  // kinds of failure.
  check.operations.encryptedLookup = [](QString) -> QCoro::Task<QStringList> {
    co_return QStringList{};
  };
  return check;
}

// Comparing the printed text also covers the order of the members and shows which ones were left
// out.
std::string resultJson(const NetworkCheckResult& r) {
  return r.toJson().dump();
}

TEST(NetworkRestrictionCheckTest, ForeignThrottleOutcomes) {
  struct Case {
    std::optional<std::int64_t> received;  // none: the read fails
    const char* expected;
  };
  // Neither a larger nor a smaller count is simply better: 16384 and 24576 bytes are restricted,
  // while 12287 and 30000 are inconclusive. Only the full 65536 is ok. A read that delivers 0
  // bytes reports that number, whereas a read that throws leaves bytes_received out.
  const Case cases[] = {
      {16384, R"({"outcome":"restricted","bytes_received":16384})"},
      {65536, R"({"outcome":"ok","bytes_received":65536})"},
      {30000, R"({"outcome":"inconclusive","bytes_received":30000})"},
      {12287, R"({"outcome":"inconclusive","bytes_received":12287})"},
      {24576, R"({"outcome":"restricted","bytes_received":24576})"},
      {0, R"({"outcome":"unreachable","bytes_received":0})"},
      {std::nullopt, R"({"outcome":"unreachable"})"},
  };
  VirtualScheduler scheduler;
  for (const Case& c : cases) {
    NetworkRestrictionCheck check = makeCheck(scheduler);
    const auto received = c.received;
    // The captured value lives in the closure held by check.operations. runTask finishes the
    // coroutine within this iteration, before check is destroyed.
    check.operations.readVolume = [received](QUrl url, std::int64_t limit,
                                             milliseconds timeout) -> QCoro::Task<std::int64_t> {
      // The stub checks the request as well as answering it: the size asked for in the query must
      // equal the limit. EXPECT is needed here because the ASSERT macros contain a plain return,
      // which a coroutine may not have.
      EXPECT_EQ(url.path(), QStringLiteral("/__down"));
      EXPECT_EQ(url.query(), QStringLiteral("bytes=65536"));
      EXPECT_EQ(limit, 65536);
      EXPECT_EQ(timeout, milliseconds{6000});
      if (!received) throw SocketException(QStringLiteral("Connection refused"));
      const std::int64_t bytes = *received;
      co_return bytes;
    };
    EXPECT_EQ(resultJson(runTask(check.checkForeignThrottle())), c.expected);
  }
}

TEST(NetworkRestrictionCheckTest, DefaultReadVolumeOverLoopback) {
  VirtualScheduler scheduler;
  const auto ops = defaultNetworkRestrictionOperations(scheduler);
  LoopbackServer server([](const QByteArray& request) {
    if (request.startsWith("GET /all"))
      return Reply{testing::httpReply(200, QByteArray(70000, 'x'))};
    // Promises 65536 bytes and closes after 30000.
    return Reply{testing::httpReply(200, QByteArray(30000, 'x'), 65536)};
  });
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
  // The server sends 70000 bytes, so a result of 65536 shows that the count is held to the limit.
  EXPECT_EQ(runTask(ops.readVolume(QUrl(base + QStringLiteral("/all")), 65536, milliseconds{6000})),
            65536);
  // A connection cut in the middle of the body is no error: the bytes that did arrive are the
  // result. The throttle check depends on that, since it judges by this number.
  EXPECT_EQ(runTask(ops.readVolume(QUrl(base + QStringLiteral("/cut")), 65536, milliseconds{6000})),
            30000);
  // A refused connection throws, in contrast to a cut one. This is how the check can tell that
  // nothing was reached from a download that broke off.
  const QUrl refused(QStringLiteral("http://127.0.0.1:%1/").arg(testing::closedPort()));
  EXPECT_THROW(runTask(ops.readVolume(refused, 65536, milliseconds{6000})), SocketException);

  // A head that never comes: the wait runs out with nothing counted.
  LoopbackServer silent([](const QByteArray&) { return Reply{{}, Reply::Then::stay}; });
  // fromTask starts the read and returns at once, so the test can move the clock while the read is
  // waiting.
  auto count = SharedResult<std::int64_t>::fromTask(ops.readVolume(
      QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.port())), 65536, milliseconds{6000}));
  // The request must have reached the server before time moves, so that the timeout hits a read
  // waiting for its answer and not one still connecting.
  ASSERT_TRUE(testing::spinUntil([&] { return silent.messages.size() == 1; }));
  scheduler.advance(milliseconds{6000});
  EXPECT_EQ(runTask(count.get()), 0);
}

TEST(NetworkRestrictionCheckTest, StunRequestAndAnswers) {
  const QByteArray request = buildStunBindingRequest();
  ASSERT_EQ(request.size(), 20);
  // The 20 bytes are a type of 0001, a length of 0, the fixed STUN cookie and then a transaction
  // id of 12 bytes. The id differs from one request to the next, which is what ties an answer to
  // its request.
  EXPECT_EQ(request.left(8).toHex(), "000100002112a442");
  EXPECT_NE(request.mid(8), buildStunBindingRequest().mid(8));
  // A success answer is the request with its type changed to 0101, so cookie and id match by
  // construction. The two variants below each spoil one of them.
  QByteArray success = request;
  success[0] = 0x01;
  success[1] = 0x01;
  QByteArray otherId = success;
  otherId[19] = static_cast<char>(otherId[19] ^ 0x01);
  QByteArray noCookie = success;
  noCookie[4] = 0x00;

  struct Case {
    const char* what;
    std::function<QCoro::Task<QByteArray>(QByteArray)> answer;
    const char* expected;
  };
  // Only silence counts as restricted. An answer with a foreign id, a host that does not resolve
  // and any other socket error shown here are inconclusive, because they do not prove that UDP is
  // blocked. The first answer is 8 bytes longer than a bare header and still passes.
  const Case cases[] = {
      {"matching answer",
       [&](QByteArray req) -> QCoro::Task<QByteArray> {
         QByteArray r = req;
         r[0] = 0x01;
         r[1] = 0x01;
         co_return r + QByteArray(8, '\0');
       },
       R"({"outcome":"ok"})"},
      {"other transaction id",
       [&](QByteArray req) -> QCoro::Task<QByteArray> {
         QByteArray r = req;
         r[0] = 0x01;
         r[1] = 0x01;
         r[19] = static_cast<char>(r[19] ^ 0x01);
         co_return r;
       },
       R"({"outcome":"inconclusive"})"},
      {"no answer",
       [](QByteArray) -> QCoro::Task<QByteArray> {
         throw TimeoutException(QStringLiteral("no answer"));
         co_return QByteArray();
       },
       R"({"outcome":"restricted"})"},
      {"unresolved host",
       [](QByteArray) -> QCoro::Task<QByteArray> {
         throw StunHostUnresolved();
         co_return QByteArray();
       },
       R"({"outcome":"inconclusive","reason":"stun_host_unresolved"})"},
      {"other error",
       [](QByteArray) -> QCoro::Task<QByteArray> {
         throw SocketException(QStringLiteral("unreachable"));
         co_return QByteArray();
       },
       R"({"outcome":"inconclusive"})"},
  };
  VirtualScheduler scheduler;
  for (const Case& c : cases) {
    NetworkRestrictionCheck check = makeCheck(scheduler);
    auto answer = c.answer;
    // This lambda is no coroutine: it checks its arguments at the call and hands on the task that
    // the answer function makes.
    check.operations.stunExchange = [answer](QString host, std::uint16_t port, QByteArray req,
                                             milliseconds timeout) {
      EXPECT_EQ(port, 3478);
      EXPECT_EQ(timeout, milliseconds{3000});
      EXPECT_FALSE(host.isEmpty());
      return answer(req);
    };
    EXPECT_EQ(resultJson(runTask(check.checkUdp())), c.expected) << c.what;
  }
  // The predicate on its own, with the request to compare against. The last call cuts the answer
  // to 19 bytes, one less than a full header.
  EXPECT_TRUE(isStunBindingSuccess(success, request));
  EXPECT_FALSE(isStunBindingSuccess(otherId, request));
  EXPECT_FALSE(isStunBindingSuccess(noCookie, request));
  EXPECT_FALSE(isStunBindingSuccess(success.left(19), request));
}

TEST(NetworkRestrictionCheckTest, DefaultStunExchangeOverLoopback) {
  VirtualScheduler scheduler;
  QUdpSocket server;
  ASSERT_TRUE(server.bind(QHostAddress::LocalHost, 0));
  bool answer = true;
  int received = 0;
  QObject::connect(&server, &QUdpSocket::readyRead, &server, [&] {
    while (server.hasPendingDatagrams()) {
      QByteArray datagram(static_cast<qsizetype>(server.pendingDatagramSize()), '\0');
      QHostAddress from;
      quint16 port = 0;
      server.readDatagram(datagram.data(), datagram.size(), &from, &port);
      // Counted before the flag is looked at, so the test can see that a request arrived even when
      // it gets no answer.
      ++received;
      if (!answer) continue;
      // Overwriting the type turns the received request into its own success answer, and the
      // transaction id goes back unchanged.
      datagram[0] = 0x01;
      datagram[1] = 0x01;
      server.writeDatagram(datagram, from, port);
    }
  });
  // Built directly and not through makeCheck, so the default operations stay in place and a real
  // socket is used.
  NetworkRestrictionCheck check(scheduler, {}, QStringLiteral("127.0.0.1"));
  check.stunHost = QStringLiteral("127.0.0.1");
  check.stunPort = server.localPort();
  EXPECT_EQ(resultJson(runTask(check.checkUdp())), R"({"outcome":"ok"})");

  answer = false;
  auto silent = SharedResult<NetworkCheckResult>::fromTask(check.checkUdp());
  // The count is 2 because the answered request before was the first. Waiting for it makes sure
  // that the datagram was sent and ignored before the timeout runs out.
  ASSERT_TRUE(testing::spinUntil([&] { return received == 2; }));
  scheduler.advance(milliseconds{3000});
  EXPECT_EQ(resultJson(runTask(silent.get())), R"({"outcome":"restricted"})");
}

TEST(NetworkRestrictionCheckTest, DnsOutcomes) {
  using Answers = std::map<QString, QStringList>;  // a missing domain fails
  struct Case {
    const char* what;
    Answers system;
    Answers encrypted;
    const char* expected;
    QStringList systemAsked;
  };
  const QString first = QStringLiteral("first.test");
  const QString second = QStringLiteral("second.test");
  // One sinkhole address among several is enough, and it ends the check at once: second.test is
  // not asked. A lookup that fails does not end it, and the next domain still follows. An empty
  // list counts as a failure like an exception does. If the encrypted resolver answers where the
  // system one failed, the result is inconclusive; if neither answers for a domain, it is
  // unreachable, even when the other domain resolved.
  const Case cases[] = {
      {"both resolve",
       {{first, {"93.184.216.34"}}, {second, {"2606:2800::1"}}},
       {},
       R"({"outcome":"ok"})",
       {first, second}},
      {"sinkhole stops the check",
       {{first, {"93.184.216.1", "10.10.34.36"}}, {second, {"1.1.1.1"}}},
       {},
       R"({"outcome":"restricted","domain":"first.test","reason":"sinkhole_answer"})",
       {first}},
      {"carrier-grade range is no sinkhole",
       {{first, {"100.64.1.1"}}, {second, {"::1"}}},
       {},
       R"({"outcome":"ok"})",
       {first, second}},
      {"system fails while encrypted answers",
       {{first, {"1.2.3.4"}}},
       {{second, {"5.6.7.8"}}},
       R"({"outcome":"inconclusive","domain":"second.test","reason":"system_resolver_failed"})",
       {first, second}},
      {"everything fails",
       {{first, {"1.2.3.4"}}},
       {},
       R"({"outcome":"unreachable"})",
       {first, second}},
      {"empty answers",
       {{first, {}}, {second, {"1.2.3.4"}}},
       {{first, {}}},
       R"({"outcome":"unreachable"})",
       {first, second}},
  };
  VirtualScheduler scheduler;
  for (const Case& c : cases) {
    NetworkRestrictionCheck check = makeCheck(scheduler);
    QStringList asked;
    const Answers system = c.system;
    const Answers encrypted = c.encrypted;
    // asked is captured by reference, because the test reads it after the run to see which domains
    // were looked up and in what order.
    check.operations.systemLookup =
        [&asked, system](QString domain, milliseconds timeout) -> QCoro::Task<QStringList> {
      EXPECT_EQ(timeout, milliseconds{4000});
      asked.append(domain);
      const auto it = system.find(domain);
      if (it == system.end()) throw SocketException(QStringLiteral("lookup failed"));
      co_return QStringList(it->second);
    };
    check.operations.encryptedLookup = [encrypted](QString domain) -> QCoro::Task<QStringList> {
      // A domain missing from the map throws, and one mapped to an empty list returns that list,
      // so the table can express both ways of having no answer.
      const auto it = encrypted.find(domain);
      if (it == encrypted.end()) throw SocketException(QStringLiteral("resolver failed"));
      co_return QStringList(it->second);
    };
    EXPECT_EQ(resultJson(runTask(check.checkDns())), c.expected) << c.what;
    EXPECT_EQ(asked, c.systemAsked) << c.what;
  }
}

TEST(NetworkRestrictionCheckTest, SinkholeRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.2.3", true},         {"10.10.34.36", true},
      {"127.0.0.1", true},       {"169.254.9.9", true},
      {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.32.0.1", false},     {"192.168.1.1", true},
      {"198.18.0.1", true},      {"198.19.255.255", true},
      {"198.20.0.1", false},     {"240.0.0.1", true},
      {"255.255.255.255", true}, {"100.64.1.1", false},
      {"8.8.8.8", false},        {"::1", false},
      {"fe80::1", false},        {"not an address", false},
  };
  for (const auto& [address, sinkhole] : cases) {
    EXPECT_EQ(isSinkholeIpv4(QString::fromLatin1(address)), sinkhole) << address;
  }
}

TEST(NetworkRestrictionCheckTest, EncryptedLookupFallsBackInOrder) {
  VirtualScheduler scheduler;
  LoopbackServer server([](const QByteArray& request) {
    EXPECT_TRUE(request.toLower().contains("accept: application/dns-json")) << request.constData();
    if (request.startsWith("GET /empty")) return Reply{testing::httpReply(200, R"({"Answer":[]})")};
    if (request.startsWith("GET /broken")) return Reply{testing::httpReply(200, "not json")};
    // Of the three entries only the one of type 1, an IPv4 address, may come through. The alias of
    // type 5 and the bare number are skipped without spoiling the answer.
    return Reply{testing::httpReply(
        200, R"({"Answer":[{"type":5,"data":"alias.test."},{"type":1,"data":"203.0.113.7"},3]})")};
  });
  const auto url = [&](const char* path) {
    return QUrl(
        QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(QLatin1String(path)));
  };
  // An empty answer and an unreadable one both pass the question on to the next resolver, so three
  // requests arrive. The last address already has a query, and the name and type must be joined to
  // it with an ampersand.
  const QStringList answer = runTask(lookupEncryptedWithFallback(
      scheduler, QStringLiteral("first.test"),
      {url("/empty"), url("/broken"), url("/good?ct=application/dns-json")}));
  EXPECT_EQ(answer, QStringList{QStringLiteral("203.0.113.7")});
  ASSERT_EQ(server.messages.size(), 3);
  EXPECT_TRUE(
      server.messages[2].startsWith("GET /good?ct=application/dns-json&name=first.test&type=A "));

  // When no resolver has an address, an earlier error outweighs a later empty answer: the
  // unreadable reply is thrown although the last resolver did respond. With empty answers alone
  // the result is an empty list, as the next check shows.
  EXPECT_THROW(runTask(lookupEncryptedWithFallback(scheduler, QStringLiteral("first.test"),
                                                   {url("/broken"), url("/empty")})),
               FormatException);
  EXPECT_TRUE(
      runTask(lookupEncryptedWithFallback(scheduler, QStringLiteral("first.test"), {url("/empty")}))
          .isEmpty());
}

TEST(NetworkRestrictionCheckTest, SniFilterProbesTheOtherControlNameOnly) {
  VirtualScheduler scheduler;
  QList<QByteArray> named;
  LoopbackServer server([&named](const QByteArray& hello) {
    // Only the longer hellos are kept, which is how the test tells those with a server name from
    // those without.
    if (hello.size() > 145) named.append(hello);
    // Named handshakes for the session's name are dropped.
    if (hello == TlsSniProbe::buildClientHello(QStringLiteral("control-one.test"))) {
      // A default reply has no bytes and closes, so the client sees the connection end without an
      // answer.
      return Reply{};
    }
    return Reply{QByteArray::fromHex("160303001002")};
  });
  // The spaces around the name must be gone in server_name below, and the trimmed name must match
  // the first control name for that one to be left out.
  NetworkRestrictionCheck check = makeCheck(scheduler, QStringLiteral(" control-one.test "));
  check.sniPort = server.port();
  const NetworkCheckResult r = runTask(check.checkSniFilter());
  EXPECT_EQ(r.outcome, NetworkCheckOutcome::restricted);
  EXPECT_EQ(r.details["verdict"], "sniBlockedIpReachable");
  EXPECT_EQ(r.details["server_name"], "control-one.test");
  // Both control names are configured, but the first is the session's own name and says nothing as
  // a control, so one target remains.
  ASSERT_EQ(r.details["control_targets"].size(), 1u);
  EXPECT_EQ(r.details["control_targets"]["control-two.test"]["verdict"], "bothReachable");
  // One named hello for the session's name and one for the other control name. A third would mean
  // that a name was probed twice.
  EXPECT_EQ(named.size(), 2);
}

TEST(NetworkRestrictionCheckTest, RunWithoutServerNameLeavesTheSniCheckOutAndBoundsEachCheck) {
  VirtualScheduler scheduler;
  // A blank name counts as none, so the report below has no member for the server name check at
  // all.
  NetworkRestrictionCheck check = makeCheck(scheduler, QStringLiteral("   "));
  // The download hangs; the bound ends it.
  auto never = std::make_shared<SharedResult<std::int64_t>>();
  // never holds no value, so this read stays suspended until the last line of the test, and its
  // own timeout argument is ignored. Only the bound around the check can end it.
  check.operations.readVolume = [never](QUrl, std::int64_t, milliseconds) { return never->get(); };
  check.operations.stunExchange = [](QString, std::uint16_t, QByteArray req,
                                     milliseconds) -> QCoro::Task<QByteArray> {
    req[0] = 0x01;
    req[1] = 0x01;
    co_return req;
  };
  check.operations.systemLookup = [](QString, milliseconds) -> QCoro::Task<QStringList> {
    co_return QStringList{QStringLiteral("198.51.100.1")};
  };
  auto report = SharedResult<NetworkRestrictionReport>::fromTask(check.run(true));
  // The bound is exactly 20 seconds: one millisecond earlier the report is still open, and the
  // next advance completes it.
  scheduler.advance(milliseconds{19'999});
  EXPECT_FALSE(report.isCompleted());
  scheduler.advance(milliseconds{1});
  const NetworkRestrictionReport r = runTask(report.get());
  // The hung download is inconclusive and has no byte count, while the other two checks keep their
  // results, so one stuck check does not cost the rest. The time of the check comes from the
  // virtual clock, which makes the whole text repeatable.
  EXPECT_EQ(r.toJson().dump(),
            R"({"checked_at":"2023-11-14T22:13:40.000Z","tunnel_active":true,)"
            R"("foreign_throttle":{"outcome":"inconclusive"},"udp":{"outcome":"ok"},)"
            R"("dns":{"outcome":"ok"}})");
  // An inconclusive result is neither ok nor restricted, so both questions are answered with no. A
  // caller must not take one as the opposite of the other.
  EXPECT_FALSE(r.allOk());
  EXPECT_FALSE(r.anyRestricted());
  // Lets the abandoned read finish, so that it is not left waiting when the test ends.
  never->setValue(65536);
}

}  // namespace
}  // namespace qm::client::network
