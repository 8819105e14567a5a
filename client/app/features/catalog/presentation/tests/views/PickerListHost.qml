import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The inline list over `listController`, as the home screen's column holds it.
Rectangle {
    width: 420
    height: 640
    color: CalyraTheme.background
    ManagedLocationList {
        objectName: "list"
        x: 16
        y: 16
        width: parent.width - 32
        height: parent.height - 16
        controller: listController
    }
}
