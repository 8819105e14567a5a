/*
 * Turns tunnel snapshots into what the notification area shows and creates the tray icon at start.
 * A request is parked in one waiting slot; a single loop empties that slot and passes each
 * snapshot on to be compared with what was last published, then writes the differing parts in the
 * order icon, tooltip, menu. The published state is updated after a write has succeeded, so a
 * failed part is tried again by the next sync. Syncs are skipped until the shared shell state says
 * the tray is ready, so the icon has to be created first. The coroutines hold a shared pointer to
 * their object, which keeps it alive across their awaits.
 */
#include "client/app/features/shell/application/tray_sync.hpp"

#include <QJsonArray>
#include <QJsonObject>

#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::shell {

namespace {

// Waited after an initialize call that did not throw, before its outcome is recorded. Three
// candidates that each answer false thus cost about 900 ms in all.
constexpr std::chrono::milliseconds kTrayIconSettle{300};
// The tray facility reports no icon bounds; the proof says so.
const QString kBoundsUnavailable = QStringLiteral("the tray facility does not report icon bounds");

// Flattens the menu depth first into one array, leaving separators out. For A, a separator, and B
// with children B1 and B2 the proof lists A, B, B1, B2. A submenu is logged with its entry's own
// enabled flag, while trayMenuItems hands it to the tray as enabled.
void appendMenuProof(const QList<WindowsShellMenuEntry>& entries, QJsonArray& items) {
  for (const auto& entry : entries) {
    if (entry.isSeparator) continue;
    QJsonObject item{{QStringLiteral("key"), entry.key.value_or(QString())},
                     {QStringLiteral("label"), entry.label},
                     {QStringLiteral("enabled"), entry.enabled},
                     {QStringLiteral("checkable"), false},
                     {QStringLiteral("checked"), false}};
    if (entry.hasChildren()) item.insert(QStringLiteral("submenu"), true);
    items.append(item);
    appendMenuProof(entry.children, items);
  }
}

}  // namespace

// Recurses into children, so the nesting of the entries is kept. The separator test comes first: a
// separator's key, label and children are not carried over.
QList<platform::TrayMenuItem> trayMenuItems(const QList<WindowsShellMenuEntry>& entries) {
  QList<platform::TrayMenuItem> items;
  for (const auto& entry : entries) {
    if (entry.isSeparator) {
      items.append(platform::TrayMenuItem{.isSeparator = true});
    } else if (entry.hasChildren()) {
      // A submenu keeps its key so it can be named, though only its items
      // are clicked.
      items.append(platform::TrayMenuItem{.key = entry.key,
                                          .label = entry.label,
                                          .enabled = true,
                                          .children = trayMenuItems(entry.children)});
    } else {
      items.append(
          platform::TrayMenuItem{.key = entry.key, .label = entry.label, .enabled = entry.enabled});
    }
  }
  return items;
}

WindowsShellTraySync::WindowsShellTraySync(Dependencies dependencies)
    : d_(std::move(dependencies)) {
  // The future starts out finished, so that before the first loop it does not stand for work that
  // nobody will complete.
  syncFuture_.setValue();
}

void WindowsShellTraySync::proof(const QString& event, const ShellProofFields& fields) const {
  if (d_.proof) {
    d_.proof(event, fields);
  } else {
    recordWindowsShellProof(event, fields);
  }
}

void WindowsShellTraySync::startup(const QString& step, const std::optional<QString>& error,
                                   const std::optional<QString>& details) const {
  if (d_.startup) {
    d_.startup(step, error, details);
  } else {
    recordWindowsShellStartup(step, error, details);
  }
}

void WindowsShellTraySync::print(const QString& line) const {
  if (d_.print) {
    d_.print(line);
  } else {
    debugPrintThrottled(line);
  }
}

// With the published state forgotten, the next sync compares against nothing. syncRunning_ is left
// alone: a loop still under way clears it itself once it finds the slot empty.
void WindowsShellTraySync::reset() {
  syncState_.reset();
  pending_.reset();
}

// While A is being written, B and then C may arrive: C overwrites B in the slot, A and C get
// written, and the callers wait on the same future. The flag and the slot are plain members
// without a lock, so calls have to come from one thread.
SharedResult<void> WindowsShellTraySync::syncTray(tunnel::TunnelSnapshot snapshot) {
  pending_ = std::move(snapshot);
  if (syncRunning_) return syncFuture_;
  // Set before the loop starts, because the task runs at once up to its first suspension. A nested
  // request in that stretch must find the flag set, or it would start a second loop.
  syncRunning_ = true;
  syncFuture_ = SharedResult<void>::fromTask(runLoop(shared_from_this()));
  return syncFuture_;
}

