import QtQuick
import Quellmark.UiKit

// A row's trailing value: the text (when given), then a chevron.
Row {
    property string value: ""
    spacing: 4
    CalyraText {
        anchors.verticalCenter: parent.verticalCenter
        visible: parent.value !== ""
        role: "labelLarge"
        weight: 500
        color: CalyraTheme.textSecondary
        text: parent.value
        wrapMode: Text.NoWrap
    }
    CalyraIcon {
        anchors.verticalCenter: parent.verticalCenter
        width: 16
        height: 16
        name: "chevronRight"
        color: CalyraTheme.textTertiary
    }
}
