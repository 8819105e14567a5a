/*
 * Lets a test steer the ports and look at their use through public fields, without touching the
 * system. The test sets answers or failures first, runs the code that uses the port, then reads
 * what was recorded.
 */
#pragma once
// Test doubles of the platform ports: a launcher that records addresses, a
// link source fed by hand, an in-memory clipboard.

#include <QList>

#include <optional>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/deep_link_source.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/core/errors.hpp"

namespace qm::client::platform::testing {

class FakeUrlLauncher final : public UrlLauncher {
 public:
  bool launch(const QUrl& url) override {
    // Recorded before the throw, so a failed launch is listed too; `throws` takes precedence over
    // `answer`.
    launched.append(url);
    if (throws) throw StateError(QStringLiteral("launcher failed"));
    return answer;
  }
  QList<QUrl> launched;
  bool answer = true;
  bool throws = false;
};

class FakeDeepLinkSource final : public DeepLinkSource {
 public:
  std::optional<QUrl> initialLink() override {
    if (failReads) throw StateError(QStringLiteral("link read failed"));
    return initial;
  }
  std::optional<QUrl> latestLink() override {
    if (failReads) throw StateError(QStringLiteral("link read failed"));
    return latest;
  }
  BroadcastStream<QUrl>& links() override { return stream; }
  // Leaves `initial` alone, so a test of a link present at start sets that field itself.
  // `failReads` does not stop a delivery.
  void deliver(const QUrl& link) {
    latest = link;
    stream.add(link);
  }
  std::optional<QUrl> initial;
  std::optional<QUrl> latest;
  bool failReads = false;
  BroadcastStream<QUrl> stream;
};

class FakeClipboard final : public Clipboard {
 public:
  std::optional<QString> text() override { return value; }
  void setText(const QString& text) override { value = text; }
  // Holds nullopt until a text is set, which is how a test starts with a clipboard without text.
  std::optional<QString> value;
};

}  // namespace qm::client::platform::testing
