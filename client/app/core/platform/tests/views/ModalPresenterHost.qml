import QtQuick
import Quellmark.UiKit

// A page for sheets to open over: a scrolling area that follows the
// keyboard focus, with two buttons that count their presses at its top, and
// the item the sheets are shown from.
Item {
    id: host
    property int firstPresses: 0
    property int secondPresses: 0

    Flickable {
        objectName: "scroller"
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: 1200
        FocusInView { flickable: scroller }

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
            y: 80
            label: "Second"
            pressAction: function() { host.secondPresses += 1; }
        }
    }
    Item {
        objectName: "context"
        anchors.fill: parent
    }
}
