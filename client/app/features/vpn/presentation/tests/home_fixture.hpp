/*
 * Drives a real `HomeViewModel` without a tunnel or real time behind it. `HomeFixture` hands the
 * view model callbacks from `operationsOf`, each of which records its call in a
 * `ScriptedOperation` of `HomeOps` and returns that operation's next outcome. A test queues
 * outcomes first, feeds the view model with the snapshots, profiles and catalogues built by the
 * helpers here, starts an action with `start`, and then reads the counters and the returned slot.
 * Delayed work runs when the test moves the `VirtualScheduler`.
 */
#pragma once
// A home view model on virtual time over scripted operations: each call of an
// operation takes the next scripted outcome (success at once when none is
// left), which may hang until the test completes it.

#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/app/features/catalog/presentation/tests/picker_fixture.hpp"
#include "client/app/features/private_servers/domain/private_server_profile.hpp"
#include "client/app/features/vpn/presentation/home_view_model.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn::testing {

using tunnel::TunnelErrorCode;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// Outcomes are used up in the order they were queued. `calls` counts in `call()` itself, while
// `minutes` and `codes` are filled by the callbacks of `operationsOf` for the operations that take
// an argument.
class ScriptedOperation {
 public:
  int calls = 0;
  std::vector<int> minutes;
  QStringList codes;

  // The next call fails with `error`.
  void failNext(std::exception_ptr error) {
    SharedResult<void> outcome;
    outcome.setException(std::move(error));
    script_.push_back(outcome);
  }
  // The next call waits until the test completes the returned outcome.
  SharedResult<void> hangNext() {
    // Copies of a `SharedResult` refer to one outcome, so completing the returned copy releases
    // the call that took the queued one.
    SharedResult<void> outcome;
    script_.push_back(outcome);
    return outcome;
  }

  QCoro::Task<void> call() {
    // Counted before the outcome is looked at, so a call that fails or hangs is counted as well.
    ++calls;
    // An unscripted call gets an outcome that is already complete, so tests queue something just
    // for the calls that should fail or wait.
    if (script_.empty()) {
      SharedResult<void> done;
      done.setValue();
      return done.get();
    }
    auto outcome = script_.front();
    script_.pop_front();
    return outcome.get();
  }

 private:
  std::deque<SharedResult<void>> script_;
};

struct HomeOps {
  ScriptedOperation connect, disconnect, reconnect, pause, resume, openUpdate, fallback, dismiss,
      restart, quick;
};

// The callbacks hold `ops` by reference, so it must outlive the view model that receives them.
inline HomeViewModelOperations operationsOf(HomeOps& ops, bool withPause = true) {
  HomeViewModelOperations o;
  o.onConnect = [&ops] { return ops.connect.call(); };
  o.onDisconnect = [&ops] { return ops.disconnect.call(); };
  o.onReconnect = [&ops] { return ops.reconnect.call(); };
  // Without pause support both callbacks stay empty, so the view model sees a platform that can
  // neither pause nor resume.
  if (withPause) {
    o.onPause = [&ops](int minutes) {
      ops.pause.minutes.push_back(minutes);
      return ops.pause.call();
    };
    o.onResume = [&ops] { return ops.resume.call(); };
  }
  o.onOpenUpdate = [&ops] { return ops.openUpdate.call(); };
  o.onOpenUpdateFallback = [&ops] { return ops.fallback.call(); };
  o.onDismissAvailableUpdate = [&ops] { return ops.dismiss.call(); };
  o.onRestartToUpdate = [&ops] { return ops.restart.call(); };
  o.onSelectQuickLocation = [&ops](QString code) {
    ops.quick.codes.append(code);
    return ops.quick.call();
  };
  return o;
}

// Members are destroyed in reverse order, so the view model goes before the scheduler and the
// operations it refers to. Keep `vm` declared after both. The listener captures `this`, so a
// fixture must stay where it was built.
struct HomeFixture {
  VirtualScheduler scheduler;
  HomeOps ops;
  std::unique_ptr<HomeViewModel> vm;
  int notifications = 0;

  explicit HomeFixture(bool withPause = true, QString platform = QStringLiteral("windows")) {
    HomeViewModelParams params;
    params.platform = std::move(platform);
    params.operations = operationsOf(ops, withPause);
    vm = std::make_unique<HomeViewModel>(scheduler, std::move(params));
    vm->addListener([this] { ++notifications; });
  }

  // Notifications caused by `step`.
  int notified(const std::function<void()>& step) {
    // Takes a difference, so notifications from the setup or from earlier steps do not count.
    const int before = notifications;
    step();
    return notifications - before;
  }
};

inline void useEnglish(HomeFixture& f) {
  f.vm->updateLocalizations(l10n::AppLocalizationsEn());
}

// `patch` edits the fields before the snapshot is built from them. The default is an empty
// function, which has to be skipped because calling it would throw.
inline TunnelSnapshot snap(TunnelPhase phase,
                           const std::function<void(TunnelSnapshot::Fields&)>& patch = {}) {
  TunnelSnapshot::Fields f{.phase = phase};
  if (patch) patch(f);
  return TunnelSnapshot(std::move(f));
}

// The person's own server "abc" (WireGuard), saved under `name`.
inline std::shared_ptr<const private_servers::PrivateServerProfile> ownServerProfile(
    const char* name) {
  private_servers::PrivateServerProfile p;
  p.id = QStringLiteral("abc");
  p.name = QString::fromUtf8(name);
  p.protocolWireName = QStringLiteral("wireguard");
  return std::make_shared<const private_servers::PrivateServerProfile>(p);
}

// Connected through that own server, the tunnel naming it `shownAs`.
inline TunnelSnapshot connectedToOwnServer(const QString& shownAs) {
  return snap(TunnelPhase::connected, [&shownAs](TunnelSnapshot::Fields& s) {
    s.protocol = QStringLiteral("wireguard");
    s.routingMode = QStringLiteral("private_profile");
    s.serverId = QStringLiteral("private:abc");
    s.serverDisplayName = shownAs;
  });
}

inline std::shared_ptr<const product_truth::CanonicalCustomerPresentation> presentationWith(
    product_truth::CustomerProtectionState protection,
    const QString& key = QStringLiteral("tunnel.connecting")) {
  auto p = std::make_shared<product_truth::CanonicalCustomerPresentation>();
  p->key = key;
  p->protection = protection;
  return p;
}

// Runs an action to its end or its first hang; the outcome lands in the
// returned slot.
template <typename T>
std::shared_ptr<std::optional<T>> start(QCoro::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  // The lambda captures nothing and takes the task and the slot as parameters, which are kept in
  // the coroutine's own frame. Captures would be gone with the temporary lambda while a hanging
  // task still needed them. The slot stays empty until the task returns a value.
  detach([](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> slot) -> QCoro::Task<void> {
    *slot = co_await std::move(t);
  }(std::move(task), out));
  return out;
}

// A task without a value has nothing to put in a slot, so it is simply let run.
inline void start(QCoro::Task<void> task) {
  detach(std::move(task));
}

using CatalogJson = catalog::testing::PickerJson;
using catalog::testing::pickerServer;

inline std::shared_ptr<const catalog::VpnCatalogSnapshot> homeCatalog(
    std::initializer_list<CatalogJson> servers) {
  return std::make_shared<const catalog::VpnCatalogSnapshot>(
      catalog::testing::pickerCatalog(servers));
}

}  // namespace qm::client::vpn::testing
