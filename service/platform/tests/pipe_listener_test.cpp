#include "service/platform/pipe_listener.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

class PipeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/qm-pl-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    socket = dir / "pipe" / "quellmark.tunnel.v1";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<PipeListener> listen() {
    PipeListenOptions o;
    o.clock = clock;
    auto l = listenPipe(socket, o);
    EXPECT_TRUE(l) << l.error().text();
    return l ? std::move(*l) : nullptr;
  }
  fs::path dir, socket;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PipePaths, SocketFollowsThePipeName) {
  ::unsetenv("QUELLMARK_PIPE_DIR");
  EXPECT_EQ(pipeSocketPath(kTunnelPipeName), "/run/quellmark/quellmark.tunnel.v1");
  ::setenv("QUELLMARK_PIPE_DIR", "/tmp/x", 1);
  EXPECT_EQ(pipeSocketPath(kTunnelPipeName), "/tmp/x/quellmark.tunnel.v1");
  ::unsetenv("QUELLMARK_PIPE_DIR");
}

TEST_F(PipeListenerTest, OwnerOnlySocketAndPeerCredentials) {
  fs::create_directories(socket.parent_path());
  ::chmod(socket.parent_path().c_str(), 0755);
  auto l = listen();
  EXPECT_EQ(modeOf(socket.parent_path()), 0700u);
  EXPECT_EQ(modeOf(socket), 0600u);

  auto client = dialPipe(socket);
  ASSERT_TRUE(client);
  auto server = l->accept();
  ASSERT_TRUE(server);
  auto peer = (*server)->peerCredentials();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ((*server)->remoteAddress(), socket.native());

  ASSERT_TRUE((*client)->write("ping"));
  char buf[8];
  auto n = (*server)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ping");
  (*client)->close();
  EXPECT_EQ((*server)->read(buf).error().text(), "EOF");
}

TEST_F(PipeListenerTest, ReadDeadlineRunsOnTheConnectionClock) {
  auto l = listen();
  auto client = dialPipe(socket);
  auto server = l->accept();
  ASSERT_TRUE(server);
  auto& conn = **server;
  conn.setReadDeadline(clock->now() + std::chrono::seconds(30));
  Result<std::size_t> got = 0;
  std::thread reader([&] {
    char b[4];
    got = conn.read(b);
  });
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(std::chrono::seconds(30));
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), pipeTimeout()));

  conn.setReadDeadline(std::nullopt);
  ASSERT_TRUE((*client)->write("x"));
  char b[4];
  EXPECT_EQ(conn.read(b).value(), 1u) << "a cleared deadline no longer applies";
  conn.setReadDeadline(clock->now());
  EXPECT_TRUE(is(conn.read(b).error(), pipeTimeout())) << "a past deadline fails at once";
}

TEST_F(PipeListenerTest, CloseWakesABlockedWriteAndAPendingAccept) {
  auto l = listen();
  auto client = dialPipe(socket);
  auto server = l->accept();
  ASSERT_TRUE(server);
  qm::Status wrote;
  std::thread writer([&] { wrote = (*server)->write(std::string(8 << 20, 'x')); });
  ASSERT_TRUE(clock->blockUntilWaiters(0));
  (*server)->close();
  writer.join();
  EXPECT_FALSE(wrote);

  Result<std::unique_ptr<PipeConn>> accepted = fail("not yet");
  std::thread acceptor([&] { accepted = l->accept(); });
  ASSERT_TRUE(l->close());
  acceptor.join();
  EXPECT_TRUE(is(accepted.error(), pipeClosed()));
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(PipeListenerTest, StaleSocketsAreTakenOverAndServedOnesRefused) {
  fs::create_directories(socket.parent_path());
  ::chmod(socket.parent_path().c_str(), 0700);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // bound, never listening: nobody serves it
  auto first = listen();
  ASSERT_NE(first, nullptr);

  PipeListenOptions o;
  auto second = listenPipe(socket, o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "pipe " + socket.native() + " is already being served");
}

TEST_F(PipeListenerTest, ADirectoryThatIsALinkIsRefused) {
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere", socket.parent_path());
  PipeListenOptions o;
  auto l = listenPipe(socket, o);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(),
            "pipe directory " + socket.parent_path().native() + " is not a directory");
}

}  // namespace
}  // namespace qm::platform
