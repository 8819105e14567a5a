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

    // Connect when the model allows it, otherwise disconnect.
    function primaryAction() {
        if (!home.vm) return
        if (home.vm.canConnect) home.vm.connectTunnel()
        else if (home.vm.canDisconnect) home.vm.disconnectTunnel()
    }

    Component.onCompleted: if (route) route.hostItem = home
    Component.onDestruction: if (route && route.hostItem === home) route.hostItem = null

    Column {
        width: parent.width
        spacing: 16

        HomeConnectionHero {
            id: hero
            objectName: "home.connectionHero"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, 560)
            l10n: home.l10n
            phase: home.vm ? home.vm.displayPhase : "disconnected"
            title: home.vm ? home.vm.statusLabel : ""
            detail: home.vm ? home.vm.statusDetail : ""
            maskedIp: home.vm && home.vm.displayPhase === "connected" ? home.vm.maskedIp : ""
            orbKey: "home.primaryActionButton"
            primaryAction: home.vm !== null && (home.vm.canConnect || home.vm.canDisconnect)
                           ? home.primaryAction : null
        }
    }
}
