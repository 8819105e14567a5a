import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The diagnostics page by keyboard alone over a recording view model: every
// control is a Tab stop that shows the focus and is scrolled into view, the
// three disclosures open by Enter or Space and bring what they open into
// view, the technical details are read to their end by keys, a reply contact
// is chosen and typed without a pointer, and every entry of the page's menus
// is drawn legibly.
Item {
    id: stage
    width: 1040
    height: 720

    Component {
        id: screenComponent
        DiagnosticsScreen { width: 1040; height: 720 }
    }

    TestCase {
        name: "DiagnosticsKeyboard"
        when: windowShown

        function make(options) {
            const model = diagnosticsFixture.make(options || {});
            const page = createTemporaryObject(screenComponent, stage, { screen: model });
            verify(page !== null);
            waitForRendering(page);
            return page;
        }
        function shown(page, key) {
            const item = findChild(page, key);
            if (item === null)
                return false;
            for (let it = item; it !== null && it !== page; it = it.parent) {
                if (!it.visible)
                    return false;
            }
            return true;
        }

        function focused() { return stage.Window.activeFocusItem }
        function nameOf(item) { return item ? item.objectName : "" }
        // The focus shows: the kit's ring over the item, the primary
        // button's own outline, or a text field's caret.
        function focusShown(item) {
            if (item.cursorPosition !== undefined)
                return item.activeFocus && item.visible;
            const places = [item].concat(item.parent ? [item.parent] : []);
            for (const place of places) {
                for (let i = 0; i < place.children.length; ++i) {
                    const child = place.children[i];
                    if (child.objectName === "focusRing" && child.target === item)
                        return child.visible && child.borderWidth === 2 && child.width > 0
                               && !clippedSides(child);
                }
            }
            const fill = findChild(item, "fill");
            return fill !== null && fill.borderWidth === 2;
        }
        // Whether an area around the ring that clips its content cuts the
        // ring's left or right side away (the ring would show as two lines).
        function clippedSides(ring) {
            for (let p = ring.parent; p !== null; p = p.parent) {
                if (!p.clip)
                    continue;
                const at = ring.mapToItem(p, 0, 0).x;
                if (at < -0.5 || at + ring.width > p.width + 0.5)
                    return true;
            }
            return false;
        }
        // How much of `item` the scrolling areas around it leave in view:
        // its top to bottom, cut by every Flickable it lies in.
        function shownSpan(item) {
            let top = 0;
            let bottom = item.height;
            for (let p = item.parent; p !== null; p = p.parent) {
                if (p.contentItem === undefined || p.contentY === undefined)
                    continue;
                const at = item.mapToItem(p, 0, 0).y;
                top = Math.max(top, -at);
                bottom = Math.min(bottom, p.height - at);
            }
            return Math.max(0, bottom - top);
        }
        // The item is in view: whole, or as much of it as its areas can show.
        function inView(item) {
            let room = item.height;
            for (let p = item.parent; p !== null; p = p.parent) {
                if (p.contentItem !== undefined && p.contentY !== undefined)
                    room = Math.min(room, p.height);
            }
            return shownSpan(item) >= room - 0.5;
        }
        // One round of Tab: the stops in order; `unshown` collects those
        // that take the focus without showing it, or out of view.
        function tabRound(unshown) {
            const names = [];
            for (let i = 0; i < 80; ++i) {
                keyClick(Qt.Key_Tab);
                const item = focused();
                const name = nameOf(item);
                if (!item || names.indexOf(name) >= 0)
                    break;
                if (unshown && !focusShown(item))
                    unshown.push(name);
                else if (unshown && !inView(item))
                    unshown.push(name + " (out of view)");
                names.push(name);
            }
            return names;
        }
        function verifyReached(names) {
            const unshown = [];
            const reached = tabRound(unshown);
            const missing = names.filter(name => reached.indexOf(name) < 0);
            verify(missing.length === 0, "not reached by Tab: " + missing.join(", ")
                   + " (stops: " + reached.join(", ") + ")");
            compare(unshown, [], "stops that do not show the focus");
        }
        function tabTo(name) {
            for (let i = 0; i < 80; ++i) {
                keyClick(Qt.Key_Tab);
                if (nameOf(focused()) === name)
                    return focused();
            }
            fail(name + " is not a Tab stop");
        }
        function type(text) {
            for (const c of text)
                keyClick(c);
        }

        function test_theReportPanelByKeyboard_data() {
            return [
                { tag: "Space", key: Qt.Key_Space },
                { tag: "Return", key: Qt.Key_Return },
                { tag: "Enter", key: Qt.Key_Enter },
            ];
        }
        function test_theReportPanelByKeyboard(data) {
            const page = make();
            verifyReached(["diagnostics.support.issueType", "diagnostics.support.message",
                           "diagnostics.support.composer", "diagnostics.export",
                           "diagnostics.reportContents", "diagnostics.repair.reset",
                           "diagnostics.repair.services", "diagnostics.networkCheck.run",
                           "diagnostics.technical"]);
            for (const key of ["diagnostics.support.composer", "diagnostics.reportContents",
                               "diagnostics.technical"]) {
                tabTo(key);
                keyClick(data.key);
                verify(shown(page, key + ".body"), key + " opens from the keyboard");
            }

            // A reply contact: the menu opened and answered by keys, then typed.
            tabTo("diagnostics.support.contactMethod");
            keyClick(Qt.Key_Space);
            const combo = findChild(page, "diagnostics.support.contactMethod");
            tryVerify(() => combo.popup.opened);
            keyClick(Qt.Key_Down);
            keyClick(Qt.Key_Return);
            tryVerify(() => !combo.popup.visible);
            compare(page.screen.contactMethod, 0);
            const kinds = page.screen.attachmentRows().map(row => "diagnostics.support.attachment." + row.kind);
            verifyReached(["diagnostics.support.contactMethod", "diagnostics.support.contactValue"].concat(kinds));
            tabTo("diagnostics.support.contactValue");
            type("me@example.org");
            compare(page.screen.contactText, "me@example.org");
            tabTo(kinds[0]);
            keyClick(Qt.Key_Space);
            compare(page.screen.attachmentKinds.length, 1);
        }

        // Shown by a key (the Diagnostics row pressed with Enter on the
        // settings page, which went with its page), the page has the focus
        // on its first control, where the ring shows; shown by a click, it
        // leaves the focus where it is.
        function test_thePageShownByAKeyHasTheFocusOnItsFirstControl_data() {
            return [
                { tag: "key", key: true, expect: "diagnostics.support.issueType" },
                { tag: "click", key: false, expect: "diagnostics.page" },
            ];
        }
        function test_thePageShownByAKeyHasTheFocusOnItsFirstControl(data) {
            if (data.key)
                keyClick(Qt.Key_Shift);
            else
                mouseClick(stage, 1, 1);
            const page = make();
            tryVerify(() => nameOf(focused()) === data.expect, 5000,
                      "focus on " + data.expect + ", not on " + nameOf(focused()));
            if (data.key)
                verify(focusShown(focused()));
        }

        // "Technical details" opened by a key brings what it opened into
        // view under its header, every stop after it (the raw report views)
        // comes into view with the focus, and keys alone read both the page
        // and a report view to their ends.
        // "Collect report" pressed by a key goes grey while the report is
        // built, which takes the focus off it: the focus then lands where
        // the person goes next, on the report's send button once there is a
        // report (or its menu when there is nothing to send), and back on
        // the button when the collecting failed.
        function test_theFocusFollowsACollectPressedByAKey_data() {
            return [
                { tag: "sent next", done: { report: true, packet: true }, next: "diagnostics.upload" },
                { tag: "nothing to send", done: { report: true }, next: "diagnostics.moreActions" },
                { tag: "failed", done: {}, next: "diagnostics.export" },
            ];
        }
        function test_theFocusFollowsACollectPressedByAKey(data) {
            make();
            tabTo("diagnostics.export");
            keyClick(Qt.Key_Return);
            verify(diagnosticsFixture.calls().some(call => call.startsWith("assembleBundle")),
                   "collected: " + diagnosticsFixture.calls());
            diagnosticsFixture.publish({ exporting: true });
            diagnosticsFixture.publish(data.done);
            tryVerify(() => nameOf(focused()) === data.next, 2000,
                      "focus on " + nameOf(focused()) + ", not on " + data.next);
            verify(focusShown(focused()), data.next + " shows the focus");
        }

        // "Send to support" pressed by a key goes grey while the report is
        // sent and is gone once it is: the focus then lands on the report's
        // menu beside it, and back on the button when the sending failed.
        function test_theFocusFollowsASendPressedByAKey_data() {
            return [
                { tag: "sent", done: { report: true, packet: true, receipt: {} },
                  next: "diagnostics.moreActions" },
                { tag: "failed", done: { report: true, packet: true }, next: "diagnostics.upload" },
            ];
        }
        function test_theFocusFollowsASendPressedByAKey(data) {
            make({ report: true, packet: true });
            tabTo("diagnostics.upload");
            keyClick(Qt.Key_Return);
            verify(diagnosticsFixture.calls().indexOf("uploadBundle") >= 0,
                   "sent: " + diagnosticsFixture.calls());
            diagnosticsFixture.publish({ report: true, packet: true, uploading: true });
            diagnosticsFixture.publish(data.done);
            tryVerify(() => nameOf(focused()) === data.next, 2000,
                      "focus on " + nameOf(focused()) + ", not on " + data.next);
            verify(focusShown(focused()), data.next + " shows the focus");
        }

        function test_theTechnicalDetailsAreReadByKeys_data() {
            return [
                { tag: "Space", key: Qt.Key_Space },
                { tag: "Return", key: Qt.Key_Return },
            ];
        }
        function test_theTechnicalDetailsAreReadByKeys(data) {
            const page = make({ report: true, packet: true });
            const scroller = findChild(page, "diagnostics.scroller");
            const header = tabTo("diagnostics.technical");
            verify(inView(header));
            keyClick(data.key);
            const body = findChild(page, "diagnostics.technical.body");
            verify(body.visible);
            // As much of the opened body as the page has room for below its
            // header, which stays in view.
            tryVerify(() => shownSpan(body) >= Math.min(body.height, scroller.height - header.height - 40),
                      5000, "the opened details are brought into view");
            verify(inView(header), "the header stays in view");

            verifyReached(["diagnostics.raw.report", "diagnostics.raw.packet"]);
            const raw = tabTo("diagnostics.raw.report");
            verify(inView(raw));
            compare(raw.contentY, 0);
            keyClick(Qt.Key_PageDown);
            verify(raw.contentY > 0, "Page Down scrolls the report view");
            keyClick(Qt.Key_End);
            compare(raw.contentY, raw.contentHeight - raw.height);
            keyClick(Qt.Key_Up);
            verify(raw.contentY < raw.contentHeight - raw.height, "Up scrolls it back");
            compare(page.screen.rawScroll("report"), raw.contentY);
            keyClick(Qt.Key_Home);
            compare(raw.contentY, 0);

            // From the header the page itself scrolls by keys to its end.
            tabTo("diagnostics.technical");
            keyClick(Qt.Key_End);
            compare(scroller.contentY, scroller.contentHeight - scroller.height);
            keyClick(Qt.Key_PageUp);
            verify(scroller.contentY < scroller.contentHeight - scroller.height);
            keyClick(Qt.Key_Home);
            compare(scroller.contentY, 0);
        }

        // WCAG's contrast ratio of two colours.
        function contrast(a, b) {
            function channel(c) { return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4) }
            function luminance(c) { return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b) }
            const la = luminance(a);
            const lb = luminance(b);
            return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
        }

        function test_everyMenuEntryIsDrawn_data() {
            return [
                { tag: "reply contact", key: "diagnostics.support.contactMethod",
                  labels: "contactMethodLabels" },
                { tag: "issue type", key: "diagnostics.support.issueType", labels: "issueTypeLabels" },
            ];
        }
        function test_everyMenuEntryIsDrawn(data) {
            const page = make();
            const labels = page.screen[data.labels]();
            const combo = findChild(page, data.key);
            combo.popup.open();
            tryVerify(() => combo.popup.opened);
            waitForRendering(page);
            const list = combo.popup.contentItem;
            const faults = [];
            for (let i = 0; i < labels.length; ++i) {
                const row = list.itemAtIndex(i);
                verify(row !== null, "row " + i);
                const under = row.background && row.background.visible ? row.background.color
                                                                       : combo.popup.background.color;
                const ratio = contrast(row.contentItem.color, under);
                if (row.text !== labels[i] || !row.contentItem.visible || ratio < 4.5)
                    faults.push(labels[i] + " (\"" + row.text + "\", contrast " + ratio.toFixed(2) + ")");
            }
            combo.popup.close();
            compare(faults, [], "entries not drawn legibly");
        }
    }
}
