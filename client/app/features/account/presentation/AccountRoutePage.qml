import QtQuick
import Quellmark.UiKit

// The "/account" tab: the account page over the route's view model, with
// the route's refresh and its management, support and deletion pages. The page's copy notices go to the window's messenger.
DesktopShellScaffold {
    id: routePage
    property QtObject page: null
    model: page ? page.scaffold : null
    readonly property var details: page ? page.details : ({})

    AccountPage {
        objectName: "account.page"
        anchors.fill: parent
        l10n: routePage.l10n
        viewModel: routePage.page ? routePage.page.model : null
        onRefresh: routePage.details.canRefresh
                   ? function() { routePage.page.runAction("refresh"); } : null
        isRefreshing: !!routePage.details.isRefreshing
        allowsSubscriptionManagement: !!routePage.details.allowsSubscriptionManagement
        onManageSubscription: allowsSubscriptionManagement && viewModel && viewModel.hasManageUrl
                              ? function() { routePage.page.runAction("manage"); } : null
        onSupport: viewModel && viewModel.hasHelpUrl
                   ? function() { routePage.page.runAction("support"); } : null
        onDeleteAccount: function() { routePage.page.runAction("deleteAccount"); }
        lastRefreshedText: routePage.details.subscriptionAt
                           ? Qt.formatDateTime(routePage.details.subscriptionAt, "dd.MM HH:mm") : ""
    }
}
