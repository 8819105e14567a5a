import QtQuick
import Quellmark.UiKit

// The person's sites: the "Via VPN" and "Direct" groups, edited by typing,
// pasting, presets and removal. Every edit goes through `sheetModel`, which
// parses it as the stored rules will be; the sheet closes with true once the
// model accepted a save (the caller takes the rules from the model). The
// field, "+" and every entry's remove button are Tab stops that Enter and
// Space work.
CalyraSheet {
    id: sheet
    objectName: "siteRules.sheet"
    signal closeRequested(var result)
    property var l10n: typeof appLocalizations !== "undefined" ? appLocalizations : null
    readonly property bool russian: !!l10n && l10n.isRussian
    property var sheetModel: null

    readonly property bool onlySelected: !!sheetModel && sheetModel.onlySelected
    readonly property var vpnSites: !!sheetModel ? sheetModel.vpnSites : []
    readonly property var directSites: !!sheetModel && !onlySelected ? sheetModel.directSites : []

    function tr(english, russian) { return sheet.russian ? russian : english; }
    function add() {
        sheetModel.input = input.text;
        sheetModel.addTyped();
        input.text = sheetModel.input;
    }
    // "+" pressed by a key: the focus goes back to the field, where the
    // next site is typed (and Return adds it).
    function addByKey() {
        add();
        input.forceActiveFocus(Qt.TabFocusReason);
    }
    function save() {
        if (sheetModel.save())
            closeRequested(true);
    }

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    // One group's title and its entry rows.
    component Group: Column {
        id: group
        property string title
        property var entries: []
        property var removeAction: null
        property string keyPrefix
        width: parent ? parent.width : 0
        visible: entries.length > 0
        CalyraText {
            width: parent.width
            topPadding: 16
            bottomPadding: 4
            role: "labelLarge"
            color: CalyraTheme.textSecondary
            text: group.title
        }
        Repeater {
            id: rows
            model: group.entries
            CalyraSettingsRow {
                id: entryRow
                required property string modelData
                required property int index
                objectName: group.keyPrefix + modelData
                width: parent ? parent.width : 0
                icon: "globe"
                title: sheet.sheetModel ? sheet.sheetModel.displayText(modelData) : modelData
                trailing: Item {
                    id: removeButton
                    objectName: entryRow.objectName + ".remove"
                    implicitWidth: 32
                    implicitHeight: 32
                    activeFocusOnTab: true
                    function press() {
                        // The row goes with its button: the keyboard goes on
                        // from the entry now in its place.
                        const owner = group;
                        const keyboard = removeButton.activeFocus;
                        const at = entryRow.index;
                        owner.removeAction(entryRow.modelData);
                        if (keyboard)
                            Qt.callLater(owner.focusAfterRemoval, at);
                    }
                    Keys.onReturnPressed: press()
                    Keys.onEnterPressed: press()
                    Keys.onSpacePressed: press()
                    Accessible.role: Accessible.Button
                    Accessible.name: sheet.tr("Remove", "Удалить")
                    Accessible.focusable: true
                    Accessible.onPressAction: press()
                    CalyraIcon {
                        anchors.centerIn: parent
                        width: 18
                        height: 18
                        name: "close"
                        color: CalyraTheme.textSecondary
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: removeButton.press()
                    }
                    CalyraFocusRing { radius: 16 }
                }
            }
        }

        // After a removal by keyboard: the remove button of the entry now at
        // `index` (or the last one), else the site field.
        function focusAfterRemoval(index) {
            const count = rows.count;
            const row = count > 0 ? rows.itemAt(Math.min(index, count - 1)) : null;
            if (row && row.trailing)
                row.trailing.forceActiveFocus(Qt.TabFocusReason);
            else
                input.forceActiveFocus(Qt.TabFocusReason);
        }
    }

    Column {
        width: parent.width
        spacing: 12

        CalyraText {
            objectName: "siteRules.title"
            width: parent.width
            role: "titleLarge"
            text: sheet.tr("Sites", "Сайты")
            Accessible.role: Accessible.Heading
        }

        Row {
            objectName: "siteRules.mode"
            spacing: 8
            CalyraChoiceChip {
                objectName: "siteRules.mode.exceptions"
                label: sheet.tr("Exceptions", "Исключения")
                checked: !sheet.onlySelected
                pressAction: function() { sheet.sheetModel.onlySelected = false; }
            }
            CalyraChoiceChip {
                objectName: "siteRules.mode.onlySelected"
                label: sheet.tr("Only these", "Только эти")
                checked: sheet.onlySelected
                pressAction: function() { sheet.sheetModel.onlySelected = true; }
            }
        }
        CalyraText {
            objectName: "siteRules.onlyCaption"
            visible: sheet.onlySelected
            width: parent.width
            role: "bodySmall"
            color: CalyraTheme.textSecondary
            text: sheet.tr("Everything else goes direct", "Остальное — напрямую")
        }

        Flow {
            width: parent.width
            spacing: 8
            Repeater {
                model: sheet.sheetModel ? sheet.sheetModel.presets : []
                CalyraChoiceChip {
                    required property var modelData
                    objectName: "siteRules.preset." + modelData.id
                    label: modelData.label
                    pressAction: function() { sheet.sheetModel.applyPreset(modelData.id); }
                }
            }
        }

        // A little short of the sheet's edge, so the "+" button's ring,
        // which stands 3 outside the button, is not cut by the sheet.
        Row {
            width: parent.width - 3
            spacing: 8
            CalyraShape {
                id: field
                width: parent.width - (directChip.visible ? directChip.width + 8 : 0)
                       - addButton.width - 8
                height: 48
                radius: 14
                color: CalyraTheme.surfaceRaised
                borderWidth: input.activeFocus ? 1.5 : 1
                borderColor: input.activeFocus ? CalyraTheme.accent : CalyraTheme.outline
                CalyraText {
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    visible: input.text === ""
                    role: "bodyLarge"
                    color: CalyraTheme.textTertiary
                    text: sheet.tr("site.com or IP", "сайт.ru или IP")
                    exposed: false
                }
                TextInput {
                    id: input
                    objectName: "siteRules.input"
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    verticalAlignment: TextInput.AlignVCenter
                    clip: true
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText
                                      | Qt.ImhNoAutoUppercase
                    color: CalyraTheme.textPrimary
                    selectionColor: CalyraTheme.accentSoft
                    selectedTextColor: CalyraTheme.textPrimary
                    font: CalyraTheme.font("bodyLarge")
                    activeFocusOnTab: true
                    Accessible.role: Accessible.EditableText
                    Accessible.name: sheet.tr("site.com or IP", "сайт.ru или IP")
                    onAccepted: sheet.add()
                }
            }
            CalyraChoiceChip {
                id: directChip
                objectName: "siteRules.direct"
                anchors.verticalCenter: parent.verticalCenter
                visible: !sheet.onlySelected
                label: sheet.tr("Direct", "Напрямую")
                checked: !!sheet.sheetModel && sheet.sheetModel.addAsDirect
                pressAction: function() {
                    sheet.sheetModel.addAsDirect = !sheet.sheetModel.addAsDirect;
                }
            }
            CalyraShape {
                id: addButton
                objectName: "siteRules.add"
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: 40
                radius: 20
                color: CalyraTheme.accent
                activeFocusOnTab: true
                Keys.onReturnPressed: sheet.addByKey()
                Keys.onEnterPressed: sheet.addByKey()
                Keys.onSpacePressed: sheet.addByKey()
                Accessible.role: Accessible.Button
                Accessible.name: sheet.tr("Add", "Добавить")
                Accessible.focusable: true
                Accessible.onPressAction: sheet.add()
                CalyraText {
                    anchors.centerIn: parent
                    role: "titleLarge"
                    text: "+"
                    color: CalyraTheme.onAccent
                    exposed: false
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: sheet.add()
                }
                CalyraFocusRing {
                    x: -3
                    y: -3
                    width: addButton.width + 6
                    height: addButton.height + 6
                    radius: height / 2
                }
            }
        }
        CalyraText {
            objectName: "siteRules.error"
            visible: !!sheet.sheetModel && sheet.sheetModel.errorText.length > 0
            width: parent.width
            role: "bodySmall"
            color: CalyraTheme.danger
            text: sheet.sheetModel ? sheet.sheetModel.errorText : ""
        }

        Group {
            objectName: "siteRules.vpnGroup"
            title: sheet.tr("Via VPN", "Через VPN")
            entries: sheet.vpnSites
            keyPrefix: "siteRules.vpn."
            removeAction: function(entry) { sheet.sheetModel.removeVpn(entry); }
        }
        Group {
            objectName: "siteRules.directGroup"
            title: sheet.tr("Direct", "Напрямую")
            entries: sheet.directSites
            keyPrefix: "siteRules.directEntry."
            removeAction: function(entry) { sheet.sheetModel.removeDirect(entry); }
        }

        Row {
            spacing: 8
            CalyraSecondaryButton {
                objectName: "siteRules.paste"
                label: sheet.tr("Paste", "Вставить")
                pressAction: function() { sheet.sheetModel.paste(); }
            }
            CalyraSecondaryButton {
                objectName: "siteRules.copy"
                visible: !!sheet.sheetModel && sheet.sheetModel.canCopy
                label: sheet.tr("Copy", "Скопировать")
                pressAction: function() { sheet.sheetModel.copy(); }
            }
        }

        CalyraPrimaryButton {
            objectName: "siteRules.save"
            width: parent.width
            label: sheet.tr("Save", "Сохранить")
            pressAction: function() { sheet.save(); }
        }
    }
}
