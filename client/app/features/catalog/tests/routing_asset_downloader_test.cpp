// The routing asset download against a loopback server: the size cap, the
// status, the waits on virtual time, no redirect and no proxy.

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "client/app/core/network/control_plane_http.hpp"
#include "client/app/core/network/tests/loopback_server.hpp"
#include "client/app/features/catalog/data/routing_asset_downloader.hpp"
#include "client/app/features/catalog/domain/routing_asset_rules.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"

namespace qm::client::catalog {
namespace {

using network::testing::closedPort;
using network::testing::httpReply;
using network::testing::LoopbackServer;
using network::testing::Reply;
using network::testing::spinUntil;
using namespace std::chrono_literals;

class RoutingAssetDownloaderTest : public ::testing::Test {
 protected:
  VirtualScheduler clock;
  std::shared_ptr<network::ControlPlaneHttpClient> client =
      network::QuellmarkTunnelHttpProxy::create(5000ms);

  SharedResult<QByteArray> start(const LoopbackServer& server, const char* path = "/a.json") {
    return SharedResult<QByteArray>::fromTask(downloadRoutingAsset(
        clock, client, QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(path)));
  }
  // The failure's "<type>: <message>", or "ok <size>".
  static std::string outcome(const SharedResult<QByteArray>& result) {
    EXPECT_TRUE(spinUntil([&] { return result.isCompleted(); }));
    try {
      return "ok " + std::to_string(client::testing::runTask(result.get()).size());
    } catch (const ClientException& e) {
      return (e.typeName() + QStringLiteral(": ") + e.message()).toStdString();
    }
  }
};

TEST_F(RoutingAssetDownloaderTest, EightMebibytesPassAndOneByteMoreDoesNot) {
  for (const qsizetype size : {kMaxRoutingAssetDownloadBytes, kMaxRoutingAssetDownloadBytes + 1}) {
    LoopbackServer server(
        [size](const QByteArray&) { return Reply{httpReply(200, QByteArray(size, 'x'))}; });
    const std::string want = size == kMaxRoutingAssetDownloadBytes
                                 ? "ok 8388608"
                                 : "RoutingAssetUnavailableException: routing asset exceeds "
                                   "maximum supported size";
    EXPECT_EQ(outcome(start(server)), want);
  }
}

TEST_F(RoutingAssetDownloaderTest, AStatusOtherThan200IsAFailureAndRedirectsAreNotFollowed) {
  struct Case {
    QByteArray reply;
    const char* want;
  };
  for (const Case& c :
       {Case{httpReply(404, "missing"),
             "RoutingAssetUnavailableException: routing asset download failed with HTTP 404"},
        Case{"HTTP/1.1 302 Found\r\nLocation: /b.json\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n",
             "RoutingAssetUnavailableException: routing asset download failed with HTTP 302"}}) {
    LoopbackServer server([&](const QByteArray&) { return Reply{c.reply}; });
    EXPECT_EQ(outcome(start(server)), c.want);
    ASSERT_EQ(server.messages.size(), 1);
    EXPECT_TRUE(server.messages[0].startsWith("GET /a.json HTTP/1.1\r\n"));
  }
}

TEST_F(RoutingAssetDownloaderTest, AStallBetweenChunksTimesOutOnVirtualTime) {
  LoopbackServer server([](const QByteArray&) {
    return Reply{httpReply(200, "{\"partial\":", 100), Reply::Then::stay};
  });
  auto result = start(server);
  ASSERT_TRUE(spinUntil([&] { return !server.messages.isEmpty(); }));
  // Real time lets the first chunk arrive; only virtual time can end the wait.
  QElapsedTimer settle;
  settle.start();
  spinUntil([&] { return settle.elapsed() > 300; });
  clock.advance(5999ms);
  EXPECT_FALSE(result.isCompleted());
  clock.advance(2ms);
  EXPECT_EQ(outcome(result), "TimeoutException: Routing asset body stalled");
}

// A body that never ends: the head promises far more than the cap, a first
// part arrives, and the server then stays silent with the connection open.
// The client ends the transfer itself, at the cap even when nobody waits for
// the download any more, or when it is cancelled.
TEST_F(RoutingAssetDownloaderTest, AnEndlessBodyEndsAtTheCapOrACancelWhoeverWaits) {
  struct Case {
    const char* name;
    qsizetype sent;
    bool waited;  // else the task is dropped at once
    std::string want;
  };
  const Case cases[] = {
      {"past the cap, nobody waiting", kMaxRoutingAssetDownloadBytes + 4096, false, ""},
      {"cancelled mid-way", 4096, true,
       "RoutingAssetUnavailableException: routing asset download cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&c](const QByteArray&) {
      return Reply{httpReply(200, QByteArray(c.sent, 'x'), 64 * kMaxRoutingAssetDownloadBytes),
                   Reply::Then::stay};
    });
    SharedResult<void> cancel;
    auto task = downloadRoutingAsset(
        clock, client, QStringLiteral("http://127.0.0.1:%1/a.json").arg(server.port()), cancel);
    std::optional<SharedResult<QByteArray>> waited;
    if (c.waited) {
      waited = SharedResult<QByteArray>::fromTask(std::move(task));
      ASSERT_TRUE(spinUntil([&] { return !server.messages.isEmpty(); }));
      cancel.setValue();
    } else {
      [[maybe_unused]] const auto dropped = std::move(task);
    }
    EXPECT_TRUE(spinUntil([&] { return server.disconnects == 1; }));
    if (waited) {
      EXPECT_EQ(outcome(*waited), c.want);
    }
    cancel.setValue();  // the caller lets go of its cancel, as callers do
  }
}

TEST_F(RoutingAssetDownloaderTest, TheEnvironmentsProxyIsIgnored) {
  const QByteArray saved = qgetenv("http_proxy");
  qputenv("http_proxy", QByteArray("http://127.0.0.1:") + QByteArray::number(closedPort()));
  LoopbackServer server([](const QByteArray&) { return Reply{httpReply(200, "{}")}; });
  EXPECT_EQ(outcome(start(server)), "ok 2");
  if (saved.isNull()) {
    qunsetenv("http_proxy");
  } else {
    qputenv("http_proxy", saved);
  }
}

}  // namespace
}  // namespace qm::client::catalog
