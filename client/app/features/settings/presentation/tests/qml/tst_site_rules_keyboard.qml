import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The site rules sheet by keyboard alone over its model: every control is a
// Tab stop that shows the focus; a site is typed, added, removed and the
// rules saved without a pointer.
Item {
    id: stage
    width: 640
    height: 1000

    Component {
        id: sheetComponent
        SiteRulesSheet { width: 560 }
    }

    TestCase {
        name: "SiteRulesKeyboard"
        when: windowShown

        function make(text) {
            const model = siteRulesFixture.make(text, false, "en");
            const sheet = createTemporaryObject(sheetComponent, stage, { sheetModel: model });
            verify(sheet !== null);
            waitForRendering(sheet);
            return sheet;
        }
        function shown(sheet, name) {
            const found = findChild(sheet, name);
            return found !== null && found.visible;
        }

        function focused() { return stage.Window.activeFocusItem }
        function nameOf(item) { return item ? item.objectName : "" }
        // The focus shows: the kit's ring over the item, a chip's own
        // outline, the primary button's outline, or a text field's caret.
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
            if (item.borderWidth === 2 && Qt.colorEqual(item.borderColor, CalyraTheme.accent))
                return true;
            const fill = findChild(item, "fill");
            return fill !== null && fill.borderWidth === 2;
        }
        // Whether an area around the ring that clips its content cuts the
        // ring's left or right side away.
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
        function tabRound() {
            const names = [];
            const unshown = [];
            for (let i = 0; i < 60; ++i) {
                keyClick(Qt.Key_Tab);
                const item = focused();
                const name = nameOf(item);
                if (!item || names.indexOf(name) >= 0)
                    break;
                if (!focusShown(item))
                    unshown.push(name);
                names.push(name);
            }
            compare(unshown, [], "stops that do not show the focus");
            return names;
        }
        function verifyReached(names) {
            const reached = tabRound();
            const missing = names.filter(name => reached.indexOf(name) < 0);
            verify(missing.length === 0, "not reached by Tab: " + missing.join(", ")
                   + " (stops: " + reached.join(", ") + ")");
        }
        function tabTo(name) {
            for (let i = 0; i < 60; ++i) {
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
        function inside(root, item) {
            for (let it = item; it; it = it.parent) {
                if (it === root)
                    return true;
            }
            return false;
        }

        function test_addAndRemoveSitesByKeyboard_data() {
            return [
                { tag: "Space on +", add: "button", key: Qt.Key_Space },
                { tag: "Return on +", add: "button", key: Qt.Key_Return },
                { tag: "Enter in the field", add: "field", key: Qt.Key_Enter },
            ];
        }
        function test_addAndRemoveSitesByKeyboard(data) {
            const sheet = make("a.com\n!b.com");
            verifyReached(["siteRules.mode.exceptions", "siteRules.mode.onlySelected", "siteRules.input",
                           "siteRules.direct", "siteRules.add", "siteRules.vpn.a.com.remove",
                           "siteRules.directEntry.b.com.remove", "siteRules.paste", "siteRules.copy",
                           "siteRules.save"]);

            tabTo("siteRules.input");
            type("c.com");
            if (data.add === "button")
                tabTo("siteRules.add");
            keyClick(data.key);
            verify(shown(sheet, "siteRules.vpn.c.com"), "the typed site is added");
            compare(findChild(sheet, "siteRules.input").text, "");

            for (const entry of ["siteRules.vpn.a.com", "siteRules.directEntry.b.com"]) {
                tabTo(entry + ".remove");
                keyClick(data.key === Qt.Key_Enter ? Qt.Key_Return : data.key);
                verify(!shown(sheet, entry), entry + " is removed");
                // The focus stays in the sheet, on a control that shows it.
                verify(inside(sheet, focused()), "the focus stays in the sheet");
                verify(focusShown(focused()), "focus shown on " + nameOf(focused()));
            }

            let closed = [];
            sheet.closeRequested.connect(result => closed.push(result));
            tabTo("siteRules.save");
            keyClick(Qt.Key_Return);
            compare(closed, [true]);
            compare(siteRulesFixture.savedText(), "c.com");
        }

        // "+" pressed by a key hands the focus back to the field: the next
        // site typed goes there, and Return adds it.
        function test_twoSitesInARowWithPlus_data() {
            return [
                { tag: "Space", key: Qt.Key_Space },
                { tag: "Return", key: Qt.Key_Return },
                { tag: "Enter", key: Qt.Key_Enter },
            ];
        }
        function test_twoSitesInARowWithPlus(data) {
            const sheet = make("");
            tabTo("siteRules.input");
            type("c.com");
            tabTo("siteRules.add");
            keyClick(data.key);
            verify(shown(sheet, "siteRules.vpn.c.com"), "the first site is added");
            compare(nameOf(focused()), "siteRules.input");
            verify(focusShown(focused()));
            type("d.com");
            keyClick(Qt.Key_Return);
            verify(shown(sheet, "siteRules.vpn.d.com"), "the second site is added");
            compare(findChild(sheet, "siteRules.input").text, "");
            compare(nameOf(focused()), "siteRules.input");
            compare(findChild(sheet, "siteRules.error").visible, false);
        }
    }
}
