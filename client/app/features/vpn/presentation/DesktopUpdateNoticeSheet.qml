import QtQuick
import Quellmark.UiKit

// The update notice as a sheet over the home page: the notice dialog over
// the page model's current notice (the one it was opened with when there
// is none any more), rebuilt with every change. An update the updater
// installs starts from here and the sheet stays to show its progress;
// every other choice closes the sheet with the action's name.
Item {
    id: sheet
    objectName: "home.updateNotice"
    signal closeRequested(var result)
    property QtObject home: null
    property var openedWith: ({})
    readonly property var current: home && home.desktopUpdateNotice && home.desktopUpdateNotice.key
        ? home.desktopUpdateNotice : openedWith
    readonly property string phase: current.notice ? (current.notice.phase || "") : ""

    implicitWidth: 420
    implicitHeight: dialog.implicitHeight
    focus: true

    function startManagedOpen() {
        home.markDesktopUpdateConfirmedInDialog();
        if (current.required)
            home.openRequiredUpdate();
        else
            home.openAvailableUpdate();
    }

    DesktopUpdaterNoticeDialog {
        id: dialog
        width: Math.min(sheet.width, 420)
        height: implicitHeight
        anchors.horizontalCenter: parent.horizontalCenter
        model: sheet.current.notice || ({})
        onPrimary: function() {
            const action = sheet.phase === "restart_ready" ? "restart"
                : sheet.phase === "error" ? "retry" : "open";
            if (action === "open" && sheet.current.managed && sheet.home)
                sheet.startManagedOpen();
            else
                sheet.closeRequested(action);
        }
        onRetry: function() {
            if (sheet.current.managed && sheet.home)
                sheet.startManagedOpen();
            else
                sheet.closeRequested("retry");
        }
        onRemindLater: function() { sheet.closeRequested("remindLater"); }
        onDownloadManually: function() { sheet.closeRequested("fallbackDownload"); }
        onCloseRequested: sheet.closeRequested(null)
    }
}
