import QtQuick
import Quellmark.UiKit

// The page frame: the page in `background`, the top safe-area band, the
// large title when one is given, the body below it, and the navigation bar
// at the bottom edge. With `contentBehindBar` the body runs beneath the bar
// (its scrolling content then leaves CalyraFloatingNav.contentClearance free).
Rectangle {
    id: scaffold
    property string mode: "page"  // "home" or "page": the same layout
    property string title: ""
    property Item bottomBar: null
    property bool contentBehindBar: false
    // The window's top safe-area inset; none on the desktop.
    property real topInset: 0
    default property alias body: bodyArea.data
    readonly property alias bodyItem: bodyArea

    color: CalyraTheme.background

    onBottomBarChanged: if (bottomBar) {
        bottomBar.parent = barSlot;
        bottomBar.anchors.left = barSlot.left;
        bottomBar.anchors.right = barSlot.right;
        bottomBar.anchors.bottom = barSlot.bottom;
    }

    Item {
        id: topBand
        width: parent.width
        height: scaffold.topInset
    }
    CalyraLargeTitle {
        id: largeTitle
        objectName: "scaffoldTitle"
        anchors.top: topBand.bottom
        width: parent.width
        title: scaffold.title
        visible: scaffold.title !== ""
        height: visible ? implicitHeight : 0
    }
    Item {
        id: bodyArea
        objectName: "scaffoldBody"
        anchors.top: largeTitle.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: scaffold.contentBehindBar || !scaffold.bottomBar ? parent.bottom : barSlot.top
    }
    Item {
        id: barSlot
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: scaffold.bottomBar ? scaffold.bottomBar.height : 0
        z: 1
    }
}
