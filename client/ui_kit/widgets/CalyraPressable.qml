import QtQuick
import Quellmark.UiKit

// Press-to-shrink: while a pointer is down on it the content scales to
// `pressedScale` over 120 ms, unless the effect is off or motion is reduced.
// It only watches the pointer; the content keeps handling it.
Item {
    id: pressable
    property bool effectEnabled: true
    property real pressedScale: 0.97
    readonly property bool active: effectEnabled && !CalyraTheme.motionReduced
    readonly property bool pressed: active && pointer.active
    default property alias content: holder.data


    Item {
        id: holder
        anchors.fill: parent
        scale: pressable.pressed ? pressable.pressedScale : 1
        Behavior on scale {
            NumberAnimation {
                duration: 120
                easing.type: Easing.OutQuint
            }
        }
    }
    // Above the content, so the pointer reaches the handler before the
    // content's own areas take it; the handler only watches.
    Item {
        anchors.fill: parent
        z: 1
        PointHandler {
            id: pointer
            enabled: pressable.active
        }
    }
}
