/*
 * The application lifecycle and the stored settings become provider values here, and the physical
 * network becomes a stream of samples. A lifecycle change invalidates the two lifecycle flags;
 * physicalNetworkProvider watches the monitoring flag and is made again with either the host's
 * reader or one that answers unknown. Each stream has one shared PhysicalNetworkSampling, which
 * the provider's cancel, resume and dispose callbacks change and samplePhysicalNetwork checks
 * after every read. Reads turn host errors and timeouts into the unknown snapshot, so the sampling
 * goes on after a failed one.
 */
#include "client/app/features/preferences/application/network_trust_settings.hpp"

#include <QGuiApplication>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::settings {
namespace {

using tunnel::NetworkTrustPolicy;
using tunnel::PhysicalNetworkSnapshot;

// Makes `self` again whenever the lifecycle changes.
void followLifecycle(const Ref& ref, const ProviderBase& self,
                     const std::shared_ptr<AppLifecycle>& lifecycle) {
  ProviderContainer* container = &ref.container();
  // The listener keeps `self` by reference, so callers must pass a provider that outlives the
  // subscription, as the namespace-level ones below do.
  auto subscription = lifecycle->changes().listen(
      [container, &self](const AppLifecycleState&) { container->invalidate(self); });
  // Each time the provider is made again it subscribes anew; without this cancel the old listeners
  // would pile up.
  ref.onDispose([subscription]() mutable { subscription.cancel(); });
}

// The sampling of one subscription period of the physical network stream.
// While no one listens, nothing is read; a read that straddles such a pause
// (the epoch changed) is dropped and a fresh one starts at once.
struct PhysicalNetworkSampling {
  BroadcastStream<PhysicalNetworkSnapshot> stream;
  PhysicalNetworkReader reader;
  Scheduler* scheduler;
  std::chrono::milliseconds interval;
  // When false, a start yields one sample and no timer follows.
  bool poll;
  bool disposed = false;
  bool active = true;
  // Keeps reads from overlapping: a resume during a read calls samplePhysicalNetwork, which then
  // leaves at its loop condition.
  bool inFlight = false;
  // Raised at every cancel, so a read can tell that a pause came between its start and its end.
  std::uint64_t epoch = 0;
  TimerHandle timer;
};

QCoro::Task<void> samplePhysicalNetwork(std::shared_ptr<PhysicalNetworkSampling> s) {
  while (!s->disposed && s->active && !s->inFlight) {
    s->inFlight = true;
    const std::uint64_t epoch = s->epoch;
    const PhysicalNetworkSnapshot snapshot = co_await s->reader();
    // Cleared before the checks below, since returning with it set would keep a later resume from
    // starting a read.
    s->inFlight = false;
    if (s->disposed || !s->active) co_return;
    // For example, a read starts at epoch 0, the listeners leave (epoch 1) and come back while it
    // runs. The resume starts nothing because the read is in flight; when it ends, 0 differs from
    // 1, its snapshot is dropped and the loop reads again.
    if (epoch != s->epoch) continue;  // the listeners left and came back meanwhile
    s->stream.add(snapshot);
    if (s->poll) {
      // The sampling owns the timer, so a shared pointer in the timer's callback would make the
      // two keep each other alive.
      std::weak_ptr<PhysicalNetworkSampling> weak = s;
      // The interval counts from the end of a read: with 5000 ms and a read of 200 ms, reads start
      // about 5200 ms apart.
      s->timer = s->scheduler->singleShot(s->interval, [weak] {
        if (auto again = weak.lock()) detach(samplePhysicalNetwork(again));
      });
    }
    co_return;
  }
}

}  // namespace

const Provider<std::shared_ptr<AppLifecycle>> appLifecycleProvider{
    "appLifecycleProvider", [](Ref) { return AppLifecycle::followApplication(); }};

const Provider<bool> networkTrustAppResumedProvider{
    "networkTrustAppResumedProvider", [](Ref ref) {
      const auto lifecycle = ref.watch(appLifecycleProvider);
      // Watching appLifecycleProvider notices a new lifecycle object, not a new state within it;
      // this subscription covers the state.
      followLifecycle(ref, networkTrustAppResumedProvider, lifecycle);
      return lifecycle->state() == AppLifecycleState::resumed;
    }};

const Provider<bool> networkTrustAppNetworkMonitoringProvider{
    "networkTrustAppNetworkMonitoringProvider", [](Ref ref) {
      const auto lifecycle = ref.watch(appLifecycleProvider);
      followLifecycle(ref, networkTrustAppNetworkMonitoringProvider, lifecycle);
      const AppLifecycleState state = lifecycle->state();
      // Resumed is enough on any platform, so the platform name matters only for the states below:
      // inactive gives true on "windows" and false on "android".
      if (state == AppLifecycleState::resumed) return true;
      const QString platform = ref.read(platform::clientPlatformProvider).trimmed().toLower();
      const bool desktop = platform == u"windows" || platform == u"macos" || platform == u"linux";
      return desktop &&
             (state == AppLifecycleState::inactive || state == AppLifecycleState::hidden);
    }};

const AsyncProvider<NetworkTrustPolicy> networkTrustPolicyProvider{
    "networkTrustPolicyProvider", [](Ref ref) -> QCoro::Task<NetworkTrustPolicy> {
      const auto store = ref.watch(settingsRepositoryProvider);
      // This load gives the first value; after a change NetworkTrustController sets the new policy
      // directly, without another load.
      co_return co_await store->loadNetworkTrustPolicy();
    }};

