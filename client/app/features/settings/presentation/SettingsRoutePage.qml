import QtQuick
import Quellmark.UiKit

// The "/settings" tab: the settings screen over the route's screen model
// (`page.model`) in the desktop frame. The page hands its item to the model,
// whose sheets open over this window.
DesktopShellScaffold {
    id: routePage
    objectName: "settings.page"
    property QtObject page: null
    readonly property QtObject screenModel: page ? page.model : null
    model: page ? page.scaffold : null

    onScreenModelChanged: if (screenModel) screenModel.hostItem = routePage
    Component.onCompleted: if (screenModel) screenModel.hostItem = routePage
    Component.onDestruction: if (screenModel && screenModel.hostItem === routePage) screenModel.hostItem = null

    SettingsScreen {
        anchors.fill: parent
        screen: routePage.screenModel
    }
}
