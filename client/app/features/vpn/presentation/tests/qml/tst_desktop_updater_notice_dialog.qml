import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The update notice offscreen over models of the form the notice model
// gives: which parts and buttons each state shows, the progress bar, and
// which action each button runs.
Item {
    id: stage
    width: 1040
    height: 720

    Component {
        id: noticeComponent
        DesktopUpdaterNoticeDialog {}
    }

    TestCase {
        id: testCase
        name: "DesktopUpdaterNoticeDialog"
        when: windowShown

        // The actions the last notice made ran, in order.
        property var calls: []

        readonly property var texts: ({
            deltaBadge: "Fast delta update", whatsNew: "What’s new", details: "Details",
            remindLater: "Remind me later", downloadManually: "Download manually", close: "Close"
        })

        function model(fields) {
            const m = {
                phase: "update_available", title: "Update available", body: "",
                primaryActionLabel: "Download and install", primaryActionEnabled: true,
                progressRows: [], targetVersion: "1.3.0", isError: false, required: false,
                showRemindLater: true, showManualDownload: false, showClose: false,
                isDeltaUpdate: false, texts: texts
            };
            for (const key in fields)
                m[key] = fields[key];
            return m;
        }
        function make(fields) {
            testCase.calls = [];
            const notice = createTemporaryObject(noticeComponent, stage, {
                model: model(fields),
                onPrimary: function() { testCase.calls.push("primary"); },
                onRetry: function() { testCase.calls.push("retry"); },
                onRemindLater: function() { testCase.calls.push("remindLater"); },
                onDownloadManually: function() { testCase.calls.push("downloadManually"); }
            });
            verify(notice !== null);
            waitForRendering(notice);
            return notice;
        }
        function part(notice, name) {
            const found = findChild(notice, name);
            verify(found !== null, name);
            return found;
        }
        function shown(item) {
            for (let i = item; i; i = i.parent) {
                if (!i.visible)
                    return false;
            }
            return true;
        }

        function test_offered() {
            const notice = make({});
            compare(part(notice, "updater.notice.title").text, "Update available");
            verify(shown(part(notice, "brand_mark")));
            verify(!shown(part(notice, "updater.notice.body")));
            verify(!shown(part(notice, "updater.notice.progressBlock")));
            verify(shown(part(notice, "updater.notice.remindLater")));
            verify(!shown(part(notice, "updater.notice.close")));
            verify(shown(part(notice, "updater.notice.versionPill")));
            part(notice, "updater.notice.remindLater").press();
            part(notice, "updater.notice.primary").press();
            compare(testCase.calls, ["remindLater", "primary"]);
            verify(notice.implicitWidth <= 420);
        }

        function test_required() {
            const notice = make({ title: "Update required", required: true, showRemindLater: false,
                                  requiredNote: "Update the app to connect." });
            verify(shown(part(notice, "updater.notice.requiredNote")));
            verify(!shown(part(notice, "updater.notice.remindLater")));
        }

        function test_downloading() {
            const notice = make({
                phase: "downloading", title: "Update available", body: "Downloading 1.3.0…",
                primaryActionEnabled: false, showRemindLater: false, showClose: true,
                isDeltaUpdate: true, progressBytesLabel: "12.5 MB / 100.0 MB (12%)",
                progressFraction: 0.125,
                progressRows: [{ label: "Download", active: true, done: false },
                               { label: "Verify", active: false, done: false },
                               { label: "Install", active: false, done: false }]
            });
            compare(part(notice, "updater.notice.progressBytes").text, "12.5 MB / 100.0 MB (12%)");
            verify(shown(part(notice, "updater.notice.deltaBadge")));
            const bar = part(notice, "updater.notice.progressBar");
            verify(shown(bar));
            compare(bar.height, 6);
            tryCompare(part(notice, "updater.notice.progressFill"), "width", bar.width * 0.125);
            verify(!part(notice, "updater.notice.primary").enabled);
            verify(!shown(part(notice, "brand_mark")));
            part(notice, "updater.notice.primary").press();
            compare(testCase.calls, []);
            let closed = 0;
            notice.closeRequested.connect(function() { closed += 1; });
            part(notice, "updater.notice.close").press();
            compare(closed, 1);
            compare(testCase.calls, []);
        }

        function test_fullBarAbove100() {
            const notice = make({ phase: "downloading", progressBytesLabel: "150%",
                                  progressFraction: 1.0, showRemindLater: false,
                                  progressRows: [{ label: "Download", active: true, done: false }] });
            const bar = part(notice, "updater.notice.progressBar");
            tryCompare(part(notice, "updater.notice.progressFill"), "width", bar.width);
            compare(part(notice, "updater.notice.progressBytes").text, "150%");
        }

        function test_downloadingWithoutProgress() {
            const notice = make({ phase: "downloading", body: "Downloading 1.3.0…", showRemindLater: false,
                                  progressRows: [{ label: "Download", active: true, done: false }] });
            verify(shown(part(notice, "updater.notice.progressBlock")));
            verify(!shown(part(notice, "updater.notice.progressBar")));
        }

        function test_errorButtons_data() {
            return [
                { tag: "download page", manual: true },
                { tag: "managed installer", manual: false }
            ];
        }
        function test_errorButtons(data) {
            const notice = make({ phase: "error", title: "Update not installed", isError: true,
                                  body: "The update didn’t finish.", primaryActionLabel: "Try again",
                                  showRemindLater: false, showManualDownload: data.manual,
                                  errorDetail: "sha256 mismatch" });
            compare(shown(part(notice, "updater.notice.downloadManually")), data.manual);
            verify(shown(part(notice, "updater.notice.body")));
            compare(part(notice, "updater.notice.primary").label, "Try again");
            part(notice, "updater.notice.primary").press();
            if (data.manual)
                part(notice, "updater.notice.downloadManually").press();
            compare(testCase.calls, data.manual ? ["retry", "downloadManually"] : ["retry"]);
            verify(!shown(part(notice, "updater.notice.errorDetail")));
            mouseClick(part(notice, "updater.notice.detailsToggle"));
            tryVerify(function() { return shown(part(notice, "updater.notice.errorDetail")); });
        }

        // "Details" is a Tab stop with the focus ring; Enter and Space open
        // and close what it hides.
        function test_detailsByKeyboard_data() {
            return [
                { tag: "Space", key: Qt.Key_Space },
                { tag: "Return", key: Qt.Key_Return },
                { tag: "Enter", key: Qt.Key_Enter },
            ];
        }
        function test_detailsByKeyboard(data) {
            const notice = make({ phase: "error", title: "Update not installed", isError: true,
                                  body: "The update didn’t finish.", primaryActionLabel: "Try again",
                                  showRemindLater: false, showManualDownload: false,
                                  errorDetail: "sha256 mismatch" });
            const toggle = part(notice, "updater.notice.detailsToggle");
            let reached = false;
            for (let i = 0; i < 20 && !reached; ++i) {
                keyClick(Qt.Key_Tab);
                reached = stage.Window.activeFocusItem === toggle;
            }
            verify(reached, "Details is a Tab stop");
            const ring = findChild(toggle, "focusRing");
            verify(ring !== null && ring.visible, "the ring on Details");
            keyClick(data.key);
            tryVerify(function() { return shown(part(notice, "updater.notice.errorDetail")); });
            keyClick(data.key);
            tryVerify(function() { return !shown(part(notice, "updater.notice.errorDetail")); });
        }
    }
}
