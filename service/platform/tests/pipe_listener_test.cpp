/*
 * Checks the pipe listener and its connections over Unix sockets: file modes, peer identity,
 * deadlines, closing, taking over old sockets and who may connect. The fixture gives each test its
 * own directory and a fake clock, which listen() hands to the listener. Deadlines therefore pass
 * only when a test advances that clock, and a test with a waiting reader first waits until the
 * timer is armed. The descriptor tests check the parsed access rules first, and then their effect
 * by connecting under other user ids, which needs root.
 */
#include "service/platform/pipe_listener.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "common/testing/temp_dir.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

class PipeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = qm::test_support::makeTempDir("qm-pl");
    // The "pipe" folder is not created here, so the listener has to make it unless a test does so
    // first.
    socket = dir / "pipe" / "quellmark.tunnel.v1";
  }
  void TearDown() override { qm::test_support::removeTempDir(dir); }
  std::unique_ptr<PipeListener> listen() {
    PipeListenOptions o;
    o.clock = clock;
    auto l = listenPipe(socket, o);
    // A failure is recorded but does not stop the test; the caller then gets null.
    EXPECT_TRUE(l) << l.error().text();
    return l ? std::move(*l) : nullptr;
  }
  fs::path dir, socket;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

mode_t modeOf(const fs::path& p) {
  // lstat looks at the path itself, so a link would not be judged by its target. The mask keeps
  // the set-id and sticky bits along with the permissions.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The variable replaces the directory and leaves the pipe name as it is. It is process-wide, so it
// is cleared again at the end.
TEST(PipePaths, SocketFollowsThePipeName) {
  ::unsetenv("QUELLMARK_PIPE_DIR");
  EXPECT_EQ(pipeSocketPath(kTunnelPipeName), "/run/quellmark/quellmark.tunnel.v1");
  ::setenv("QUELLMARK_PIPE_DIR", "/tmp/x", 1);
  EXPECT_EQ(pipeSocketPath(kTunnelPipeName), "/tmp/x/quellmark.tunnel.v1");
  ::unsetenv("QUELLMARK_PIPE_DIR");
}

TEST_F(PipeListenerTest, OwnerOnlySocketAndPeerCredentials) {
  // The folder already exists with mode 0755, so the listener must narrow it to 0700 and not only
  // set the mode on folders it creates.
  fs::create_directories(socket.parent_path());
  ::chmod(socket.parent_path().c_str(), 0755);
  auto l = listen();
  EXPECT_EQ(modeOf(socket.parent_path()), 0700u);
  EXPECT_EQ(modeOf(socket), 0600u);

  // The kernel queues the connection until it is accepted, so one thread can dial first and accept
  // afterwards.
  auto client = dialPipe(socket);
  ASSERT_TRUE(client);
  auto server = l->accept();
  ASSERT_TRUE(server);
  auto peer = (*server)->peerCredentials();
  ASSERT_TRUE(peer);
  // Both ends live in this process, so the peer's ids are our own.
  EXPECT_EQ(peer->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ((*server)->remoteAddress(), socket.native());

  ASSERT_TRUE((*client)->write("ping"));
  char buf[8];
  auto n = (*server)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ping");
  (*client)->close();
  // The end of the stream is an error with the text "EOF", not a read of zero bytes.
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
  // Advancing before the reader has armed its timer would not test the wake-up of a waiting read.
  // The result is looked at only after the join, so the two threads never touch it at once.
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(std::chrono::seconds(30));
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), pipeTimeout()));

  conn.setReadDeadline(std::nullopt);
  ASSERT_TRUE((*client)->write("x"));
  char b[4];
  EXPECT_EQ(conn.read(b).value(), 1u) << "a cleared deadline no longer applies";
  // A deadline equal to the present time already counts as past.
  conn.setReadDeadline(clock->now());
  EXPECT_TRUE(is(conn.read(b).error(), pipeTimeout())) << "a past deadline fails at once";
}

// A deadline holds whether the read found its bytes at once (no timer is
// armed for it then) or had to wait, and whichever thread set it.
TEST_F(PipeListenerTest, ReadDeadlinesHoldWithOrWithoutAWait) {
  using namespace std::chrono_literals;
  auto l = listen();
  auto client = dialPipe(socket);
  auto server = l->accept();
  ASSERT_TRUE(server);
  auto& conn = **server;
  char b[4];

  conn.setReadDeadline(clock->now() + 10s);
  ASSERT_TRUE((*client)->write("x"));
  EXPECT_EQ(conn.read(b).value(), 1u);
  EXPECT_EQ(clock->waiters(), 0u) << "a read that did not wait armed a timer";
  ASSERT_TRUE((*client)->write("y"));
  // The clock now stands exactly at the deadline and "y" is ready to read, yet the read must time
  // out. It must not consume the byte either: the read after the deadline is cleared still gets
  // it.
  clock->advance(10s);
  EXPECT_TRUE(is(conn.read(b).error(), pipeTimeout()))
      << "a deadline that passed while nobody waited let a read through";
  conn.setReadDeadline(std::nullopt);
  EXPECT_EQ(conn.read(b).value(), 1u);

  // Set from another thread while a read waits with no deadline.
  Result<std::size_t> got = 0;
  std::thread reader([&] { got = conn.read(b); });
  // Lets the reader reach its wait first; either order must end alike.
  std::this_thread::sleep_for(2ms);
  // The read may already be waiting without a timer, so setting the deadline has to make it arm
  // one.
  conn.setReadDeadline(clock->now() + 10s);
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(10s);
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), pipeTimeout()));
}

