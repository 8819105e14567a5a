import QtQuick
import Quellmark.UiKit

// The primary action: a filled stadium at least 54 tall. Without a
// `pressAction` it is disabled (the disabled fill); while `busy` it ignores
// presses, keeps the accent fill and shows a progress ring instead of the label.
FocusScope {
    id: button
    property string label
    property var pressAction: null
    property string icon: ""
    property bool busy: false
    // Disabled (to input and to accessibility) without an action or while busy.
    enabled: !!pressAction && !busy
    readonly property bool interactive: enabled
    // Read from the theme's properties, not computed by a call into it: a
    // binding follows only what it reads, and the system may switch between
    // light and dark while the button is shown.
    readonly property color fillColor: busy ? CalyraTheme.accent
        : !interactive ? CalyraTheme.surfaceHigh
        : tap.pressed ? CalyraTheme.accentPressed : CalyraTheme.accent
    readonly property color labelColor: busy || interactive ? CalyraTheme.onAccent : CalyraTheme.textTertiary
    readonly property alias pressable: pressable

    implicitWidth: Math.max(64, labelText.implicitWidth + (icon !== "" ? 28 : 0) + 48)
    implicitHeight: Math.max(54, content.implicitHeight + 28)
    activeFocusOnTab: interactive

    function press() {
        if (interactive)
            pressAction();
    }
    Keys.onReturnPressed: press()
    Keys.onEnterPressed: press()
    Keys.onSpacePressed: press()

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.focusable: interactive
    Accessible.onPressAction: press()

    CalyraPressable {
        id: pressable
        anchors.fill: parent
        effectEnabled: button.interactive
        CalyraShape {
            objectName: "fill"
            anchors.fill: parent
            radius: height / 2
            color: button.fillColor
            borderColor: button.activeFocus && CalyraInputMode.keyboard ? CalyraTheme.textPrimary : "transparent"
            borderWidth: button.activeFocus && CalyraInputMode.keyboard ? 2 : 0
        }
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 8
            visible: !button.busy
            CalyraIcon {
                visible: button.icon !== ""
                anchors.verticalCenter: parent.verticalCenter
                width: visible ? 20 : 0
                height: 20
                name: button.icon
                color: labelText.color
            }
            CalyraText {
                id: labelText
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, button.width - 48 - (button.icon !== "" ? 28 : 0))
                role: "labelLarge"
                size: 16
                text: button.label
                horizontalAlignment: Text.AlignHCenter
                maximumLineCount: 3
                elide: Text.ElideRight
                color: button.labelColor
                exposed: false
            }
        }
        CalyraProgressRing {
            objectName: "busyRing"
            anchors.centerIn: parent
            visible: button.busy
            color: CalyraTheme.onAccent
        }
        MouseArea {
            id: tap
            anchors.fill: parent
            enabled: button.interactive
            onClicked: {
                button.forceActiveFocus();
                button.press();
            }
        }
    }
}
