import QtQuick
import Quellmark.UiKit

// The home screen's connection hero, as a placeholder until the home screen
// draws it: the status orb of the phase, with a title and a subtitle under it.
Column {
    id: hero
    property string phase: "idle"
    property string title: ""
    property string subtitle: ""
    spacing: 14

    Item {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 132
        height: 132

        Rectangle {
            id: halo
            anchors.centerIn: parent
            width: 132
            height: 132
            radius: 66
            color: "transparent"
            border.width: 3
            border.color: CalyraTheme.accent
            opacity: 0.35
            SequentialAnimation on scale {
                running: hero.phase === "connecting"
                loops: Animation.Infinite
                NumberAnimation { from: 0.92; to: 1.0; duration: 900; easing.type: Easing.InOutQuad }
                NumberAnimation { from: 1.0; to: 0.92; duration: 900; easing.type: Easing.InOutQuad }
            }
        }
        Rectangle {
            anchors.centerIn: parent
            width: 96
            height: 96
            radius: 48
            color: CalyraTheme.accent
            opacity: hero.phase === "connecting" ? 0.8 : 1.0
        }
    }

    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: hero.title
        color: CalyraTheme.textPrimary
        font.pixelSize: 26
        font.weight: Font.DemiBold
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: hero.subtitle
        color: CalyraTheme.textSecondary
        font.pixelSize: 15
    }
}
