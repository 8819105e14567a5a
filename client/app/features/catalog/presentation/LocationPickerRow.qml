import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// One row of the location picker, drawn from a row of the picker's model
// (LocationPickerViewModel): leading mark, title with the degraded dot,
// subtitle, the signal bars with metrics and badges, the selection mark and
// the favourite button.
Item {
    id: row
    property var entry: ({})
    property bool automatic: false
    // Corner radii of the row's shape at its top and bottom edge.
    property real topRadius: 0
    property real bottomRadius: 0
    signal tapped()
    signal favoriteToggled(bool favorite)

    readonly property bool tappable: !!entry.tappable
    // A row that can be chosen at all, if not this moment (while a choice is
    // saved, or while the tunnel connects): it stays a Tab stop and keeps the
    // focus meanwhile, refusing presses, so the keyboard stays where the
    // person left it.
    readonly property bool selectable: tappable || !!entry.selectable
    readonly property bool reduced: CalyraTheme.motionReduced
    readonly property bool hasFavorite: !!entry.hasFavoriteButton
    readonly property string accessibleName: entry.accessibleLabel || entry.title || ""
    readonly property string accessibleValue: entry.accessibleValue || entry.subtitle || ""
    readonly property bool hasDetails: (entry.signalLevel || 0) > 0 || (entry.metrics || "") !== ""
        || (entry.badges || []).length > 0

    objectName: "row." + (automatic ? "automatic" : (entry.code || ""))
    implicitHeight: Math.max(56, content.height + 16)

    // The selection tint and the tap ink follow the row's own shape: the
    // corners it shares with its panel are rounded like the panel's.
    CalyraShape {
        objectName: "rowTint"
        anchors.fill: parent
        topLeftRadius: row.topRadius
        topRightRadius: row.topRadius
        bottomLeftRadius: row.bottomRadius
        bottomRightRadius: row.bottomRadius
        color: row.entry.selected ? CalyraTheme.accentSoft : CalyraTheme.alpha(CalyraTheme.accentSoft, 0)
        Behavior on color {
            enabled: !row.reduced
            ColorAnimation { duration: 160; easing.type: Easing.OutQuint }
        }
    }
    CalyraShape {
        objectName: "rowInk"
        anchors.fill: parent
        topLeftRadius: row.topRadius
        topRightRadius: row.topRadius
        bottomLeftRadius: row.bottomRadius
        bottomRightRadius: row.bottomRadius
        color: ink.pressed ? CalyraTheme.alpha(CalyraTheme.textPrimary, CalyraTheme.dark ? 14 : 12) : "transparent"
    }
    // The row's one node for assistive technology: the button while the row
    // has a tap action. Accessible items of this Qt can report no disabled
    // state and offer a press to any item that handles one, so without a tap
    // action a plain list item with the same texts stands in for the button.
    Item {
        id: hit
        objectName: "rowButton"
        x: 0
        width: parent.width - (row.hasFavorite ? 52 : 0)
        height: parent.height
        enabled: row.selectable
        // From `enabled`, which has dropped the focus by the time it changes:
        // the item with the active focus cannot leave the Tab order.
        activeFocusOnTab: enabled
        function press() {
            if (row.tappable)
                row.tapped();
        }
        Keys.onReturnPressed: press()
        Keys.onEnterPressed: press()
        Keys.onSpacePressed: press()
        Accessible.role: Accessible.Button
        Accessible.ignored: !row.tappable
        Accessible.name: row.accessibleName
        Accessible.description: row.accessibleValue
        Accessible.checkable: true
        Accessible.checked: !!row.entry.selected
        Accessible.onPressAction: if (row.tappable) row.tapped()
        MouseArea {
            id: ink
            anchors.fill: parent
            enabled: row.tappable
            onClicked: {
                // The keyboard goes on from the row that was clicked.
                hit.forceActiveFocus(Qt.MouseFocusReason);
                row.tapped();
            }
        }
    }
    CalyraFocusRing {
        target: hit
        topLeftRadius: row.topRadius
        topRightRadius: row.topRadius
        bottomLeftRadius: row.bottomRadius
        bottomRightRadius: row.hasFavorite ? 0 : row.bottomRadius
    }
    Item {
        objectName: "rowItem"
        anchors.fill: hit
        Accessible.role: Accessible.ListItem
        Accessible.ignored: row.tappable
        Accessible.name: row.accessibleName
        Accessible.description: row.accessibleValue
        Accessible.checkable: true
        Accessible.checked: !!row.entry.selected
    }
    Item {
        id: content
        x: 16
        y: 8
        width: parent.width - 16 - (row.hasFavorite ? 4 + 48 : 16)
        height: Math.max(40, texts.height)
        opacity: row.entry.dimmed ? 0.45 : 1
        Item {
            id: leading
            width: 32
            height: parent.height
            Rectangle {
                visible: row.automatic
                anchors.centerIn: parent
                width: 30
                height: 30
                radius: 15
                color: CalyraTheme.accentSoft
                CalyraIcon {
                    objectName: "bolt"
                    anchors.centerIn: parent
                    width: 18
                    height: 18
                    name: "bolt"
                    color: CalyraTheme.accent
                }
            }
            CalyraCountryFlag {
                visible: !row.automatic
                anchors.centerIn: parent
                countryCode: row.entry.code || ""
                size: 24
            }
        }
        Column {
            id: texts
            x: 32 + 14
            width: parent.width - x - 8 - 22
            anchors.verticalCenter: parent.verticalCenter
            Row {
                spacing: 8
                width: parent.width
                CalyraText {
                    objectName: "title"
                    width: Math.min(implicitWidth, parent.width - (row.entry.degraded ? 15 : 0))
                    role: "bodyLarge"
                    weight: 500
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    text: row.entry.title || ""
                    exposed: false
                }
                Rectangle {
                    visible: !!row.entry.degraded
                    anchors.verticalCenter: parent.verticalCenter
                    width: 7
                    height: 7
                    radius: 3.5
                    color: CalyraTheme.warning
                }
            }
            CalyraText {
                objectName: "subtitle"
                visible: text !== ""
                topPadding: 1
                width: parent.width
                role: "bodySmall"
                color: CalyraTheme.textTertiary
                maximumLineCount: 2
                elide: Text.ElideRight
                text: row.entry.subtitle || ""
                exposed: false
            }
            Flow {
                visible: row.hasDetails
                topPadding: 3
                width: parent.width
                spacing: 8
                Row {
                    objectName: row.entry.signalKey || "noSignal"
                    visible: (row.entry.signalLevel || 0) > 0
                    height: 12
                    spacing: 1.5
                    Repeater {
                        model: [4, 6.5, 9, 11.5]
                        Rectangle {
                            anchors.bottom: parent ? parent.bottom : undefined
                            width: 2.5
                            height: modelData
                            radius: 1
                            color: index < (row.entry.signalLevel || 0)
                                ? (row.entry.signalColor === "danger" ? CalyraTheme.danger
                                   : row.entry.signalColor === "warning" ? CalyraTheme.warning
                                   : CalyraTheme.success)
                                : CalyraTheme.hairline
                        }
                    }
                }
                CalyraText {
                    visible: text !== ""
                    role: "labelSmall"
                    color: CalyraTheme.textTertiary
                    text: row.entry.metrics || ""
                    wrapMode: Text.NoWrap
                    exposed: false
                }
                Repeater {
                    model: row.entry.badges || []
                    Item {
                        width: badgeText.implicitWidth + 12
                        height: badgeText.implicitHeight + 2
                        CalyraShape {
                            anchors.fill: parent
                            radius: 8
                            color: CalyraTheme.surfaceRaised
                        }
                        CalyraText {
                            id: badgeText
                            x: 6
                            y: 1
                            role: "labelSmall"
                            weight: 600
                            color: CalyraTheme.textSecondary
                            text: modelData
                            wrapMode: Text.NoWrap
                            exposed: false
                        }
                    }
                }
            }
        }
        Item {
            x: parent.width - 22
            width: 22
            height: 22
            anchors.verticalCenter: parent.verticalCenter
            CalyraIcon {
                objectName: "selectedMark"
                anchors.fill: parent
                name: "checkCircleFilled"
                color: CalyraTheme.accent
                opacity: row.entry.selected ? 1 : 0
                scale: row.entry.selected || row.reduced ? 1 : 0.6
                Behavior on opacity {
                    NumberAnimation { duration: row.reduced ? 120 : 220; easing.type: Easing.OutQuint }
                }
                Behavior on scale {
                    enabled: !row.reduced
                    NumberAnimation { duration: 220; easing.type: Easing.OutQuint }
                }
            }
        }
    }
    Item {
        id: favorite
        objectName: row.entry.favoriteKey || "noFavorite"
        visible: row.hasFavorite
        enabled: !!row.entry.favoriteEnabled
        x: parent.width - 4 - 48
        anchors.verticalCenter: parent.verticalCenter
        width: 48
        height: 48
        readonly property bool starred: !!row.entry.favorite
        activeFocusOnTab: visible && enabled
        function toggle() {
            if (enabled)
                row.favoriteToggled(!starred);
        }
        Keys.onReturnPressed: toggle()
        Keys.onEnterPressed: toggle()
        Keys.onSpacePressed: toggle()
        Accessible.role: Accessible.Button
        Accessible.name: row.entry.favoriteTooltip || ""
        Accessible.checkable: true
        Accessible.checked: starred
        Accessible.onPressAction: if (enabled) row.favoriteToggled(!starred)
        CalyraIcon {
            objectName: "star"
            anchors.centerIn: parent
            width: 20
            height: 20
            name: favorite.starred ? "starFilled" : "star"
            color: favorite.starred ? CalyraTheme.textSecondary : CalyraTheme.textTertiary
            opacity: favorite.enabled ? 1 : 0.45
        }
        MouseArea {
            id: favoriteArea
            anchors.fill: parent
            enabled: favorite.enabled
            hoverEnabled: true
            onClicked: row.favoriteToggled(!favorite.starred)
        }
        ToolTip.text: row.entry.favoriteTooltip || ""
        ToolTip.visible: (favoriteArea.containsMouse || favorite.activeFocus) && ToolTip.text !== ""
        CalyraFocusRing { radius: 24 }
    }
}
