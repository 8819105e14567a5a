import QtQuick
import Quellmark.UiKit

// A rounded panel: `surface` (or `color`) in a continuous shape of `radius`,
// outlined only in high contrast, its content within the insets.
Item {
    id: panel
    property real radius: 16
    property color color: CalyraTheme.surface
    property real leftInset: 0
    property real topInset: 0
    property real rightInset: 0
    property real bottomInset: 0
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width + leftInset + rightInset
    implicitHeight: holder.childrenRect.height + topInset + bottomInset

    CalyraShape {
        objectName: "panelShape"
        anchors.fill: parent
        radius: panel.radius
        color: panel.color
        borderColor: CalyraTheme.highContrast ? CalyraTheme.outline : "transparent"
        borderWidth: CalyraTheme.highContrast ? 1 : 0
    }
    Item {
        id: holder
        x: panel.leftInset
        y: panel.topInset
        width: panel.width - panel.leftInset - panel.rightInset
        height: panel.height - panel.topInset - panel.bottomInset
        clip: true
    }
}
