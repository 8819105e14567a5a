import QtQuick
import Quellmark.UiKit

// A page on its background with one item that sheets are shown from, a
// control that can hold the keyboard focus while one opens, and a stand-in
// for the home page model a sheet may follow.
Rectangle {
    width: 1040
    height: 720
    color: CalyraTheme.background
    Item {
        objectName: "context"
        anchors.fill: parent
    }
    Item {
        objectName: "opener"
        width: 40
        height: 40
        activeFocusOnTab: true
    }
    QtObject {
        objectName: "home"
        property bool canPause: true
    }
}
