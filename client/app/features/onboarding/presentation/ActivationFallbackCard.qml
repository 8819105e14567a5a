import QtQuick
import Quellmark.UiKit

// The activation code card: the title naming the service's bot, in TV mode
// the remote-control entry, the code field, the import buttons the product
// allows, "Activate code", and after a device-limit refusal the list of
// devices to replace.
CalyraShape {
    id: card
    objectName: "onboarding.activationFallback"
    property QtObject model: null
    property var tvPairingPanel: null
    readonly property bool russian: model ? model.russian : false
    readonly property bool submitting: model ? model.codeSubmitting : false
    readonly property var limit: model ? model.activationDeviceLimit : ({})
    signal tvDialogRequested()

    function tr(english, russianText) {
        return card.russian ? russianText : english;
    }

    // Opened at the person's request, the card is there to take a code:
    // the field has the focus at once, so typing goes into it. In TV mode
    // the card is open from the start and the pairing panel keeps the focus.
    onVisibleChanged: {
        if (visible && !(model && model.tvMode))
            field.takeFocus();
    }

    height: column.height + 32
    radius: 16
    color: CalyraTheme.surface

    Column {
        id: column
        x: 16
        y: 16
        width: card.width - 32

        TvPairingPanel {
            width: parent.width
            visible: card.model && card.model.tvMode && card.tvPairingPanel !== null
            model: card.tvPairingPanel
        }
        Item { width: 1; height: 14; visible: card.model && card.model.tvMode && card.tvPairingPanel !== null }
        CalyraText {
            width: parent.width
            role: "titleMedium"
            text: card.tr("Code from the Telegram bot", "Код из Telegram-бота")
        }
        Item { width: 1; height: 4 }
        CalyraText {
            width: parent.width
            role: "bodySmall"
            color: CalyraTheme.textSecondary
            text: card.model ? card.tr("Paste the code from " + card.model.botHandle + " or scan its QR.",
                                       "Вставьте код из " + card.model.botHandle + " или отсканируйте QR.")
                             : ""
        }
        Item { width: 1; height: 12 }
        CalyraSecondaryButton {
            objectName: "onboarding.tvPopupCodeEdit"
            width: parent.width
            visible: card.model && card.model.tvMode
            icon: "settings"
            label: card.model ? card.model.tvCodeButtonLabel : ""
            pressAction: !card.submitting ? function() { card.tvDialogRequested() } : null
        }
        Item { width: 1; height: 10; visible: card.model && card.model.tvMode }
        ActivationCodeField {
            id: field
            objectName: "onboarding.activationCodeField"
            width: parent.width
            fieldEnabled: !card.submitting
            errorText: card.model ? card.model.codeErrorText : ""
            changeAction: function(text) { card.model.codeEdited(text) }
            submitAction: function() { card.model.submitCode() }
            Connections {
                target: card.model
                function onCodeTextChanged() {
                    if (field.text !== card.model.codeText) field.text = card.model.codeText;
                }
            }
        }
        Item { width: 1; height: 10; visible: imports.visible }
        Row {
            id: imports
            width: parent.width
            spacing: 8
            visible: card.model && (card.model.hasQrImport || card.model.hasPhotoImport)
            CalyraSecondaryButton {
                objectName: "onboarding.qrImportFromClipboard"
                visible: card.model && card.model.hasQrImport
                width: (imports.width - (card.model && card.model.hasPhotoImport ? 8 : 0))
                       / (card.model && card.model.hasPhotoImport ? 2 : 1)
                label: card.tr("Scan QR code", "Сканировать QR")
                pressAction: null
            }
            CalyraSecondaryButton {
                objectName: "onboarding.photoImportFromClipboard"
                visible: card.model && card.model.hasPhotoImport
                width: (imports.width - (card.model && card.model.hasQrImport ? 8 : 0))
                       / (card.model && card.model.hasQrImport ? 2 : 1)
                label: card.tr("Choose photo", "Выбрать фото")
                pressAction: null
            }
        }
        Item { width: 1; height: 10 }
        CalyraSecondaryButton {
            objectName: "onboarding.activateCode"
            width: parent.width
            label: card.model ? card.model.activateButtonLabel : ""
            pressAction: !card.submitting ? function() { card.model.submitCode() } : null
        }
        Item { width: 1; height: 12; visible: limitList.visible }
        CalyraShape {
            id: limitList
            objectName: "onboarding.deviceLimitRecovery"
            width: parent.width
            visible: card.limit.title !== undefined
            height: visible ? limitColumn.height + 24 : 0
            radius: 12
            color: CalyraTheme.toneSoft(CalyraTheme.danger)
            Column {
                id: limitColumn
                x: 12
                y: 12
                width: limitList.width - 24
                CalyraText {
                    width: parent.width
                    text: card.limit.title || ""
                    size: 13
                    weight: Font.Bold
                }
                Item { width: 1; height: 4 }
                CalyraText {
                    width: parent.width
                    role: "bodySmall"
                    size: 12
                    color: CalyraTheme.textSecondary
                    text: card.limit.count || ""
                }
                Item { width: 1; height: 2; visible: limitExternal.visible }
                CalyraText {
                    id: limitExternal
                    width: parent.width
                    role: "bodySmall"
                    size: 12
                    color: CalyraTheme.textSecondary
                    visible: text !== ""
                    text: card.limit.external || ""
                }
                CalyraText {
                    width: parent.width
                    role: "bodySmall"
                    size: 12
                    weight: card.limit.hintDanger ? Font.DemiBold : 0
                    color: card.limit.hintDanger ? CalyraTheme.danger : CalyraTheme.textSecondary
                    visible: text !== ""
                    text: card.limit.hint || ""
                }
                Item { width: 1; height: 8 }
                CalyraPrimaryButton {
                    objectName: "onboarding.activationManageDevices"
                    width: parent.width
                    visible: !!card.limit.canManageDevices
                    label: card.limit.manageLabel || ""
                    pressAction: !card.limit.busy ? function() { card.model.manageDevices() } : null
                }
                Item { width: 1; height: 4; visible: !!card.limit.canManageDevices }
                Column {
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: card.limit.devices || []
                        delegate: Column {
                            id: row
                            required property var modelData
                            width: limitColumn.width
                            spacing: 4
                            CalyraText {
                                width: parent.width
                                role: "bodySmall"
                                size: 12
                                text: row.modelData.label
                            }
                            CalyraSecondaryButton {
                                objectName: "onboarding.replaceDevice." + row.modelData.deviceId
                                label: row.modelData.buttonLabel
                                pressAction: !card.limit.busy
                                             ? function() { card.model.replaceDevice(row.modelData.deviceId) } : null
                            }
                        }
                    }
                }
            }
        }
    }
}
