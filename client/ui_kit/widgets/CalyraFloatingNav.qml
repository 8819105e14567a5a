import QtQuick
import Quellmark.UiKit

// The navigation bar. Anchored (the desktop's): a full-width band in opaque
// `navSurface` with a hairline on top, a 68 row of equal cells and the bottom
// inset below. Capsule: a stadium of 62 with 24 side margins and the bottom
// inset (or 12) below; its backdrop blur is not drawn.
//
// `items`: objects with `key` (the cell's objectName), `icon` (a CalyraIcon
// name), `label` and `semanticLabel`. A pressed cell, selected or not, calls
// `selectAction` with its index and emits selected(index).
Item {
    id: nav
    property var items: []
    property int currentIndex: 0
    property var selectAction: null
    property bool capsule: CalyraTheme.capsuleNavigation
    // The window's bottom safe-area inset.
    property real bottomInset: 0
    // Bottom space scrolling content leaves free above the bar.
    readonly property real contentClearance: CalyraTheme.navContentClearance(capsule, bottomInset)
    signal selected(int index)

    implicitHeight: capsule ? 62 + (bottomInset > 0 ? bottomInset : 12) : 68 + bottomInset
    height: implicitHeight

    function select(index) {
        if (selectAction)
            selectAction(index);
        selected(index);
    }

    Rectangle {
        id: band
        visible: !nav.capsule
        anchors.fill: parent
        color: Qt.rgba(CalyraTheme.navSurface.r, CalyraTheme.navSurface.g, CalyraTheme.navSurface.b, 1)
        Rectangle {
            width: parent.width
            height: 1
            color: CalyraTheme.hairline
        }
    }
    CalyraShape {
        id: capsuleShape
        visible: nav.capsule
        x: 24
        width: parent.width - 48
        height: 62
        radius: height / 2
        color: CalyraTheme.navSurface
        borderColor: CalyraTheme.highContrast ? CalyraTheme.outline : CalyraTheme.hairline
        borderWidth: 1
    }
    Row {
        id: cells
        x: nav.capsule ? 29 : 0
        y: nav.capsule ? 5 : 0
        width: nav.capsule ? nav.width - 58 : nav.width
        height: nav.capsule ? 52 : 68
        Repeater {
            model: nav.items
            delegate: Item {
                id: cell
                required property var modelData
                required property int index
                readonly property bool isSelected: index === nav.currentIndex
                readonly property color tint: isSelected ? CalyraTheme.accent : CalyraTheme.textTertiary
                objectName: modelData.key
                width: cells.width / Math.max(1, nav.items.length)
                height: cells.height

                activeFocusOnTab: true
                Keys.onReturnPressed: nav.select(index)
                Keys.onEnterPressed: nav.select(index)
                Keys.onSpacePressed: nav.select(index)

                Accessible.role: Accessible.Button
                Accessible.name: modelData.semanticLabel
                Accessible.selectable: true
                Accessible.selected: isSelected
                Accessible.focused: activeFocus
                Accessible.onPressAction: nav.select(index)

                CalyraShape {
                    anchors.fill: parent
                    visible: nav.capsule
                    radius: height / 2
                    color: cell.isSelected ? CalyraTheme.alpha(CalyraTheme.surfaceHigh, CalyraTheme.dark ? 200 : 170) : "transparent"
                }
                Rectangle {
                    anchors.fill: parent
                    radius: Math.min(width, height) / 2
                    color: press.pressed ? CalyraTheme.alpha(CalyraTheme.textPrimary, CalyraTheme.dark ? 14 : 12)
                                         : CalyraTheme.alpha(CalyraTheme.accent, CalyraTheme.dark ? 72 : 56)
                    visible: press.pressed || cell.activeFocus && CalyraInputMode.keyboard
                }
                Column {
                    anchors.centerIn: parent
                    spacing: nav.capsule ? 2 : 4
                    Item {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: nav.capsule ? 24 : 60
                        height: nav.capsule ? 24 : 32
                        Rectangle {
                            objectName: "indicator"
                            anchors.fill: parent
                            visible: !nav.capsule
                            radius: height / 2
                            color: cell.isSelected ? CalyraTheme.accentSoft : "transparent"
                        }
                        CalyraIcon {
                            anchors.centerIn: parent
                            width: 24
                            height: 24
                            name: cell.modelData.icon || ""
                            color: cell.tint
                        }
                    }
                    CalyraText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(implicitWidth, cell.width - 4)
                        role: "labelSmall"
                        size: 11
                        weight: cell.isSelected ? 600 : 500
                        text: cell.modelData.label
                        horizontalAlignment: Text.AlignHCenter
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        color: !cell.isSelected ? CalyraTheme.textTertiary : (nav.capsule ? CalyraTheme.accent : CalyraTheme.textPrimary)
                        exposed: false
                    }
                }
                MouseArea {
                    id: press
                    anchors.fill: parent
                    onClicked: nav.select(cell.index)
                }
            }
        }
    }
}
