import QtQuick
import Quellmark.UiKit

// A page for sheets to open over: two buttons that count their presses, and
// the item the sheets are shown from.
Item {
    id: host
    property int firstPresses: 0
    property int secondPresses: 0

    CalyraSecondaryButton {
        objectName: "first"
        x: 24
        y: 24
        label: "First"
        pressAction: function() { host.firstPresses += 1; }
    }
    CalyraSecondaryButton {
        objectName: "second"
        x: 24
        y: 96
        label: "Second"
        pressAction: function() { host.secondPresses += 1; }
    }
    Item {
        objectName: "context"
        anchors.fill: parent
    }
}
