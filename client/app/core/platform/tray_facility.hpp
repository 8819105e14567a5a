#pragma once
// The notification-area icon as the desktop shell drives it: one icon with
// a tooltip and a context menu. The facility pops the menu up itself and
// reports clicks on the icon and on enabled menu items.

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "client/core/provider.hpp"

namespace qm::client::platform {

struct TrayMenuItem {
  bool isSeparator = false;
  // None for a separator. A submenu has one too, but is never clicked:
  // only its items are.
  std::optional<QString> key{};
  QString label{};
  bool enabled = false;
  QList<TrayMenuItem> children{};
  bool operator==(const TrayMenuItem&) const = default;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Creates the icon from an icon file; false when the facility declined
  // without an error. A file that does not load fails.
  virtual QCoro::Task<bool> initialize(const QString& iconPath, bool isTemplate,
                                       const QString& toolTip) = 0;
  virtual QCoro::Task<void> setImage(const QString& iconPath, bool isTemplate) = 0;
  virtual QCoro::Task<void> setToolTip(const QString& toolTip) = 0;
  virtual QCoro::Task<void> setContextMenu(const QList<TrayMenuItem>& items) = 0;
  virtual QCoro::Task<void> destroy() = 0;
  // "click" and "right-click" on the icon.
  virtual void setEventHandler(std::function<void(const QString& event)> handler) = 0;
  // The key of a clicked enabled menu item.
  virtual void setMenuClickHandler(std::function<void(const QString& key)> handler) = 0;
};

// Without a host: a tray that declines to exist.
extern const Provider<std::shared_ptr<TrayFacility>> trayFacilityProvider;

}  // namespace qm::client::platform
