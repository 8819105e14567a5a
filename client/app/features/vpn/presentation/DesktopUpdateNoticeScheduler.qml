import QtQuick

// When the home page offers the update notice and the restart message: each
// once per key (another version, address, checksum or updater phase, another
// language, or a tray-menu check asking again), the restart message before
// the notice, one notice at a time; and what the notice's answer does.
Item {
    id: scheduler
    property QtObject home: null
    // Only the desktop shows the notice.
    property bool desktop: true

    property string lastNoticeKey: ""
    property string lastToastKey: ""
    property var seenPromptRequests: 0
    property bool noticeOpen: false
    property bool dependenciesReady: false
    property string localeName: ""
    // The notice on screen (its map when it was shown).
    property var openNotice: null

    visible: false

    function currentNotice() {
        const n = home ? home.desktopUpdateNotice : null;
        return n && n.key ? n : null;
    }
    function attached() {
        return home !== null && scheduler.Window.window !== null;
    }
    function afterNextFrame(callback) {
        const window = scheduler.Window.window;
        if (!window)
            return;
        const once = function() {
            window.afterAnimating.disconnect(once);
            Qt.callLater(callback);
        };
        window.afterAnimating.connect(once);
        window.update();
    }

    function dependenciesChanged() {
        if (!home)
            return;
        dependenciesReady = true;
        // A page model without a language reads as none, not as an
        // undefined text.
        const locale = home.localeName || "";
        if (locale !== localeName) {
            localeName = locale;
            lastNoticeKey = "";
            lastToastKey = "";
        }
        schedule();
    }

    function schedule() {
        if (!dependenciesReady || !desktop || !home)
            return;
        if (home.desktopUpdatePromptRequests !== seenPromptRequests) {
            seenPromptRequests = home.desktopUpdatePromptRequests;
            lastNoticeKey = "";
        }
        const notice = currentNotice();
        if (!noticeOpen) {
            if (notice && notice.toastKey && notice.toastKey !== lastToastKey) {
                lastToastKey = notice.toastKey;
                const message = notice.toastMessage;
                afterNextFrame(function() {
                    if (scheduler.attached() && !scheduler.noticeOpen)
                        scheduler.home.showRestartMessage(message);
                });
                return;
            }
            if (notice && notice.key !== lastNoticeKey) {
                lastNoticeKey = notice.key;
                const scheduled = notice.key;
                afterNextFrame(function() {
                    if (!scheduler.attached() || scheduler.noticeOpen)
                        return;
                    const again = scheduler.currentNotice();
                    if (again && again.key === scheduled)
                        scheduler.show(again);
                });
            }
        } else if (notice) {
            // Whatever the open notice went through is not offered again.
            lastNoticeKey = notice.key;
            if (notice.toastKey)
                lastToastKey = notice.toastKey;
        }
    }

    function show(notice) {
        if (noticeOpen)
            return;
        noticeOpen = true;
        openNotice = notice;
        home.showDesktopUpdateNotice(!!notice.required);
    }

    function noticeClosed(action) {
        noticeOpen = false;
        const notice = openNotice;
        openNotice = null;
        if (!home || !action || !notice)
            return;
        switch (action) {
        case "open":
        case "retry":
            if (notice.required)
                home.openRequiredUpdate();
            else
                home.openAvailableUpdate();
            break;
        case "fallbackDownload":
            home.openFallbackUpdate();
            break;
        case "restart":
            home.restartToUpdate();
            break;
        default:
            break;
        }
    }

    onHomeChanged: {
        seenPromptRequests = home ? home.desktopUpdatePromptRequests : 0;
        dependenciesChanged();
    }
    onDesktopChanged: schedule()
    Component.onCompleted: {
        seenPromptRequests = home ? home.desktopUpdatePromptRequests : 0;
        dependenciesChanged();
    }
    Connections {
        target: scheduler.home
        ignoreUnknownSignals: true
        function onChanged() { scheduler.dependenciesChanged(); }
        function onDesktopUpdateNoticeClosed(action) { scheduler.noticeClosed(action); }
    }
}
