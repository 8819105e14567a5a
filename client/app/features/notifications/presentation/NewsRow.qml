import QtQuick
import Quellmark.UiKit

// One row of the news sheet: the unread dot, the title (two lines at most)
// with the second text below it when there is one, and the date. The whole
// row is one tap target with rounded corners, and a Tab stop that Enter or
// Space opens like a click.
Rectangle {
    id: row
    property string title
    property string secondary
    property string date
    property bool unread: false
    signal activated()

    implicitHeight: Math.max(texts.implicitHeight, dateText.implicitHeight) + 24
    height: implicitHeight
    radius: 12
    color: tap.pressed ? CalyraTheme.surfaceHigh : "transparent"
    activeFocusOnTab: true
    Keys.onReturnPressed: row.activated()
    Keys.onEnterPressed: row.activated()
    Keys.onSpacePressed: row.activated()
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.focusable: true
    Accessible.focused: activeFocus
    Accessible.onPressAction: row.activated()

    Rectangle {
        id: dot
        objectName: "news.row.dot"
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        width: 8
        height: 8
        radius: 4
        color: CalyraTheme.accent
        opacity: row.unread ? 1 : 0
    }

    Column {
        id: texts
        x: 24
        anchors.verticalCenter: parent.verticalCenter
        width: row.width - x - dateText.width - 20
        spacing: 2
        CalyraText {
            objectName: "news.row.title"
            width: parent.width
            role: "titleSmall"
            text: row.title
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        CalyraText {
            objectName: "news.row.secondary"
            visible: row.secondary.length > 0
            width: parent.width
            role: "bodySmall"
            color: CalyraTheme.textSecondary
            text: row.secondary
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }

    CalyraText {
        id: dateText
        objectName: "news.row.date"
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        role: "labelSmall"
        color: CalyraTheme.textSecondary
        text: row.date
    }

    TapHandler {
        id: tap
        onTapped: {
            row.forceActiveFocus(Qt.MouseFocusReason);
            row.activated();
        }
    }
    CalyraFocusRing { radius: row.radius }
}
