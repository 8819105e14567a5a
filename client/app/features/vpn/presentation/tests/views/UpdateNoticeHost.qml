import QtQuick
import Quellmark.UiKit
import Quellmark.Client

// The update notice as the home screen shows it: centred over the dimmed
// window, drawing the context's "noticeModel".
Rectangle {
    color: CalyraTheme.background

    Rectangle {
        anchors.fill: parent
        color: CalyraTheme.barrier
    }
    DesktopUpdaterNoticeDialog {
        objectName: "updateNotice"
        anchors.centerIn: parent
        width: 420
        height: implicitHeight
        model: noticeModel
        onPrimary: function() {}
        onRetry: function() {}
        onRemindLater: function() {}
        onDownloadManually: function() {}
    }
}
