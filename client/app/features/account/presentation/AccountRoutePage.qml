import QtQuick
import Quellmark.UiKit

// The "/account" tab: the account page over the route's view model, with
// the route's refresh, its renewal and hand-off through the plan checkout,
// the devices sheet, and its management, support and deletion pages. The
// page's copy notices go to the window's messenger.
DesktopShellScaffold {
    id: routePage
    property QtObject page: null
    model: page ? page.scaffold : null
    readonly property var details: page ? page.details : ({})
    // The route's screen object: sheets and flows open over this page.
    readonly property var route: details.route ? details.route : null
    onRouteChanged: if (route) route.hostItem = accountPage
    Component.onDestruction: if (route && route.hostItem === accountPage) route.hostItem = null

    AccountPage {
        id: accountPage
        objectName: "account.page"
        anchors.fill: parent
        l10n: routePage.l10n
        viewModel: routePage.page ? routePage.page.model : null
        onRefresh: routePage.details.canRefresh
                   ? function() { routePage.page.runAction("refresh"); } : null
        isRefreshing: !!routePage.details.isRefreshing
        allowsSubscriptionManagement: !!routePage.details.allowsSubscriptionManagement
        showRenew: !!routePage.details.showRenew
        onRenew: routePage.details.canRenew && routePage.route
                 ? function() { routePage.route.renew(); } : null
        showRestore: !!routePage.details.showRestore
        onRestoreAccess: routePage.details.showRestore && routePage.route
                         ? function() { routePage.route.noSubscriptionHandoff(); } : null
        noSubscriptionTitle: routePage.details.noSubscriptionTitle || ""
        noSubscriptionBody: routePage.details.noSubscriptionBody || ""
        noSubscriptionActionLabel: routePage.details.noSubscriptionActionLabel || ""
        onNoSubscriptionAction: routePage.details.hasNoSubscriptionAction && routePage.route
                                ? function() { routePage.route.noSubscriptionHandoff(); } : null
        onManageSubscription: allowsSubscriptionManagement && viewModel && viewModel.hasManageUrl
                              ? function() { routePage.page.runAction("manage"); } : null
        onSupport: viewModel && viewModel.hasHelpUrl
                   ? function() { routePage.page.runAction("support"); } : null
        onDeleteAccount: function() { routePage.page.runAction("deleteAccount"); }
        onOpenDevices: routePage.route
                       ? function(deviceLimitMode) { routePage.route.openDevices(deviceLimitMode); }
                       : null
        onOpenRouters: routePage.route ? function() { routePage.route.openNativeConfigs(); } : null
        onOpenNews: routePage.route ? function() { routePage.route.openNews(); } : null
        unreadNewsCount: routePage.route ? routePage.route.unreadNewsCount : 0
        onNotice: function(text) { if (routePage.route) routePage.route.showNotice(text); }
        lastRefreshedText: routePage.details.subscriptionAt
                           ? Qt.formatDateTime(routePage.details.subscriptionAt, "dd.MM HH:mm") : ""
    }
}
