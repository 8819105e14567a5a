// A parent for the end-with-parent tests: starts a child that must end with
// this process, either from the main thread or from a thread that ends
// before this process does, then prints "<child pid> <alive|killed>" and
// waits to be killed. "alive" means the child still answered after the
// starting thread had ended; it reads a line and echoes it, and a child
// sent SIGKILL never runs its own code again, so it cannot answer.
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/process/process.hpp"

int main(int argc, char** argv) {
  using qm::process::Process;
  std::signal(SIGPIPE, SIG_IGN);  // a killed child's input only fails the write
  const bool fromThread = argc > 1 && std::string(argv[1]) == "thread";
  qm::process::Options o;
  o.path = "/bin/sh";
  o.args = {"-c", "read line; echo \"$line\"; exec sleep 600"};
  o.stdinMode = qm::process::Stdio::Pipe;
  o.stdoutMode = qm::process::Stdio::Pipe;
  o.endWithParent = true;

  std::unique_ptr<Process> child;
  auto startChild = [&] {
    auto started = Process::start(qm::Context::background(), o);
    if (started) child = std::move(*started);
  };
  if (fromThread) {
    pid_t tid = 0;
    std::thread t([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      startChild();
    });
    t.join();
    // The kernel is done with the thread (and has sent whatever its end
    // sends) once its task is gone.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    while (std::filesystem::exists(task)) ::usleep(1000);
  } else {
    startChild();
  }
  if (!child) return 1;

  qm::process::UniqueFd in = child->takeStdin();
  qm::process::UniqueFd out = child->takeStdout();
  (void)!::write(in.get(), "ping\n", 5);
  char buf[16] = {};
  const ssize_t n = ::read(out.get(), buf, sizeof buf);
  std::printf(
      "%d %s\n", static_cast<int>(child->pid()),
      n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "ping\n" ? "alive" : "killed");
  std::fflush(stdout);
  child->detach();
  for (;;) ::pause();
}
