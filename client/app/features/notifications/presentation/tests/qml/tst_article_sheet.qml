import QtQuick
import QtTest
import Quellmark.Client

// The article sheet over a stand-in model: no picture area without a cover
// or with one that cannot load, progress while loading, then the text.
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

        function test_aCoverThatCannotLoadTakesNoRoom() {
            const p = open({ coverUrl: "file:///nonexistent/cover.png" });
            const cover = findChild(p.sheet, "news.article.cover");
            tryCompare(cover, "height", 0);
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
