import QtQuick

// Centres page content at the top, no wider than `maxWidth`, inside `insets`.
Item {
    id: limiter
    property real maxWidth: 440
    property real leftInset: 0
    property real topInset: 0
    property real rightInset: 0
    property real bottomInset: 0
    default property alias content: box.data
    readonly property alias box: box

    implicitHeight: box.height + topInset + bottomInset
    Item {
        id: box
        width: Math.max(0, Math.min(limiter.maxWidth, limiter.width - limiter.leftInset - limiter.rightInset))
        height: childrenRect.height
        x: limiter.leftInset + (limiter.width - limiter.leftInset - limiter.rightInset - width) / 2
        y: limiter.topInset
    }
}
