import QtQuick
import QtQuick.Controls
import Quellmark.UiKit

// One configuration as a QR code of its downloaded text, with "Copy"; for a
// router whose text converts, chips choose what "Copy" copies (the code
// stays the downloaded text). A failed download leaves a refresh button.
CalyraSheet {
    id: sheet
    objectName: "routers.qr-sheet"
    signal closeRequested(var result)
    property QtObject model: null
    readonly property var texts: model ? model.texts : ({})

    leftInset: 24
    rightInset: 24
    bottomInset: 24
    scrollable: true
    focus: true

    Column {
        width: parent.width
        spacing: 16

        CalyraText {
            objectName: "routers.qr-title"
            width: parent.width
            role: "headlineSmall"
            text: sheet.model ? sheet.model.label : ""
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
        }
        CalyraText {
            width: parent.width
            role: "bodyMedium"
            color: CalyraTheme.textSecondary
            text: sheet.texts.scan || ""
        }

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 240
            height: 240
            radius: 16
            color: "white"
            Image {
                objectName: "routers.qr"
                visible: !!sheet.model && sheet.model.qrSource !== ""
                anchors.fill: parent
                source: sheet.model ? sheet.model.qrSource : ""
                sourceSize.width: 240
                sourceSize.height: 240
                cache: false
                smooth: false
            }
            CalyraProgressRing {
                objectName: "routers.qr-loading"
                visible: !!sheet.model && sheet.model.loading
                anchors.centerIn: parent
                width: 32
                height: 32
            }
            ToolButton {
                objectName: "routers.qr-refresh"
                visible: !!sheet.model && sheet.model.fetchFailed
                anchors.centerIn: parent
                contentItem: CalyraIcon {
                    implicitWidth: 28
                    implicitHeight: 28
                    name: "refresh"
                    color: "black"
                }
                onClicked: sheet.model.refresh()
            }
        }

        // Centred: as wide as its chips when they fit on one line.
        Flow {
            id: chipFlow
            objectName: "routers.export"
            visible: !!sheet.model && sheet.model.chips.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, chipsWidth)
            spacing: 8
            readonly property real chipsWidth: {
                let total = 0;
                for (let i = 0; i < children.length; ++i) {
                    if (children[i].label !== undefined && children[i].visible)
                        total += children[i].implicitWidth + spacing;
                }
                return Math.max(0, total - spacing);
            }
            Repeater {
                model: sheet.model ? sheet.model.chips : []
                CalyraChoiceChip {
                    required property var modelData
                    objectName: "routers.export." + modelData.name
                    label: modelData.label
                    checked: modelData.selected
                    pressAction: function() { sheet.model.choose(modelData.name) }
                }
            }
        }

        CalyraPrimaryButton {
            objectName: "routers.copy"
            width: parent.width
            icon: "copy"
            label: sheet.texts.copy || ""
            enabled: !!sheet.model && sheet.model.canCopy
            pressAction: function() { sheet.model.copy() }
        }
    }
}
