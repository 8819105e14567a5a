import QtQuick

// The brand mark: a ring with the product's initial, drawn at `size` points.
// Decorative: accessibility services skip it.
Item {
    id: mark
    property real size: 28
    property color color: "#3fb68b"
    property color foreground: "#ffffff"
    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: mark.color
    }
    Rectangle {
        anchors.centerIn: parent
        width: parent.width * 0.5
        height: width
        radius: width / 2
        color: "transparent"
        border.color: mark.foreground
        border.width: Math.max(1.5, mark.size / 12)
    }
}
