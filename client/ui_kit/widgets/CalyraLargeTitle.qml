import QtQuick
import Quellmark.UiKit

// A page's large title: display medium, inset 20 / 12 / 20 / 8, a heading.
Item {
    id: largeTitle
    property string title
    implicitWidth: label.implicitWidth + 40
    implicitHeight: label.implicitHeight + 20

    CalyraText {
        id: label
        x: 20
        y: 12
        width: parent.width - 40
        role: "displayMedium"
        text: largeTitle.title
        exposed: false
    }
    Accessible.role: Accessible.Heading
    Accessible.name: title
}
