import QtQuick
import Quellmark.UiKit

// A page on its background with one item that sheets are shown from.
Rectangle {
    width: 520
    height: 760
    color: CalyraTheme.background
    Item {
        objectName: "context"
        anchors.fill: parent
    }
}
