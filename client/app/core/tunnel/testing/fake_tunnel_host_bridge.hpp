#pragma once
// A scriptable host bridge for tests of the code above the bridge. Each
// operation answers from its own queue of scripted answers (a value, an
// error, a delay on the test's scheduler, a hang, or an outcome completed by
// hand); an empty queue answers at once with the operation's default. Every
// call is captured with its arguments, and the snapshot stream is the test's
// to feed.

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"

#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qm::client::tunnel::testing {

// One scripted answer of an operation returning T.
template <typename T>
class FakeAnswer {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  static FakeAnswer value(Stored v, std::chrono::milliseconds delay = {}) {
    FakeAnswer a;
    a.value_ = std::move(v);
    a.delay_ = delay;
    return a;
  }
  static FakeAnswer error(std::exception_ptr e, std::chrono::milliseconds delay = {}) {
    FakeAnswer a;
    a.error_ = std::move(e);
    a.delay_ = delay;
    return a;
  }
  template <typename E>
  static FakeAnswer fail(E e, std::chrono::milliseconds delay = {}) {
    return error(std::make_exception_ptr(std::move(e)), delay);
  }
  // Never answers.
  static FakeAnswer hang() { return manual(SharedResult<T>{}); }
  // Answers when the test completes `outcome`.
  static FakeAnswer manual(SharedResult<T> outcome) {
    FakeAnswer a;
    a.manual_ = std::move(outcome);
    return a;
  }

  QCoro::Task<T> run(Scheduler* scheduler) const {
    auto self = *this;
    if (self.manual_) {
      if constexpr (std::is_void_v<T>) {
        co_await self.manual_->get();
        co_return;
      } else {
        co_return co_await self.manual_->get();
      }
    }
    if (self.delay_.count() > 0 && scheduler) co_await sleepFor(*scheduler, self.delay_);
    if (self.error_) std::rethrow_exception(self.error_);
    if constexpr (!std::is_void_v<T>) co_return std::move(*self.value_);
  }

 private:
  std::optional<Stored> value_;
  std::exception_ptr error_;
  std::chrono::milliseconds delay_{0};
  std::optional<SharedResult<T>> manual_;
};

template <typename T>
class FakeQueue {
 public:
  void push(FakeAnswer<T> answer) { queue_.push_back(std::move(answer)); }
  // The answer used once the queue is empty.
  void setDefault(FakeAnswer<T> answer) { fallback_ = std::move(answer); }
  std::size_t pending() const { return queue_.size(); }

  QCoro::Task<T> next(Scheduler* scheduler) {
    FakeAnswer<T> answer = fallback_;
    if (!queue_.empty()) {
      answer = std::move(queue_.front());
      queue_.pop_front();
    }
    return answer.run(scheduler);
  }

 private:
  std::deque<FakeAnswer<T>> queue_;
  FakeAnswer<T> fallback_ = [] {
    if constexpr (std::is_default_constructible_v<typename FakeAnswer<T>::Stored>) {
      return FakeAnswer<T>::value({});
    } else {
      return FakeAnswer<T>::fail(StateError(QStringLiteral("no scripted answer")));
    }
  }();
};

