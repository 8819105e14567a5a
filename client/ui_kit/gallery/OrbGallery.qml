import QtQuick
import Quellmark.UiKit

// The status orb in its five states, at rest, and the still eclipse, in the
// current token set: the orb screenshots of docs/screenshots/ui_kit.
Rectangle {
    width: 900
    height: 260
    color: CalyraTheme.background

    Row {
        x: 20
        y: 20
        spacing: 20
        Repeater {
            model: [
                { state: CalyraOrb.Disconnected, label: "disconnected" },
                { state: CalyraOrb.Connecting, label: "connecting" },
                { state: CalyraOrb.Connected, label: "connected" },
                { state: CalyraOrb.Warning, label: "warning" },
                { state: CalyraOrb.Error, label: "error" }
            ]
            Column {
                required property var modelData
                spacing: 8
                CalyraOrb {
                    width: 136
                    height: 136
                    size: 136
                    orbState: modelData.state
                    // A still frame: the screenshot shows each state's look.
                    reduceMotion: true
                }
                CalyraText {
                    width: 136
                    horizontalAlignment: Text.AlignHCenter
                    role: "labelMedium"
                    color: CalyraTheme.textSecondary
                    text: modelData.label
                }
            }
        }
        Column {
            spacing: 8
            CalyraEclipse {
                width: 96
                height: 96
                size: 96
            }
            CalyraText {
                width: 96
                horizontalAlignment: Text.AlignHCenter
                role: "labelMedium"
                color: CalyraTheme.textSecondary
                text: "eclipse"
            }
        }
    }
}
