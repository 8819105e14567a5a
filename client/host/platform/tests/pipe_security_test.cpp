/*
 * Checks how a socket file's permissions are read back as a list of SID strings. The fixture binds
 * a fresh Unix socket in its own temporary directory. The tests set its mode bits or write a raw
 * POSIX access list onto it, then call ReadPipeAccessList by path and compare the SIDs.
 */
#include "client/host/platform/pipe_security.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::host::platform {
namespace {

namespace fs = std::filesystem;

// Keeps the entries' order, so the comparisons below check the order of the list as well as its
// members.
std::vector<std::string> Sids(const std::vector<AccessEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    EXPECT_EQ(e.type, 0);
    out.push_back(e.sid);
  }
  return out;
}

class PipeSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable string.
    std::string tmpl = (fs::temp_directory_path() / "qm-acl-XXXXXX").native();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    socket_ = root_ / "s";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    // bind creates the socket file the tests work on; nothing has to listen on it.
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    ::close(fd_);
    fs::remove_all(root_);
  }
  fs::path root_, socket_;
  int fd_ = -1;
};

TEST_F(PipeSecurityTest, ModeBitsMapToTrustees) {
  // Expects the socket's group to be the process's effective group.
  const std::string group = "S-1-22-2-" + std::to_string(::getegid());
  const struct {
    mode_t mode;
    std::vector<std::string> want;
  } cases[] = {
      {0600, {"S-1-5-18", "S-1-5-32-544"}},
      {0660, {"S-1-5-18", "S-1-5-32-544", group}},
      {0606, {"S-1-5-18", "S-1-5-32-544", "S-1-1-0"}},
      {0004, {"S-1-1-0"}},
      {0000, {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(socket_.c_str(), c.mode), 0);
    const auto got = ReadPipeAccessList(socket_);
    ASSERT_TRUE(got);
    EXPECT_EQ(Sids(*got), c.want) << std::oct << c.mode;
  }
}

TEST_F(PipeSecurityTest, AccessListNamesItsUsersUnderTheMask) {
  // The service's form: owner rw, one user rw, no group, no others.
  auto put = [](std::string& acl, std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    for (int i = 0; i < 2; ++i) acl.push_back(static_cast<char>((tag >> (8 * i)) & 0xFF));
    for (int i = 0; i < 2; ++i) acl.push_back(static_cast<char>((perm >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) acl.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
  };
  auto write = [&](std::uint16_t mask, std::uint16_t other, std::uint32_t users = 1) {
    // The length is given because the header holds NUL bytes. Eight-byte entries follow, and the
    // kernel takes them only in this tag order: owner, named users, group, mask, others.
    std::string acl("\x02\x00\x00\x00", 4);
    put(acl, 0x01, 6, 0xFFFFFFFF);
    for (std::uint32_t i = 0; i < users; ++i) put(acl, 0x02, 6, 1000 + i);
    put(acl, 0x04, 0, 0xFFFFFFFF);
    put(acl, 0x10, mask, 0xFFFFFFFF);
    put(acl, 0x20, other, 0xFFFFFFFF);
    return ::setxattr(socket_.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
  };
  if (write(6, 0) != 0) GTEST_SKIP() << "no POSIX access lists on this file system";
  auto got = ReadPipeAccessList(socket_);
  ASSERT_TRUE(got);
  EXPECT_EQ(Sids(*got), (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", "S-1-22-1-1000"}));
  // An empty mask cancels the named user's own read and write, so user 1000 drops out while the
  // owner's two SIDs stay.
  ASSERT_EQ(write(0, 0), 0);
  got = ReadPipeAccessList(socket_);
  EXPECT_EQ(Sids(*got), (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
  ASSERT_EQ(write(6, 4), 0);
  got = ReadPipeAccessList(socket_);
  EXPECT_EQ(Sids(*got).back(), "S-1-1-0");
  // With nobody at the console the service grants every interactive account,
  // so the list may be far longer than a few entries; it is read whole.
  ASSERT_EQ(write(6, 0, 300), 0);
  got = ReadPipeAccessList(socket_);
  ASSERT_TRUE(got);
  // 300 users and the two fixed SIDs; the last user id is 1000 + 299 = 1299.
  ASSERT_EQ(got->size(), 302u);
  EXPECT_EQ(got->back().sid, "S-1-22-1-1299");
}

TEST_F(PipeSecurityTest, MissingSocketHasNoList) {
  // No list at all, unlike the present but empty one that mode 0000 gives.
  EXPECT_FALSE(ReadPipeAccessList(root_ / "missing"));
}

}  // namespace
}  // namespace qm::host::platform