QCoro::Task<void> WindowsShellTraySync::runLoop(std::shared_ptr<WindowsShellTraySync> self) {
  std::exception_ptr failure;
  try {
    while (self->pending_) {
      tunnel::TunnelSnapshot next = *self->pending_;
      // Emptied before the await, not after it: a snapshot that arrives during the sync would
      // otherwise be wiped out and its state not shown.
      self->pending_.reset();
      co_await syncNow(self, std::move(next));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Has to be cleared before syncTray is called below, which would otherwise just park the
  // snapshot with no loop left to take it.
  self->syncRunning_ = false;
  // A snapshot left waiting when the loop failed gets a loop of its own;
  // whoever asks next waits on that one.
  if (self->pending_ && !self->d_.shell->disposed) {
    tunnel::TunnelSnapshot next = *self->pending_;
    self->syncTray(std::move(next));
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> WindowsShellTraySync::syncNow(std::shared_ptr<WindowsShellTraySync> self,
                                                tunnel::TunnelSnapshot snapshot) {
  const auto shell = self->d_.shell;
  if (!shell->live()) co_return;
  if (!shell->trayReady) {
    self->proof(QStringLiteral("tray_sync_skipped"),
                {{QStringLiteral("reason"), QStringLiteral("tray_unavailable")}});
    co_return;
  }
  // Read once per sync, so the tooltip and the menu describe the same moment.
  const TraySyncInputs inputs = self->d_.inputs ? self->d_.inputs() : TraySyncInputs{};
  const QString tooltip = buildWindowsShellTooltip(snapshot, inputs.probe, inputs.language,
                                                   shell->updateRequirement, shell->hiddenToTray);
  const WindowsShellTrayIconDescriptor descriptor =
      buildWindowsShellTrayIconDescriptor(snapshot, inputs.language, shell->updateRequirement);
  const QList<WindowsShellMenuEntry> menu = buildWindowsShellMenu(
      inputs.probe, inputs.language, inputs.pauseSupported, snapshot, inputs.refreshStatus,
      inputs.cachedSubscription, shell->updateRequirement, shell->hiddenToTray, inputs.primary);

  if (self->syncState_.shouldPublishIcon(descriptor)) {
    co_await publishIcon(self, descriptor);
    // The shell may have been disposed or begun to quit during the await, so liveness is tested
    // again before the next part is touched.
    if (!shell->live()) co_return;
  }
  if (self->syncState_.shouldPublishTooltip(tooltip)) {
    co_await self->d_.tray->setToolTip(tooltip);
    // Recorded after the write. If setToolTip throws, the old value stays, the menu is not reached
    // in this round, and the error goes to whoever waits on the sync.
    self->syncState_.tooltip = tooltip;
    self->proof(QStringLiteral("tray_tooltip_set"), {{QStringLiteral("tooltip"), tooltip}});
    self->proof(QStringLiteral("tray_icon_bounds_after_tooltip"),
                {{QStringLiteral("bounds_unavailable"), kBoundsUnavailable}});
    if (!shell->live()) co_return;
  }
  if (self->syncState_.shouldPublishMenu(menu)) {
    QJsonArray items;
    appendMenuProof(menu, items);
    self->proof(QStringLiteral("tray_menu_synced"), {{QStringLiteral("items"), items}});
    co_await self->d_.tray->setContextMenu(trayMenuItems(menu));
    self->syncState_.menuSignature = buildWindowsShellMenuSignature(menu);
    self->proof(QStringLiteral("tray_icon_bounds_after_menu_sync"),
                {{QStringLiteral("bounds_unavailable"), kBoundsUnavailable}});
  } else {
    self->proof(QStringLiteral("tray_menu_sync_skipped"),
                {{QStringLiteral("reason"), QStringLiteral("unchanged")}});
  }
}

// Stops at the first path the tray accepts. If the first of three throws and the second works, the
// log gets one failure and one success, and the third is not tried. When none works the signature
// stays as it was, so the next sync tries again; no exception leaves the loop, so tooltip and menu
// still follow.
QCoro::Task<void> WindowsShellTraySync::publishIcon(std::shared_ptr<WindowsShellTraySync> self,
                                                    WindowsShellTrayIconDescriptor descriptor) {
  const QStringList candidates = co_await self->d_.iconCandidates(descriptor);
  const QString state = stateName(descriptor.state);
  if (candidates.isEmpty()) {
    self->proof(QStringLiteral("tray_icon_sync_missing"),
                {{QStringLiteral("state"), state}, {QStringLiteral("asset"), descriptor.asset}});
    co_return;
  }
  std::exception_ptr last;
  for (const QString& path : candidates) {
    try {
      co_await self->d_.tray->setImage(path, descriptor.isTemplate);
      self->syncState_.iconSignature = buildWindowsShellTrayIconSignature(descriptor);
      self->proof(QStringLiteral("tray_icon_synced"),
                  {{QStringLiteral("state"), state},
                   {QStringLiteral("path"), path},
                   {QStringLiteral("is_template"), descriptor.isTemplate}});
      self->proof(QStringLiteral("tray_icon_bounds_after_icon_sync"),
                  {{QStringLiteral("bounds_unavailable"), kBoundsUnavailable}});
      co_return;
    } catch (...) {
      last = std::current_exception();
    }
    self->proof(QStringLiteral("tray_icon_sync_failed"),
                {{QStringLiteral("state"), state},
                 {QStringLiteral("path"), path},
                 {QStringLiteral("error"), errorText(last)}});
  }
  self->print(QStringLiteral("[WINDOWS-SHELL] tray icon sync failed: ") + errorTypeName(last));
}

QCoro::Task<bool> WindowsShellTraySync::setTrayIcon() {
  return setTrayIconNow(shared_from_this());
}

QCoro::Task<bool> WindowsShellTraySync::setTrayIconNow(std::shared_ptr<WindowsShellTraySync> self) {
  self->proof(QStringLiteral("tray_icon_start"));
  self->startup(QStringLiteral("tray_icon_start"));
  const auto shell = self->d_.shell;
  const ShellLanguage language =
      self->d_.inputs ? self->d_.inputs().language : ShellLanguage::english;
  const WindowsShellTrayIconDescriptor descriptor =
      buildWindowsShellTrayIconDescriptor(shell->lastSnapshot, language, shell->updateRequirement);
  const QStringList candidates = co_await self->d_.iconCandidates(descriptor);
  self->proof(QStringLiteral("tray_icon_paths"),
              {{QStringLiteral("paths"), QJsonArray::fromStringList(candidates)}});
  self->startup(QStringLiteral("tray_icon_paths"), std::nullopt, candidates.join(QLatin1Char(';')));
  if (candidates.isEmpty()) {
    self->print(QStringLiteral("[WINDOWS-SHELL] tray icon asset not found"));
    self->proof(QStringLiteral("tray_icon_missing"));
    self->startup(QStringLiteral("tray_icon_missing"));
    co_return false;
  }
  // This starting text is not stored in syncState_, so the first sync still compares its own
  // tooltip with an empty record.
  const QString tooltip =
      QStringLiteral("Quellmark - ") +
      (language == ShellLanguage::russian ? QStringLiteral("запуск") : QStringLiteral("starting"));
  std::exception_ptr lastError;
  for (const QString& path : candidates) {
    bool initialized = false;
    std::exception_ptr error;
    try {
      initialized = co_await self->d_.tray->initialize(path, false, tooltip);
      // Inside the same try block as initialize: an error while waiting also counts against this
      // candidate and moves on to the next.
      co_await sleepFor(*self->d_.scheduler, kTrayIconSettle);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      lastError = error;
      const QString text = errorText(error);
      self->print(QStringLiteral("[WINDOWS-SHELL] tray icon load failed for ") + path +
                  QStringLiteral(": ") + text);
      self->proof(QStringLiteral("tray_icon_load_failed"),
                  {{QStringLiteral("path"), path}, {QStringLiteral("error"), text}});
      self->startup(QStringLiteral("tray_icon_load_failed"), text, QStringLiteral("path=") + path);
      continue;
    }
    self->proof(QStringLiteral("tray_icon_loaded"),
                {{QStringLiteral("path"), path},
                 {QStringLiteral("initialized"), initialized},
                 {QStringLiteral("bounds_unavailable"), kBoundsUnavailable}});
    self->startup(QStringLiteral("tray_icon_loaded"), std::nullopt,
                  QStringLiteral("path=") + path + QStringLiteral(" initialized=") +
                      (initialized ? QStringLiteral("true") : QStringLiteral("false")));
    if (initialized) {
      self->proof(QStringLiteral("tray_icon_post_settle"), {{QStringLiteral("path"), path}});
      // Recording the descriptor lets the first sync leave the icon alone unless the state has
      // changed since. trayReady is not set here; that is left to the caller.
      self->syncState_.iconSignature = buildWindowsShellTrayIconSignature(descriptor);
      co_return true;
    }
    self->proof(QStringLiteral("tray_icon_init_false"), {{QStringLiteral("path"), path}});
    self->startup(QStringLiteral("tray_icon_init_false"));
  }
  // One exception outweighs plain refusals: if the first path throws and the second answers false,
  // the call fails with the first path's error. If they all answer false, the result is false.
  if (lastError) {
    throw StateError(QStringLiteral("Windows tray icon could not be loaded: ") +
                     errorMessage(lastError, errorTypeName(lastError)));
  }
  co_return false;
}

}  // namespace qm::client::shell
