/*
 * Drives provider containers through their life: lazy creation, dependency edges, invalidation,
 * listeners, overrides, async results and disposal. A provider only describes how to build a
 * value; the value itself belongs to the container that read it. Some provider bodies reach the
 * running test through global pointers or a counter, so a test has to set these before the first
 * read. Waiting builds run on a virtual scheduler and resume only when the test advances it.
 * Expected logs check the order of events as well as their content.
 */
#include "client/core/provider.hpp"
#include "client/core/testing/client_test.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qm::client {
namespace {

using namespace std::chrono_literals;

// Builds that wait: what they wait with are their parameters, held in their
// own frames (a coroutine closure's captures would die with the closure).
// 1 after 100 ms, noting whether the build was still mounted then.
QCoro::Task<int> mountedAfter(Ref ref, Scheduler* scheduler, std::vector<bool>* mounted) {
  co_await sleepFor(*scheduler, 100ms);
  // Asked after the wait, since the element may have been invalidated while the coroutine slept.
  mounted->push_back(ref.mounted());
  co_return 1;
}

// Fails after 10 ms.
QCoro::Task<int> downAfter(Scheduler* scheduler) {
  co_await sleepFor(*scheduler, 10ms);
  throw std::runtime_error("down");
}

// Providers live at namespace scope, as in the product; each test makes its
// own container, so no test sees another's values.
std::vector<std::string>* gLog = nullptr;

// Logs only while gLog is set, so tests that do not care about the log can share this provider.
const Provider<int> baseProvider{"baseProvider", [](Ref ref) {
                                   if (gLog) gLog->push_back("make base");
                                   ref.onDispose([] {
                                     if (gLog) gLog->push_back("dispose base");
                                   });
                                   return 2;
                                 }};
// The log line comes before the watch, so a first read logs "make doubled" and then "make base",
// although the base value is finished first.
const Provider<int> doubledProvider{"doubledProvider", [](Ref ref) {
                                      if (gLog) gLog->push_back("make doubled");
                                      ref.onDispose([] {
                                        if (gLog) gLog->push_back("dispose doubled");
                                      });
                                      return ref.watch(baseProvider) * 2;
                                    }};
// The body only throws, so the return type has to be spelled out; it would otherwise be deduced as
// void.
const Provider<std::string> bridgeProvider{
    "tunnelHostBridgeProvider", [](Ref) -> std::string {
      throw UnimplementedError(QStringLiteral(
          "tunnelHostBridgeProvider must be overridden with a platform-specific implementation"));
    }};
// Uses read and not watch: a failing bridge still fails this provider, but the edge is recorded as
// a plain read.
const Provider<std::string> labelProvider{
    "labelProvider", [](Ref ref) { return "bridge:" + ref.read(bridgeProvider); }};

// The async bodies below dereference this when they run, so a test sets it before reading them and
// resets it before its own scheduler goes away.
VirtualScheduler* gScheduler = nullptr;
const AsyncProvider<int> slowProvider{"slowProvider", [](Ref) -> QCoro::Task<int> {
                                        co_await sleepFor(*gScheduler, 10ms);
                                        co_return 41;
                                      }};
const AsyncProvider<int> failingAsyncProvider{"failingAsyncProvider", [](Ref) -> QCoro::Task<int> {
                                                co_await sleepFor(*gScheduler, 10ms);
                                                throw std::runtime_error("backend down");
                                              }};

TEST(ProviderContainerTest, MakesValuesLazilyOnceRecordsEdgesAndDisposesNewestFirst) {
  std::vector<std::string> log;
  gLog = &log;
  {
    ProviderContainer container;
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(container.isCreated(doubledProvider));
    // Two reads with a single "make" entry per provider show that the value is kept after the
    // first.
    EXPECT_EQ(container.read(doubledProvider), 4);
    EXPECT_EQ(container.read(doubledProvider), 4);
    EXPECT_EQ(log, (std::vector<std::string>{"make doubled", "make base"}));
    // Edges are recorded while the body runs, so they can be checked only after a read has built
    // the value.
    EXPECT_EQ(container.dependenciesOf(doubledProvider),
              (std::vector<const ProviderBase*>{&baseProvider}));
    EXPECT_EQ(container.dependentsOf(baseProvider),
              (std::vector<const ProviderBase*>{&doubledProvider}));
    EXPECT_TRUE(container.watches(doubledProvider, baseProvider));
    log.clear();
  }  // the container's end disposes: base was created last, so it goes first
  // Dependencies finish building before the provider that asked for them. Disposal follows the
  // reverse of the order this test expects of creation, and the block above makes it happen before
  // this check.
  EXPECT_EQ(log, (std::vector<std::string>{"dispose base", "dispose doubled"}));
  gLog = nullptr;
}

// The hooks of the value's listeners: each counts its calls.
std::vector<std::string> listenerHookCalls;
// Registers its hooks during the build, so each newly built value brings its own set.
const Provider<int> pausableProvider{
    "pausable", [](Ref ref) {
      ref.onCancel([] { listenerHookCalls.push_back("cancel"); });
      ref.onResume([] { listenerHookCalls.push_back("resume"); });
      ref.onDispose([] { listenerHookCalls.push_back("dispose"); });
      return 1;
    }};

// Hooks fire when the number of listeners reaches zero or leaves it, not for each listener. Two
// listeners closing give one "cancel", and two coming back give one "resume".
TEST(ProviderContainerTest, TheLastListenerLeavingAndOneComingBackAreHeard) {
  listenerHookCalls.clear();
  ProviderContainer container;
  auto first = container.listen(pausableProvider, [](const int*, const int&) {});
  auto second = container.listen(pausableProvider, [](const int*, const int&) {});
  first.close();
  EXPECT_TRUE(listenerHookCalls.empty());  // one still listens
  second.close();
  second.close();  // a second close is no second leave
  EXPECT_EQ(listenerHookCalls, (std::vector<std::string>{"cancel"}));
  auto third = container.listen(pausableProvider, [](const int*, const int&) {});
  auto fourth = container.listen(pausableProvider, [](const int*, const int&) {});
  // The very first listener gave no "resume"; only a return after a "cancel" counts.
  EXPECT_EQ(listenerHookCalls, (std::vector<std::string>{"cancel", "resume"}));
  // A value made anew starts unpaused and with its own hooks only.
  container.invalidate(pausableProvider);
  // The invalidation has logged "dispose" and the listeners carried over to the new value, so
  // "cancel" comes once, when the fourth closes too. Hooks left from the old value would log it
  // twice.
  third.close();
  fourth.close();
  EXPECT_EQ(listenerHookCalls, (std::vector<std::string>{"cancel", "resume", "dispose", "cancel"}));
  container.dispose();
}

// Both kinds of edge show up in dependentsOf, but watches answers for watch edges only.
// Invalidation depends on that difference.
TEST(ProviderContainerTest, AReadEdgeIsNotAWatchEdge) {
  ProviderContainer container({bridgeProvider.overrideWithValue("channel")});
  EXPECT_EQ(container.read(labelProvider), "bridge:channel");
  EXPECT_FALSE(container.watches(labelProvider, bridgeProvider));
  EXPECT_EQ(container.dependentsOf(bridgeProvider),
            (std::vector<const ProviderBase*>{&labelProvider}));
}

TEST(ProviderContainerTest, AnUnoverriddenProviderFailsWithItsTextOnEveryRead) {
  ProviderContainer container;
  // The second round shows that a failed build is not remembered as a value: the read fails again
  // with the same type and text.
  for (int i = 0; i < 2; ++i) {
    try {
      container.read(bridgeProvider);
      FAIL() << "expected a failure";
    } catch (const UnimplementedError& e) {
      EXPECT_EQ(e.message(),
                "tunnelHostBridgeProvider must be overridden with a platform-specific "
                "implementation");
      EXPECT_EQ(e.typeName(), "UnimplementedError");
    }
  }
  // A dependent fails with the same error.
  EXPECT_THROW(container.read(labelProvider), UnimplementedError);
}

// Overriding the base reaches the provider built on it, 10 * 2 = 20, while a second container with
// the same providers keeps 2 * 2 = 4.
TEST(ProviderContainerTest, OverridesAreFixedWhenTheContainerIsMade) {
  ProviderContainer overridden({baseProvider.overrideWith([](Ref) { return 10; })});
  ProviderContainer plain;
  EXPECT_EQ(overridden.read(doubledProvider), 20);
  EXPECT_EQ(plain.read(doubledProvider), 4);
}

TEST(ProviderContainerTest, ReadsAfterDisposeFail) {
  ProviderContainer container;
  container.read(baseProvider);
  container.dispose();
  // The value existed before disposal, so the read has to check the container's state before
  // looking for a kept value.
  EXPECT_THROW(container.read(baseProvider), StateError);
}

TEST(ProviderContainerTest, AsyncProvidersGoFromLoadingToDataOrError) {
  VirtualScheduler scheduler;
  gScheduler = &scheduler;
  ProviderContainer container;
  // These first reads start both builds at virtual time zero, so a single advance of 10 ms settles
  // both.
  EXPECT_TRUE(container.read(slowProvider).isLoading());
  EXPECT_TRUE(container.read(failingAsyncProvider).isLoading());
  std::optional<int> awaited;
  // The lambda captures nothing and gets what it needs as parameters, which live in the
  // coroutine's frame. The task starts at once, stops at the await and is finished by the advance
  // below; both referenced objects outlive it.
  [](ProviderContainer& c, std::optional<int>& out) -> QCoro::Task<void> {
    out = co_await c.future(slowProvider);
  }(container, awaited);

  scheduler.advance(10ms);
  EXPECT_EQ(container.read(slowProvider).value(), 41);
  EXPECT_EQ(awaited, 41);
  const auto failed = container.read(failingAsyncProvider);
  ASSERT_TRUE(failed.hasError());
  // Asking a failed state for its value throws the original exception again, with its type kept.
  EXPECT_THROW(failed.value(), std::runtime_error);

  ProviderContainer overridden({slowProvider.overrideWithValue(7)});
  // An override with a plain value skips the loading state, so no time has to pass.
  EXPECT_EQ(overridden.read(slowProvider).value(), 7);
  gScheduler = nullptr;
}

// ---- invalidation, listen, families, observers, retry, mounted ----

int gCounterSeed = 0;
// Each build gives the next number, so a value tells which build it came from.
const Provider<int> counterProvider{"counterProvider", [](Ref) { return ++gCounterSeed; }};
const Provider<int> tenfoldProvider{"tenfoldProvider",
                                    [](Ref ref) { return ref.watch(counterProvider) * 10; }};
const Provider<int> snapshotProvider{"snapshotProvider",
                                     [](Ref ref) { return ref.read(counterProvider); }};

// The counter goes from 1 to 2. The watcher is dropped with it and rebuilds as 2 * 10 = 20, while
// the reader keeps 1 until it is invalidated itself.
TEST(ProviderContainerTest, InvalidateRebuildsWatchersButNotReaders) {
  gCounterSeed = 0;
  ProviderContainer container;
  EXPECT_EQ(container.read(tenfoldProvider), 10);
  EXPECT_EQ(container.read(snapshotProvider), 1);
  container.invalidate(counterProvider);
  EXPECT_FALSE(container.isCreated(tenfoldProvider));
  EXPECT_TRUE(container.isCreated(snapshotProvider));
  EXPECT_EQ(container.read(tenfoldProvider), 20);
  EXPECT_EQ(container.read(snapshotProvider), 1);  // a read edge keeps what it read
  container.invalidate(snapshotProvider);          // invalidating a leaf leaves its source
  EXPECT_EQ(container.read(snapshotProvider), 2);
  // Still 20, so rebuilding the reader did not build the counter a third time.
  EXPECT_EQ(container.read(tenfoldProvider), 20);
}

TEST(ProviderContainerTest, ListenersHearPreviousAndNextAndFireImmediatelyWhenAsked) {
  gCounterSeed = 0;
  ProviderContainer container;
  std::vector<std::pair<std::optional<int>, int>> heard;
  // A null previous pointer means there was no earlier value. The values are copied out, so the
  // record does not depend on how long the pointer stays valid.
  auto record = [&](const int* previous, const int& next) {
    heard.emplace_back(previous ? std::optional<int>(*previous) : std::nullopt, next);
  };
  // The third argument asks for a call at once with the current value. Without it, as with the
  // next listener, only later changes are heard.
  auto immediate = container.listen(tenfoldProvider, record, true);
  EXPECT_EQ(heard, (std::vector<std::pair<std::optional<int>, int>>{{std::nullopt, 10}}));
  heard.clear();
  auto quiet = container.listen(tenfoldProvider, record);
  EXPECT_TRUE(heard.empty());
  container.invalidate(counterProvider);  // listened: rebuilt at once
  EXPECT_TRUE(container.isCreated(tenfoldProvider));
  // One entry for each of the two listeners. The new value is built without a read, because a
  // listened provider cannot wait for the next one.
  EXPECT_EQ(heard, (std::vector<std::pair<std::optional<int>, int>>{{10, 20}, {10, 20}}));
  heard.clear();
  immediate.close();
  quiet.close();
  container.invalidate(counterProvider);
  // With both listeners closed, the same invalidation reaches nobody.
  EXPECT_TRUE(heard.empty());
}

// The first build starts at 0 ms and would end at 100. It is invalidated at 50, and the second
// build, started then, ends at 150. Both coroutines run to their end, but only the second may set
// the value.
TEST(ProviderContainerTest, DisposalRunsOnInvalidateAndEndsMountedWorkAfterAWait) {
  VirtualScheduler scheduler;
  std::vector<std::string> log;
  std::vector<bool> mountedAfterWait;
  const AsyncProvider<int> waiting{"waiting", [&](Ref ref) {
                                     ref.onDispose([&] { log.push_back("dispose waiting"); });
                                     return mountedAfter(ref, &scheduler, &mountedAfterWait);
                                   }};
  ProviderContainer container;
  EXPECT_TRUE(container.read(waiting).isLoading());
  scheduler.advance(50ms);
  container.invalidate(waiting);
  EXPECT_EQ(log, std::vector<std::string>{"dispose waiting"});
  // Nobody listens, so the new build starts with this read and not with the invalidation.
  EXPECT_TRUE(container.read(waiting).isLoading());  // a second build starts
  scheduler.advance(50ms);                           // the first build resumes
  EXPECT_EQ(mountedAfterWait, std::vector<bool>{false});
  // The first build has just returned 1, yet the state stays loading: the result of a disposed
  // build must not settle the new one.
  EXPECT_TRUE(container.read(waiting).isLoading());  // its late result is dropped
  scheduler.advance(50ms);
  EXPECT_EQ(mountedAfterWait, (std::vector<bool>{false, true}));
  EXPECT_EQ(container.read(waiting).value(), 1);
}

TEST(ProviderContainerTest, AFailedAsyncProviderStaysFailedWhenRetriesAreDeclined) {
  VirtualScheduler scheduler;
  int builds = 0;
  const AsyncProvider<int> flaky{"flaky", [&](Ref) {
                                   ++builds;
                                   return downAfter(&scheduler);
                                 }};
  int asked = 0;
  ProviderContainerOptions options;
  // The container takes its retry delays from this scheduler, so an hour of virtual time passes at
  // once and shows that no late attempt follows.
  options.scheduler = &scheduler;
  options.retry = [&](int, std::exception_ptr) -> std::optional<std::chrono::milliseconds> {
    ++asked;
    // No delay means no further attempt, so the error stays as the final state and the policy is
    // asked just once.
    return std::nullopt;
  };
  ProviderContainer container({}, options);
  container.read(flaky);
  scheduler.advance(1h);
  EXPECT_TRUE(container.read(flaky).hasError());
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(asked, 1);

  // A policy that grants one retry makes exactly one more attempt.
  options.retry = [](int retryCount,
                     std::exception_ptr) -> std::optional<std::chrono::milliseconds> {
    // The count starts at 0 for the first failure. That build fails at 10 ms, the retry starts 200
    // ms later and fails too, and the policy then declines, which leaves two builds.
    if (retryCount == 0) return 200ms;
    return std::nullopt;
  };
  builds = 0;
  ProviderContainer retrying({}, options);
  retrying.read(flaky);
  scheduler.advance(1h);
  EXPECT_EQ(builds, 2);
  EXPECT_TRUE(retrying.read(flaky).hasError());
}

TEST(ProviderContainerTest, AsyncSettlingIsAChangeForListenersAndWatchers) {
  VirtualScheduler scheduler;
  gScheduler = &scheduler;
  const Provider<std::string> describe{"describe", [](Ref ref) {
                                         auto v = ref.watch(slowProvider);
                                         return v.hasValue() ? std::to_string(v.value())
                                                             : std::string("loading");
                                       }};
  ProviderContainer container;
  std::vector<std::string> states;
  // Listening starts the build. The state is still loading and this listener did not ask for an
  // immediate call, so the first thing it hears is the step to 41.
  auto sub = container.listen(
      slowProvider, [&](const AsyncValue<int>* previous, const AsyncValue<int>& next) {
        const std::string before = !previous               ? "none"
                                   : previous->isLoading() ? "loading"
                                                           : std::to_string(previous->value());
        states.push_back(before + "->" + std::to_string(next.value()));
      });
  // This read records the watch edge, so the later change from loading to data drops the text and
  // it is made again as "41".
  EXPECT_EQ(container.read(describe), "loading");
  scheduler.advance(10ms);
  EXPECT_EQ(states, std::vector<std::string>{"loading->41"});
  EXPECT_EQ(container.read(describe), "41");

  // Setting a state from outside counts as a change like any other: listeners hear it and watchers
  // are rebuilt, without running the provider's body.
  container.setState(slowProvider, AsyncValue<int>::data(5));
  EXPECT_EQ(states, (std::vector<std::string>{"loading->41", "41->5"}));
  EXPECT_EQ(container.read(slowProvider).value(), 5);
  EXPECT_EQ(container.read(describe), "5");
  sub.close();
  gScheduler = nullptr;
}

// A family makes one provider per key. Equal keys have to give the very same provider object, as
// the address check shows, or a container would build the value twice.
TEST(ProviderContainerTest, EqualFamilyKeysShareOneElement) {
  int builds = 0;
  const ProviderFamily<std::string, std::string> greeting{"greeting",
                                                          [&](Ref, const std::string& key) {
                                                            ++builds;
                                                            return "hello " + key;
                                                          }};
  // An override covers a single key: "b" gets the fixed value while "a" still runs the body, so
  // the build count stays at 1.
  ProviderContainer container({greeting("b").overrideWithValue("bonjour")});
  EXPECT_EQ(&greeting("a"), &greeting(std::string("a")));
  EXPECT_EQ(container.read(greeting("a")), "hello a");
  EXPECT_EQ(container.read(greeting(std::string("a"))), "hello a");
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(container.read(greeting("b")), "bonjour");
  // Members share the family's name, so the name alone does not tell one key from another.
  EXPECT_EQ(greeting("a").name(), "greeting");
}

TEST(ProviderContainerTest, LaterOverridesWinAndABodyOverrideReplacesAThrowingBody) {
  const Provider<int> unset{"unset", [](Ref) -> int {
                              throw UnimplementedError(QStringLiteral("Override in bootstrap()"));
                            }};
  ProviderContainer plain;
  try {
    plain.read(unset);
    FAIL();
  } catch (const UnimplementedError& e) {
    EXPECT_EQ(e.message(), "Override in bootstrap()");
  }
  // Both overrides target one provider, and the second in the list wins. Neither runs the original
  // body, which would throw.
  ProviderContainer overridden(
      {unset.overrideWithValue(1), unset.overrideWith([](Ref) { return 2; })});
  EXPECT_EQ(overridden.read(unset), 2);
}

TEST(ProviderContainerTest, StreamProvidersFollowTheLatestValue) {
  BroadcastStream<int> stream;
  const StreamProvider<int> ticks{"ticks", [&](Ref) { return stream; }};
  ProviderContainer container;
  EXPECT_TRUE(container.read(ticks).isLoading());
  std::optional<int> first;
  // The provider is passed as a parameter as well, since it is local to this test and the
  // coroutine must not rely on captures.
  [](ProviderContainer& c, const StreamProvider<int>& p,
     std::optional<int>& out) -> QCoro::Task<void> { out = co_await c.future(p); }(container, ticks,
                                                                                   first);
  stream.add(3);
  stream.add(4);
  // The future completes with the first value to arrive, 3, and stays there, while the provider's
  // state moves on to 4.
  EXPECT_EQ(first, 3);
  EXPECT_EQ(container.read(ticks).value(), 4);
  container.dispose();
  // Disposing the container has to drop its subscription; otherwise the stream would go on calling
  // into a container that is gone.
  EXPECT_EQ(stream.listenerCount(), 0u);
}

// Writes each event as a word and the provider's name into one list, so a test can compare the
// order across kinds of event.
class RecordingObserver : public ProviderObserver {
 public:
  std::vector<std::string> events;
  void didAddProvider(const ProviderBase& p) override { add("created", p); }
  void didUpdateProvider(const ProviderBase& p) override { add("updated", p); }
  void didDisposeProvider(const ProviderBase& p) override { add("disposed", p); }
  void providerDidFail(const ProviderBase& p, std::exception_ptr) override { add("failed", p); }

