import QtQuick
import Quellmark.UiKit

// A turning ring for work in progress.
CalyraIcon {
    id: ring
    width: 20
    height: 20
    name: "ring"
    strokeWidth: 2.2
    RotationAnimator on rotation {
        from: 0
        to: 360
        duration: 900
        loops: Animation.Infinite
        running: ring.visible && !CalyraTheme.motionReduced
    }
}
