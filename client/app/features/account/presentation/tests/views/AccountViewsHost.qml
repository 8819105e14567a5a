import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The account page on its background over the test's view model, with the
// route's flags as the test sets them, and the devices sheet at the foot of
// the window when the test hands one.
Rectangle {
    id: host
    color: CalyraTheme.background
    property var pageFlags: typeof accountPageFlags !== "undefined" ? accountPageFlags : ({})

    AccountPage {
        objectName: "account.page"
        anchors.fill: parent
        anchors.margins: 24
        viewModel: typeof accountModel !== "undefined" ? accountModel : null
        showRenew: !!host.pageFlags.showRenew
        onRenew: host.pageFlags.showRenew ? function() {} : null
        allowsSubscriptionManagement: true
        onManageSubscription: function() {}
        onSupport: function() {}
        onRefresh: function() {}
        onOpenDevices: function() {}
        onDeleteAccount: function() {}
        lastRefreshedText: "16.01 11:00"
        noSubscriptionTitle: host.pageFlags.noSubscriptionTitle || ""
        noSubscriptionBody: host.pageFlags.noSubscriptionBody || ""
        noSubscriptionActionLabel: host.pageFlags.noSubscriptionActionLabel || ""
        onNoSubscriptionAction: host.pageFlags.noSubscriptionActionLabel ? function() {} : null
    }

    Rectangle {
        visible: !!sheetHolder.model
        anchors.fill: parent
        color: CalyraTheme.barrier
    }
    DevicesSheet {
        id: sheetHolder
        model: typeof devicesSheet !== "undefined" ? devicesSheet : null
        visible: !!model
        width: Math.min(parent.width, 640)
        height: implicitHeight
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
    }
}
