#include "client/core/provider.hpp"
#include "client/core/testing/client_test.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::client {
namespace {

using namespace std::chrono_literals;

// Providers live at namespace scope, as in the product; each test makes its
// own container, so no test sees another's values.
std::vector<std::string>* gLog = nullptr;

const Provider<int> baseProvider{"baseProvider", [](Ref ref) {
                                   if (gLog) gLog->push_back("make base");
                                   ref.onDispose([] {
                                     if (gLog) gLog->push_back("dispose base");
                                   });
                                   return 2;
                                 }};
const Provider<int> doubledProvider{"doubledProvider", [](Ref ref) {
                                      if (gLog) gLog->push_back("make doubled");
                                      ref.onDispose([] {
                                        if (gLog) gLog->push_back("dispose doubled");
                                      });
                                      return ref.watch(baseProvider) * 2;
                                    }};
const Provider<std::string> bridgeProvider{
    "tunnelHostBridgeProvider", [](Ref) -> std::string {
      throw UnimplementedException(QStringLiteral(
          "tunnelHostBridgeProvider must be overridden with a platform-specific implementation"));
    }};
const Provider<std::string> labelProvider{
    "labelProvider", [](Ref ref) { return "bridge:" + ref.read(bridgeProvider); }};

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
    EXPECT_EQ(container.read(doubledProvider), 4);
    EXPECT_EQ(container.read(doubledProvider), 4);
    EXPECT_EQ(log, (std::vector<std::string>{"make doubled", "make base"}));
    EXPECT_EQ(container.dependenciesOf(doubledProvider),
              (std::vector<const ProviderBase*>{&baseProvider}));
    EXPECT_EQ(container.dependentsOf(baseProvider),
              (std::vector<const ProviderBase*>{&doubledProvider}));
    EXPECT_TRUE(container.watches(doubledProvider, baseProvider));
    log.clear();
  }  // the container's end disposes: base was created last, so it goes first
  EXPECT_EQ(log, (std::vector<std::string>{"dispose base", "dispose doubled"}));
  gLog = nullptr;
}

TEST(ProviderContainerTest, AReadEdgeIsNotAWatchEdge) {
  ProviderContainer container({bridgeProvider.overrideWithValue("channel")});
  EXPECT_EQ(container.read(labelProvider), "bridge:channel");
  EXPECT_FALSE(container.watches(labelProvider, bridgeProvider));
  EXPECT_EQ(container.dependentsOf(bridgeProvider),
            (std::vector<const ProviderBase*>{&labelProvider}));
}

TEST(ProviderContainerTest, AnUnoverriddenProviderFailsWithItsTextOnEveryRead) {
  ProviderContainer container;
  for (int i = 0; i < 2; ++i) {
    try {
      container.read(bridgeProvider);
      FAIL() << "expected a failure";
    } catch (const UnimplementedException& e) {
      EXPECT_EQ(e.message(),
                "tunnelHostBridgeProvider must be overridden with a platform-specific "
                "implementation");
      EXPECT_EQ(e.typeName(), "UnimplementedError");
    }
  }
  // A dependent fails with the same error.
  EXPECT_THROW(container.read(labelProvider), UnimplementedException);
}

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
  EXPECT_THROW(container.read(baseProvider), ProviderStateException);
}

TEST(ProviderContainerTest, AsyncProvidersGoFromLoadingToDataOrError) {
  VirtualScheduler scheduler;
  gScheduler = &scheduler;
  ProviderContainer container;
  EXPECT_TRUE(container.read(slowProvider).isLoading());
  EXPECT_TRUE(container.read(failingAsyncProvider).isLoading());
  std::optional<int> awaited;
  [](ProviderContainer& c, std::optional<int>& out) -> QCoro::Task<void> {
    out = co_await c.future(slowProvider);
  }(container, awaited);

  scheduler.advance(10ms);
  EXPECT_EQ(container.read(slowProvider).value(), 41);
  EXPECT_EQ(awaited, 41);
  const auto failed = container.read(failingAsyncProvider);
  ASSERT_TRUE(failed.hasError());
  EXPECT_THROW(failed.value(), std::runtime_error);

  ProviderContainer overridden({slowProvider.overrideWithValue(7)});
  EXPECT_EQ(overridden.read(slowProvider).value(), 7);
  gScheduler = nullptr;
}

}  // namespace
}  // namespace qm::client
