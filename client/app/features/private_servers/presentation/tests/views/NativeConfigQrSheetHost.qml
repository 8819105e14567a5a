import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The sheet over its real model ("sheetModel") at the window's foot.
Rectangle {
    color: CalyraTheme.barrier
    NativeConfigQrSheet {
        objectName: "sheet"
        width: parent.width
        height: Math.min(implicitHeight, parent.height)
        anchors.bottom: parent.bottom
        model: sheetModel
    }
}
