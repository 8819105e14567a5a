import QtQuick
import QtQuick.Controls

// A page with a sheet open over it, as the import sheet stands when it asks
// for a file: a modal popup at the window's foot (the test opens it), the
// dialog's context in it.
Item {
    Popup {
        objectName: "sheetFrame"
        modal: true
        focus: true
        padding: 0
        width: Math.min(parent.width, 640)
        height: 300
        x: (parent.width - width) / 2
        y: parent.height - height
        closePolicy: Popup.NoAutoClose
        contentItem: Item {
            Item {
                objectName: "context"
                anchors.fill: parent
            }
        }
    }
}
