import QtQuick
import Quellmark.UiKit

// A small borderless button of the home page in the accent colour: an
// optional icon and the label, answering a click, Enter and Space alike.
Item {
    id: button
    property string label
    property string icon: ""
    property var action: null
    // From the label's natural width, never from the laid-out row.
    implicitWidth: labelText.implicitWidth + (icon !== "" ? 24 : 0) + 24
    implicitHeight: 36
    activeFocusOnTab: enabled && visible
    function press() {
        if (enabled && action)
            action();
    }
    Keys.onReturnPressed: press()
    Keys.onEnterPressed: press()
    Keys.onSpacePressed: press()
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: press()

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: tap.pressed ? CalyraTheme.accentSoft : "transparent"
    }
    CalyraFocusRing { radius: button.height / 2 }
    Row {
        anchors.centerIn: parent
        spacing: 6
        CalyraIcon {
            visible: button.icon !== ""
            anchors.verticalCenter: parent.verticalCenter
            width: visible ? 18 : 0
            height: 18
            name: button.icon
            color: CalyraTheme.accent
        }
        CalyraText {
            id: labelText
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, Math.max(0, button.width - 24 - (button.icon !== "" ? 24 : 0)))
            role: "labelLarge"
            color: CalyraTheme.accent
            text: button.label
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            exposed: false
        }
    }
    MouseArea {
        id: tap
        anchors.fill: parent
        enabled: button.enabled
        onClicked: button.press()
    }
}
