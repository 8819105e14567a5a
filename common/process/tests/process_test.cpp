#include "common/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "common/testing/temp_dir.hpp"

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
    dir = test_support::makeTempDir("qm-process").native();
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { test_support::removeTempDir(dir); }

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
    int exitCode;
    int termSignal;
  };
  // A child ended by a signal has exited too: its code is 0 or more, like
  // every exited child's, so "code >= 0" never mistakes it for a running one.
  const Case cases[] = {
      {"exit 0", "ok", 0, 0},
      {"exit 1", "exit status 1", 1, 0},
      {"exit 255", "exit status 255", 255, 0},
      {"kill -TERM $$", "signal: terminated", 128 + SIGTERM, SIGTERM},
      {"kill -KILL $$", "signal: killed", 128 + SIGKILL, SIGKILL},
      {"kill -SEGV $$", "signal: segmentation fault", 128 + SIGSEGV, SIGSEGV},
  };
  for (const auto& c : cases) {
    auto r = run(root, shell(c.script));
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(statusText(r->exit), c.text) << c.script;
    EXPECT_EQ(r->exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r->termSignal, c.termSignal) << c.script;
    EXPECT_FALSE(r->interrupted) << c.script;

    auto started = Process::start(root, shell(c.script));
    ASSERT_TRUE(started);
    EXPECT_EQ(statusText((*started)->wait()), c.text);
    EXPECT_TRUE((*started)->exited());
    EXPECT_EQ((*started)->exitCode(), c.exitCode) << c.script;
    EXPECT_EQ((*started)->termSignal(), c.termSignal) << c.script;
  }
  // Exit codes of Windows programs can exceed a byte; large ones read in hex.
  EXPECT_EQ(exitStatusText(65535), "exit status 65535");
  EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(exitStatusText(0xC0000005u), "exit status 0xc0000005");
}

TEST_F(ProcessTest, CombinedOutputKeepsTheChildsOrder) {
  RunOptions combined;
  combined.combineOutput = true;
  auto r = run(root, shell("printf a; printf b >&2; printf c; printf d >&2"), combined);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "abcd");
  EXPECT_EQ(r->err, "");

  // Only standard error can follow standard output.
  Options bad = shell("true");
  bad.stdoutMode = Stdio::Stdout;
  auto started = Process::start(root, bad);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "start /bin/sh: only standard error can follow standard output");
}

// A descriptor this process opened without close-on-exec (as libraries do)
// must not reach a child: it would keep sockets and pipes alive there.
TEST_F(ProcessTest, ChildrenInheritOnlyTheStandardStreams) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);  // deliberately without O_CLOEXEC
  UniqueFd readEnd(raw[0]);
  UniqueFd writeEnd(raw[1]);
  const std::string script =
      "for fd in \"$@\"; do if [ -e /proc/self/fd/$fd ]; then printf 'open %s;' $fd; fi; done;"
      " printf done";
  // Also for a child that ends with this process, which is started another way.
  for (const bool endWithParent : {false, true}) {
    Options o = shell(script, {std::to_string(raw[0]), std::to_string(raw[1])});
    o.endWithParent = endWithParent;
    auto r = run(root, o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->out, "done") << endWithParent;
  }
  // And so the pipe sees its end as soon as this process closes its copy.
  writeEnd.reset();
  std::string rest;
  EXPECT_TRUE(readToEnd(readEnd.get(), rest));
}

// Whether a process is gone (or only a zombie waiting for its reaper).
bool gone(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return true;
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool becomesGone(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(10ms);  // a guard against a hang, not a timing check
  }
  return false;
}

// The child exits at once but leaves a job in its group that holds the
// output open: at the deadline the job is killed, and the run reports the
// deadline instead of the child's clean exit.
TEST_F(ProcessTest, ALeftBehindJobIsKilledAtTheDeadlineAndReported) {
  const std::string fifo = dir + "/up";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Context ctx = Context::withTimeout(root, 5s);
  Result<RunResult> r = fail("not run");
  std::jthread runner(
      [&] { r = run(ctx, shell("sleep 600 & echo $! $$ > \"$1\"; exit 0", {fifo})); });
  UniqueFd up(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(up);
  std::string line;
  ASSERT_TRUE(readToEnd(up.get(), line));
  const pid_t job = std::stoi(line);
  const pid_t child = std::stoi(line.substr(line.find(' ')));
  ASSERT_TRUE(becomesGone(child));  // exited, so only the job holds the output
  clock->advance(5s);
  runner.join();

  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->interrupted);
  EXPECT_TRUE(is(r->exit.error(), contextDeadlineExceeded())) << statusText(r->exit);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(becomesGone(job));
}

