// A small driver of the tunnel-control host API for the program tests: it
// stands where the client executable's main window stands (UI-thread task
// queue, event sender), reads one command per line on stdin and answers
// with one JSON line each on stdout. Snapshots pushed to the client module
// are kept and handed out by "await <phase>".
//
// Commands: connect <file>, disconnect, reconnect, failover, pause <minutes>,
// resume, killswitch <true|false>, snapshot, status, await <phase>, quit.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/host/tunnel/snapshot_mapping.hpp"
#include "client/host/tunnel/windows_tunnel_control_api.hpp"

namespace {

using json = nlohmann::ordered_json;
using qm::host::ErrorOr;
using qm::host::HostApiError;
using qm::host::TunnelSnapshot;

// Workers may still post after the API is gone: the poster holds a share.
class TaskQueue {
 public:
  qm::host::UiTaskPoster poster() {
    return [state = state_](std::function<void()> task) {
      std::lock_guard lock(state->mu);
      state->tasks.push_back(std::move(task));
      state->cv.notify_all();
    };
  }
  // Runs tasks until `done`; gives up after a minute without it.
  bool RunUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(state_->mu);
        if (!state_->cv.wait_until(lock, limit, [&] { return !state_->tasks.empty(); })) {
          return false;
        }
        task = std::move(state_->tasks.front());
        state_->tasks.pop_front();
      }
      task();
    }
    return true;
  }
  // Runs the tasks already posted, as a UI thread does right after the
  // handler that posted them returns.
  void RunPosted() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(state_->mu);
        if (state_->tasks.empty()) return;
        task = std::move(state_->tasks.front());
        state_->tasks.pop_front();
      }
      task();
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

json SnapshotJson(const TunnelSnapshot& s) {
  static const char* const kPhases[] = {
      "idle",      "permissionRequired", "resolvingRuntimeBundle", "installingProfile",
      "startingHost", "armingKillSwitch", "handshaking",           "connected",
      "degraded",  "reconnecting",       "disconnecting",          "blocked",
      "error"};
  json j;
  const auto index = static_cast<int>(s.phase());
  j["phase"] = index >= 0 && index < 13 ? kPhases[index] : "?";
  j["kill_switch_armed"] = s.kill_switch_armed();
  j["last_error_code"] = s.last_error_code() ? json(*s.last_error_code()) : json();
  j["last_error_message"] = s.last_error_message() ? json(*s.last_error_message()) : json();
  return j;
}

json ErrorJson(const HostApiError& e) {
  return json{{"code", e.code()}, {"message", e.message()}};
}

// Starts an operation answered with a value, runs the UI queue until the
// answer comes and gives it under `key`, or its error, or that it hung.
template <typename T, typename Start, typename ToJson>
json AwaitValue(TaskQueue& ui, const std::string& cmd, const char* key, Start start,
                ToJson toJson) {
  std::optional<ErrorOr<T>> answer;
  start([&](ErrorOr<T> r) { answer = r; });
  if (!ui.RunUntil([&] { return answer.has_value(); })) return {{"cmd", cmd}, {"hung", true}};
  if (answer->has_error()) return {{"cmd", cmd}, {"error", ErrorJson(answer->error())}};
  return {{"cmd", cmd}, {key, toJson(answer->value())}};
}

// The client module's side of onSnapshot: decode and keep.
class SnapshotSink : public qm::host_api::BinaryMessenger {
 public:
  void send(const QString&, QByteArray message, Reply) override {
    const auto v = qm::host_api::TunnelHostApiCodec().decode(message);
    snapshots.push_back(
        qm::host_api::CustomOf<TunnelSnapshot>(qm::host_api::ListOf(v).at(0)));
  }
  void setMessageHandler(const QString&, Handler) override {}
  std::vector<TunnelSnapshot> snapshots;
};

}  // namespace

int main() {
  TaskQueue ui;
  SnapshotSink sink;
  auto api = std::make_unique<qm::host::WindowsTunnelControlApi>(ui.poster());
  api->SetTunnelEventApi(std::make_unique<qm::host_api::TunnelEventApi>(&sink));
  std::size_t seen = 0;
  auto out = [](const json& j) { std::cout << j.dump() << std::endl; };
  auto voidAnswer = [&](const std::string& cmd, const std::optional<HostApiError>& e) {
    json j{{"cmd", cmd}};
    if (e) {
      j["error"] = ErrorJson(*e);
    } else {
      j["ok"] = true;
    }
    out(j);
  };
  auto waitVoid = [&](const std::string& cmd, auto start) {
    std::optional<std::optional<HostApiError>> answer;
    start([&](std::optional<HostApiError> e) { answer = e; });
    if (!ui.RunUntil([&] { return answer.has_value(); })) return out({{"cmd", cmd}, {"hung", true}});
    voidAnswer(cmd, *answer);
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "quit") break;
    if (cmd == "connect") {
      std::ifstream file(arg);
      std::stringstream text;
      text << file.rdbuf();
      waitVoid(cmd, [&](auto cb) { api->Connect(text.str(), cb); });
    } else if (cmd == "disconnect") {
      voidAnswer(cmd, api->Disconnect());
      ui.RunPosted();
    } else if (cmd == "reconnect") {
      voidAnswer(cmd, api->Reconnect());
      ui.RunPosted();
    } else if (cmd == "failover") {
      out(AwaitValue<bool>(
          ui, cmd, "result", [&](auto cb) { api->PrepareForFailoverAsync(cb); },
          [](bool v) { return json(v); }));
    } else if (cmd == "pause") {
      waitVoid(cmd, [&](auto cb) { api->Pause(std::stoll(arg), "manual", nullptr, cb); });
    } else if (cmd == "resume") {
      waitVoid(cmd, [&](auto cb) { api->Resume(cb); });
    } else if (cmd == "killswitch") {
      waitVoid(cmd, [&](auto cb) { api->SetKillSwitchEnabledAsync(arg == "true", cb); });
    } else if (cmd == "snapshot") {
      out(AwaitValue<TunnelSnapshot>(
          ui, cmd, "snapshot", [&](auto cb) { api->GetSnapshotAsync(cb); }, SnapshotJson));
    } else if (cmd == "status") {
      const auto s = api->InstallStatus().value();
      out({{"cmd", cmd}, {"installed", s.installed()}, {"running", s.running()}});
    } else if (cmd == "await") {
      // The next pushed snapshot in this phase; earlier ones are passed over.
      std::optional<TunnelSnapshot> found;
      const bool ok = ui.RunUntil([&] {
        for (; seen < sink.snapshots.size(); ++seen) {
          if (SnapshotJson(sink.snapshots[seen])["phase"] == arg) {
            found = sink.snapshots[seen++];
            return true;
          }
        }
        return false;
      });
      if (!ok) {
        out({{"cmd", cmd}, {"hung", true}});
      } else {
        out({{"cmd", cmd}, {"snapshot", SnapshotJson(*found)}});
      }
    } else {
      out({{"cmd", cmd}, {"unknown", true}});
    }
  }
  api.reset();
  return 0;
}
