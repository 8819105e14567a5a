import QtQuick
import QtTest
import Quellmark.Client

// The article sheet over a stand-in model: no picture area without a cover
// or with one that has not loaded, progress while loading, then the text.
Item {
    id: stage
    width: 480
    height: 900

    Component {
        id: sheetComponent
        ArticleSheet { width: 440 }
    }
    Component {
        id: modelComponent
        MockArticleModel {}
    }

    TestCase {
        name: "ArticleSheet"
        when: windowShown

        function open(changes) {
            const model = createTemporaryObject(modelComponent, stage, changes || {});
            const sheet = createTemporaryObject(sheetComponent, stage, { model: model });
            waitForRendering(sheet);
            return { sheet: sheet, model: model };
        }

        function test_textDateAndTitleWithoutCover() {
            const p = open();
            compare(findChild(p.sheet, "news.article.title").text, "Faster connects");
            compare(findChild(p.sheet, "news.article.date").text, "March 3");
            compare(findChild(p.sheet, "news.article.text").text, "What changed in the app.");
            verify(!findChild(p.sheet, "news.article.cover").visible);
            compare(findChild(p.sheet, "news.article.cover").height, 0);
        }

        // The cover takes its 16:9 place only once its picture is there:
        // one that fails, or that never arrives from a host that does not
        // answer, leaves no box, and the date stands at the top.
        function test_onlyALoadedCoverTakesRoom_data() {
            return [
                { tag: "a missing file", url: "file:///nonexistent/cover.png", shown: false },
                { tag: "a failed download", url: "image://covers/broken", shown: false },
                { tag: "a download that never ends", url: "image://covers/stalled", shown: false },
                { tag: "a loaded picture", url: "image://covers/faster-connects", shown: true },
            ];
        }
        function test_onlyALoadedCoverTakesRoom(data) {
            const p = open({ coverUrl: data.url });
            const cover = findChild(p.sheet, "news.article.cover");
            const date = findChild(p.sheet, "news.article.date");
            if (data.shown) {
                tryVerify(() => cover.visible && cover.width > 0
                                && Math.abs(cover.height - cover.width * 9 / 16) < 0.5, 5000,
                          "the cover at 16:9");
                tryVerify(() => date.y >= cover.y + cover.height, 5000, "the date under the cover");
                return;
            }
            // A stalled cover is still loading after this wait; the others
            // have failed.
            wait(200);
            waitForRendering(p.sheet);
            verify(!cover.visible);
            compare(cover.height, 0);
            compare(date.y, 0);
        }

        function test_progressWhileLoading() {
            const p = open({ loading: true });
            verify(findChild(p.sheet, "news.article.loading").visible);
            verify(!findChild(p.sheet, "news.article.text").visible);
            p.model.loading = false;
            verify(findChild(p.sheet, "news.article.text").visible);
        }
    }
}
