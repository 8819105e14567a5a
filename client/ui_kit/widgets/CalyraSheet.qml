import QtQuick
import Quellmark.UiKit

// The frame of a modal bottom sheet: `background` with 24 top corners and
// square bottom ones, a grab handle, then the content within its insets.
// The frame rises by the on-screen keyboard's height; a content taller than
// `maximumHeight` allows shrinks (and scrolls when `scrollable`).
Item {
    id: sheet
    property real leftInset: 0
    property real topInset: 0
    property real rightInset: 0
    property real bottomInset: 0
    property bool scrollable: false
    property real maximumHeight: Infinity
    // The keyboard's bottom inset and the bottom safe area.
    property real keyboardInset: 0
    property real bottomSafeInset: 0
    default property alias content: holder.data
    readonly property alias contentArea: viewport

    readonly property real chrome: 8 + 5 + 14 + topInset + bottomInset + bottomSafeInset
    readonly property real contentHeight: holder.childrenRect.height
    implicitHeight: Math.min(maximumHeight, chrome + contentHeight)

    CalyraShape {
        id: frame
        width: parent.width
        height: sheet.height
        y: -sheet.keyboardInset
        color: CalyraTheme.background
        radius: 24
        bottomLeftRadius: 0
        bottomRightRadius: 0

        Rectangle {
            objectName: "grabHandle"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 8
            width: 36
            height: 5
            radius: 2.5
            color: CalyraTheme.alpha(CalyraTheme.textTertiary, 110)
        }
        Flickable {
            id: viewport
            x: sheet.leftInset
            y: 8 + 5 + 14 + sheet.topInset
            width: parent.width - sheet.leftInset - sheet.rightInset
            height: Math.max(0, sheet.height - sheet.chrome)
            contentWidth: width
            contentHeight: sheet.contentHeight
            interactive: sheet.scrollable && contentHeight > height
            clip: true
            FocusInView { flickable: viewport }
            Item {
                id: holder
                width: viewport.width
                height: childrenRect.height
            }
        }
    }
}
