/*
 * Pins down how links and clipboard text enter the client, with plain values and lambdas in place
 * of the system. A link is picked from the launch arguments, then a source built with such a link
 * takes later ones through deliver and passes them to its listeners. The clipboard is tried both
 * without a GUI application and with a scripted reader that counts how often it is asked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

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
    // Stops the test on a mismatch, so the expected link is known to hold a value when it is
    // dereferenced below.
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
  // Just the second link is seen: the one given at construction is not replayed to a listener that
  // joins later.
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

// Each read asks the clipboard's owner until two answers in a row agree, so
// an answer that belonged to an earlier request never stands for the text on
// the clipboard now.
TEST(PlatformPortsTest, TheClipboardIsAskedAgainUntilTwoAnswersAgree) {
  struct Case {
    const char* name;
    std::vector<std::optional<QString>> answers;
    std::optional<QString> text;
    int asks;
  };
  const std::optional<QString> none;
  // No text counts as an answer too, so two of them agree after 2 asks. In "one behind", old
  // differs from new and the third ask confirms new. With a, b, c nothing agrees, and asking ends
  // at the third answer.
  const Case cases[] = {
      {"steady", {"wg", "wg"}, "wg", 2},
      {"one behind", {"old", "new", "new"}, "new", 3},
      {"no text", {none, none}, none, 2},
      {"text arrives", {none, "new", "new"}, "new", 3},
      {"never settles: the latest", {"a", "b", "c"}, "c", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asks = 0;
    SystemClipboard clipboard([&]() -> std::optional<QString> {
      // The count before the increment is the index into the script. Past its end the last answer
      // repeats, so a surplus ask shows up as a wrong count rather than a read out of bounds.
      const std::size_t at = static_cast<std::size_t>(asks++);
      return at < c.answers.size() ? c.answers[at] : c.answers.back();
    });
    EXPECT_EQ(clipboard.text(), c.text);
    EXPECT_EQ(asks, c.asks);
  }
}

}  // namespace
}  // namespace qm::client::platform
