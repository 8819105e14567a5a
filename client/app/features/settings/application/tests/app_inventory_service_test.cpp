/*
 * Checks the launchable-app list against a fake host that answers with prepared bytes. Each test
 * sets the host's reply, gives the service a pointer to the host and runs the returned coroutine
 * with runTask. Together they cover which platforms ask the host, how raw records are turned into
 * list entries, and what happens when no answer comes.
 */
#include "client/app/features/settings/application/app_inventory_service.hpp"

#include <gtest/gtest.h>

#include "client/core/testing/client_test.hpp"
#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/tunnel_api.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;
using tunnel_api::CustomValue;
using tunnel_api::EncodableList;
using tunnel_api::EncodableValue;
using tunnel_api::LaunchableAppInfo;

// The host's side: answers the inventory call with `reply` and counts calls.
struct FakeHost final : tunnel_api::BinaryMessenger {
  // Answers inside the call itself and reads `reply` anew each time, so a test can swap the reply
  // between two requests.
  void send(const QString& channel, QByteArray, Reply onReply) override {
    channels.append(channel);
    if (onReply) onReply(reply);
  }
  void setMessageHandler(const QString&, Handler) override {}

  QStringList channels;
  std::optional<QByteArray> reply;
};

// A nullopt entry becomes a null element. The list is wrapped in an outer one-element list, so the
// service finds its result at index 0 of the reply.
QByteArray appsReply(const std::vector<std::optional<LaunchableAppInfo>>& apps) {
  EncodableList list;
  for (const auto& app : apps) {
    list.push_back(app ? EncodableValue(CustomValue(*app)) : EncodableValue());
  }
  return tunnel_api::tunnelCodec().encode(EncodableValue(EncodableList{EncodableValue(list)}));
}

TEST(AppInventoryServiceTest, WindowsAndMissingPlatformListNothingWithoutAskingTheHost) {
  FakeHost host;
  // The reply holds a valid app, so an empty result can only come from the platform check and not
  // from an empty answer.
  host.reply =
      appsReply({LaunchableAppInfo{QStringLiteral("com.example.app"), QStringLiteral("A")}});
  const AppInventoryService service(&host);
  for (const std::optional<QString>& platform :
       {std::optional<QString>(QStringLiteral("windows")), std::optional<QString>()}) {
    EXPECT_TRUE(runTask(service.listLaunchableApps(platform)).isEmpty());
  }
  EXPECT_TRUE(host.channels.isEmpty());

  // The build's own service has no host channel at all.
  ProviderContainer container;
  EXPECT_TRUE(
      runTask(
          container.read(appInventoryServiceProvider).listLaunchableApps(QStringLiteral("windows")))
          .isEmpty());
}

TEST(AppInventoryServiceTest, AndroidListIsCleanedDedupedCappedAndSorted) {
  FakeHost host;
  // The null entry and "not a package" vanish. " org.example.zeta " is trimmed, which makes the
  // later "Second zeta" a duplicate, and the first label wins. The label of com.example.blank has
  // nothing visible left, so the package name replaces it. "Alpha" and "alpha" tie when case is
  // ignored, so the package name puts com.example.a first although it came last.
  std::vector<std::optional<LaunchableAppInfo>> records{
      std::nullopt,
      LaunchableAppInfo{QStringLiteral(" org.example.zeta "), QStringLiteral("zeta\u200B\tapp")},
      LaunchableAppInfo{QStringLiteral("not a package"), QStringLiteral("Bad")},
      LaunchableAppInfo{QStringLiteral("com.example.blank"), QStringLiteral("\u200E\u0007 ")},
      LaunchableAppInfo{QStringLiteral("org.example.zeta"), QStringLiteral("Second zeta")},
      LaunchableAppInfo{QStringLiteral("com.example.b"), QStringLiteral("Alpha")},
      LaunchableAppInfo{QStringLiteral("com.example.a"), QStringLiteral("alpha")},
  };
  host.reply = appsReply(records);
  const AppInventoryService service(&host);
  const auto apps = runTask(service.listLaunchableApps(QStringLiteral("android")));
  EXPECT_EQ(host.channels.size(), 1);
  const QList<InstalledAppInfo> expected{
      {QStringLiteral("com.example.a"), QStringLiteral("alpha")},
      {QStringLiteral("com.example.b"), QStringLiteral("Alpha")},
      {QStringLiteral("com.example.blank"), QStringLiteral("com.example.blank")},
      {QStringLiteral("org.example.zeta"), QStringLiteral("zeta app")},
  };
  EXPECT_EQ(apps, expected);

  records.clear();
  for (int i = 0; i < 600; ++i) {
    records.push_back(LaunchableAppInfo{QStringLiteral("com.example.app%1").arg(i),
                                        QString(100, QLatin1Char('x'))});
  }
  // The same service must return the new records, so the earlier list may not be served again.
  host.reply = appsReply(records);
  const auto many = runTask(service.listLaunchableApps(QStringLiteral("android")));
  // ASSERT rather than EXPECT, because front() on an empty list would be undefined. The
  // 100-character labels must come back cut to 80.
  ASSERT_EQ(many.size(), AppInventoryService::kMaxApps);
  EXPECT_EQ(many.front().label.size(), 80);
}

TEST(AppInventoryServiceTest, AndroidHostWithoutInventoryGivesAnEmptyList) {
  FakeHost host;  // no reply: nothing handles the channel
  EXPECT_TRUE(
      runTask(AppInventoryService(&host).listLaunchableApps(QStringLiteral("android"))).isEmpty());
  // Without a messenger, even "android" must give an empty list instead of reaching for a host.
  EXPECT_TRUE(
      runTask(AppInventoryService().listLaunchableApps(QStringLiteral("android"))).isEmpty());
}

}  // namespace
}  // namespace qm::client::settings
