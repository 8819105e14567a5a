/*
 * Puts an address through the link rule, hands it to the launcher, and falls back to the clipboard
 * and a brief message when that fails. The outcome of the launch travels as a plain bool, so a
 * refused address and a failed launch look alike to the caller. What the launcher or the clipboard
 * throws is logged by its type name and ends that step.
 */
#include "client/app/core/platform/first_party_links.hpp"

#include <QUrl>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/platform/url_safety.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::platform {

namespace {

void logLine(const FirstPartyLinkPorts& ports, const QString& line) {
  if (ports.log) {
    ports.log(ports.logTag + line);
  } else {
    debugPrintThrottled(ports.logTag + line);
  }
}

bool attachedOf(const FirstPartyLinkPorts& ports) {
  return !ports.attached || ports.attached();
}

bool passesLinkRule(const QString& url, const FirstPartyLinkPorts& ports) {
  // A given port replaces the build's list rather than adding to it; the https check below holds
  // either way.
  const bool approved = ports.isUrlApproved ? ports.isUrlApproved(url) : isUrlApproved(url);
  if (!approved) return false;
  // Strict mode makes a malformed address invalid instead of letting QUrl repair it.
  const QUrl parsed(url, QUrl::StrictMode);
  return parsed.isValid() && parsed.scheme().toLower() == u"https";
}

}  // namespace

bool launchFirstPartyRecoveryUrl(const QString& url, const FirstPartyLinkPorts& ports) {
  if (!passesLinkRule(url, ports)) return false;
  try {
    const QUrl parsed(url, QUrl::StrictMode);
    return ports.launcher && ports.launcher->launch(parsed);
  } catch (...) {
    logLine(ports, QStringLiteral("Recovery URL launch failed: ") +
                       errorTypeName(std::current_exception()));
    return false;
  }
}

void openFirstPartyRecoveryUrl(const QString& url, const FirstPartyLinkPorts& ports) {
  // Checked ahead of the launch, whose false would otherwise send a refused address on to the
  // clipboard.
  if (!ports.copyWhenRefused && !passesLinkRule(url, ports)) return;
  if (launchFirstPartyRecoveryUrl(url, ports) || !attachedOf(ports)) return;
  // Without a clipboard nothing was copied, and saying so would be wrong.
  if (!ports.clipboard) return;
  try {
    ports.clipboard->setText(url);
  } catch (...) {
    logLine(ports,
            QStringLiteral("Recovery URL copy failed: ") + errorTypeName(std::current_exception()));
    return;
  }
  // Asked again after the copy: once the page has gone, the link stays copied but no message is
  // shown.
  if (!attachedOf(ports) || !ports.showTransientMessage) return;
  const bool russian = ports.russian && ports.russian();
  ports.showTransientMessage(russian
                                 ? QStringLiteral("Не удалось открыть браузер. Ссылка скопирована.")
                                 : QStringLiteral("Couldn’t open the browser. Link copied."),
                             kLinkCopiedMessageDuration);
}

}  // namespace qm::client::platform
