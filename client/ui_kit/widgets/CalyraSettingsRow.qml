import QtQuick
import Quellmark.UiKit

// A settings row: icon tile, title and subtitle, an optional trailing view
// and a separator. Disabled, everything draws at 0.45. With a `tapAction` it
// is a button (focusable only when enabled) that hides its texts; without one
// it adds a node of its own, above its texts, only when disabled or when
// `selected` is given.
FocusScope {
    id: row
    property string title
    property string subtitle
    property string icon: ""
    property string iconVariant: "gray"  // "cyan", "gray", "red", "violet"
    property Item trailing: null
    property var tapAction: null
    property bool autofocus: false
    property var selected: undefined
    property bool destructive: false
    property bool showSeparator: false
    // Whether the tile shows a glyph: false for an empty or unknown `icon`.
    readonly property bool iconDrawn: tileIcon.drawable

    readonly property bool rtl: LayoutMirroring.enabled
    readonly property real opacityFactor: enabled ? 1 : 0.45
    readonly property bool tappable: !!tapAction
    readonly property bool hasNode: tappable || !enabled || selected !== undefined
    // The row itself has the keyboard focus, not a control in its trailing
    // slot (which shows its own).
    readonly property bool focusedItself: activeFocus && Window.activeFocusItem === row
    // The ring shows that focus while the person works with the keyboard.
    readonly property bool ringShown: focusedItself && CalyraInputMode.keyboard

    implicitWidth: 320
    implicitHeight: Math.max(56, Math.max(tile.height, texts.implicitHeight, trailingSlot.height) + 24)
    focus: autofocus && tappable && enabled
    // A Tab stop while it acts. The item with the active focus cannot leave
    // the Tab order (the toolkit refuses, with a warning): a row that stops
    // acting while it has the focus ("Connected" once the connection is up)
    // hands the focus on to the next control first, where the keys go on
    // working. A disabled row has lost the focus already.
    readonly property bool tabStop: tappable && enabled
    onTabStopChanged: {
        if (!tabStop && focusedItself) {
            const next = nextItemInFocusChain(true);
            if (next && next !== row)
                next.forceActiveFocus(Qt.TabFocusReason);
            else
                row.focus = false;
        }
        activeFocusOnTab = tabStop;
    }
    Component.onCompleted: activeFocusOnTab = tabStop

    function faded(c) {
        return Qt.rgba(c.r, c.g, c.b, Math.round(c.a * opacityFactor * 255) / 255);
    }
    function activate() {
        if (enabled && tapAction)
            tapAction();
    }

    onTrailingChanged: if (trailing) trailing.parent = trailingSlot

    Keys.onReturnPressed: activate()
    Keys.onEnterPressed: activate()
    Keys.onSpacePressed: activate()

    Accessible.ignored: !hasNode
    Accessible.role: tappable ? Accessible.Button : Accessible.ListItem
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.focusable: tappable && enabled
    Accessible.focused: focusedItself
    Accessible.selectable: selected !== undefined
    Accessible.selected: selected === true
    Accessible.onPressAction: activate()

    CalyraShape {
        objectName: "focusRing"
        anchors.fill: parent
        radius: 8
        color: ink.pressed ? CalyraTheme.alpha(CalyraTheme.textPrimary, CalyraTheme.dark ? 14 : 12) : "transparent"
        borderColor: row.ringShown ? CalyraTheme.accent : "transparent"
        borderWidth: row.ringShown ? 2 : 0
    }
    MouseArea {
        id: ink
        anchors.fill: parent
        enabled: row.tappable && row.enabled
        onClicked: {
            row.forceActiveFocus();
            row.activate();
        }
    }
    CalyraShape {
        id: tile
        x: row.rtl ? parent.width - 16 - width : 16
        anchors.verticalCenter: parent.verticalCenter
        width: 30
        height: 30
        radius: 8
        opacity: row.opacityFactor
        color: row.iconVariant === "red" ? CalyraTheme.toneSoft(CalyraTheme.danger) : CalyraTheme.surfaceHigh
        CalyraIcon {
            id: tileIcon
            objectName: "icon"
            anchors.centerIn: parent
            width: 18
            height: 18
            name: row.icon
            color: row.iconVariant === "red" ? CalyraTheme.danger : CalyraTheme.textSecondary
        }
    }
    Column {
        id: texts
        x: row.rtl ? trailingSlot.width + (trailingSlot.width > 0 ? 28 : 16) : 60
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - 60 - 16 - (trailingSlot.width > 0 ? trailingSlot.width + 12 : 0)
        spacing: 2
        CalyraText {
            objectName: "title"
            width: parent.width
            role: "bodyLarge"
            weight: 500
            text: row.title
            color: row.faded(row.destructive ? CalyraTheme.danger : CalyraTheme.textPrimary)
            exposed: !row.tappable
        }
        CalyraText {
            objectName: "subtitle"
            width: parent.width
            visible: row.subtitle !== ""
            role: "bodySmall"
            text: row.subtitle
            color: row.faded(CalyraTheme.textSecondary)
            exposed: !row.tappable
        }
    }
    Item {
        id: trailingSlot
        objectName: "trailing"
        x: row.rtl ? 16 : parent.width - 16 - width
        anchors.verticalCenter: parent.verticalCenter
        width: row.trailing ? row.trailing.implicitWidth : 0
        height: row.trailing ? row.trailing.implicitHeight : 0
        opacity: row.opacityFactor
        enabled: row.enabled
    }
    Rectangle {
        objectName: "separator"
        visible: row.showSeparator
        z: 2
        height: Math.max(0.5, 1 / Screen.devicePixelRatio)
        y: parent.height - height
        x: row.rtl ? 0 : 60
        width: parent.width - 60
        color: CalyraTheme.hairline
    }
}
