import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// "Router & TV": one row per configuration issued for the person's routers
// and TVs. A tap opens an active one as a QR code; the close button removes
// one after asking; "Add" asks the backend for a new one. The sheet closes
// by dismissal only.
CalyraSheet {
    id: sheet
    objectName: "routers.sheet"
    signal closeRequested(var result)
    property QtObject model: null
    readonly property var texts: model ? model.texts : ({})
    property var pendingRemove: null

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Column {
        width: parent.width
        spacing: 12

        CalyraText {
            objectName: "routers.title"
            width: parent.width
            role: "headlineSmall"
            text: sheet.texts.title || ""
            Accessible.role: Accessible.Heading
        }

        CalyraProgressRing {
            objectName: "routers.loading"
            visible: !!sheet.model && !sheet.model.loaded && !sheet.model.loadFailed
            anchors.horizontalCenter: parent.horizontalCenter
            width: 32
            height: 32
        }
        CalyraSecondaryButton {
            objectName: "routers.retry"
            visible: !!sheet.model && !sheet.model.loaded && sheet.model.loadFailed
            anchors.horizontalCenter: parent.horizontalCenter
            label: sheet.texts.tryAgain || ""
            pressAction: function() { sheet.model.retry() }
        }
        CalyraText {
            objectName: "routers.empty"
            visible: !!sheet.model && sheet.model.loaded && sheet.model.rows.length === 0
            width: parent.width
            role: "bodyMedium"
            color: CalyraTheme.textSecondary
            text: sheet.texts.empty || ""
        }

        Repeater {
            model: sheet.model ? sheet.model.rows : []
            delegate: Rectangle {
                id: row
                required property var modelData
                objectName: "routers.row." + modelData.slotRef
                width: parent ? parent.width : 0
                height: 64
                radius: 16
                color: CalyraTheme.surface

                // The row opens its code: by a click, or as a Tab stop by
                // Enter or Space. Its remove button is a stop of its own.
                Item {
                    id: openArea
                    objectName: "routers.open." + row.modelData.slotRef
                    anchors.fill: parent
                    enabled: row.modelData.canOpen
                    // From `enabled`, which has dropped the focus by the time
                    // it changes: the item with the active focus cannot leave
                    // the Tab order.
                    activeFocusOnTab: enabled
                    function open() {
                        if (enabled)
                            sheet.model.open(sheet, row.modelData.slotRef);
                    }
                    Keys.onReturnPressed: open()
                    Keys.onEnterPressed: open()
                    Keys.onSpacePressed: open()
                    Accessible.role: Accessible.Button
                    Accessible.name: row.modelData.label
                    Accessible.focusable: enabled
                    Accessible.onPressAction: open()
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onClicked: {
                            openArea.forceActiveFocus(Qt.MouseFocusReason);
                            openArea.open();
                        }
                    }
                    CalyraFocusRing { radius: 16 }
                }
                CalyraIcon {
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    width: 24
                    height: 24
                    name: row.modelData.router ? "router" : "tv"
                    color: CalyraTheme.textPrimary
                }
                Column {
                    x: 56
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 56 - 96
                    spacing: 2
                    CalyraText {
                        width: parent.width
                        role: "titleMedium"
                        text: row.modelData.label
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        maximumLineCount: 1
                    }
                    CalyraText {
                        objectName: "routers.preparing." + row.modelData.slotRef
                        visible: row.modelData.preparing
                        role: "bodySmall"
                        color: CalyraTheme.textSecondary
                        text: sheet.texts.preparing || ""
                    }
                }
                CalyraIcon {
                    objectName: "routers.qr-mark." + row.modelData.slotRef
                    visible: row.modelData.canOpen
                    anchors.right: removeButton.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20
                    height: 20
                    name: "qrCode"
                    color: CalyraTheme.textSecondary
                }
                ToolButton {
                    id: removeButton
                    objectName: "routers.remove." + row.modelData.slotRef
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    enabled: row.modelData.canRemove
                    opacity: enabled ? 1 : 0.4
                    hoverEnabled: true
                    // The removal question's dim covers the row: the hint goes with it.
                    readonly property bool hintShown: hovered && !removeDialog.visible
                    ToolTip.visible: hintShown
                    ToolTip.text: sheet.texts.remove || ""
                    Accessible.name: sheet.texts.remove || ""
                    contentItem: CalyraIcon {
                        implicitWidth: 20
                        implicitHeight: 20
                        name: "close"
                        color: CalyraTheme.textPrimary
                    }
                    onClicked: sheet.pendingRemove = row.modelData
                }
            }
        }

        CalyraPrimaryButton {
            objectName: "routers.add"
            width: parent.width
            icon: "add"
            label: sheet.texts.add || ""
            enabled: !!sheet.model && sheet.model.loaded
            pressAction: function() { sheet.model.add(sheet) }
        }
    }

    // The removal question over the sheet; "Cancel", Escape or a press
    // beside it keep the configuration.
    Rectangle {
        id: removeDialog
        objectName: "routers.remove-dialog"
        visible: sheet.pendingRemove !== null
        parent: sheet
        anchors.fill: parent
        z: 20
        color: "#80000000"
        onVisibleChanged: if (visible) removeCancel.forceActiveFocus()
        Keys.onEscapePressed: sheet.pendingRemove = null
        MouseArea {
            anchors.fill: parent
            onClicked: sheet.pendingRemove = null
        }
        Rectangle {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 420)
            height: removeColumn.implicitHeight + 48
            radius: 20
            color: CalyraTheme.surface
            MouseArea { anchors.fill: parent }
            Column {
                id: removeColumn
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 16
                CalyraText {
                    objectName: "routers.remove-title"
                    width: parent.width
                    role: "titleMedium"
                    text: sheet.pendingRemove && sheet.model
                          ? sheet.model.removeTitle(sheet.pendingRemove.label) : ""
                }
                Row {
                    spacing: 8
                    CalyraSecondaryButton {
                        id: removeCancel
                        objectName: "routers.remove-cancel"
                        label: sheet.texts.cancel || ""
                        pressAction: function() { sheet.pendingRemove = null }
                    }
                    CalyraPrimaryButton {
                        objectName: "routers.remove-confirm"
                        label: sheet.texts.remove || ""
                        pressAction: function() {
                            const slot = sheet.pendingRemove.slotRef;
                            sheet.pendingRemove = null;
                            sheet.model.remove(slot);
                        }
                    }
                }
            }
        }
    }
}
