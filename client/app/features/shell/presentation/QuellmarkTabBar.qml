import QtQuick
import Quellmark.UiKit

// The bottom bar of the three tabs for the compact layout, a
// CalyraFloatingNav. Selecting the current tab does nothing (the view
// model's tab-bar rule).
CalyraFloatingNav {
    id: bar
    property QtObject model: null
    property var l10n: null
    readonly property bool russian: l10n !== null && l10n.isRussian

    implicitWidth: 360
    currentIndex: model !== null ? model.currentTabIndex : 0
    items: [
        { key: "nav.home", icon: "home", label: russian ? "Главная" : "Home",
          semanticLabel: russian ? "Вкладка «Главная»" : "Home tab" },
        { key: "nav.account", icon: "person", label: russian ? "Аккаунт" : "Account",
          semanticLabel: russian ? "Вкладка «Аккаунт»" : "Account tab" },
        { key: "nav.settings", icon: "settings", label: russian ? "Настройки" : "Settings",
          semanticLabel: russian ? "Вкладка «Настройки»" : "Settings tab" }
    ]
    selectAction: function(index) { if (bar.model) bar.model.selectTabBarTab(index) }
}