 private:
  void add(const char* what, const ProviderBase& p) {
    events.push_back(std::string(what) + " " + p.name().toStdString());
  }
};

TEST(ProviderContainerTest, ObserversHearEveryEventWithTheProvidersName) {
  VirtualScheduler scheduler;
  gScheduler = &scheduler;
  // Shared ownership keeps the observer alive after the container's block, so the events of its
  // disposal can still be read.
  auto observer = std::make_shared<RecordingObserver>();
  {
    ProviderContainer container({}, ProviderContainerOptions{{observer}, {}, nullptr});
    container.read(baseProvider);
    EXPECT_THROW(container.read(bridgeProvider), UnimplementedError);
    container.read(failingAsyncProvider);
    scheduler.advance(10ms);
    container.invalidate(baseProvider);
  }
  // A build that throws gives "failed" with no "created", yet its element is still disposed at the
  // end. An async build is "created" while loading and "failed" once it settles. The base is
  // disposed early by the invalidation, and the rest go newest first when the container ends.
  EXPECT_EQ(observer->events,
            (std::vector<std::string>{"created baseProvider", "failed tunnelHostBridgeProvider",
                                      "created failingAsyncProvider", "failed failingAsyncProvider",
                                      "disposed baseProvider", "disposed failingAsyncProvider",
                                      "disposed tunnelHostBridgeProvider"}));
  gScheduler = nullptr;
}

}  // namespace
}  // namespace qm::client
