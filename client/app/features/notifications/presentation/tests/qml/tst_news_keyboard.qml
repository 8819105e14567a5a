import QtQuick
import QtTest
import Quellmark.Client
import Quellmark.UiKit

// The news sheet by keyboard alone: every notice and article is a Tab stop
// in list order, with the focus ring, and Enter or Space opens it as a
// click does; a notice opened keeps the focus while the list is drawn anew
// without its dot.
Item {
    id: stage
    width: 480
    height: 900

    Component {
        id: sheetComponent
        NewsSheet { width: 440 }
    }
    Component {
        id: modelComponent
        MockNewsModel {}
    }

    TestCase {
        name: "NewsKeyboard"
        when: windowShown

        readonly property var stops: ["news.notice.n1", "news.notice.n2", "news.notice.n3",
                                      "news.article.a1", "news.article.a2", "news.more"]

        function open() {
            const model = createTemporaryObject(modelComponent, stage);
            const sheet = createTemporaryObject(sheetComponent, stage, { model: model });
            waitForRendering(sheet);
            sheet.forceActiveFocus();
            return { sheet: sheet, model: model };
        }
        function focused() { return stage.Window.activeFocusItem }
        function ringShown(item) {
            const ring = findChild(item, "focusRing");
            return ring !== null && ring.target === item && ring.visible && ring.width > 0;
        }
        // Presses `key` until the focus is on `name`; fails after a round.
        function moveTo(name, key) {
            for (let i = 0; i < 20; ++i) {
                keyClick(key || Qt.Key_Tab);
                if (focused() && focused().objectName === name)
                    return focused();
            }
            fail(name + " is not a Tab stop");
        }

        function test_everyItemIsATabStopInListOrder() {
            open();
            const forward = [];
            for (let i = 0; i < stops.length; ++i) {
                keyClick(Qt.Key_Tab);
                verify(focused() !== null);
                forward.push(focused().objectName);
                if (focused().objectName !== "news.more")
                    verify(ringShown(focused()), "the ring on " + focused().objectName);
            }
            compare(forward, stops);
            const backward = [];
            for (let i = 0; i < stops.length - 1; ++i) {
                keyClick(Qt.Key_Tab, Qt.ShiftModifier);
                backward.push(focused().objectName);
            }
            compare(backward, stops.slice(0, -1).reverse());
        }

        function test_enterOrSpaceOpensAnItem_data() {
            return [
                { tag: "a notice by Enter", name: "news.notice.n3", key: Qt.Key_Return, call: "notice:n3" },
                { tag: "a notice by Space", name: "news.notice.n2", key: Qt.Key_Space, call: "notice:n2" },
                { tag: "an article by Enter", name: "news.article.a1", key: Qt.Key_Enter, call: "article:a1" },
                { tag: "an article by Space", name: "news.article.a2", key: Qt.Key_Space, call: "article:a2" },
            ];
        }
        function test_enterOrSpaceOpensAnItem(data) {
            const p = open();
            moveTo(data.name);
            keyClick(data.key);
            compare(p.model.calls, [data.call]);
        }

        // Opening the unread notice draws the list anew without its dot; the
        // focus stays on that notice, and the next Tab goes on from there.
        function test_anOpenedNoticeKeepsTheFocus() {
            const p = open();
            moveTo("news.notice.n1");
            keyClick(Qt.Key_Return);
            compare(p.model.calls, ["notice:n1"]);
            compare(findChild(findChild(p.sheet, "news.notice.n1"), "news.row.dot").opacity, 0);
            tryVerify(() => focused() !== null && focused().objectName === "news.notice.n1", 5000,
                      "the focus is on the notice opened");
            verify(ringShown(focused()));
            keyClick(Qt.Key_Tab);
            compare(focused().objectName, "news.notice.n2");
        }

        // "More" pressed by a key is disabled while the page loads, which
        // drops the focus. Once the load is over the focus comes back to
        // "More" while there are further pages (a failed load leaves it
        // offered), else to the last article loaded, where the next key goes
        // on.
        function test_theFocusStaysByMoreUntilTheLastPage_data() {
            return [
                { tag: "a further page", page: true, more: true, focus: "news.more" },
                { tag: "the last page", page: true, more: false, focus: "news.article.a3" },
                { tag: "a failed load", page: false, more: true, focus: "news.more" },
            ];
        }
        function test_theFocusStaysByMoreUntilTheLastPage(data) {
            const p = open();
            moveTo("news.more");
            keyClick(Qt.Key_Return);
            compare(p.model.calls, ["more"]);
            if (data.page) {
                p.model.articles = p.model.articles.concat(
                    [{ id: "a3", title: "Older news", excerpt: "", date: "February 2" }]);
            }
            p.model.hasMore = data.more;
            p.model.loadingMore = false;
            tryVerify(() => focused() !== null && focused().objectName === data.focus, 5000,
                      "the focus is on " + data.focus);
            if (data.focus !== "news.more")
                verify(ringShown(focused()));
            keyClick(Qt.Key_Tab, Qt.ShiftModifier);
            compare(focused().objectName, data.page ? (data.more ? "news.article.a3"
                                                                 : "news.article.a2")
                                                    : "news.article.a2");
        }

        // A click opens the item and leaves the focus there, without a ring.
        function test_aClickFocusesTheItemWithoutARing() {
            const p = open();
            const row = findChild(p.sheet, "news.article.a1");
            mouseClick(row);
            compare(p.model.calls, ["article:a1"]);
            compare(focused(), row);
            verify(!ringShown(row));
        }
    }
}
