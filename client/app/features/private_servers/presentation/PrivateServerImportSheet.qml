import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// Adding one's own server: first the two ways to bring a configuration in
// (a file or the clipboard), then what will be saved under which name. The
// sheet closes with true once the model holds the named profile, or with
// nothing on "Cancel".
CalyraSheet {
    id: sheet
    objectName: "private-servers.import-sheet"
    signal closeRequested(var result)
    property QtObject model: null
    readonly property var texts: model ? model.texts : ({})
    readonly property bool reviewing: !!model && model.reviewing
    readonly property bool reading: !!model && model.reading

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    // The way in that was last pressed ("Choose configuration file" or
    // "Paste configuration"): disabled while it reads and gone once there is
    // a profile to review, it would take the keyboard focus with it. When
    // the read ends the focus goes on to the name field, or back to that
    // button when nothing was read; "Choose another configuration" hands it
    // back to that button (to the first way in when none was pressed).
    property Item wayIn: null
    // The frame opening the sheet takes the focus to itself (or gives it to
    // the sheet), where no ring shows and no key works: it goes on to the
    // sheet's first control.
    Connections {
        target: sheet.Window.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() {
            const now = sheet.Window.window ? sheet.Window.window.activeFocusItem : null;
            if (now && (now === sheet || now === sheet.parent))
                Qt.callLater(sheet.keepFocus);
        }
    }
    onReadingChanged: Qt.callLater(sheet.keepFocus)
    onReviewingChanged: Qt.callLater(sheet.keepFocus)
    function keepFocus() {
        if (sheet.reading || !sheet.visible)
            return;
        const now = sheet.Window.activeFocusItem;
        if (now && now.visible && now.enabled && now.activeFocusOnTab)
            return;
        if (sheet.reviewing)
            nameField.forceActiveFocus(Qt.TabFocusReason);
        else
            (sheet.wayIn || fileButton).forceActiveFocus(Qt.TabFocusReason);
    }

    function save() {
        if (sheet.model && sheet.model.save())
            sheet.closeRequested(true);
    }

    Column {
        width: parent.width
        spacing: 12

        CalyraText {
            objectName: "private-servers.import-title"
            width: parent.width
            role: "titleLarge"
            text: sheet.model ? sheet.model.title : ""
            Accessible.role: Accessible.Heading
        }

        CalyraText {
            visible: !sheet.reviewing
            width: parent.width
            role: "bodyMedium"
            color: CalyraTheme.textSecondary
            text: sheet.texts.intro || ""
        }
        CalyraSecondaryButton {
            id: fileButton
            objectName: "private-servers.file"
            visible: !sheet.reviewing
            width: parent.width
            label: sheet.texts.chooseFile || ""
            enabled: !sheet.reading
            pressAction: function() {
                sheet.wayIn = fileButton;
                sheet.model.chooseFile(sheet);
            }
        }
        CalyraPrimaryButton {
            id: pasteButton
            objectName: "private-servers.paste"
            visible: !sheet.reviewing
            width: parent.width
            label: sheet.texts.paste || ""
            enabled: !sheet.reading
            pressAction: function() {
                sheet.wayIn = pasteButton;
                sheet.model.paste();
            }
        }

        Column {
            visible: sheet.reviewing
            width: parent.width
            spacing: 8
            CalyraText {
                role: "labelMedium"
                color: CalyraTheme.textSecondary
                text: sheet.texts.serverName || ""
            }
            ServerNameField {
                id: nameField
                objectName: "private-servers.name"
                width: parent.width
                value: sheet.model ? sheet.model.name : ""
                onValueEdited: function(name) { if (sheet.model) sheet.model.name = name }
                onAccepted: sheet.save()
            }
            CalyraText {
                width: parent.width
                role: "labelSmall"
                color: CalyraTheme.textSecondary
                horizontalAlignment: Text.AlignRight
                text: nameField.length + "/80"
            }
            CalyraText {
                objectName: "private-servers.name-error"
                visible: !!sheet.model && sheet.model.nameInvalid
                width: parent.width
                role: "bodySmall"
                color: CalyraTheme.danger
                text: (nameField.holdsHiddenCharacter ? sheet.texts.nameHiddenError
                                                      : sheet.texts.nameError) || ""
            }
            Repeater {
                model: sheet.reviewing ? [
                    { key: "protocol", label: sheet.texts.protocol, value: sheet.model.protocolLabel },
                    { key: "address", label: sheet.texts.serverAddress, value: sheet.model.endpointLabel },
                    { key: "routes", label: sheet.texts.routes, value: sheet.model.routesText },
                    { key: "dns", label: sheet.texts.dns, value: sheet.model.dnsText }
                ] : []
                Column {
                    required property var modelData
                    // A row being removed has no parent any more.
                    width: parent ? parent.width : 0
                    spacing: 2
                    CalyraText {
                        role: "labelMedium"
                        color: CalyraTheme.textSecondary
                        text: modelData.label || ""
                    }
                    TextEdit {
                        objectName: "private-servers.detail." + modelData.key
                        width: parent.width
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        color: CalyraTheme.textPrimary
                        font: CalyraTheme.font("bodyMedium")
                        text: modelData.value || ""
                    }
                }
            }
            CalyraText {
                visible: !!sheet.model && sheet.model.showRoutesNote
                width: parent.width
                role: "bodySmall"
                color: CalyraTheme.textSecondary
                text: sheet.texts.routesNote || ""
            }
            CalyraText {
                width: parent.width
                role: "bodySmall"
                color: CalyraTheme.textSecondary
                text: sheet.texts.keysNote || ""
            }
            CalyraPrimaryButton {
                objectName: "private-servers.save"
                width: parent.width
                label: sheet.texts.save || ""
                pressAction: function() { sheet.save() }
            }
            CalyraSecondaryButton {
                objectName: "private-servers.choose-another"
                width: parent.width
                label: sheet.texts.chooseAnother || ""
                pressAction: function() { sheet.model.chooseAnother() }
            }
        }

        CalyraProgressRing {
            visible: sheet.reading
            width: 32
            height: 32
        }

        CalyraText {
            objectName: "private-servers.import-error"
            visible: text !== ""
            width: parent.width
            role: "bodyMedium"
            color: CalyraTheme.danger
            text: sheet.model ? sheet.model.errorText : ""
        }

        CalyraSecondaryButton {
            objectName: "private-servers.cancel"
            width: parent.width
            label: sheet.texts.cancel || ""
            enabled: !sheet.reading
            pressAction: function() { sheet.closeRequested(null) }
        }
    }
}
