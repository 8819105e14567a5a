import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// The modal sheet of the managed picker flow: the picker at the bottom of
// the window, at most 92 % of its height, closing itself with the committed
// code. It refuses to be dismissed while a save runs.
Popup {
    id: popup
    property var model: null

    parent: Overlay.overlay
    modal: true
    padding: 0
    width: parent ? parent.width : 0
    height: Math.min(sheet.implicitHeight, parent ? parent.height * 0.92 : sheet.implicitHeight)
    y: parent ? parent.height - height : 0
    closePolicy: model && model.saving ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Item {}

    LocationPickerSheet {
        id: sheet
        width: popup.width
        height: popup.height
        model: popup.model
        maximumHeight: popup.parent ? popup.parent.height * 0.92 : Infinity
    }
    Connections {
        target: popup.model
        function onCloseRequested() { popup.close(); }
    }
    onClosed: if (popup.model) popup.model.reportSheetClosed()
}
