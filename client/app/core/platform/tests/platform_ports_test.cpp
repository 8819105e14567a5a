#include <gtest/gtest.h>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/deep_link_source.hpp"

namespace qm::client::platform {
namespace {

TEST(PlatformPortsTest, TheLaunchLinkIsTheFirstNonOptionArgumentWithAScheme) {
  struct Case {
    QStringList arguments;
    std::optional<QString> link;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--quellmark-login"}, std::nullopt},
      {{"--quellmark-login", "quellmark://auth/callback?code=a&state=S"},
       "quellmark://auth/callback?code=a&state=S"},
      {{"C:\\Users\\a\\file.txt"}, std::nullopt},
      {{"not a link", "quellmark://email-trial?token=t"}, "quellmark://email-trial?token=t"},
  };
  for (const Case& c : cases) {
    const auto link = linkFromLaunchArguments(c.arguments);
    ASSERT_EQ(link.has_value(), c.link.has_value()) << c.arguments.join(u' ').toStdString();
    if (link) {
      EXPECT_EQ(link->toString(), *c.link);
    }
  }
}

TEST(PlatformPortsTest, ADeliveredLinkBecomesTheLatestAndReachesListeners) {
  LaunchDeepLinkSource source(QUrl(QStringLiteral("quellmark://first")));
  EXPECT_EQ(source.latestLink(), QUrl(QStringLiteral("quellmark://first")));
  QList<QUrl> seen;
  auto subscription = source.links().listen([&](const QUrl& link) { seen.append(link); });
  source.deliver(QUrl(QStringLiteral("quellmark://second")));
  EXPECT_EQ(seen, QList<QUrl>{QUrl(QStringLiteral("quellmark://second"))});
  EXPECT_EQ(source.initialLink(), QUrl(QStringLiteral("quellmark://first")));
  EXPECT_EQ(source.latestLink(), QUrl(QStringLiteral("quellmark://second")));
  subscription.cancel();
}

TEST(PlatformPortsTest, WithoutAGuiApplicationTheClipboardIsEmpty) {
  SystemClipboard clipboard;
  clipboard.setText(QStringLiteral("kept nowhere"));
  EXPECT_FALSE(clipboard.text());
}

}  // namespace
}  // namespace qm::client::platform
