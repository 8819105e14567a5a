import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The settings screen on its background, 680 px wide as in the desktop
// frame, over the model the test hands in as "settingsScreen".
Rectangle {
    width: 1040
    height: 900
    color: CalyraTheme.background
    SettingsScreen {
        objectName: "screen"
        x: 180
        y: 24
        width: 680
        height: parent.height - 24
        screen: settingsScreen
    }
    Item {
        objectName: "context"
        anchors.fill: parent
    }
}
