import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The diagnostics page over stand-in view states and a recording view model:
// the support request's draft and its errors, the receipt lines, the state
// grid, the two lower panels, the page states and the link rule.
Item {
    id: stage
    width: 1040
    height: 720

    Component {
        id: screenComponent
        DiagnosticsScreen { width: 1040; height: 720 }
    }

    TestCase {
        name: "DiagnosticsScreen"
        when: windowShown

        function make(options) {
            const model = diagnosticsFixture.make(options || {});
            const page = createTemporaryObject(screenComponent, stage, { screen: model });
            verify(page !== null);
            waitForRendering(page);
            return page;
        }
        function child(page, key) { return findChild(page, key); }
        function shown(page, key) {
            const item = child(page, key);
            if (item === null)
                return false;
            for (let it = item; it !== null && it !== page; it = it.parent) {
                if (!it.visible)
                    return false;
            }
            return true;
        }
        // Scrolls the page until the item is in view, then clicks it.
        function tap(page, item, x) {
            verify(item !== null);
            const scroller = child(page, "diagnostics.scroller");
            const at = item.mapToItem(scroller.contentItem, 0, 0);
            scroller.contentY = Math.max(0, Math.min(at.y - 40, scroller.contentHeight - scroller.height));
            waitForRendering(page);
            mouseClick(item, x === undefined ? item.width / 2 : x, item.height / 2);
        }
        function expand(page, key) {
            tap(page, child(page, key), 10);
        }
        function calls() { return diagnosticsFixture.calls().filter(c => c !== "refreshSystemStatus"); }

        function test_pageStates() {
            let page = make({ status: "loading" });
            verify(shown(page, "diagnostics.loading"));
            verify(!shown(page, "diagnostics.scroller"));
            page = make({ status: "error" });
            verify(shown(page, "diagnostics.loadError"));
            compare(child(page, "diagnostics.loadError").width, 440);
            compare(child(page, "diagnostics.loadError.banner").message,
                    "Diagnostics could not be opened. Try again.");
            verify(shown(page, "diagnostics.recovery.status"));
            verify(shown(page, "diagnostics.recovery.support"));
            page = make({});
            verify(shown(page, "diagnostics.scroller"));
            verify(!shown(page, "diagnostics.loadError"));
        }

        function test_refreshAfterTheFirstFrameAndOnResume() {
            const page = make({});
            tryCompare(page.screen, "refreshCount", 1);
            diagnosticsFixture.resume();
            compare(page.screen.refreshCount, 2);
            compare(diagnosticsFixture.calls().filter(c => c === "refreshSystemStatus").length, 2);
        }

        function test_fourAttachmentKindsAreRefusedAndNothingIsCollected() {
            const page = make({});
            expand(page, "diagnostics.support.composer");
            for (const kind of ["screenshot", "screen_recording", "payment_receipt", "order_confirmation"]) {
                const box = child(page, "diagnostics.support.attachment." + kind);
                verify(shown(page, "diagnostics.support.attachment." + kind), kind);
                tap(page, box);
            }
            compare(page.screen.attachmentKinds.length, 4);
            tap(page, child(page, "diagnostics.export"));
            compare(child(page, "diagnostics.support.draftError").message, "Up to three extra attachments.");
            verify(shown(page, "diagnostics.support.draftError"));
            compare(calls(), []);
            // Unticking one clears the error; three kinds are collected.
            tap(page, child(page, "diagnostics.support.attachment.screenshot"));
            verify(!shown(page, "diagnostics.support.draftError"));
            tap(page, child(page, "diagnostics.export"));
            compare(calls(), ["assembleBundle:3"]);
        }

        function test_aBadContactIsReportedBeforeABadDescription() {
            const page = make({});
            page.screen.setContactMethod(0);
            page.screen.setContactText("not-an-email");
            page.screen.setMessageText("bad\u0001text");
            tap(page, child(page, "diagnostics.export"));
            compare(page.screen.draftError, "Enter a valid email or clear the field.");
            compare(calls(), []);
            // Typing into the description removes the shown error.
            const message = child(page, "diagnostics.support.message");
            message.forceActiveFocus();
            keyClick(Qt.Key_A);
            compare(page.screen.draftError, "");
            // Tab leaves the description for the next control; it types
            // nothing into it.
            keyClick(Qt.Key_Tab);
            verify(!message.activeFocus);
            verify(message.text.indexOf("\t") < 0);
        }

        function test_contactMethodSwitchesKeepOrEmptyTheText() {
            const page = make({});
            page.screen.setContactMethod(0);
            page.screen.setContactText("   ");
            page.screen.setMessageText("\n\t\r\n");
            tap(page, child(page, "diagnostics.export"));
            compare(page.screen.draftError, "");
            compare(calls(), ["assembleBundle:0"]);
            page.screen.setContactText("+44 20 7946 0000 x");
            page.screen.setContactMethod(2);
            compare(page.screen.contactText, "+44 20 7946 0000 x");
            compare(page.screen.contactFieldLabel(), "Reply phone");
            page.screen.setContactMethod(-1);
            compare(page.screen.contactText, "");
        }

        function test_copyActionsAndContactSupport() {
            let page = make({ report: true });
            page.screen.contactSupport();
            verify(diagnosticsFixture.clipboardText().indexOf("quellmark.diagnostics") >= 0);
            compare(diagnosticsFixture.notices(), ["Report copied. Open support manually."]);
            page = make({ report: true, packet: true, file: true });
            diagnosticsFixture.setClipboardRefuses(true);
            page.screen.copyFilePath();
            page.screen.copyRequest();
            compare(diagnosticsFixture.notices(), ["The clipboard is unavailable. Copy the path manually.",
                                                   "The clipboard is unavailable. Copy the report manually."]);
        }

        function test_descriptionCounterFromFourHundred() {
            const page = make({});
            const field = child(page, "diagnostics.support.message");
            field.text = "a".repeat(399);
            verify(!child(page, "diagnostics.support.message.counter").visible);
            field.text = "a".repeat(400);
            verify(child(page, "diagnostics.support.message.counter").visible);
            compare(child(page, "diagnostics.support.message.counter").text, "400/500");
        }

        function test_receiptLinesInBothLanguages() {
            let page = make({ report: true, file: true, packet: true,
                              receipt: { ticket: "T-77", days: 30, tag: "TAG" } });
            compare(child(page, "diagnostics.ticket.created").text, "Request created: T-77");
            compare(child(page, "diagnostics.ticket.kept").text, "Kept for 30 days. Support reference: TAG");
            verify(!shown(page, "diagnostics.upload"));
            page = make({ language: "ru", report: true, file: true, packet: true,
                          receipt: { ticket: "T-77", days: 30, tag: "TAG" } });
            compare(child(page, "diagnostics.ticket.created").text, "Обращение создано: T-77");
            compare(child(page, "diagnostics.ticket.kept").text, "Срок хранения: 30 дн. Номер для поддержки: TAG");
        }

        function test_deleteButtonAndSendAgain() {
            let page = make({ report: true, file: true, packet: true,
                              receipt: { deleteSupported: false } });
            verify(!shown(page, "diagnostics.deleteUpload"));
            page = make({ report: true, file: true, packet: true, receipt: { deleteSupported: true } });
            verify(shown(page, "diagnostics.deleteUpload"));
            tap(page, child(page, "diagnostics.deleteUpload"));
            compare(calls(), ["deleteUploadedBundle"]);
            diagnosticsFixture.publish({ report: true, file: true, packet: true,
                                         receipt: { deleteSupported: true }, uploadDeleted: true });
            verify(shown(page, "diagnostics.ticket.deleted"));
            verify(shown(page, "diagnostics.upload"));
            compare(child(page, "diagnostics.upload").label, "Send again");
            verify(!shown(page, "diagnostics.deleteUpload"));
        }

        // The more-actions button never stands alone on a line: beside the
        // send button while that is offered, at the end of the collected
        // line once the report is sent (or when there is nothing to send).
        function test_theMoreActionsButtonSharesARow_data() {
            return [
                { tag: "before sending", sent: false, beside: "diagnostics.upload" },
                { tag: "after sending", sent: true, beside: "diagnostics.collected" },
                { tag: "nothing to send", packet: false, beside: "diagnostics.collected" },
            ];
        }
        function test_theMoreActionsButtonSharesARow(data) {
            const packet = data.packet !== false;
            const page = make({ report: true, file: true, packet: packet });
            if (data.sent) {
                tap(page, child(page, "diagnostics.upload"));
                compare(calls(), ["uploadBundle"]);
                diagnosticsFixture.publish({ report: true, file: true, packet: true,
                                             receipt: { ticket: "T-77", days: 30 } });
                verify(shown(page, "diagnostics.ticket.created"));
            }
            verify(shown(page, data.beside));
            const more = child(page, "diagnostics.moreActions");
            verify(shown(page, "diagnostics.moreActions"));
            const other = child(page, data.beside);
            const m = more.mapToItem(page, 0, 0);
            const o = other.mapToItem(page, 0, 0);
            verify(m.y < o.y + other.height && o.y < m.y + more.height,
                   "the button at " + m.y + " shares the row of " + data.beside + " at " + o.y);
            verify(m.x >= o.x + other.width, "the button stands after " + data.beside);
            compare(m.x + more.width, child(page, "diagnostics.export").mapToItem(page, 0, 0).x
                                      + child(page, "diagnostics.export").width,
                    "the button ends where the panel's buttons end");
        }

        function test_gridTakesTwoColumnsFromFiveHundredTwenty() {
            const page = make({});
            const grid = child(page, "diagnostics.grid");
            grid.width = 519;
            verify(!grid.twoColumns);
            compare(child(page, "diagnostics.tile.0").width, 519);
            grid.width = 520;
            verify(grid.twoColumns);
            compare(child(page, "diagnostics.tile.0").width, 255);
            compare(child(page, "diagnostics.tile.1").width, 255);
        }

        function test_tileTexts() {
            let page = make({ totalMs: 1234567, update: false,
                              probeUrls: ["https://a.example/x", "https://b.example", "c.example",
                                          "https://d.example/", "https://e.example", "https://a.example/y"] });
            compare(child(page, "diagnostics.tile.7.value").text, "1 234 567 ms");
            compare(child(page, "diagnostics.tile.4.value").text, "Checking");
            compare(child(page, "diagnostics.tile.4.detail").text, "Checking for updates");
            verify(child(page, "diagnostics.tile.8.detail").text.indexOf(
                       "targets: a.example, b.example, c.example, 2 more") >= 0);
            page = make({ language: "ru", totalMs: 999,
                          probeUrls: ["https://a.example", "https://b.example", "https://c.example",
                                      "https://d.example", "https://e.example"] });
            compare(child(page, "diagnostics.tile.7.value").text, "999 ms");
            verify(child(page, "diagnostics.tile.8.detail").text.indexOf(
                       "цели: a.example, b.example, c.example, ещё 2") >= 0);
        }

        function test_resetIsBlockedWhileConnected() {
            let page = make({ phase: "connected" });
            compare(child(page, "diagnostics.repair.text").text, "Disconnect the VPN first.");
            verify(!child(page, "diagnostics.repair.reset").enabled);
            page = make({ phase: "error" });
            verify(child(page, "diagnostics.repair.reset").enabled);
            tap(page, child(page, "diagnostics.repair.reset"));
            compare(calls(), ["repairLocalConnectionState"]);
        }

        function test_stableModeOffer() {
            let page = make({ network: { udp: "restricted" } });
            compare(child(page, "diagnostics.networkCheck.udp.pill").label, "UDP is blocked");
            verify(child(page, "diagnostics.networkCheck.summary").text.indexOf(
                       "Your provider limits connections.") === 0);
            verify(!shown(page, "diagnostics.networkCheck.applyStableMode"));
            verify(!shown(page, "diagnostics.networkCheck.stableModeApplied"));
            verify(child(page, "diagnostics.networkCheck.sni") === null);
            page = make({ network: { foreign: "restricted" }, preference: "stable" });
            verify(shown(page, "diagnostics.networkCheck.stableModeApplied"));
            compare(child(page, "diagnostics.networkCheck.stableModeApplied").text,
                    "Stable mode is active for restricted networks.");
            verify(!shown(page, "diagnostics.networkCheck.applyStableMode"));
            page = make({ network: { foreign: "restricted" } });
            verify(shown(page, "diagnostics.networkCheck.applyStableMode"));
            tap(page, child(page, "diagnostics.networkCheck.applyStableMode"));
            compare(calls(), ["applyRecommendedStableMode"]);
        }

        function test_aRefusedLinkIsCopiedAndARefusingClipboardShowsNothing() {
            let page = make({});
            page.screen.openLink("http://quellmark.net/help");
            compare(diagnosticsFixture.launches(), 0);
            compare(diagnosticsFixture.clipboardText(), "http://quellmark.net/help");
            compare(diagnosticsFixture.notices(), ["Couldn’t open the browser. Link copied."]);
            page = make({});
            diagnosticsFixture.setClipboardRefuses(true);
            page.screen.openLink(page.screen.statusUrl);
            page.screen.openLink("https://elsewhere.example/");
            compare(diagnosticsFixture.clipboardText(), "");
            compare(diagnosticsFixture.notices(), []);
            page = make({});
            diagnosticsFixture.setBrowserOpens(true);
            page.screen.openLink(page.screen.supportUrl);
            compare(diagnosticsFixture.launches(), 1);
            compare(diagnosticsFixture.clipboardText(), "");
        }

        function test_technicalDetailsKeepTheirStateAcrossNewStates() {
            const page = make({ report: true, packet: false });
            verify(!shown(page, "diagnostics.grid"));
            expand(page, "diagnostics.technical");
            verify(shown(page, "diagnostics.grid"));
            verify(shown(page, "diagnostics.raw.report"));
            verify(child(page, "diagnostics.raw.packet") === null);
            const raw = child(page, "diagnostics.raw.report");
            raw.contentY = 120;
            raw.movementEnded();
            diagnosticsFixture.publish({ report: true, packet: true });
            verify(shown(page, "diagnostics.grid"));
            verify(shown(page, "diagnostics.raw.packet"));
            compare(child(page, "diagnostics.raw.report").contentY, 120);
            verify(page.screen.isExpanded("diagnostics.technical"));
        }
    }
}
