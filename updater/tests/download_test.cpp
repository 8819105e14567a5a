#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/http/tests/https_test_server.hpp"
#include "updater/download.hpp"
#include "updater/tests/test_support.hpp"

namespace qm::updater {
namespace {

namespace fs = std::filesystem;
using http::testing::HttpsTestServer;
using http::testing::Recorded;
using http::testing::Reply;

// The artifacts in the run folders of a temporary folder, and every run
// folder left empty ("<name>/").
std::vector<std::string> artifactsIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (!n.starts_with("quellmark-run-")) continue;
    const std::size_t before = names.size();
    for (const auto& f : fs::directory_iterator(e.path())) {
      if (f.path().filename().string().starts_with("quellmark-update-"))
        names.push_back(f.path().filename().string());
    }
    if (names.size() == before) names.push_back(n + "/");
  }
  return names;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    temp = dir + "/tmp";
    fs::create_directory(temp);
    fs::permissions(temp, fs::perms::owner_all);
    server =
        std::make_unique<HttpsTestServer>(dir + "/ca.pem", std::vector<std::string>{"localhost"},
                                          [this](const Recorded& r) { return answer(r); });
    settings.tempDir = temp;
    settings.caFile = server->caFile();
    settings.maxBytes = 1000;
  }
  void TearDown() override {
    server->release();
    server.reset();
  }

  Reply answer(const Recorded& r) {
    const std::string& p = r.path;
    if (p.starts_with("/hop/")) {
      // /hop/N answers with a relative redirect to /hop/N-1, down to the file.
      const int n = std::stoi(p.substr(5));
      if (n == 0) return http::testing::httpOK("application/octet-stream", "package");
      return http::testing::httpStatus(302, "Location: " + std::to_string(n - 1) + "\r\n");
    }
    if (p == "/renamed.msi") return http::testing::httpStatus(302, "Location: /served.exe\r\n");
    if (p == "/served.exe") return http::testing::httpOK("application/octet-stream", "package");
    if (p == "/to-other-host")
      return http::testing::httpStatus(302, "Location: " + url("/hop/0", "localhost") + "\r\n");
    if (p == "/to-http")
      return http::testing::httpStatus(
          301, "Location: http://127.0.0.1:" + std::to_string(server->port()) + "/x.msi\r\n");
    if (p == "/chunked/noext") {
      // No declared length: the body comes in chunks.
      std::string body(chunkedSize, 'z');
      return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                   fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n"};
    }
    if (p == "/declared-too-big.msi")
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n"};
    if (p == "/half.msi")
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'h')};
    return http::testing::httpStatus(404);
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server->port()) + path;
  }

  testing::TempDir tmp{"qm-upd-dl"};
  std::string dir = tmp.path(), temp;
  std::size_t chunkedSize = 1000;
  std::unique_ptr<HttpsTestServer> server;
  DownloadSettings settings;
  Context ctx;
};

TEST_F(DownloadTest, RedirectsStayOnTheFirstHostOverHttpsAndAtMostNine) {
  auto nine = download(ctx, url("/hop/9"), "msi", settings);
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_TRUE(fs::path(*nine).filename().string().ends_with(".msi"))
      << *nine;  // the last path's name: "0"
  EXPECT_EQ(testing::readFile(*nine), "package");
  struct stat st {};
  ASSERT_EQ(::stat(nine->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The name the client asked for gives the extension, not where the
  // server sent it: an artifact must stay one the clean-up recognises.
  auto renamed = download(ctx, url("/renamed.msi"), "msi", settings);
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_TRUE(isQuellmarkUpdateTempArtifactName(fs::path(*renamed).filename().string()))
      << *renamed;
  removeDownloadedTempArtifact(*renamed, temp);

  const std::string prefix = "Get \"";
  struct Case {
    std::string path;
    std::string want;  // the error's tail
  };
  const Case cases[] = {
      {"/hop/10", "too many redirects while downloading Windows update"},
      {"/to-other-host",
       "redirected Windows update source host \"localhost:" + std::to_string(server->port()) +
           "\" does not match original host \"127.0.0.1:" + std::to_string(server->port()) + "\""},
      {"/to-http", "redirected Windows update source must use https URI"},
      {"/missing.msi", "download failed with HTTP 404"},
      {"/declared-too-big.msi", "downloaded update exceeds maximum size of 1000 bytes"},
  };
  for (const Case& c : cases) {
    auto r = download(ctx, url(c.path), "msi", settings);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().text().ends_with(c.want)) << r.error().text();
  }
  EXPECT_FALSE(download(ctx, "http://127.0.0.1/x.msi", "msi", settings));
  EXPECT_EQ(download(ctx, "http://127.0.0.1/x.msi", "msi", settings).error().text(),
            "Windows update source must use https URI");
  EXPECT_EQ(artifactsIn(temp).size(), 1u);  // only the good one
}

TEST_F(DownloadTest, SizeLimitWithoutALengthLeavesNoFile) {
  chunkedSize = 1000;  // exactly the limit passes; the type names the extension
  auto exact = download(ctx, url("/chunked/noext"), "msix", settings);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_TRUE(exact->ends_with(".msix"));
  removeDownloadedTempArtifact(*exact, temp);
  chunkedSize = 1001;
  auto over = download(ctx, url("/chunked/noext"), "msix", settings);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "downloaded update exceeds maximum size of 1000 bytes");
  EXPECT_TRUE(artifactsIn(temp).empty());

  // The real limit once, on a stream that is one byte too long.
  DownloadSettings full;
  full.tempDir = temp;
  std::string zeros(1 << 20, '\0');
  std::uint64_t left = kMaxArtifactBytes + 1;
  Reader reader = [&]() -> Result<std::string_view> {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= n;
    return std::string_view(zeros.data(), n);
  };
  auto big = writeTempSource(reader, "x.msi", "msi", full);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "downloaded update exceeds maximum size of 536870912 bytes");
  EXPECT_TRUE(artifactsIn(temp).empty());
}

