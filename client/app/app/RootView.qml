import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// The client module's root view: the page the router shows, drawn by its
// owner's view, in the application's theme and language. Until the client
// module's root state runs (the context property "quellmarkApp"), it shows
// the start-up frame.
Rectangle {
    id: root
    objectName: "rootView"

    readonly property var app: typeof quellmarkApp !== "undefined" ? quellmarkApp : null
    readonly property var l10n: typeof appLocalizations !== "undefined" ? appLocalizations : null
    readonly property var router: app ? app.router : null
    readonly property var page: router ? router.page : null
    readonly property var messenger: app ? app.messenger : null
    readonly property string screen: page ? page.screen
                                          : (router ? "error" : "BrandedStartupFrame")

    color: CalyraTheme.background

    Loader {
        id: pageLoader
        objectName: "rootView.page"
        anchors.fill: parent
        focus: true
        sourceComponent: {
            switch (root.screen) {
            case "BrandedStartupFrame": return startupFrame
            case "OnboardingRoutePage": return onboardingPage
            case "HomeRoutePage": return homePage
            case "PrivateServersPage": return privateServersPage
            case "AccountRoutePage": return accountPage
            case "SettingsRoutePage": return settingsPage
            case "DiagnosticsScreen": return diagnosticsScreen
            default: return errorPage
            }
        }
    }

    // The application's brief messages, over whatever page is shown and
    // over every sheet and dialog open in the window's overlay: this layer
    // alone decides where a notice stands. It takes neither the focus nor
    // the input outside the message itself.
    Popup {
        id: notices
        objectName: "rootView.notices"
        parent: Overlay.overlay
        z: 1000
        modal: false
        dim: false
        focus: false
        closePolicy: Popup.NoAutoClose
        padding: 0
        background: null
        visible: snackBar.text !== ""
        width: parent ? Math.min(parent.width - 32, 560) : 0
        height: snackBar.height
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height - 16 : 0
        CalyraSnackBar {
            id: snackBar
            objectName: "rootView.snackBar"
            anchors.bottomMargin: 0
            width: parent ? parent.width : 0
            text: root.messenger ? root.messenger.text : ""
            actionLabel: root.messenger ? root.messenger.actionLabel : ""
            onTriggered: if (root.messenger) root.messenger.triggerAction()
        }
    }

    Component {
        id: startupFrame
        BrandedStartupFrame { l10n: root.l10n }
    }
    Component {
        id: onboardingPage
        OnboardingRoutePage { page: root.page; l10n: root.l10n }
    }
    Component {
        id: homePage
        HomeRoutePage { page: root.page; l10n: root.l10n }
    }
    Component {
        id: privateServersPage
        PrivateServersPage { page: root.page; l10n: root.l10n }
    }
    Component {
        id: accountPage
        AccountRoutePage { page: root.page; l10n: root.l10n }
    }
    Component {
        id: settingsPage
        SettingsRoutePage { page: root.page; l10n: root.l10n }
    }
    Component {
        id: diagnosticsScreen
        DiagnosticsScreen { page: root.page; l10n: root.l10n }
    }
    Component {
        id: errorPage
        Rectangle {
            color: CalyraTheme.background
            Text {
                objectName: "rootView.error"
                anchors.centerIn: parent
                text: root.router ? root.router.errorText : ""
                color: CalyraTheme.textPrimary
                font.pixelSize: 16
            }
        }
    }
}
