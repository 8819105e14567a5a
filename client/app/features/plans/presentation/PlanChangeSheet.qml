import QtQuick
import Quellmark.UiKit

// The sheet in which a person who has a plan confirms the switch to the plan
// chosen in the picker. `model` (PlanChangeSheetModel) loads the quote after
// the first frame, holds the texts and decides; the sheet closes with what
// the model closes with.
CalyraSheet {
    id: sheet
    objectName: "planChange.sheet"
    signal closeRequested(var result)
    property var model: null
    readonly property bool russian: !!model && model.russian
    readonly property int resize: CalyraTheme.motionReduced ? 120 : 220

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Connections {
        target: sheet.model
        function onCloseRequested(result) { sheet.closeRequested(result); }
    }
    Component.onCompleted: if (model) Qt.callLater(function() { sheet.model.start(); })

    Column {
        width: parent.width
        spacing: 0

        CalyraText {
            objectName: "planChange.title"
            width: parent.width
            role: "titleLarge"
            text: sheet.model ? sheet.model.title : ""
            Accessible.role: Accessible.Heading
        }
        Item { width: 1; height: 16 }

        Item {
            id: body
            width: parent.width
            clip: true
            height: sheet.model && sheet.model.hasQuote ? quoteBody.implicitHeight : 96
            Behavior on height { NumberAnimation { duration: sheet.resize; easing.type: Easing.OutCubic } }

            CalyraProgressRing {
                objectName: "planChange.loading"
                anchors.centerIn: parent
                visible: !!sheet.model && !sheet.model.hasQuote && !sheet.model.failed
            }
            CalyraText {
                objectName: "planChange.failed"
                anchors.centerIn: parent
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                visible: !!sheet.model && !sheet.model.hasQuote && sheet.model.failed
                role: "bodyMedium"
                color: CalyraTheme.danger
                text: sheet.russian ? "Не получилось. Попробуйте ещё раз"
                                    : "Something went wrong. Try again"
            }
            Column {
                id: quoteBody
                width: parent.width
                spacing: 6
                visible: !!sheet.model && sheet.model.hasQuote
                CalyraText {
                    objectName: "planChange.headline"
                    width: parent.width
                    role: "headlineSmall"
                    text: sheet.model ? sheet.model.headline : ""
                }
                Repeater {
                    model: sheet.model ? sheet.model.lines : []
                    CalyraText {
                        required property string modelData
                        width: quoteBody.width
                        role: "bodyMedium"
                        color: CalyraTheme.textSecondary
                        text: modelData
                    }
                }
                CalyraText {
                    objectName: "planChange.status"
                    width: parent.width
                    visible: !!sheet.model && (sheet.model.failed || sheet.model.priceUpdated)
                    role: "bodyMedium"
                    color: sheet.model && sheet.model.failed ? CalyraTheme.danger : CalyraTheme.accent
                    text: sheet.model && sheet.model.failed
                          ? (sheet.russian ? "Не получилось. Попробуйте ещё раз"
                                           : "Something went wrong. Try again")
                          : (sheet.russian ? "Цена обновилась" : "The price was updated")
                }
            }
        }
        Item { width: 1; height: 20 }
        CalyraPrimaryButton {
            objectName: "planChange.confirm"
            width: parent.width
            enabled: !!sheet.model && !sheet.model.busy
            busy: !!sheet.model && sheet.model.busy && !sheet.model.failed
            label: sheet.model ? sheet.model.buttonText : ""
            pressAction: function() { sheet.model.press(); }
        }
    }
}