// The deadline's kill may close the output before run() hears of the
// deadline itself: the end of the output must then still not read as a
// clean finish. The thread ending the context runs at the lowest priority on
// the one CPU everything shares, so the killed job's end and the reader win
// the race against the rest of its callback.
TEST_F(ProcessTest, AJobKilledAtTheDeadlineIsReportedEvenWhenItsEndIsSeenFirst) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Restored however the test ends: later tests run on this thread.
  struct Restore {
    cpu_set_t set;
    ~Restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{saved};
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    const std::string fifo = dir + "/up" + std::to_string(i);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Context ctx = Context::withCancel(root);
    Result<RunResult> r = fail("not run");
    std::jthread runner([&] { r = run(ctx, shell("sleep 600 & echo $$ > \"$1\"", {fifo})); });
    UniqueFd up(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(up);
    std::string line;
    ASSERT_TRUE(readToEnd(up.get(), line));
    ASSERT_TRUE(becomesGone(std::stoi(line)));  // only the job holds the output
    std::jthread canceller([&] {
      sched_param idle{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
      ctx.cancel();
    });
    canceller.join();
    runner.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->interrupted);
    EXPECT_TRUE(is(r->exit.error(), contextCanceled())) << statusText(r->exit);
  }
}

TEST_F(ProcessTest, DestroyingKillsTheGroupUnlessDetached) {
  struct Case {
    const char* name;
    bool detach;
  };
  for (const Case c : {Case{"owned", false}, Case{"detached", true}}) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir + "/" + c.name;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The child leaves a job behind and then waits itself.
    auto started = Process::start(root, shell("sleep 600 & echo $! > \"$1\"; wait", {fifo}));
    ASSERT_TRUE(started);
    const pid_t child = (*started)->pid();
    UniqueFd up(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(up);
    std::string line;
    ASSERT_TRUE(readToEnd(up.get(), line));
    const pid_t job = std::stoi(line);

    if (c.detach) (*started)->detach();
    started->reset();
    if (c.detach) {
      EXPECT_FALSE(gone(child));
      EXPECT_FALSE(gone(job));
      ASSERT_EQ(::kill(-child, SIGKILL), 0);  // the test's own clean-up
    }
    EXPECT_TRUE(becomesGone(child));
    EXPECT_TRUE(becomesGone(job));
  }
}

// A child started to end with its parent dies with it, however the parent
// ends (here by SIGKILL, which runs none of its code), also when the thread
// that started the child ended long before.
TEST_F(ProcessTest, AChildThatEndsWithItsParentDiesWhenTheParentIsKilled) {
  for (const char* from : {"main", "thread"}) {
    SCOPED_TRACE(from);
    Options o;
    o.path = QM_END_WITH_PARENT_PROBE_PATH;
    o.args = {from};
    o.stdoutMode = Stdio::Pipe;
    auto parent = Process::start(root, o);
    ASSERT_TRUE(parent) << parent.error().text();
    UniqueFd out = (*parent)->takeStdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const pid_t child = std::stoi(line.substr(0, space));
    EXPECT_EQ(line.substr(space + 1), "alive") << "the starting thread's end killed the child";

    ASSERT_EQ(::kill((*parent)->pid(), SIGKILL), 0);
    (void)(*parent)->wait();
    EXPECT_TRUE(becomesGone(child));
    if (!gone(child)) ::kill(child, SIGKILL);  // the test's own clean-up
  }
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
  // Also for a child that ends with this process, which is started another way.
  for (const bool endWithParent : {false, true}) {
    Options o = shell("printf '%s|%s|%s|' \"$QM_A\" \"$QM_B\" \"${HOME-unset}\"; pwd");
    o.env = std::vector<std::string>{"QM_A=1", "QM_B=two words"};
    o.workingDirectory = dir;
    o.endWithParent = endWithParent;
    auto r = run(root, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "1|two words|unset|" + dir + "\n") << endWithParent;
  }

  // Without an environment the child inherits this process's.
  ASSERT_EQ(setenv("QM_PROCESS_TEST_MARK", "inherited", 1), 0);
  auto r = run(root, shell("printf %s \"$QM_PROCESS_TEST_MARK\""));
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
  // The same for a child that ends with this process, started another way.
  for (const bool endWithParent : {false, true}) {
    for (const auto& c : cases) {
      Options o;
      o.path = c.path;
      o.workingDirectory = c.workingDirectory;
      o.endWithParent = endWithParent;
      auto r = Process::start(root, o);
      ASSERT_FALSE(r) << c.path << (endWithParent ? " (ends with its parent)" : "");
      EXPECT_EQ(r.error().text(), c.text);
    }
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
  EXPECT_EQ(p.exitCode(), 128 + SIGKILL);
  // The grandchild sleep held the pipe; end-of-file shows it died too.
  std::string rest;
  EXPECT_TRUE(readToEnd(out.get(), rest));
  EXPECT_TRUE(p.kill());  // already gone: nothing to do
  EXPECT_TRUE(p.stop(root));
}

}  // namespace
}  // namespace qm::process
