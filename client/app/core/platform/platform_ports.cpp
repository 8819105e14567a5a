/*
 * Supplies the client's default platform ports: a launcher that opens nothing, a link source that
 * keeps and broadcasts what is delivered to it, and a clipboard over Qt's that repeats its
 * question until two answers agree. The providers at the end hand each one out by its interface.
 */
#include <QClipboard>
#include <QGuiApplication>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/deep_link_source.hpp"
#include "client/app/core/platform/url_launcher.hpp"

namespace qm::client::platform {

namespace {

class NoUrlLauncher final : public UrlLauncher {
 public:
  bool launch(const QUrl&) override { return false; }
};

}  // namespace

// The first argument that qualifies wins; options and blank arguments are passed over.
std::optional<QUrl> linkFromLaunchArguments(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    const QString text = argument.trimmed();
    if (text.isEmpty() || text.startsWith(QLatin1Char('-'))) continue;
    const QUrl url(text, QUrl::StrictMode);
    // A one-letter scheme is a drive, not a link: "C:/a.conf" parses with the scheme "c" and is
    // skipped, as is a plain path, whose scheme is empty.
    if (url.isValid() && url.scheme().size() >= 2) return url;
  }
  return std::nullopt;
}

void LaunchDeepLinkSource::deliver(const QUrl& link) {
  // Kept before it is broadcast, so latest_ already holds the link when listeners hear of it.
  latest_ = link;
  links_.add(link);
}

namespace {

// The clipboard exists only in a GUI application; a console one (tests,
// tools) has none rather than a crash.
QClipboard* applicationClipboard() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
  return QGuiApplication::clipboard();
}

std::optional<QString> askApplicationClipboard() {
  auto* clipboard = applicationClipboard();
  if (clipboard == nullptr) return std::nullopt;
  const QString text = clipboard->text();
  // A null string counts as no text, while an empty one that is not null is still an answer.
  if (text.isNull()) return std::nullopt;
  return text;
}

}  // namespace

SystemClipboard::SystemClipboard() : ask_(askApplicationClipboard) {}

// Asks two or three times and stops once two answers in a row agree, "no text" included. The
// answers a, b, b give b; with a, b, c the last one, c, stands.
std::optional<QString> SystemClipboard::text() {
  constexpr int kMostAsks = 3;
  std::optional<QString> answer = ask_();
  for (int asks = 1; asks < kMostAsks; ++asks) {
    std::optional<QString> again = ask_();
    const bool agreed = again == answer;
    answer = std::move(again);
    if (agreed) break;
  }
  return answer;
}

void SystemClipboard::setText(const QString& text) {
  if (auto* clipboard = applicationClipboard()) clipboard->setText(text);
}

const Provider<std::shared_ptr<UrlLauncher>> urlLauncherProvider{
    "urlLauncherProvider",
    [](Ref) -> std::shared_ptr<UrlLauncher> { return std::make_shared<NoUrlLauncher>(); }};

const Provider<std::shared_ptr<DeepLinkSource>> deepLinkSourceProvider{
    "deepLinkSourceProvider", [](Ref) -> std::shared_ptr<DeepLinkSource> {
      return std::make_shared<LaunchDeepLinkSource>();
    }};

const Provider<std::shared_ptr<Clipboard>> clipboardProvider{
    "clipboardProvider",
    [](Ref) -> std::shared_ptr<Clipboard> { return std::make_shared<SystemClipboard>(); }};

}  // namespace qm::client::platform
