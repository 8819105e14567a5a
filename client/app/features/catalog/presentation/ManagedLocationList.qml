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
    // The least height that shows what stands above the rows (the heading,
    // the filters, a notice) and the automatic choice with the start of the
    // next row under it: a page that gives the list less cuts its rows off
    // under the notice.
    readonly property real minimumHeight: status === "shown" ? picker.rowsTop + 140 : 160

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
        id: picker
        objectName: "picker"
        visible: list.status === "shown"
        anchors.fill: parent
        model: list.controller ? list.controller.picker : null
    }
}
