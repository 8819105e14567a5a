/*
 * Builds the control-plane client through the dependency container, with environment values and a
 * virtual clock put in place of the real ones. It checks that the settings arrive in normalised
 * form, that disposing of the container closes the client, and that a refused base address
 * surfaces when the provider is read.
 */
#include <gtest/gtest.h>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::network {
namespace {

TEST(ControlPlaneClientProvider, BuildsFromTheEnvironmentAndClosesOnDisposal) {
  bootstrap::AppEnvironmentValues values;
  values.apiBaseUrl = QStringLiteral(" http://LOCALHOST:18480/v1/ ");
  values.flavor = QStringLiteral("dev");
  values.channel = QStringLiteral("direct");
  // The clock is declared before the container because locals are destroyed in reverse order: the
  // container holds a pointer to it.
  VirtualScheduler clock;
  ProviderContainer container({bootstrap::appEnvironmentProvider.overrideWithValue(
                                   bootstrap::AppEnvironment::fromValues(values)),
                               clockProvider.overrideWithValue(&clock)});
  // The checks below need members of the concrete class. The cast gives null for any other type,
  // and the assertion then stops the test.
  const auto client =
      std::dynamic_pointer_cast<HttpControlPlaneClient>(container.read(controlPlaneClientProvider));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->baseUri().toString(), QStringLiteral("http://localhost:18480/v1"));
  // A loopback base address gets no default alternate, and the rescue list is empty.
  EXPECT_TRUE(client->alternateBaseUris().isEmpty());
  EXPECT_EQ(client->commerceHeaders().value(0).second, QStringLiteral("windows_direct"));
  EXPECT_FALSE(client->isClosed());
  // The local pointer keeps the client alive, so the closed state seen next comes from disposal
  // and not from destruction.
  container.dispose();
  EXPECT_TRUE(client->isClosed());
}

TEST(ControlPlaneClientProvider, ABaseAddressOffTheRulesFailsTheProvider) {
  bootstrap::AppEnvironmentValues values;
  // Plain http is accepted for loopback hosts only, so this address must fail. The error has to
  // come out of read() still as an ArgumentError.
  values.apiBaseUrl = QStringLiteral("http://api.quellmark.example/v1");
  VirtualScheduler clock;
  ProviderContainer container({bootstrap::appEnvironmentProvider.overrideWithValue(
                                   bootstrap::AppEnvironment::fromValues(values)),
                               clockProvider.overrideWithValue(&clock)});
  try {
    container.read(controlPlaneClientProvider);
    ADD_FAILURE() << "accepted";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.name(), QStringLiteral("baseUrl"));
    EXPECT_EQ(e.reason(), QStringLiteral("must use https"));
  }
}

}  // namespace
}  // namespace qm::client::network
