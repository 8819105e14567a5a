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
            objectName: "private-servers.file"
            visible: !sheet.reviewing
            width: parent.width
            label: sheet.texts.chooseFile || ""
            enabled: !sheet.reading
            pressAction: function() { sheet.model.chooseFile(sheet) }
        }
        CalyraPrimaryButton {
            objectName: "private-servers.paste"
            visible: !sheet.reviewing
            width: parent.width
            label: sheet.texts.paste || ""
            enabled: !sheet.reading
            pressAction: function() { sheet.model.paste() }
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
            TextField {
                id: nameField
                objectName: "private-servers.name"
                width: parent.width
                maximumLength: 80
                text: sheet.model ? sheet.model.name : ""
                onTextEdited: if (sheet.model) sheet.model.name = text
                onAccepted: sheet.save()
                inputMethodHints: Qt.ImhNoPredictiveText
                color: CalyraTheme.textPrimary
                font: CalyraTheme.font("bodyLarge")
                padding: 12
                background: Rectangle {
                    radius: 12
                    color: CalyraTheme.surface
                    border.color: parent.activeFocus ? CalyraTheme.accent : CalyraTheme.textSecondary
                }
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
                text: sheet.texts.nameError || ""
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
