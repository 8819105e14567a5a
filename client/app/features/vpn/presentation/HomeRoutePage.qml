import QtQuick
import Quellmark.UiKit

// The "/home" page over its page object (`page.model`): the connection hero
// from the home view model, whose orb is the primary action (connect when
// the model allows it, otherwise disconnect). The page hands its item to
// the page object, whose after-next-frame work runs on this window's frames.
DesktopShellScaffold {
    id: home
    objectName: "home.page"
    property QtObject page: null
    readonly property QtObject route: page ? page.model : null
    readonly property QtObject vm: route ? route.viewModel : null
    model: page ? page.scaffold : null

    Component.onCompleted: if (route) route.hostItem = home
    Component.onDestruction: if (route && route.hostItem === home) route.hostItem = null

    Column {
        width: parent.width
        spacing: 16

        Item {
            objectName: "home.primaryActionButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: hero.width
            height: hero.height
            enabled: home.vm !== null && (home.vm.canConnect || home.vm.canDisconnect)
            Accessible.role: Accessible.Button
            Accessible.name: home.vm ? home.vm.statusLabel : ""
            Accessible.onPressAction: primaryTap.clicked(null)

            ConnectionHero {
                id: hero
                objectName: "home.connectionHero"
                phase: home.vm ? home.vm.displayPhase : "idle"
                title: home.vm ? home.vm.statusLabel : ""
                subtitle: home.vm ? home.vm.statusDetail : ""
            }
            MouseArea {
                id: primaryTap
                anchors.fill: parent
                onClicked: {
                    if (!home.vm) return
                    if (home.vm.canConnect) home.vm.connectTunnel()
                    else if (home.vm.canDisconnect) home.vm.disconnectTunnel()
                }
            }
        }
    }
}
