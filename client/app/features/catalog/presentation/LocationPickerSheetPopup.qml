import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// The modal sheet of the managed picker flow: the picker at the bottom of
// the window, at most 92 % of its height, closing itself with the committed
// code. Escape and a press on the dimmed window dismiss it, except while a
// save runs: the refusal is checked at the moment of the request.
Popup {
    id: popup
    property var model: null

    function dismiss() {
        if (popup.model && popup.model.canDismiss())
            popup.close();
    }

    modal: true
    focus: true
    padding: 0
    width: parent ? parent.width : 0
    height: Math.min(sheet.implicitHeight, parent ? parent.height * 0.92 : sheet.implicitHeight)
    y: parent ? parent.height - height : 0
    closePolicy: Popup.NoAutoClose
    background: Item {}
    Overlay.modal: Rectangle {
        color: CalyraTheme.barrier
        MouseArea {
            anchors.fill: parent
            onClicked: popup.dismiss()
        }
    }

    LocationPickerSheet {
        id: sheet
        width: popup.width
        height: popup.height
        model: popup.model
        maximumHeight: popup.parent ? popup.parent.height * 0.92 : Infinity
        focus: true
        Keys.onEscapePressed: popup.dismiss()
    }
    Connections {
        target: popup.model
        // After the flow has heard the committed code.
        function onCloseRequested() { Qt.callLater(popup.close); }
    }
    onClosed: if (popup.model) popup.model.reportSheetClosed()
}
