import QtQuick

// The client module's root view: the page the router shows, drawn by its
// owner's view, in the application's theme and language. Until the client
// module's root state runs (the context property "quellmarkApp"), it shows
// the start-up frame.
Rectangle {
    id: root
    objectName: "rootView"

    readonly property var app: typeof quellmarkApp !== "undefined" ? quellmarkApp : null
    readonly property var l10n: typeof appLocalizations !== "undefined" ? appLocalizations : null
    readonly property var theme: app ? app.theme : ({})
    readonly property var router: app ? app.router : null
    readonly property var page: router ? router.page : null
    readonly property string screen: page ? page.screen
                                          : (router ? "error" : "BrandedStartupFrame")

    color: theme.background || "#f5f7f8"
    Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.Linear } }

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
            case "AccountRoutePage": return accountPage
            case "SettingsRoutePage": return settingsPage
            case "DiagnosticsScreen": return diagnosticsScreen
            default: return errorPage
            }
        }
    }

    Component {
        id: startupFrame
        BrandedStartupFrame { theme: root.theme; l10n: root.l10n }
    }
    Component {
        id: onboardingPage
        OnboardingRoutePage { page: root.page; theme: root.theme; l10n: root.l10n }
    }
    Component {
        id: homePage
        HomeRoutePage { page: root.page; theme: root.theme; l10n: root.l10n }
    }
    Component {
        id: accountPage
        AccountRoutePage { page: root.page; theme: root.theme; l10n: root.l10n }
    }
    Component {
        id: settingsPage
        SettingsRoutePage { page: root.page; theme: root.theme; l10n: root.l10n }
    }
    Component {
        id: diagnosticsScreen
        DiagnosticsScreen { page: root.page; theme: root.theme; l10n: root.l10n }
    }
    Component {
        id: errorPage
        Rectangle {
            color: root.theme.background || "#f5f7f8"
            Text {
                objectName: "rootView.error"
                anchors.centerIn: parent
                text: root.router ? root.router.errorText : ""
                color: root.theme.text || "#13202b"
                font.pixelSize: 16
            }
        }
    }
}
