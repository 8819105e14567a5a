import QtQuick
import Quellmark.UiKit

// A location's country code badge: the code trimmed and upper-cased, as it
// is (no check of its form). Hidden from accessibility: the row or card
// showing it names the location.
Item {
    id: flag
    property string countryCode
    property real size: 22
    readonly property string shownText: countryCode.trim().toUpperCase()
    implicitWidth: Math.max(size, label.implicitWidth)
    implicitHeight: size
    Accessible.ignored: true

    Text {
        id: label
        anchors.centerIn: parent
        text: flag.shownText
        font.family: "Inter"
        font.pixelSize: Math.max(1, 0.55 * flag.size)
        font.weight: 700
        font.letterSpacing: 0.5
        color: CalyraTheme.textSecondary
        Accessible.ignored: true
    }
}