class FakeTunnelHostBridge final : public TunnelHostBridge,
                                   public NativePauseHostBridge,
                                   public NativeFailoverHostBridge,
                                   public TunnelServiceStatusHostBridge {
 public:
  // `scheduler` runs the scripted delays (none: delays are ignored).
  explicit FakeTunnelHostBridge(Scheduler* scheduler = nullptr) : scheduler_(scheduler) {
    getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(TunnelSnapshot::idle()));
    prepareForFailoverAnswers.setDefault(FakeAnswer<bool>::value(true));
    exportDiagnosticsAnswers.setDefault(FakeAnswer<QString>::value(QStringLiteral("{}")));
    awgKeyAnswers.setDefault(FakeAnswer<QString>::value(QString()));
    installStatusAnswers.setDefault(FakeAnswer<tunnel_api::TunnelInstallStatus>::value(
        tunnel_api::TunnelInstallStatus{.installed = true, .running = true}));
  }

  FakeQueue<TunnelSnapshot> getSnapshotAnswers;
  FakeQueue<void> connectAnswers;
  FakeQueue<void> disconnectAnswers;
  FakeQueue<void> reconnectAnswers;
  FakeQueue<void> pauseAnswers;
  FakeQueue<void> resumeAnswers;
  FakeQueue<bool> prepareForFailoverAnswers;
  FakeQueue<void> killSwitchAnswers;
  FakeQueue<QString> exportDiagnosticsAnswers;
  FakeQueue<QString> awgKeyAnswers;
  FakeQueue<void> forgetAnswers;
  // The service manager's answer: installed and running unless scripted.
  FakeQueue<tunnel_api::TunnelInstallStatus> installStatusAnswers;

  // Calls as "name" or "name:argument", in call order. The service
  // manager's status is counted apart: it is a read of the machine, not of
  // the tunnel, and is asked on a timer.
  QStringList calls;
  int installStatusReads = 0;
  // The hand-off texts given to connect.
  QStringList connectTexts;

  int count(const QString& name) const {
    int n = 0;
    for (const auto& c : calls) {
      if (c == name || c.startsWith(name + QLatin1Char(':'))) ++n;
    }
    return n;
  }

  void emitSnapshot(const TunnelSnapshot& snapshot) { stream_.add(snapshot); }

  QCoro::Task<void> connect(QString handoff) override {
    calls << QStringLiteral("connect");
    connectTexts << handoff;
    return connectAnswers.next(scheduler_);
  }
  QCoro::Task<void> disconnect() override {
    calls << QStringLiteral("disconnect");
    return disconnectAnswers.next(scheduler_);
  }
  QCoro::Task<void> reconnect() override {
    calls << QStringLiteral("reconnect");
    return reconnectAnswers.next(scheduler_);
  }
  QCoro::Task<TunnelSnapshot> getSnapshot() override {
    calls << QStringLiteral("getSnapshot");
    return getSnapshotAnswers.next(scheduler_);
  }
  BroadcastStream<TunnelSnapshot>& snapshots() override { return stream_; }
  QCoro::Task<void> setKillSwitchEnabled(bool enabled) override {
    calls << (enabled ? QStringLiteral("setKillSwitchEnabled:true")
                      : QStringLiteral("setKillSwitchEnabled:false"));
    return killSwitchAnswers.next(scheduler_);
  }
  QCoro::Task<QString> exportDiagnostics() override {
    calls << QStringLiteral("exportDiagnostics");
    return exportDiagnosticsAnswers.next(scheduler_);
  }
  QCoro::Task<QString> getOrCreateAwgClientPublicKey() override {
    calls << QStringLiteral("getOrCreateAwgClientPublicKey");
    return awgKeyAnswers.next(scheduler_);
  }
  QCoro::Task<void> forgetResumableRuntimeProfile() override {
    calls << QStringLiteral("forgetResumableRuntimeProfile");
    return forgetAnswers.next(scheduler_);
  }
  QCoro::Task<AppleNetworkExtensionRepairResult> repairAppleNetworkExtension() override {
    calls << QStringLiteral("repairAppleNetworkExtension");
    AppleNetworkExtensionRepairResult r;
    r.platform = QStringLiteral("windows");
    r.action = QStringLiteral("unsupported_platform");
    co_return r;
  }
  void dispose() override {
    calls << QStringLiteral("dispose");
    stream_.close();
  }
  QCoro::Task<void> pause(std::int64_t minutes) override {
    calls << QStringLiteral("pause:%1").arg(minutes);
    return pauseAnswers.next(scheduler_);
  }
  QCoro::Task<void> resume() override {
    calls << QStringLiteral("resume");
    return resumeAnswers.next(scheduler_);
  }
  QCoro::Task<bool> prepareForFailover() override {
    calls << QStringLiteral("prepareForFailover");
    return prepareForFailoverAnswers.next(scheduler_);
  }
  QCoro::Task<tunnel_api::TunnelInstallStatus> installStatus() override {
    ++installStatusReads;
    return installStatusAnswers.next(scheduler_);
  }

 private:
  Scheduler* scheduler_;
  BroadcastStream<TunnelSnapshot> stream_;
};

}  // namespace qm::client::tunnel::testing