TEST_F(DownloadTest, CancellingMidBodyStopsAndRemovesThePartialFile) {
  Context cancellable = Context::withCancel(ctx);
  Result<std::string> r = fail("not run");
  std::jthread t([&] { r = download(cancellable, url("/half.msi"), "msi", settings); });
  // The file exists once the body has begun.
  for (int i = 0; i < 2000 && artifactsIn(temp).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(artifactsIn(temp).size(), 1u);
  cancellable.cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), contextCanceled())) << r.error().text();
  EXPECT_TRUE(artifactsIn(temp).empty());
}

TEST_F(DownloadTest, StaleArtifactsGoOthersStay) {
  auto age = [&](const std::string& p, int hoursOld) {
    const auto t = std::chrono::system_clock::now() - std::chrono::hours(hoursOld);
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    timespec times[2] = {{s, 0}, {s, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  auto make = [&](const std::string& name, int hoursOld) {
    const std::string p = temp + "/" + name;
    std::ofstream(p) << "x";
    age(p, hoursOld);
    return p;
  };
  make("quellmark-update-1.msi", 25);
  make("quellmark-update-2.MSIX", 23);
  make("quellmark-update-3.exe", 25);
  fs::create_directory(temp + "/quellmark-update-4.msi");
  const std::string outside = dir + "/outside.msi";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, temp + "/quellmark-update-5.msi");
  ::utimensat(AT_FDCWD, (temp + "/quellmark-update-5.msi").c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  const std::string source = make("source.msi", 0);

  // An earlier run's folder holding only a stale artifact goes with it; one
  // with a fresh artifact stays.
  fs::create_directory(temp + "/quellmark-run-1");
  make("quellmark-run-1/quellmark-update-6.msi", 25);
  age(temp + "/quellmark-run-1", 25);
  fs::create_directory(temp + "/quellmark-run-2");
  make("quellmark-run-2/quellmark-update-7.msi", 1);
  fs::create_directory(temp + "/quellmark-run-3");  // a run just starting
  EXPECT_TRUE(fs::exists(temp + "/quellmark-run-3"));

  auto copied = download(ctx, source, "msi", settings);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_FALSE(fs::exists(temp + "/quellmark-update-1.msi"));
  EXPECT_FALSE(fs::exists(temp + "/quellmark-run-1"));
  EXPECT_TRUE(fs::exists(temp + "/quellmark-run-2/quellmark-update-7.msi"));
  EXPECT_TRUE(fs::exists(temp + "/quellmark-run-3"));
  for (const char* stays :
       {"quellmark-update-2.MSIX", "quellmark-update-3.exe", "quellmark-update-4.msi"})
    EXPECT_TRUE(fs::exists(temp + "/" + stays)) << stays;
  EXPECT_TRUE(fs::is_symlink(temp + "/quellmark-update-5.msi"));
  EXPECT_TRUE(fs::exists(outside));

  // Removal only inside the temporary folder's tree, only artifact names.
  EXPECT_TRUE(isQuellmarkUpdateTempArtifactPath(*copied, temp));
  EXPECT_FALSE(isQuellmarkUpdateTempArtifactPath(outside, temp));
  const std::string foreign = dir + "/quellmark-update-9.msi";
  std::ofstream(foreign) << "x";
  removeDownloadedTempArtifact(foreign, temp);
  removeDownloadedTempArtifact(temp + "/../quellmark-update-9.msi", temp);
  EXPECT_TRUE(fs::exists(foreign));
  removeDownloadedTempArtifact(*copied, temp);
  EXPECT_FALSE(fs::exists(*copied));
  EXPECT_FALSE(fs::exists(fs::path(*copied).parent_path())) << "the run folder goes with it";
  // A source that is not a plain file (here a pipe nobody writes to) is
  // refused at once instead of holding the run where no limit reaches it.
  const std::string pipe = dir + "/pipe.msi";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Result<std::string> fromPipe = fail("not run");
  testing::endsWithoutHelp([&] { fromPipe = download(ctx, pipe, "msi", settings); },
                           [&] { testing::passWriterThrough(pipe); });
  ASSERT_FALSE(fromPipe);
  EXPECT_EQ(fromPipe.error().text(), "open " + pipe + ": not a regular file");
  // Nor is a link followed: the system's reason is kept.
  const std::string link = dir + "/link.msi";
  fs::create_symlink(source, link);
  auto viaLink = download(ctx, link, "msi", settings);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().text(), "open " + link + ": Too many levels of symbolic links");

  // A file URI names the local path it maps to.
  auto viaUri = download(ctx, "file://" + source, "msi", settings);
  ASSERT_TRUE(viaUri) << viaUri.error().text();
}

// Removal acts on paths, so it happens only where no other account can
// steer them: never in a folder others may rename in, never through a link.
TEST_F(DownloadTest, NothingIsRemovedWhereAnotherAccountCouldSteerThePath) {
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(25);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
  const timespec times[2] = {{s, 0}, {s, 0}};
  auto staleFile = [&](const std::string& p) {
    std::ofstream(p) << "keep";
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  };
  const std::string source = staleFile(dir + "/source.msi");

  // A temporary folder that others may rename in is refused before
  // anything in it is touched: what the clean-up would list there could be
  // replaced by a link between its look and its removal.
  const std::string shared = dir + "/shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);
  const std::string inShared = staleFile(shared + "/quellmark-update-1.msi");
  DownloadSettings open = settings;
  open.tempDir = shared;
  auto refused = download(ctx, source, "msi", open);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("temporary folder " + shared + " refused: "))
      << refused.error().text();
  EXPECT_TRUE(fs::exists(inShared)) << "nothing removed in a refused folder";

  // A run folder's name that is a link to another folder: the artifact
  // named through it is not removed, whoever made the link.
  const std::string elsewhere = dir + "/elsewhere";
  fs::create_directory(elsewhere);
  const std::string target = staleFile(elsewhere + "/quellmark-update-2.msi");
  fs::create_directory_symlink(elsewhere, temp + "/quellmark-run-7");
  removeDownloadedTempArtifact(temp + "/quellmark-run-7/quellmark-update-2.msi", temp);
  EXPECT_TRUE(fs::exists(target));
  cleanupOldTempSources(temp, std::chrono::system_clock::now());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(temp + "/quellmark-run-7"));
}

