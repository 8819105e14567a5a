import QtQuick
import Quellmark.UiKit

// The secondary action: an outlined stadium in `surface`, at least 48 × 48.
FocusScope {
    id: button
    property string label
    property var pressAction: null
    property string icon: ""
    property bool autofocus: false
    enabled: !!pressAction
    readonly property bool interactive: enabled
    readonly property alias pressable: pressable

    implicitWidth: Math.max(48, labelText.implicitWidth + (icon !== "" ? 28 : 0) + 36)
    implicitHeight: Math.max(48, content.implicitHeight + 24)
    activeFocusOnTab: interactive
    focus: autofocus && interactive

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
            anchors.fill: parent
            radius: height / 2
            color: CalyraTheme.surface
            borderColor: button.activeFocus && CalyraInputMode.keyboard ? CalyraTheme.accent : CalyraTheme.outline
            borderWidth: 1
        }
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 8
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
                width: Math.min(implicitWidth, button.width - 36 - (button.icon !== "" ? 28 : 0))
                role: "labelLarge"
                text: button.label
                horizontalAlignment: Text.AlignHCenter
                maximumLineCount: 3
                elide: Text.ElideRight
                color: button.interactive ? CalyraTheme.textPrimary : CalyraTheme.alpha(CalyraTheme.textPrimary, 97)
                exposed: false
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: button.interactive
            onClicked: {
                button.forceActiveFocus();
                button.press();
            }
        }
    }
    CalyraFocusRing { radius: height / 2 }
}
