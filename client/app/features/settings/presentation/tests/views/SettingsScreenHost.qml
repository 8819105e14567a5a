import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The settings screen in the desktop frame (the test hands the frame's model
// as "settingsScaffold"), over the screen model the test hands in as
// "settingsScreen".
Rectangle {
    width: 1040
    height: 900
    color: CalyraTheme.background
    DesktopShellScaffold {
        anchors.fill: parent
        model: settingsScaffold
        l10n: appLocalizations
        SettingsScreen {
            objectName: "screen"
            anchors.fill: parent
            screen: settingsScreen
        }
    }
    Item {
        objectName: "context"
        anchors.fill: parent
    }
}
