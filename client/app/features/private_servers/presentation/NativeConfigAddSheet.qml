import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// Asking the backend for a new router or TV configuration: the kind, a name
// (the kind's default when left empty) and "Create". A refusal shows its
// reason under the name and keeps everything as it is, so "Create" again
// repeats the same request. Closes with true once the configuration is
// issued.
CalyraSheet {
    id: sheet
    objectName: "routers.add-sheet"
    signal closeRequested(var result)
    property QtObject model: null
    readonly property var texts: model ? model.texts : ({})
    readonly property bool busy: !!model && model.busy

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Connections {
        target: sheet.model
        function onFinished() { sheet.closeRequested(true) }
    }

    // The frame opening the sheet takes the focus to itself (or gives it to
    // the sheet), where typing goes nowhere: it goes on to the name field, so
    // a name typed right after "Add" is the name asked for.
    Connections {
        target: sheet.Window.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() {
            const now = sheet.Window.window ? sheet.Window.window.activeFocusItem : null;
            if (now && (now === sheet || now === sheet.parent))
                Qt.callLater(sheet.focusName);
        }
    }
    function focusName() {
        const now = sheet.Window.activeFocusItem;
        if (sheet.visible && (now === sheet || now === sheet.parent))
            nameField.forceActiveFocus(Qt.TabFocusReason);
    }

    Column {
        width: parent.width
        spacing: 16

        Row {
            objectName: "routers.protocol"
            spacing: 8
            Repeater {
                model: [
                    { value: "awg", icon: "router", label: sheet.texts.router || "" },
                    { value: "vless", icon: "tv", label: sheet.texts.tv || "" }
                ]
                CalyraChoiceChip {
                    required property var modelData
                    objectName: "routers.protocol." + modelData.value
                    label: modelData.label
                    icon: modelData.icon
                    checked: !!sheet.model && sheet.model.protocol === modelData.value
                    enabled: !sheet.busy
                    pressAction: function() { sheet.model.protocol = modelData.value }
                }
            }
        }

        Column {
            width: parent.width
            spacing: 6
            CalyraText {
                role: "labelMedium"
                color: CalyraTheme.textSecondary
                text: sheet.texts.name || ""
            }
            TextField {
                id: nameField
                objectName: "routers.name"
                width: parent.width
                maximumLength: 80
                placeholderText: sheet.model ? sheet.model.nameHint : ""
                text: sheet.model ? sheet.model.name : ""
                onTextEdited: if (sheet.model) sheet.model.name = text
                onAccepted: if (!sheet.busy) sheet.model.create()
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
                objectName: "routers.error"
                visible: !!sheet.model && sheet.model.errorText !== ""
                width: parent.width
                role: "bodySmall"
                color: CalyraTheme.danger
                text: sheet.model ? sheet.model.errorText : ""
            }
        }

        CalyraPrimaryButton {
            objectName: "routers.create"
            width: parent.width
            label: sheet.texts.create || ""
            busy: sheet.busy
            enabled: !sheet.busy
            pressAction: function() { sheet.model.create() }
        }
    }
}
