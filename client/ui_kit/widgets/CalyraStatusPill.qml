import QtQuick
import Quellmark.UiKit

// A status in a tinted stadium: a dot and the label in the variant's colour.
Item {
    id: pill
    property string label
    property string variant: "neutral"  // "success", "warning", "danger", "neutral"
    readonly property color foreground: variant === "success" ? CalyraTheme.accent
        : variant === "warning" ? CalyraTheme.warning
        : variant === "danger" ? CalyraTheme.danger : CalyraTheme.textSecondary
    readonly property color fill: variant === "success" ? CalyraTheme.accentSoft
        : variant === "warning" ? CalyraTheme.toneSoft(CalyraTheme.warning)
        : variant === "danger" ? CalyraTheme.toneSoft(CalyraTheme.danger) : CalyraTheme.surfaceHigh

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 8

    Accessible.role: Accessible.StaticText
    Accessible.name: label

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: pill.fill
    }
    Row {
        id: row
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 6
            height: 6
            radius: 3
            color: pill.foreground
        }
        CalyraText {
            anchors.verticalCenter: parent.verticalCenter
            role: "labelMedium"
            weight: 600
            text: pill.label
            color: pill.foreground
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            exposed: false
        }
    }
}
