import QtQuick
import Quellmark.UiKit

// The home screen's inline location list (ManagedLocationList as
// `controller`): the loading view, the load-failure notice with "Try
// again", or the picker in its embedded presentation.
Item {
    id: list
    property var controller: null
    readonly property string status: controller ? controller.status : "loading"
    readonly property var texts: controller ? controller.texts : ({})

    Item {
        objectName: "loading"
        visible: list.status === "loading"
        y: 24
        width: 20
        height: 20
        Accessible.role: Accessible.ProgressBar
        Accessible.name: list.texts.location || ""
        CalyraProgressRing {
            anchors.fill: parent
            strokeWidth: 2
            color: CalyraTheme.textTertiary
        }
    }
    CalyraNoticeBanner {
        objectName: "loadFailed"
        visible: list.status === "failed"
        width: parent.width
        tone: "warning"
        icon: "cloudOff"
        announce: false
        message: list.texts.loadFailed || ""
        actionLabel: list.texts.tryAgain || ""
        action: () => list.controller.retry()
    }
    LocationPickerSheet {
        objectName: "picker"
        visible: list.status === "shown"
        anchors.fill: parent
        model: list.controller ? list.controller.picker : null
    }
}
