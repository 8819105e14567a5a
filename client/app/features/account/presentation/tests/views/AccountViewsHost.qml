import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The account page in the desktop frame (the test hands the header's title
// and subtitle as "accountFrame") over the test's view model, with the
// route's flags as the test sets them, and the devices sheet at the foot of
// the window when the test hands one.
Rectangle {
    id: host
    color: CalyraTheme.background
    property var pageFlags: typeof accountPageFlags !== "undefined" ? accountPageFlags : ({})

    // The frame's model as the account tab has it, with the test's texts.
    QtObject {
        id: frameModel
        readonly property var texts: typeof accountFrame !== "undefined" ? accountFrame : ({})
        property string title: texts.title || ""
        property string subtitle: texts.subtitle || ""
        property int currentTabIndex: 1
        property bool showHeader: true
        property bool hasBack: false
        property string backLabel: ""
        property real maxContentWidth: 1000
        function tabEnabled(index) { return index !== currentTabIndex }
        function activateTab(index) { return false }
        function selectTabBarTab(index) { return false }
        function back() { return false }
        function isCompact(width) { return width < 640 }
        function sideMargin(width) { return width < 640 ? 20 : 32 }
        function headerScrolls(textScale) { return false }
    }

    DesktopShellScaffold {
        anchors.fill: parent
        model: frameModel
        l10n: typeof appLocalizations !== "undefined" ? appLocalizations : null

        AccountPage {
            objectName: "account.page"
            anchors.fill: parent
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
