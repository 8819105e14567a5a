import QtQuick
import Quellmark.UiKit

// A brief message at the foot of its parent, dark in both themes; hidden
// while `text` is empty. Its owner decides how long the text stays. With an
// `actionLabel` it offers one text button, which calls `triggered`.
Rectangle {
    id: snack
    property string text: ""
    property string actionLabel: ""
    signal triggered()
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 16
    width: Math.min((parent ? parent.width : 592) - 32, 560)
    height: snackText.implicitHeight + 28
    radius: 8
    color: CalyraTheme.snackBarBackground
    visible: text !== ""
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
    Text {
        id: snackText
        objectName: "snackBar.text"
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        width: parent.width - 32 - (action.visible ? action.width + 12 : 0)
        text: snack.text
        color: CalyraTheme.snackBarText
        font: CalyraTheme.font("bodyMedium")
        wrapMode: Text.Wrap
    }
    Text {
        id: action
        objectName: "snackBar.action"
        visible: snack.actionLabel !== ""
        anchors.verticalCenter: parent.verticalCenter
        anchors.right: parent.right
        anchors.rightMargin: 16
        text: snack.actionLabel
        color: CalyraTheme.accent
        font: CalyraTheme.font("labelLarge")
        // A Tab stop while shown, which Enter or Space presses.
        CalyraTabStop { target: action; when: snack.visible && action.visible }
        Keys.onReturnPressed: snack.triggered()
        Keys.onEnterPressed: snack.triggered()
        Keys.onSpacePressed: snack.triggered()
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.focusable: visible
        Accessible.onPressAction: snack.triggered()
        TapHandler { onTapped: snack.triggered() }
        CalyraFocusRing {
            x: -8
            y: -6
            width: action.width + 16
            height: action.height + 12
            radius: 8
        }
    }
}
