import QtQuick
import Quellmark.UiKit

// The dialog for typing an activation code with a TV remote: the field
// starts with the card's text; "Confirm" (or the field's done key) closes
// with the text, "Cancel" without a result.
Item {
    id: dialog
    property bool russian: false
    signal confirmed(string text)
    visible: false

    function open(text) {
        dialogField.text = text;
        visible = true;
    }
    function close(withResult) {
        const text = dialogField.text;
        visible = false;
        if (withResult)
            confirmed(text);
    }
    function tr(english, russianText) {
        return dialog.russian ? russianText : english;
    }

    Rectangle {
        anchors.fill: parent
        color: CalyraTheme.alpha("black", 120)
        MouseArea { anchors.fill: parent }
    }
    CalyraShape {
        objectName: "onboarding.tvCodeDialog"
        anchors.centerIn: parent
        width: Math.min(420 + 48, dialog.width - 32)
        height: box.height + 48
        radius: 16
        color: CalyraTheme.surfaceRaised
        Column {
            id: box
            x: 24
            y: 24
            width: parent.width - 48
            spacing: 12
            CalyraText {
                width: parent.width
                role: "titleLarge"
                text: dialog.tr("Enter code with TV remote", "Ввод кода с пульта ТВ")
            }
            CalyraText {
                width: parent.width
                role: "bodySmall"
                color: CalyraTheme.textSecondary
                text: dialog.tr("Enter the activation code or setup link from your account or Telegram bot.",
                                "Введите код активации или ссылку настройки из личного кабинета или Telegram-бота.")
            }
            ActivationCodeField {
                id: dialogField
                objectName: "onboarding.tvDialogActivationCodeField"
                width: parent.width
                submitAction: function() { dialog.close(true) }
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                CalyraSecondaryButton {
                    objectName: "onboarding.tvCodeDialogCancel"
                    label: dialog.tr("Cancel", "Отмена")
                    pressAction: function() { dialog.close(false) }
                }
                CalyraPrimaryButton {
                    objectName: "onboarding.tvCodeDialogSubmit"
                    label: dialog.tr("Confirm", "Подтвердить")
                    pressAction: function() { dialog.close(true) }
                }
            }
        }
    }
}
