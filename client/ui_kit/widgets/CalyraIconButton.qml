import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// The icon button: one icon in `textSecondary` on a 48 × 48 target, named by
// its tooltip for screen readers, with the theme's tooltip while the pointer
// rests on it or the keyboard focus is on it. Click, Enter and Space run
// `pressAction`; without one, or disabled, it is dimmed and out of the Tab
// chain.
FocusScope {
    id: button
    property string icon
    property string tooltip
    property var pressAction: null
    property real iconSize: 20
    enabled: !!pressAction
    readonly property bool interactive: enabled && !!pressAction
    readonly property bool tooltipShown: tooltip !== "" && (hover.containsMouse || activeFocus)

    implicitWidth: 48
    implicitHeight: 48
    activeFocusOnTab: interactive

    function press() {
        if (interactive)
            pressAction();
    }
    Keys.onReturnPressed: press()
    Keys.onEnterPressed: press()
    Keys.onSpacePressed: press()

    Accessible.role: Accessible.Button
    Accessible.name: tooltip
    Accessible.focusable: interactive
    Accessible.onPressAction: press()

    CalyraIcon {
        objectName: "icon"
        anchors.centerIn: parent
        width: button.iconSize
        height: button.iconSize
        name: button.icon
        color: CalyraTheme.textSecondary
        opacity: button.interactive ? 1 : 0.45
    }
    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        onClicked: {
            button.forceActiveFocus(Qt.MouseFocusReason);
            button.press();
        }
    }
    ToolTip.text: tooltip
    ToolTip.visible: tooltipShown
    CalyraFocusRing { radius: height / 2 }
}
