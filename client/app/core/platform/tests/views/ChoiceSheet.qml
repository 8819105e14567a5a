import QtQuick
import Quellmark.UiKit

// A sheet with one answer, "Choose", which closes it with "chosen".
CalyraSheet {
    id: sheet
    objectName: "choiceSheet"
    signal closeRequested(var result)
    leftInset: 24
    rightInset: 24
    bottomInset: 24
    focus: true

    CalyraPrimaryButton {
        objectName: "choose"
        width: parent.width
        label: "Choose"
        pressAction: function() { sheet.closeRequested("chosen"); }
    }
}
