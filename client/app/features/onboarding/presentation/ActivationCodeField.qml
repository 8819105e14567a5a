import QtQuick
import Quellmark.UiKit

// The single-line field activation codes are typed into. White space is
// refused whether typed or pasted; the keyboard is asked for capitals but the
// text keeps the case it was typed in. `changeAction(text)` runs on every
// edit, `submitAction()` on the keyboard's done key; `errorText` (empty for
// none) shows below the field in up to three lines. `fieldEnabled` false
// disables the whole field (the card passes false while a code is being
// submitted). The field is a Tab stop; `takeFocus()` puts the focus in it.
Item {
    id: field
    property alias text: input.text
    property var changeAction: null
    property var submitAction: null
    property string errorText: ""
    property bool fieldEnabled: true
    // The prefix and two sample groups.
    property string hint: "QM-XXXX-XXXX"

    readonly property bool hasError: errorText !== ""
    readonly property string monoFamily: CalyraTheme.font("dataMono").family

    // The text without any white space, and where the cursor lands in it.
    function stripWhiteSpace() {
        const before = input.text;
        const cleaned = before.replace(/\s/g, "");
        if (cleaned === before)
            return;
        const cursor = before.slice(0, input.cursorPosition).replace(/\s/g, "").length;
        input.text = cleaned;
        input.cursorPosition = cursor;
    }

    // Puts the keyboard focus in the field, ready for typing.
    function takeFocus() {
        input.forceActiveFocus();
    }

    enabled: fieldEnabled
    implicitWidth: 360
    implicitHeight: box.height + (hasError ? errorLabel.height + 6 : 0)

    CalyraShape {
        id: box
        width: field.width
        height: 56
        radius: 14
        color: CalyraTheme.surfaceRaised
        borderWidth: input.activeFocus || field.hasError ? 1.5 : 1
        borderColor: field.hasError ? CalyraTheme.danger
            : input.activeFocus ? CalyraTheme.accent : CalyraTheme.outline
        opacity: field.enabled ? 1 : 0.5

        TextInput {
            id: input
            objectName: "codeInput"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            verticalAlignment: TextInput.AlignVCenter
            horizontalAlignment: TextInput.AlignHCenter
            clip: true
            enabled: field.enabled
            activeFocusOnTab: enabled
            color: CalyraTheme.textPrimary
            selectionColor: CalyraTheme.accentSoft
            selectedTextColor: CalyraTheme.textPrimary
            font.family: field.monoFamily
            font.pixelSize: 18
            font.weight: Font.Medium
            font.letterSpacing: 2.52
            inputMethodHints: Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText
            // The one node a screen reader meets is the focused input itself,
            // with the field's name and its error; the hint and error texts
            // are not read again as nodes of their own.
            Accessible.role: Accessible.EditableText
            Accessible.name: "Activation code"
            Accessible.description: field.errorText
            onTextEdited: {
                field.stripWhiteSpace();
                if (field.changeAction)
                    field.changeAction(input.text);
            }
            onAccepted: {
                if (field.submitAction)
                    field.submitAction();
            }
        }
        Text {
            objectName: "hint"
            anchors.centerIn: parent
            visible: input.text === ""
            text: field.hint
            color: CalyraTheme.textTertiary
            font.family: field.monoFamily
            font.pixelSize: 15
            font.weight: Font.Normal
            font.letterSpacing: 0.6
            Accessible.ignored: true
        }
    }
    Text {
        id: errorLabel
        objectName: "error"
        visible: field.hasError
        y: box.height + 6
        width: field.width
        leftPadding: 4
        rightPadding: 4
        text: field.errorText
        color: CalyraTheme.danger
        font: CalyraTheme.font("bodySmall")
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        Accessible.ignored: true
    }
}
