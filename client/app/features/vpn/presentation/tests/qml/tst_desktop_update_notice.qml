import QtQuick
import QtTest
import Quellmark.Client

// When the home page offers the update notice and the restart message, over
// a stand-in page model, and what the notice sheet does with each choice.
Item {
    id: stage
    width: 1040
    height: 720

    Component {
        id: schedulerComponent
        DesktopUpdateNoticeScheduler {}
    }
    Component {
        id: homeComponent
        MockHome {}
    }
    Component {
        id: sheetComponent
        DesktopUpdateNoticeSheet { width: 640 }
    }

    TestCase {
        name: "DesktopUpdateNotice"
        when: windowShown

        function notice(fields) {
            const n = {
                key: "available|1.2.0|https://downloads.quellmark.test/q.msi||update_available",
                required: false,
                managed: true,
                notice: { phase: "update_available", title: "Update available", body: "",
                          primaryActionLabel: "Update", texts: {} }
            };
            for (const k in (fields || {}))
                n[k] = fields[k];
            return n;
        }

        function make(fields, offDesktop) {
            const home = homeComponent.createObject(stage, fields || {});
            const scheduler = createTemporaryObject(schedulerComponent, stage,
                                                    { home: home, desktop: !offDesktop });
            return { home: home, scheduler: scheduler };
        }

        function shows(home) {
            return home.calls.filter(c => c.indexOf("showDesktopUpdateNotice") === 0
                                     || c.indexOf("showRestartMessage") === 0);
        }

        // Lets the frames after a scheduling pass go by.
        function settle() {
            for (let i = 0; i < 4; ++i)
                waitForRendering(stage);
            wait(20);
        }

        function test_aRequiredNoticeAsksForASheetOnlyItsButtonsClose_data() {
            return [
                { tag: "required", required: true, call: "showDesktopUpdateNotice:true" },
                { tag: "available", required: false, call: "showDesktopUpdateNotice:false" }
            ];
        }
        function test_aRequiredNoticeAsksForASheetOnlyItsButtonsClose(data) {
            const t = make({ desktopUpdateNotice: notice({ required: data.required }) });
            tryCompare(t.home, "calls", [data.call]);
            verify(t.scheduler.noticeOpen);
            // A second notice never opens over the first.
            t.home.desktopUpdatePromptRequests = 1;
            settle();
            compare(shows(t.home).length, 1);
        }

        // A page model without a language (a stand-in, a bench's fixed model)
        // reads as none: nothing assigns an undefined text, and the notice
        // still comes.
        Component {
            id: languagelessHome
            QtObject {
                property var desktopUpdateNotice: null
                property var calls: []
                signal changed()
                function showDesktopUpdateNotice(required) { calls = calls.concat(["showDesktopUpdateNotice:" + required]) }
            }
        }
        function test_aModelWithoutALanguageStillGetsItsNotice() {
            failOnWarning(/Cannot assign/);
            const home = createTemporaryObject(languagelessHome, stage, { desktopUpdateNotice: notice() });
            const scheduler = createTemporaryObject(schedulerComponent, stage, { home: home });
            compare(scheduler.localeName, "");
            tryCompare(home, "calls", ["showDesktopUpdateNotice:false"]);
        }

        function test_remindLaterClosesWithoutEffectUntilTheKeyChangesOrTheTrayAsks() {
            const t = make({ desktopUpdateNotice: notice() });
            tryCompare(t.home, "calls", ["showDesktopUpdateNotice:false"]);
            t.home.desktopUpdateNoticeClosed("remindLater");
            verify(!t.scheduler.noticeOpen);
            // Nothing else ran, and the same notice is not offered again.
            t.home.desktopUpdateNotice = notice();
            settle();
            compare(t.home.calls, ["showDesktopUpdateNotice:false"]);
            // A tray-menu check asks again.
            t.home.desktopUpdatePromptRequests = 1;
            tryCompare(t.home, "calls", ["showDesktopUpdateNotice:false", "showDesktopUpdateNotice:false"]);
            t.home.desktopUpdateNoticeClosed("");
            // So does another version.
            t.home.desktopUpdateNotice = notice({ key: "available|1.3.0|https://downloads.quellmark.test/q.msi||update_available" });
            tryCompare(t.home, "calls", ["showDesktopUpdateNotice:false", "showDesktopUpdateNotice:false",
                                         "showDesktopUpdateNotice:false"]);
        }

        function test_theNoticesAnswersRunTheirOperation_data() {
            return [
                { tag: "open available", required: false, action: "open", call: "openAvailableUpdate" },
                { tag: "retry required", required: true, action: "retry", call: "openRequiredUpdate" },
                { tag: "manual download", required: false, action: "fallbackDownload", call: "openFallbackUpdate" },
                { tag: "restart", required: false, action: "restart", call: "restartToUpdate" }
            ];
        }
        function test_theNoticesAnswersRunTheirOperation(data) {
            const t = make({ desktopUpdateNotice: notice({ required: data.required }) });
            tryVerify(() => t.scheduler.noticeOpen);
            t.home.desktopUpdateNoticeClosed(data.action);
            compare(t.home.calls[t.home.calls.length - 1], data.call);
        }

        function test_aManagedInstallConfirmedInTheSheetStaysOpenAndFollowsTheUpdater() {
            const home = homeComponent.createObject(stage, { desktopUpdateNotice: notice() });
            const sheet = createTemporaryObject(sheetComponent, stage,
                                                { home: home, openedWith: home.desktopUpdateNotice });
            const closes = [];
            sheet.closeRequested.connect(r => closes.push(r));
            // The dialog's buttons run these.
            const dialog = sheet.children[0];
            dialog.onPrimary();
            compare(home.calls, ["markDesktopUpdateConfirmedInDialog", "openAvailableUpdate"]);
            compare(closes, []);
            // The sheet follows the updater to the restart, which closes it.
            home.desktopUpdateNotice = notice({ notice: { phase: "restart_ready", texts: {} } });
            compare(sheet.phase, "restart_ready");
            dialog.onPrimary();
            compare(closes, ["restart"]);
            // Without the updater the choice closes the sheet at once.
            home.desktopUpdateNotice = notice({ managed: false });
            dialog.onPrimary();
            compare(closes, ["restart", "open"]);
            dialog.onRemindLater();
            dialog.onDownloadManually();
            dialog.closeRequested();
            compare(closes, ["restart", "open", "remindLater", "fallbackDownload", null]);
        }

        function restarts(home) {
            return home.calls.filter(c => c.indexOf("showRestartMessage") === 0);
        }
        function notices(home) {
            return home.calls.filter(c => c.indexOf("showDesktopUpdateNotice") === 0);
        }
        function readyNotice(message) {
            return notice({ key: "available|1.2.0|u||restart_ready",
                            toastKey: "available|1.2.0|u||restart_ready|toast",
                            toastMessage: message,
                            notice: { phase: "restart_ready", texts: {} } });
        }

        function test_aReadyUpdateShowsTheRestartMessageOnce() {
            const ready = readyNotice("Version 1.2.0 is ready. Restart to finish.");
            const t = make({ desktopUpdateNotice: ready });
            // The message first; the notice for the same state on a later pass.
            tryVerify(() => restarts(t.home).length === 1 && t.scheduler.noticeOpen);
            compare(t.home.calls[0], "showRestartMessage:Version 1.2.0 is ready. Restart to finish.");
            t.home.desktopUpdateNoticeClosed("");
            t.home.desktopUpdateNotice = readyNotice(ready.toastMessage);
            t.home.desktopUpdatePromptRequests = 1;
            tryVerify(() => notices(t.home).length === 2);
            t.home.desktopUpdateNoticeClosed("");
            t.home.desktopUpdatePromptRequests = 2;
            settle();
            compare(restarts(t.home).length, 1);
        }

        function test_switchingLanguageOffersBothAgain() {
            const t = make({ desktopUpdateNotice: readyNotice("Version 1.2.0 is ready. Restart to finish.") });
            tryVerify(() => restarts(t.home).length === 1 && t.scheduler.noticeOpen);
            t.home.desktopUpdateNoticeClosed("");
            settle();
            compare(notices(t.home).length, 1);
            // The page model changes texts and language in one notification.
            t.home.desktopUpdateNotice = readyNotice("Версия 1.2.0 готова. Перезапустите приложение.");
            settle();
            compare(restarts(t.home).length, 1);
            t.home.localeName = "ru";
            tryVerify(() => restarts(t.home).length === 2);
            compare(restarts(t.home)[1], "showRestartMessage:Версия 1.2.0 готова. Перезапустите приложение.");
            // The next notification offers the notice in Russian.
            t.home.desktopUpdateNotice = readyNotice("Версия 1.2.0 готова. Перезапустите приложение.");
            tryVerify(() => notices(t.home).length === 2);
            t.home.desktopUpdateNoticeClosed("");

            // An offer that is not ready yet comes back at once.
            const offer = make({ desktopUpdateNotice: notice() });
            tryVerify(() => offer.scheduler.noticeOpen);
            offer.home.desktopUpdateNoticeClosed("remindLater");
            offer.home.localeName = "ru";
            tryVerify(() => notices(offer.home).length === 2);
        }

        function test_nothingIsOfferedOffTheDesktop() {
            const t = make({ desktopUpdateNotice: notice() }, true);
            t.home.desktopUpdatePromptRequests = 5;
            settle();
            compare(t.home.calls, []);
        }
    }
}
