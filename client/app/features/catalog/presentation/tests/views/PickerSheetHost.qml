import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The picker over `pickerModel`, on the page background.
Rectangle {
    width: 480
    height: 760
    color: CalyraTheme.barrier
    LocationPickerSheet {
        objectName: "sheet"
        y: parent.height - height
        width: parent.width
        height: Math.min(implicitHeight, parent.height * 0.92)
        maximumHeight: parent.height * 0.92
        model: pickerModel
    }
}
