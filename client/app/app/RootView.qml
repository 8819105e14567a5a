import QtQuick

// The client module's root view. A placeholder until the application shell
// fills it: the window's colours and the product name.
Rectangle {
    id: root
    objectName: "rootView"
    color: "#0f1720"

    Rectangle {
        id: accent
        width: parent.width
        height: 4
        color: "#3fb68b"
    }

    Column {
        anchors.centerIn: parent
        spacing: 12

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 72
            height: 72
            radius: 36
            color: "#3fb68b"
        }

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Quellmark VPN"
            color: "#f2f5f7"
            font.pixelSize: 28
        }
    }
}
