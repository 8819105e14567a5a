import QtQuick
import Quellmark.UiKit

// The brand mark: the still eclipse on a near-black tile in both themes,
// with a hairline border on the dark one. Decorative.
CalyraShape {
    id: mark
    property real size: 28
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    radius: 0.225 * size
    color: "#FF0B0D12"
    borderColor: CalyraTheme.dark ? CalyraTheme.hairline : "transparent"
    borderWidth: CalyraTheme.dark ? 1 : 0
    Accessible.ignored: true

    CalyraIcon {
        anchors.centerIn: parent
        width: 700 * mark.size / 1024
        height: width
        name: "eclipse"
    }
}
