import QtQuick
import Quellmark.UiKit

// Asks before the updater downloads and installs a file: the route page
// gives the title, the body (what is installed, from where, and the
// checks) and both labels. "Cancel" answers false, the filled button true.
CalyraSheet {
    id: sheet
    objectName: "home.updateConfirm"
    signal closeRequested(var result)
    property string title: ""
    property string body: ""
    property string cancelLabel: ""
    property string confirmLabel: ""

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Column {
        width: parent.width
        spacing: 0

        CalyraText {
            objectName: "home.updateConfirm.title"
            width: parent.width
            role: "titleLarge"
            text: sheet.title
            Accessible.role: Accessible.Heading
        }
        Item { width: 1; height: 12 }
        CalyraText {
            objectName: "home.updateConfirm.body"
            width: parent.width
            role: "bodyMedium"
            color: CalyraTheme.textSecondary
            wrapMode: Text.Wrap
            text: sheet.body
        }
        Item { width: 1; height: 20 }
        Row {
            id: buttons
            width: parent.width
            spacing: 12
            CalyraSecondaryButton {
                objectName: "home.updateConfirm.cancel"
                width: (buttons.width - buttons.spacing) / 2
                label: sheet.cancelLabel
                pressAction: function() { sheet.closeRequested(false); }
            }
            CalyraPrimaryButton {
                objectName: "home.updateConfirm.confirm"
                width: (buttons.width - buttons.spacing) / 2
                label: sheet.confirmLabel
                pressAction: function() { sheet.closeRequested(true); }
            }
        }
    }
}