TEST_F(DownloadTest, EachRunHasAPrivateFolderInATemporaryFolderNoOneElseCanChange) {
  const std::string source = dir + "/source.msi";
  std::ofstream(source) << "package";
  auto copied = download(ctx, source, "msi", settings);
  ASSERT_TRUE(copied) << copied.error().text();
  const fs::path runFolder = fs::path(*copied).parent_path();
  EXPECT_EQ(runFolder.parent_path(), fs::path(temp));
  EXPECT_TRUE(runFolder.filename().string().starts_with("quellmark-run-"));
  EXPECT_EQ(fs::symlink_status(runFolder).permissions() & fs::perms::all, fs::perms::owner_all);
  auto second = download(ctx, source, "msi", settings);
  ASSERT_TRUE(second);
  EXPECT_NE(fs::path(*second).parent_path(), runFolder) << "never an existing folder";

  // Temporary folders another account could change are refused, the reason
  // in the error.
  const std::string shared = dir + "/shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);
  const std::string sticky = dir + "/sticky";
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  const std::string link = dir + "/tmp-link";
  fs::create_directory_symlink(temp, link);
  const std::string file = dir + "/tmp-file";
  std::ofstream(file) << "";
  struct Case {
    std::string folder;
    std::string why;  // "" passes
  };
  std::vector<Case> cases = {
      {shared, shared + " is writable by other accounts without the sticky bit"},
      {link, link + " is a link"},
      {file, file + " is not a folder"},
      {sticky, ""},
  };
  const std::string foreign = dir + "/foreign";
  if (::geteuid() == 0) {
    // The superuser over another account's folder goes on in a folder of
    // its own instead; below its own folder it refuses as any account does.
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    DownloadSettings s = settings;
    s.tempDir = c.folder;
    auto r = download(ctx, source, "msi", s);
    if (c.why.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(fs::path(*r).parent_path().parent_path(), fs::path(c.folder));
      removeDownloadedTempArtifact(*r, c.folder);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "temporary folder " + c.folder + " refused: " + c.why);
    }
  }
  if (::geteuid() == 0) {
    DownloadSettings s = settings;
    s.tempDir = foreign;
    s.elevatedBase = temp;
    auto r = download(ctx, source, "msi", s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(fs::path(*r).parent_path().parent_path(), fs::path(temp));
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

}  // namespace
}  // namespace qm::updater
