#pragma once
// The notification-area icon and the toasts on this desktop, which has
// neither: small stand-ins of our own in the per-user desktop folder
// (docs/platform.md).
//
// The tray keeps "tray-<pid>.json" (icon file, tooltip, menu tree with keys
// and enabled flags), replaced whole on every change, and serves
// "tray-<pid>.sock", one JSON request per line: {"request":"click"},
// {"request":"right-click"} or {"request":"menu","key":"<key>"}; each gets
// one JSON line back, {"ok":true} or {"ok":false,"error":"..."}. Only this
// user reaches the socket: mode 0600 in the owner-only folder, the peer's
// account checked, and a link in its place refused. Destroying the tray
// removes both files.
//
// The toasts append one JSON line per toast to "toasts-<pid>.jsonl"; a log
// that would pass kMaxToastLogBytes starts over, and initialising removes the
// logs of processes that are gone.

#include <QString>

#include <memory>

#include "client/app/core/platform/toast_facility.hpp"
#include "client/app/core/platform/tray_facility.hpp"
#include "client/host/shell/tray_requests.hpp"

namespace qm::host::shell {

inline constexpr qint64 kMaxToastLogBytes = 1 << 20;

std::shared_ptr<client::platform::TrayFacility> makeDesktopFolderTray(QString folder, qint64 pid);
std::shared_ptr<client::platform::ToastFacility> makeDesktopFolderToasts(QString folder,
                                                                         qint64 pid);

}  // namespace qm::host::shell
