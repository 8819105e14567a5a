import QtQuick
import Quellmark.UiKit

// A brief message at the foot of its parent, dark in both themes; hidden
// while `text` is empty. Its owner decides how long the text stays.
Rectangle {
    id: snack
    property string text: ""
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
        width: parent.width - 32
        text: snack.text
        color: CalyraTheme.snackBarText
        font: CalyraTheme.font("bodyMedium")
        wrapMode: Text.Wrap
    }
}
