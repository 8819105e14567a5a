import QtQuick
import Quellmark.UiKit

// A page on its background with one item that sheets are shown from.
Rectangle {
    color: CalyraTheme.background
    Item {
        objectName: "context"
        anchors.fill: parent
    }
}
