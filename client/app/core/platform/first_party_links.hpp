#pragma once
// Opening the maker's own help pages (support, service status) from any
// screen: only an approved https address goes to the browser; when the
// browser does not take it, the address is copied and the person is told so.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace qm::client::platform {

class Clipboard;
class UrlLauncher;

struct FirstPartyLinkPorts {
  // The outside-link allow-list; empty: the build's.
  std::function<bool(const QString&)> isUrlApproved;
  std::shared_ptr<UrlLauncher> launcher;
  std::shared_ptr<Clipboard> clipboard;
  // Whether the page that asked is still shown; empty: always.
  std::function<bool()> attached;
  std::function<bool()> russian;
  // A brief message for a duration; empty: the page has no place for one.
  std::function<void(const QString&, std::chrono::milliseconds)> showTransientMessage;
  // A debug line; empty: the throttled console print.
  std::function<void(const QString&)> log;
  // The bracketed area tag of the log lines, with its trailing blank.
  QString logTag = QStringLiteral("[RECOVERY] ");
  // Whether an address that fails the allow-list or the https rule is copied
  // too (the diagnostics page), or ends the operation quietly (home).
  bool copyWhenRefused = false;
};

inline constexpr std::chrono::milliseconds kLinkCopiedMessageDuration{3000};

// True only when the address passed the allow-list, is https (any case) and
// the browser took it; a launcher that throws counts as no.
bool launchFirstPartyRecoveryUrl(const QString& url, const FirstPartyLinkPorts& ports);

// Launches the address; when that fails while the page is shown, copies it
// (a refused address only with copyWhenRefused)
// and shows "Couldn’t open the browser. Link copied." for 3 s. A clipboard
// that refuses shows nothing.
void openFirstPartyRecoveryUrl(const QString& url, const FirstPartyLinkPorts& ports);

}  // namespace qm::client::platform
