import QtQuick
import Quellmark.UiKit

// A screen whose owner has not built it yet: the desktop scaffold with the
// route's name and the actions the route table hands the screen, each as a
// button that runs it.
DesktopShellScaffold {
    id: placeholder
    property QtObject page: null
    model: page ? page.scaffold : null

    Column {
        spacing: 12
        width: parent.width

        Text {
            objectName: "placeholder.name"
            text: placeholder.page ? placeholder.page.screen : ""
            color: CalyraTheme.textPrimary
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
        Text {
            text: placeholder.russian ? "Этот экран появится позже." : "This screen comes later."
            color: CalyraTheme.textSecondary
            font.pixelSize: 14
        }
        Flow {
            width: parent.width
            spacing: 8
            Repeater {
                model: placeholder.page ? placeholder.page.actionNames : []
                delegate: Rectangle {
                    required property string modelData
                    objectName: "placeholder.action." + modelData
                    width: actionLabel.implicitWidth + 28
                    height: 36
                    radius: 18
                    color: "transparent"
                    border.color: CalyraTheme.accent
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData
                    Text {
                        id: actionLabel
                        anchors.centerIn: parent
                        text: parent.modelData
                        color: CalyraTheme.accent
                        font.pixelSize: 14
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: placeholder.page.runAction(parent.modelData)
                    }
                }
            }
        }
    }
}
