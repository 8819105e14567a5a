import QtQuick
import Quellmark.UiKit

// The about sheet over its model: brand, version and build, and the update
// box whose button checks again or continues to the update.
CalyraSheet {
    id: sheet
    objectName: "about.sheet"
    leftInset: 24
    rightInset: 24
    bottomInset: 24
    // A window too low for the sheet scrolls it rather than cutting it off.
    scrollable: true
    signal closeRequested(var result)
    property QtObject model: null
    readonly property bool russian: model ? model.russian : false
    function tr(english, russianText) { return russian ? russianText : english; }

    Connections {
        target: sheet.model
        function onUpdateRequested() { sheet.closeRequested("update"); }
    }

    Column {
        width: parent.width
        spacing: 12

        Row {
            spacing: 12
            CalyraBrandMark { size: 40 }
            CalyraText {
                anchors.verticalCenter: parent.verticalCenter
                role: "headlineSmall"
                text: "Quellmark"
            }
            CalyraStatusPill {
                objectName: "about.status"
                anchors.verticalCenter: parent.verticalCenter
                label: sheet.model ? sheet.model.pillText : ""
                variant: sheet.model ? sheet.model.pillVariant : "neutral"
            }
        }
        CalyraText {
            objectName: "about.version"
            font.family: "monospace"
            size: 14
            text: "v" + (sheet.model ? sheet.model.version : "")
        }
        CalyraText {
            objectName: "about.build"
            size: 13
            color: CalyraTheme.textSecondary
            text: sheet.tr("Build: ", "Сборка: ") + (sheet.model ? sheet.model.buildNumber : "")
        }
        Rectangle {
            width: parent.width
            height: box.height + 28
            radius: 12
            color: "transparent"
            border.color: CalyraTheme.outline
            Column {
                id: box
                x: 14; y: 14
                width: parent.width - 28
                spacing: 12
                Row {
                    spacing: 8
                    CalyraIcon {
                        width: 20; height: 20
                        name: sheet.model ? sheet.model.icon : "info"
                        color: CalyraTheme.textSecondary
                    }
                    CalyraText {
                        objectName: "about.information"
                        text: sheet.model ? sheet.model.information : ""
                    }
                }
                CalyraPrimaryButton {
                    objectName: "about.checkForUpdates"
                    width: parent.width
                    label: sheet.model ? sheet.model.buttonText : ""
                    enabled: !!sheet.model && !sheet.model.checking
                    busy: !!sheet.model && sheet.model.checking
                    pressAction: function() { sheet.model.activate(); }
                }
            }
        }
        CalyraText {
            color: CalyraTheme.textSecondary
            text: sheet.tr("Quellmark VPN", "VPN-сервис Quellmark")
        }
    }
}
