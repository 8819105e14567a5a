import QtQuick
import Quellmark.UiKit

// A titled group of rows in a panel. The rows are drawn one lower inside a
// clip of their own bounds, which hides the separator of the last row.
Column {
    id: section
    property string title
    default property alias rows: rowColumn.data
    readonly property alias clipArea: clipper

    Item {
        width: section.width
        height: header.implicitHeight + 8
        CalyraText {
            id: header
            x: 16
            width: parent.width - 20
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 8
            role: "titleSmall"
            color: CalyraTheme.textSecondary
            maximumLineCount: 3
            elide: Text.ElideRight
            text: section.title
            exposed: false
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }
    CalyraPanel {
        width: section.width
        height: rowColumn.height
        Item {
            id: clipper
            width: section.width
            height: rowColumn.height
            clip: true
            Column {
                id: rowColumn
                y: 1
                width: section.width
            }
        }
    }
}
