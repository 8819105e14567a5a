import QtQuick
import Quellmark.UiKit

// The account's devices and their places. `model` (DevicesSheetObject) holds
// the state, the rows and the open confirmation; the release and add-on
// confirmations take the sheet's place until they are answered. The sheet
// closes with what the model closes with ("changePlan", or nothing).
CalyraSheet {
    id: sheet
    objectName: "devices.sheet"
    signal closeRequested(var result)
    property var model: null
    readonly property bool russian: !!model && model.russian
    readonly property bool busy: !!model && model.busy
    readonly property string dialog: model ? model.dialog : ""
    function tr(english, russian) { return sheet.russian ? russian : english; }

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Connections {
        target: sheet.model
        function onCloseRequested(result) { sheet.closeRequested(result); }
    }

    // A question takes the sheet's place, and with it the place of the
    // button that asked it ("Free" or "Add a place"), which had the focus:
    // the question's "Cancel" takes the focus, and once the question is
    // answered the asking button gets it back (after the action it started,
    // which disables it meanwhile), or the sheet's first control when that
    // button is gone, unless the person has moved on to another control.
    property string asker: ""
    function ask(button) {
        sheet.asker = button.activeFocus ? button.objectName : "";
    }
    function control(item, name) {
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i];
            if (name === "" ? child.visible && child.enabled && child.activeFocusOnTab
                            : child.objectName === name)
                return child;
            const inner = child.visible ? control(child, name) : null;
            if (inner)
                return inner;
        }
        return null;
    }
    function followQuestion() {
        if (sheet.asker === "")
            return;
        if (sheet.dialog !== "") {
            if (!dialogCancel.activeFocus && !dialogConfirm.activeFocus)
                dialogCancel.forceActiveFocus(Qt.TabFocusReason);
            return;
        }
        // The question's buttons, gone, keep the focus out of sight.
        const now = sheet.Window.activeFocusItem;
        if (now && now.activeFocusOnTab && now.visible) {
            sheet.asker = "";
            return;
        }
        const button = sheet.control(content, sheet.asker);
        if (button && button.visible && button.enabled) {
            sheet.asker = "";
            button.forceActiveFocus(Qt.TabFocusReason);
        } else if (!sheet.busy) {
            sheet.asker = "";
            const first = sheet.control(content, "");
            if (first)
                first.forceActiveFocus(Qt.TabFocusReason);
        }
    }
    onDialogChanged: Qt.callLater(sheet.followQuestion)
    onBusyChanged: Qt.callLater(sheet.followQuestion)

    Column {
        width: parent.width
        spacing: 0

        Item {
            width: parent.width
            height: title.height
            CalyraText {
                id: title
                objectName: "devices.title"
                role: "titleLarge"
                text: sheet.tr("Devices", "Устройства")
                Accessible.role: Accessible.Heading
            }
            CalyraText {
                objectName: "devices.count"
                anchors.right: parent.right
                anchors.verticalCenter: title.verticalCenter
                visible: text !== ""
                // Figures of equal width, so the count does not shift.
                font: {
                    const f = CalyraTheme.font("titleMedium");
                    f.features = { "tnum": 1 };
                    return f;
                }
                text: sheet.model ? sheet.model.countLabel : ""
            }
        }
        Item { width: 1; height: 12 }

        // The open confirmation, in the sheet's place.
        Column {
            objectName: "devices.dialog"
            visible: sheet.dialog !== ""
            width: parent.width
            spacing: 12
            CalyraText {
                objectName: "devices.dialog.title"
                width: parent.width
                role: "titleMedium"
                text: sheet.dialog === "addon" ? sheet.tr("Add a place?", "Добавить место?")
                                               : sheet.tr("Free up this slot?", "Освободить место?")
            }
            CalyraText {
                objectName: "devices.dialog.body"
                width: parent.width
                text: sheet.model ? sheet.model.dialogBody : ""
            }
            Row {
                spacing: 12
                CalyraSecondaryButton {
                    id: dialogCancel
                    objectName: "devices.dialog.cancel"
                    label: sheet.tr("Cancel", "Отмена")
                    pressAction: function() { sheet.model.answerDialog(false); }
                }
                CalyraPrimaryButton {
                    id: dialogConfirm
                    objectName: sheet.dialog === "addon" ? "devices.addon.confirm"
                                                         : "devices.release.confirm"
                    label: sheet.dialog === "addon" ? sheet.tr("Add", "Добавить")
                                                    : sheet.tr("Free up", "Освободить")
                    pressAction: function() { sheet.model.answerDialog(true); }
                }
            }
        }

        Column {
            id: content
            objectName: "devices.content"
            visible: sheet.dialog === ""
            width: parent.width
            spacing: 12

            CalyraText {
                objectName: "devices.hint"
                visible: !!sheet.model && sheet.model.showHint
                width: parent.width
                color: CalyraTheme.textSecondary
                text: sheet.tr("Free up a place to connect this device.",
                               "Освободите место, чтобы подключить это устройство.")
            }

            CalyraLiveRegion {
                objectName: "devices.message"
                visible: label !== ""
                width: parent.width
                announcementKey: label
                label: sheet.model ? sheet.model.message : ""
                CalyraText {
                    width: parent.width
                    color: CalyraTheme.danger
                    text: parent.label
                }
            }

            Item {
                objectName: "devices.loading"
                visible: !!sheet.model && !sheet.model.hasSnapshot
                         && (sheet.model.loading || sheet.busy)
                width: parent.width
                height: 96
                CalyraProgressRing { anchors.centerIn: parent }
            }

            Column {
                objectName: "devices.failed"
                visible: !!sheet.model && !sheet.model.hasSnapshot && !sheet.model.loading
                         && !sheet.busy
                width: parent.width
                spacing: 12
                CalyraText {
                    width: parent.width
                    text: sheet.tr("Couldn’t load devices", "Не удалось загрузить устройства")
                }
                CalyraSecondaryButton {
                    objectName: "devices.retry"
                    enabled: !sheet.busy
                    label: sheet.tr("Try again", "Повторить")
                    pressAction: function() { sheet.model.retry(); }
                }
            }

            CalyraPrimaryButton {
                objectName: "devices.connectHere"
                visible: !!sheet.model && sheet.model.showConnectHere
                width: parent.width
                enabled: !sheet.busy
                busy: sheet.busy
                label: sheet.tr("Connect this device", "Подключить это устройство")
                pressAction: function() { sheet.model.connectHere(); }
            }

            CalyraText {
                objectName: "devices.empty"
                visible: !!sheet.model && sheet.model.hasSnapshot && sheet.model.devices.length === 0
                width: parent.width
                color: CalyraTheme.textSecondary
                text: sheet.tr("No devices yet", "Устройств пока нет")
            }

            Column {
                objectName: "devices.list"
                visible: !!sheet.model && sheet.model.hasSnapshot
                width: parent.width
                Repeater {
                    model: sheet.model ? sheet.model.devices : []
                    Item {
                        id: row
                        required property var modelData
                        required property int index
                        objectName: "devices.device." + modelData.ref
                        // A row being removed has no parent any more.
                        width: parent ? parent.width : 0
                        height: Math.max(56, texts.height + 20)

                        Rectangle {
                            anchors.top: parent.top
                            width: parent.width
                            height: 1
                            visible: row.index > 0
                            color: CalyraTheme.hairline
                        }
                        Rectangle {
                            id: badge
                            anchors.verticalCenter: parent.verticalCenter
                            width: 36
                            height: 36
                            radius: 8
                            color: CalyraTheme.surfaceHigh
                            CalyraIcon {
                                anchors.centerIn: parent
                                width: 20
                                height: 20
                                name: row.modelData.icon
                                color: CalyraTheme.textSecondary
                            }
                        }
                        Column {
                            id: texts
                            x: badge.width + 12
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - x - (releaseButton.visible ? releaseButton.width + 12 : 0)
                            spacing: 2
                            Row {
                                spacing: 8
                                width: parent.width
                                CalyraText {
                                    width: Math.min(implicitWidth,
                                                    parent.width - (pill.visible ? pill.width + 8 : 0))
                                    maximumLineCount: 2
                                    wrapMode: Text.Wrap
                                    elide: Text.ElideRight
                                    role: "bodyLarge"
                                    text: row.modelData.name
                                }
                                CalyraStatusPill {
                                    id: pill
                                    visible: row.modelData.current
                                    variant: "success"
                                    label: sheet.tr("current", "текущее")
                                }
                            }
                            CalyraText {
                                visible: text !== ""
                                width: parent.width
                                maximumLineCount: 2
                                wrapMode: Text.Wrap
                                elide: Text.ElideRight
                                color: CalyraTheme.textSecondary
                                text: row.modelData.subtitle
                            }
                        }
                        CalyraSecondaryButton {
                            id: releaseButton
                            objectName: "devices.release." + row.modelData.ref
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            visible: row.modelData.canRelease
                            height: Math.max(48, implicitHeight)
                            width: Math.max(48, implicitWidth)
                            enabled: !row.modelData.releasing && row.modelData.releaseEnabled
                            label: row.modelData.releasing ? sheet.tr("Freeing up…", "Освобождаем…")
                                                           : sheet.tr("Free", "Освободить")
                            pressAction: function() {
                                sheet.ask(releaseButton);
                                sheet.model.release(row.modelData.ref);
                            }
                        }
                    }
                }
            }

            CalyraSecondaryButton {
                id: addonButton
                objectName: "devices.addon"
                visible: !!sheet.model && sheet.model.addonPrice !== ""
                width: parent.width
                enabled: !sheet.busy
                label: sheet.tr("Add a place · ", "Добавить место · ")
                       + (sheet.model ? sheet.model.addonPrice : "")
                pressAction: function() {
                    sheet.ask(addonButton);
                    sheet.model.addPlace();
                }
            }

            CalyraSecondaryButton {
                objectName: "devices.changePlan"
                visible: !!sheet.model && sheet.model.canChangePlan
                width: parent.width
                enabled: !sheet.busy
                label: sheet.tr("Change plan", "Сменить тариф")
                pressAction: function() { sheet.model.changePlan(); }
            }
        }
    }
}
