import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// The e-mail trial sheet (EmailTrialSheetModel as `model`), a modal sheet at
// the bottom of the window: the title, the e-mail step or the code step, the
// error text and the primary button. The model computes every text and
// state; this view draws them and hands the person's actions back. Escape
// and a press on the dimmed window close it; a successful trial closes it too.
Popup {
    id: popup
    property var model: null
    readonly property var texts: model ? model.texts : ({})
    readonly property bool busy: !!model && model.busy

    modal: true
    focus: true
    padding: 0
    width: parent ? Math.min(parent.width, 560) : 0
    x: parent ? (parent.width - width) / 2 : 0
    height: Math.min(sheet.implicitHeight, parent ? parent.height * 0.92 : sheet.implicitHeight)
    y: parent ? parent.height - height : 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Item {}
    Overlay.modal: Rectangle { color: CalyraTheme.barrier }

    component TextAction: Item {
        id: action
        property string label
        property var pressAction: null
        implicitWidth: Math.max(48, actionText.implicitWidth + 16)
        implicitHeight: 48
        activeFocusOnTab: enabled
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.onPressAction: if (enabled && pressAction) pressAction()
        Keys.onReturnPressed: if (enabled && pressAction) pressAction()
        CalyraText {
            id: actionText
            anchors.centerIn: parent
            role: "labelLarge"
            text: action.label
            wrapMode: Text.NoWrap
            color: action.enabled ? CalyraTheme.accent : CalyraTheme.textTertiary
            exposed: false
        }
        MouseArea {
            anchors.fill: parent
            enabled: action.enabled
            onClicked: if (action.pressAction) action.pressAction()
        }
    }

    component Field: CalyraShape {
        id: box
        property alias input: input
        property string label
        width: parent ? parent.width : 0
        height: 56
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
            text: box.label
            exposed: false
        }
        TextInput {
            id: input
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            verticalAlignment: TextInput.AlignVCenter
            clip: true
            color: CalyraTheme.textPrimary
            selectionColor: CalyraTheme.accentSoft
            selectedTextColor: CalyraTheme.textPrimary
            font: CalyraTheme.font("bodyLarge")
            Accessible.role: Accessible.EditableText
            Accessible.name: box.label
        }
    }

    CalyraSheet {
        id: sheet
        width: popup.width
        height: popup.height
        leftInset: 24
        rightInset: 24
        bottomInset: 24
        scrollable: true
        maximumHeight: popup.parent ? popup.parent.height * 0.92 : Infinity

        Column {
            width: parent.width
            spacing: 16

            CalyraText {
                objectName: "emailTrial.title"
                width: parent.width
                role: "headlineSmall"
                text: popup.texts.title || ""
                Accessible.role: Accessible.Heading
            }

            // The e-mail step.
            Field {
                id: emailField
                objectName: "emailTrial.email"
                visible: !!popup.model && !popup.model.codeStep
                label: popup.texts.emailLabel || ""
                input.text: popup.model ? popup.model.emailText : ""
                input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                input.enabled: !popup.busy
                input.onTextEdited: popup.model.emailText = input.text
                input.onAccepted: popup.model.send()
                onVisibleChanged: if (visible) input.forceActiveFocus()
                Component.onCompleted: if (visible) input.forceActiveFocus()
            }

            // The code step.
            CalyraText {
                objectName: "emailTrial.sent"
                visible: !!popup.model && popup.model.codeStep
                width: parent.width
                role: "bodyLarge"
                color: CalyraTheme.textSecondary
                text: popup.texts.sent || ""
            }
            Field {
                objectName: "emailTrial.code"
                visible: !!popup.model && popup.model.codeStep
                label: popup.texts.codeLabel || ""
                input.text: popup.model ? popup.model.codeText : ""
                input.inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                input.onTextEdited: popup.model.codeText = input.text
                input.onAccepted: popup.model.submitCode()
            }
            Row {
                visible: !!popup.model && popup.model.codeStep
                spacing: 8
                TextAction {
                    objectName: "emailTrial.changeEmail"
                    label: popup.texts.changeAddress || ""
                    enabled: !popup.busy
                    pressAction: function() { popup.model.changeAddress() }
                }
                TextAction {
                    objectName: "emailTrial.resend"
                    visible: !!popup.model && popup.model.resendVisible
                    label: popup.texts.resend || ""
                    enabled: !!popup.model && popup.model.resendEnabled
                    pressAction: function() { popup.model.send() }
                }
            }

            // Announced when it changes in place.
            CalyraLiveRegion {
                readonly property string text: popup.model ? popup.model.errorText : ""
                visible: text !== ""
                width: parent.width
                height: visible ? errorLabel.height : 0
                announcementKey: text
                label: text
                CalyraText {
                    id: errorLabel
                    objectName: "emailTrial.error"
                    width: parent.width
                    role: "bodyMedium"
                    color: CalyraTheme.danger
                    text: parent.text
                    exposed: false
                }
            }

            CalyraPrimaryButton {
                objectName: "emailTrial.primary"
                width: parent.width
                label: popup.texts.primary || ""
                busy: popup.busy
                pressAction: popup.model
                    ? (popup.model.codeStep ? function() { popup.model.submitCode() }
                                            : function() { popup.model.send() })
                    : null
            }
        }
    }

    Connections {
        target: popup.model
        function onCloseRequested() { Qt.callLater(popup.close); }
    }
}