TEST_F(PipeListenerTest, CloseWakesABlockedWriteAndAPendingAccept) {
  auto l = listen();
  auto client = dialPipe(socket);
  auto server = l->accept();
  ASSERT_TRUE(server);
  qm::Status wrote;
  // 8 << 20 is 8 MiB, and the client never reads. The write cannot finish by itself and has to end
  // through the close.
  std::thread writer([&] { wrote = (*server)->write(std::string(8 << 20, 'x')); });
  ASSERT_TRUE(clock->blockUntilWaiters(0));
  (*server)->close();
  writer.join();
  EXPECT_FALSE(wrote);

  Result<std::unique_ptr<PipeConn>> accepted = fail("not yet");
  std::thread acceptor([&] { accepted = l->accept(); });
  // The close may come before or after accept starts to wait. Both orders must give pipeClosed,
  // and the socket file must be gone.
  ASSERT_TRUE(l->close());
  acceptor.join();
  EXPECT_TRUE(is(accepted.error(), pipeClosed()));
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(PipeListenerTest, StaleSocketsAreTakenOverAndServedOnesRefused) {
  fs::create_directories(socket.parent_path());
  ::chmod(socket.parent_path().c_str(), 0700);
  // Closing a bound Unix socket leaves its file behind, which imitates a server that died without
  // cleaning up.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // bound, never listening: nobody serves it
  auto first = listen();
  ASSERT_NE(first, nullptr);

  PipeListenOptions o;
  // The first listener is still held here, so the path is in use and must not be taken over.
  auto second = listenPipe(socket, o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "pipe " + socket.native() + " is already being served");
}

TEST(SocketAccess, FollowsTheDescriptor) {
  auto console =
      socketAccessFromDescriptor("D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-22-1-1000)");
  ASSERT_TRUE(console);
  // S-1-22-1-1000 maps to user id 1000. The SY and BA entries add no user to the list.
  EXPECT_EQ(console->users, std::vector<std::uint32_t>{1000});
  EXPECT_FALSE(console->interactiveUsers);
  auto interactive =
      socketAccessFromDescriptor("D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;FRFW;;;IU)");
  ASSERT_TRUE(interactive);
  EXPECT_TRUE(interactive->users.empty());
  EXPECT_TRUE(interactive->interactiveUsers);
  auto none = socketAccessFromDescriptor("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->users.empty());
  EXPECT_FALSE(none->interactiveUsers);
  EXPECT_FALSE(socketAccessFromDescriptor("D:P(A;;GA;;;S-1-5-21-1-2-3-1001)"))
      << "a trustee this machine cannot map is refused, not ignored";
  // The last entry lacks its closing bracket, so the whole descriptor is refused.
  EXPECT_FALSE(socketAccessFromDescriptor("D:P(A;;GA;;;SY"));
}

// Who can connect, checked by connecting as another user.
TEST_F(PipeListenerTest, TheSocketAdmitsTheConsoleUserOrInteractiveUsersAndNobodyElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  // Other users need search permission on the outer directory too, or they would fail before
  // reaching the part under test.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto connectsAs = [&](uid_t uid) {
    // A child changes its user id so that the test process stays root. The group goes first,
    // because after setuid it would no longer have the right to change it.
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
      ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  struct Case {
    const char* descriptor;
    bool console, other;
    // 0711 lets others pass through the directory to the socket without listing it; 0700 stops
    // them there.
    std::uint32_t dirMode, socketMode;
  };
  const Case cases[] = {
      {"", false, false, 0700, 0600},
      {"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-22-1-65534)", true, false, 0711, 0660},
      // Interactive Users admits each local login account and never opens the socket to
      // others, which a client reads as Everyone; nobody (65534) is never a login account.
      {"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;FRFW;;;IU)", false, false, 0711, 0660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    PipeListenOptions o;
    o.clock = clock;
    o.securityDescriptor = c.descriptor;
    auto l = listenPipe(socket, o);
    ASSERT_TRUE(l) << l.error().text();
    struct stat st {};
    ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.dirMode);
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.socketMode) << "0660: the access list's mask shows as group";
    EXPECT_EQ(connectsAs(65534), c.console) << "nobody, the console user when named";
    EXPECT_EQ(connectsAs(65533), c.other) << "another user";
    // The next case listens on the same path and would be refused while this listener still served
    // it.
    ASSERT_TRUE((*l)->close());
  }
}

TEST_F(PipeListenerTest, ADirectoryThatIsALinkIsRefused) {
  fs::create_directories(dir / "elsewhere");
  // The link points to a real directory, so a check that followed links would wrongly accept it.
  fs::create_symlink(dir / "elsewhere", socket.parent_path());
  PipeListenOptions o;
  auto l = listenPipe(socket, o);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(),
            "pipe directory " + socket.parent_path().native() + " is not a directory");
}

}  // namespace
}  // namespace qm::platform
