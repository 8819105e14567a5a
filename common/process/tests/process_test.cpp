#include "common/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"

namespace qm::process {
namespace {

using namespace std::chrono_literals;

Options shell(std::string script, std::vector<std::string> extra = {}) {
  Options o;
  o.path = "/bin/sh";
  o.args = {"-c", std::move(script), "sh"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  return o;
}

std::string statusText(const Status& s) {
  return s ? "ok" : s.error().text();
}

// Reads fd to its end; false when it has not ended within a generous real
// limit (a guard against a hang, not a timing check).
bool readToEnd(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context root = Context::background(clock);
  std::string dir;
};

TEST_F(ProcessTest, CapturesOutputAndReportsTheExit) {
  auto r = run(root, shell("printf 'to out'; printf 'to err' >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "to out");
  EXPECT_EQ(r->err, "to err");
  EXPECT_EQ(statusText(r->exit), "exit status 3");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->outTruncated || r->errTruncated);
}

TEST_F(ProcessTest, ExitTexts) {
  struct Case {
    const char* script;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", "ok"},
      {"exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = run(root, shell(c.script));
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(statusText(r->exit), c.text) << c.script;
  }
  // Exit codes of Windows programs can exceed a byte; large ones read in hex.
  EXPECT_EQ(exitStatusText(65535), "exit status 65535");
  EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(exitStatusText(0xC0000005u), "exit status 0xc0000005");
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotStall) {
  // 3 MiB on each stream, written in alternation: a reader that drained one
  // stream at a time would deadlock on the other's full pipe.
  const std::string script =
      "i=0; while [ $i -lt 3 ]; do head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2;"
      " i=$((i+1)); done";
  RunOptions big;
  big.outputLimit = 4 << 20;
  auto r = run(root, shell(script), big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 3u << 20);
  EXPECT_EQ(r->err.size(), 3u << 20);
  EXPECT_FALSE(r->outTruncated);

  // Past the limit the rest is read and dropped, and the child still ends.
  RunOptions capped;
  capped.outputLimit = 1 << 20;
  r = run(root, shell(script), capped);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1u << 20);
  EXPECT_TRUE(r->outTruncated && r->errTruncated);
  EXPECT_TRUE(r->exit);
}

TEST_F(ProcessTest, InputIsFedWhileOutputIsRead) {
  RunOptions in;
  in.input = std::string(5 << 20, 'x') + "end";
  in.outputLimit = 6 << 20;
  auto r = run(root, shell("cat"), in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), in.input->size());
  EXPECT_TRUE(r->out == *in.input);  // not EXPECT_EQ: a failure would print megabytes

  // A child that never reads its input must not hurt the parent (no SIGPIPE).
  r = run(root, shell("exec 0<&-; echo done"), in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectoryAreExact) {
  Options o = shell("printf '%s|%s|%s|' \"$QM_A\" \"$QM_B\" \"${HOME-unset}\"; pwd");
  o.env = std::vector<std::string>{"QM_A=1", "QM_B=two words"};
  o.workingDirectory = dir;
  auto r = run(root, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1|two words|unset|" + dir + "\n");

  // Without an environment the child inherits this process's.
  ASSERT_EQ(setenv("QM_PROCESS_TEST_MARK", "inherited", 1), 0);
  r = run(root, shell("printf %s \"$QM_PROCESS_TEST_MARK\""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "inherited");
}

TEST_F(ProcessTest, StartFailuresAreClear) {
  const std::string plain = dir + "/plain.txt";
  ASSERT_EQ(::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  struct Case {
    std::string path;
    std::string workingDirectory;
    std::string text;
  };
  const Case cases[] = {
      {dir + "/missing", "", "start " + dir + "/missing: No such file or directory"},
      {plain, "", "start " + plain + ": Permission denied"},
      {"/bin/sh", dir + "/nowhere", "start /bin/sh: No such file or directory"},
      {"", "", "start : empty program path"},
  };
  for (const auto& c : cases) {
    Options o;
    o.path = c.path;
    o.workingDirectory = c.workingDirectory;
    auto r = run(root, o);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.text);
  }

  Context ended = Context::withCancel(root);
  ended.cancel();
  auto r = run(ended, shell("touch " + dir + "/ran"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), contextCanceled()));
  EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));  // nothing was started
}

TEST_F(ProcessTest, DeadlineKillsTheWholeProcessGroup) {
  // The script's sleep is a grandchild holding the output pipe: the run can
  // only end promptly if the whole group is killed.
  const std::string fifo = dir + "/up";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Context ctx = Context::withTimeout(root, 5s);
  Result<RunResult> r = fail("not run");
  std::jthread runner(
      [&] { r = run(ctx, shell("echo up > \"$1\"; sleep 600; echo never", {fifo})); });

  // Non-blocking open, so a script that never starts fails the read below
  // instead of hanging the test here.
  UniqueFd up(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(up);
  std::string line;
  ASSERT_TRUE(readToEnd(up.get(), line));
  EXPECT_EQ(line, "up\n");
  clock->advance(5s);
  runner.join();

  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(statusText(r->exit), "signal: killed");
  EXPECT_EQ(r->out, "");
}

TEST_F(ProcessTest, KillAndBoundedWaits) {
  Options o = shell("sleep 600; exit 0");
  o.stdoutMode = Stdio::Pipe;
  auto started = Process::start(root, o);
  ASSERT_TRUE(started) << started.error().text();
  Process& p = **started;
  UniqueFd out = p.takeStdout();
  EXPECT_FALSE(p.exited());
  EXPECT_EQ(p.exitCode(), -1);

  // A bounded wait gives up with the context's error and leaves the child.
  Context brief = Context::withCancel(root);
  brief.cancel();
  EXPECT_TRUE(is(p.wait(brief).error(), contextCanceled()));
  EXPECT_FALSE(p.exited());

  // waitOrKill kills the group when its context ends; every waiter then
  // gets the same result.
  Context ctx = Context::withTimeout(root, 1s);
  Status first;
  Status second;
  std::jthread a([&] { first = p.waitOrKill(ctx); });
  std::jthread b([&] { second = p.wait(); });
  clock->advance(1s);
  a.join();
  b.join();
  EXPECT_EQ(statusText(first), "signal: killed");
  EXPECT_EQ(statusText(second), "signal: killed");
  EXPECT_EQ(p.termSignal(), SIGKILL);
  EXPECT_EQ(p.exitCode(), -1);
  // The grandchild sleep held the pipe; end-of-file shows it died too.
  std::string rest;
  EXPECT_TRUE(readToEnd(out.get(), rest));
  EXPECT_TRUE(p.kill());  // already gone: nothing to do
  EXPECT_TRUE(p.stop(root));
}

}  // namespace
}  // namespace qm::process
