/*
 * Turns an ordered list of preferred languages into the one tag the client uses, and drops that
 * tag when the list changes. appLocaleProvider registers a callback with the source, then resolves
 * the source's list. A change runs the callback, which invalidates the value; disposing the value
 * releases its registration, and making the next value registers anew.
 */
#include "client/app/l10n/app_locale.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QObject>
#include <QPointer>

#include <vector>

#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::l10n {

namespace {

// Hears the application's locale-change events.
class LocaleChangeFilter final : public QObject {
 public:
  explicit LocaleChangeFilter(std::function<void()> onChange) : onChange_(std::move(onChange)) {}

 protected:
  // A filter on the application object also sees events bound for other objects, so the comparison
  // keeps one change from being reported again for each of them. Returning false lets the event
  // travel on.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange) {
      onChange_();
    }
    return false;
  }

 private:
  std::function<void()> onChange_;
};

class SystemPreferredLanguages final : public PreferredLanguagesSource {
 public:
  QStringList preferredLanguages() const override { return QLocale::system().uiLanguages(); }
  std::shared_ptr<void> observe(std::function<void()> onChange) override {
    auto* app = QCoreApplication::instance();
    if (!app) return nullptr;
    QPointer<LocaleChangeFilter> filter = new LocaleChangeFilter(std::move(onChange));
    app->installEventFilter(filter);
    // The pointer is null, yet a shared_ptr with a deleter still runs it when the last copy goes;
    // deleting the filter ends the listening. The token therefore tests as null even when
    // registration succeeded.
    return std::shared_ptr<void>(nullptr, [filter](void*) {
      if (filter) delete filter.data();
    });
  }
};

// Holds appLocaleProvider's self-invalidation while the value lives.
class LocaleObserver {
 public:
  LocaleObserver(PreferredLanguagesSource& source, std::function<void()> onLocaleChange)
      : registration_(source.observe(std::move(onLocaleChange))) {}

 private:
  std::shared_ptr<void> registration_;
};

}  // namespace

// The order counts: resolveAppLocale falls back to the first entry.
QStringList supportedLocaleNames() {
  return {QStringLiteral("en"), QStringLiteral("ru")};
}

std::shared_ptr<PreferredLanguagesSource> makeSystemPreferredLanguages() {
  return std::make_shared<SystemPreferredLanguages>();
}

std::shared_ptr<void> FixedPreferredLanguages::observe(std::function<void()> onChange) {
  auto callback = std::make_shared<std::function<void()>>(std::move(onChange));
  // Only a weak reference is kept, so dropping the returned pointer ends the registration.
  observers_->push_back(callback);
  return callback;
}

void FixedPreferredLanguages::set(QStringList languages) {
  languages_ = std::move(languages);
  // A copy: an observer may register or release others while it runs.
  const auto observers = *observers_;
  for (const auto& weak : observers) {
    // Locking keeps a callback alive through its own call; one released earlier in this round
    // fails to lock and is skipped.
    if (auto callback = weak.lock()) (*callback)();
  }
}

QString resolveAppLocale(const QStringList& preferredLanguages) {
  for (const QString& tag : preferredLanguages) {
    const QLocale locale(tag);
    // QLocale maps an unknown tag to the C locale, which is no language of ours.
    if (tag.trimmed().isEmpty() || locale.language() == QLocale::C) continue;
    // The check must come first, since the lookup throws for other languages. The region is
    // dropped: {"de-DE", "ru-UA"} gives "ru".
    if (isSupportedLocale(locale)) return lookupAppLocalizations(locale)->localeName();
  }
  return supportedLocaleNames().constFirst();
}

const Provider<std::shared_ptr<PreferredLanguagesSource>> preferredLanguagesSourceProvider{
    "preferredLanguagesSourceProvider", [](Ref) { return makeSystemPreferredLanguages(); }};

const Provider<QString> appLocaleProvider{
    "appLocaleProvider", [](Ref ref) {
      auto source = ref.read(preferredLanguagesSourceProvider);
      auto& container = ref.container();
      // Shared with the dispose handler, so a callback still held elsewhere after disposal finds
      // false and leaves the container alone.
      auto alive = std::make_shared<bool>(true);
      // The value is thrown away, not kept while a new one is made.
      auto observer = std::make_shared<LocaleObserver>(*source, [&container, alive] {
        if (*alive) container.invalidate(appLocaleProvider);
      });
      ref.onDispose([observer, alive]() mutable {
        *alive = false;
        observer.reset();
      });
      return resolveAppLocale(source->preferredLanguages());
    }};

}  // namespace qm::client::l10n