const AsyncProvider<bool> networkAutoConnectEnabledProvider{
    "networkAutoConnectEnabledProvider", [](Ref ref) -> QCoro::Task<bool> {
      const auto store = ref.watch(settingsRepositoryProvider);
      // Unlike the policy, the flag is not set by the controller, which invalidates this provider
      // so that the store is read again.
      co_return co_await store->readAutoConnectEnabled();
    }};

const Provider<bool> networkAutoConnectSamplingEnabledProvider{
    "networkAutoConnectSamplingEnabledProvider", [](Ref ref) {
      const AsyncValue<bool> enabled = ref.watch(networkAutoConnectEnabledProvider);
      const AsyncValue<NetworkTrustPolicy> policy = ref.watch(networkTrustPolicyProvider);
      // Each hasValue() guards the value() after it, so the order of the operands matters.
      return enabled.hasValue() && enabled.value() && policy.hasValue() &&
             !policy.value().autoConnectOn().empty();
    }};

const Provider<std::chrono::milliseconds> physicalNetworkPollIntervalProvider{
    "physicalNetworkPollIntervalProvider", [](Ref) { return std::chrono::milliseconds{5000}; }};

const Provider<std::chrono::milliseconds> physicalNetworkReadTimeoutProvider{
    "physicalNetworkReadTimeoutProvider", [](Ref) { return std::chrono::milliseconds{3000}; }};

namespace {

// One read of the attached network. It holds its provider's Ref itself: the
// reader that started it may be thrown away before the host answers.
QCoro::Task<PhysicalNetworkSnapshot> readPhysicalNetwork(Ref ref) {
  // mounted() is tested first so that nothing is read through a Ref whose provider is gone.
  if (!ref.mounted() || !ref.read(networkTrustAppNetworkMonitoringProvider)) {
    co_return PhysicalNetworkSnapshot::unknown();
  }
  auto bridge = std::dynamic_pointer_cast<tunnel::ChannelTunnelHostBridge>(
      ref.read(tunnel::tunnelHostBridgeProvider));
  if (!bridge) co_return PhysicalNetworkSnapshot::unknown();
  Scheduler& scheduler = *ref.read(clockProvider);
  std::optional<PhysicalNetworkSnapshot> snapshot;
  try {
    snapshot = co_await withTimeout(scheduler, bridge->getPhysicalNetwork(),
                                    ref.read(physicalNetworkReadTimeoutProvider));
  } catch (...) {
    // A timeout and a host error end alike, so callers get a snapshot and need no error path of
    // their own.
    co_return PhysicalNetworkSnapshot::unknown();
  }
  // Monitoring switched off, or this reader's provider went away.
  if (!ref.mounted() || !ref.read(networkTrustAppNetworkMonitoringProvider)) {
    co_return PhysicalNetworkSnapshot::unknown();
  }
  // The optional is filled here, because every path on which the read failed has already returned.
  co_return std::move(*snapshot);
}

}  // namespace

const Provider<PhysicalNetworkReader> physicalNetworkReaderProvider{
    "physicalNetworkReaderProvider",
    [](Ref ref) -> PhysicalNetworkReader { return [ref] { return readPhysicalNetwork(ref); }; }};

const StreamProvider<PhysicalNetworkSnapshot> physicalNetworkProvider{
    "physicalNetworkProvider", [](Ref ref) {
      BroadcastStream<PhysicalNetworkSnapshot> stream;
      Scheduler& scheduler = *ref.read(clockProvider);
      // The reader is read, not watched; the monitoring flag below is what makes this stream
      // again.
      PhysicalNetworkReader reader = ref.read(physicalNetworkReaderProvider);
      const bool monitoring = ref.watch(networkTrustAppNetworkMonitoringProvider);
      if (!monitoring) {
        // The replacement keeps the sampling code the same while the host is left unasked.
        reader = []() -> QCoro::Task<PhysicalNetworkSnapshot> {
          co_return PhysicalNetworkSnapshot::unknown();
        };
      }
      // Only the channel bridge's network is polled.
      const bool channel = monitoring && std::dynamic_pointer_cast<tunnel::ChannelTunnelHostBridge>(
                                             ref.read(tunnel::tunnelHostBridgeProvider)) != nullptr;
      // The values are given by position and must follow the order of the fields in
      // PhysicalNetworkSampling: not disposed, active, nothing in flight, epoch 0, no timer.
      auto sampling = std::make_shared<PhysicalNetworkSampling>(
          PhysicalNetworkSampling{stream,
                                  std::move(reader),
                                  &scheduler,
                                  ref.read(physicalNetworkPollIntervalProvider),
                                  channel,
                                  false,
                                  true,
                                  false,
                                  0,
                                  {}});
      ref.onCancel([sampling] {
        ++sampling->epoch;
        sampling->active = false;
        sampling->timer.cancel();
      });
      ref.onResume([sampling] {
        // Must be set before the call, which returns at once for an inactive sampling.
        sampling->active = true;
        detach(samplePhysicalNetwork(sampling));
      });
      ref.onDispose([sampling]() mutable {
        // Set before the stream is closed, so that a read still running finds it and adds nothing
        // afterwards.
        sampling->disposed = true;
        sampling->timer.cancel();
        sampling->stream.close();
      });
      // The first sample once the stream's listener subscribed (after this
      // body returned).
      std::weak_ptr<PhysicalNetworkSampling> weak = sampling;
      sampling->timer = scheduler.singleShot(std::chrono::milliseconds{0}, [weak] {
        if (auto first = weak.lock()) detach(samplePhysicalNetwork(first));
      });
      return stream;
    }};

}  // namespace qm::client::settings
