import QtQuick
import QtTest
import Quellmark.UiKit

// A scrolling page follows the keyboard: Tab to a row out of view scrolls
// it into view, a row in view leaves the page where it is, and a control
// outside the page (a sheet over it) never moves it.
Item {
    id: stage
    width: 400
    height: 300

    Flickable {
        id: page
        anchors.fill: parent
        contentWidth: width
        contentHeight: rows.height
        clip: true
        Column {
            id: rows
            width: page.width
            // What the page shows above its rows, shorter or taller as its
            // layout settles.
            Item {
                id: above
                width: 1
                height: 0
            }
            Repeater {
                model: 12
                CalyraSettingsRow {
                    objectName: "row" + index
                    width: rows.width
                    title: "Row " + index
                    tapAction: function() {}
                }
            }
        }
        FocusInView { flickable: page }
    }
    CalyraPrimaryButton {
        id: outside
        label: "Outside"
        pressAction: function() {}
    }

    TestCase {
        name: "FocusInView"
        when: windowShown

        function row(i) { return findChild(page, "row" + i); }
        function visibleInPage(item) {
            const top = item.mapToItem(page, 0, 0).y;
            return top >= 0 && top + item.height <= page.height;
        }

        // The rows under a space of `height`, once the column has laid
        // them out.
        function layOut(height) {
            above.height = height;
            tryVerify(() => row(0).y === height && page.contentHeight === row(11).y + row(11).height, 5000,
                      "the rows are laid out");
        }

        function init() {
            layOut(0);
        }

        // Tab to the last row scrolls the page to its bottom. The page grows
        // shorter above the row (the area pulls back within its bounds on
        // its own) and then taller: the row is followed and stays in view.
        // Scrolled by the person first, the page stays where they left it.
        function test_theRevealedRowIsFollowedThroughAShorterAndTallerPage_data() {
            return [
                { tag: "left as revealed", scrolledBy: 0, followed: true },
                { tag: "scrolled by the person", scrolledBy: -30, followed: false },
            ];
        }
        function test_theRevealedRowIsFollowedThroughAShorterAndTallerPage(data) {
            layOut(100);
            page.contentY = 0;
            row(10).forceActiveFocus();
            keyClick(Qt.Key_Tab);
            verify(row(11).activeFocus);
            compare(page.contentY, page.contentHeight - page.height);
            page.contentY += data.scrolledBy;
            const left = page.contentY;
            layOut(60);
            compare(page.contentY, Math.min(left, page.contentHeight - page.height));
            const pulledBack = page.contentY;
            layOut(160);
            if (data.followed) {
                tryVerify(() => visibleInPage(row(11)), 5000, "the row is in view");
                compare(page.contentY, page.contentHeight - page.height);
            } else {
                // Whatever the page does on the change it does before a call
                // handed on after it.
                let after = false;
                Qt.callLater(() => after = true);
                tryVerify(() => after, 5000);
                compare(page.contentY, pulledBack);
            }
        }

        function test_tabRevealsTheFocusedRowAndNoMore() {
            page.contentY = 0;
            const first = row(0);
            first.forceActiveFocus();
            compare(page.contentY, 0);
            let moved = false;
            for (let i = 1; i < 12; ++i) {
                keyClick(Qt.Key_Tab);
                verify(row(i).activeFocus, "row " + i + " has the focus");
                verify(visibleInPage(row(i)), "row " + i + " is shown whole");
                moved = moved || page.contentY > 0;
            }
            verify(moved);
            compare(page.contentY, page.contentHeight - page.height);
            // Back up with Shift+Tab: the page follows to the first row.
            for (let i = 10; i >= 0; --i) {
                keyClick(Qt.Key_Tab, Qt.ShiftModifier);
                verify(visibleInPage(row(i)), "row " + i + " is shown whole");
            }
            compare(page.contentY, 0);
        }

        function test_aRowInViewAndAControlOutsideLeaveThePage() {
            page.contentY = 40;
            row(2).forceActiveFocus();
            compare(page.contentY, 40);
            outside.forceActiveFocus();
            compare(page.contentY, 40);
        }

        // A click on a row cut by the page's bottom edge takes the focus
        // there, and the page stays put: the next click lands where the
        // person sees it. Nor does the focus given back to a row out of view
        // after a click (a sheet closed by one) move it. The keyboard still
        // reveals afterwards.
        function test_aClickedRowStaysWhereItWasClicked() {
            page.contentY = 0;
            let cut = null;
            for (let i = 0; i < 12 && !cut; ++i) {
                const top = row(i).mapToItem(page, 0, 0).y;
                if (top < page.height && top + row(i).height > page.height)
                    cut = row(i);
            }
            verify(cut !== null, "a row is cut by the bottom edge");
            mouseClick(cut, cut.width / 2, 4);
            verify(cut.activeFocus);
            compare(page.contentY, 0);
            row(11).forceActiveFocus();
            compare(page.contentY, 0);
            keyClick(Qt.Key_Tab, Qt.ShiftModifier);
            verify(row(10).activeFocus);
            verify(visibleInPage(row(10)));
        }
    }
}
