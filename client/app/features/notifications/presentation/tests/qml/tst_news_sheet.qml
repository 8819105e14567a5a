import QtQuick
import QtTest
import Quellmark.Client

// The news sheet over a stand-in model: notices, then articles, then
// "More"; the empty line; the unread dot; both languages.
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
        name: "NewsSheet"
        when: windowShown

        function open(changes) {
            const model = createTemporaryObject(modelComponent, stage, changes || {});
            const sheet = createTemporaryObject(sheetComponent, stage, { model: model });
            waitForRendering(sheet);
            return { sheet: sheet, model: model };
        }

        function test_noticesThenArticlesThenMore() {
            const p = open();
            compare(findChild(p.sheet, "news.title").text, "News");
            const keys = ["news.notice.n1", "news.notice.n2", "news.notice.n3",
                          "news.article.a1", "news.article.a2", "news.more"];
            let lastY = -1;
            for (let i = 0; i < keys.length; ++i) {
                const item = findChild(p.sheet, keys[i]);
                verify(item !== null, keys[i]);
                verify(item.visible, keys[i]);
                const y = item.mapToItem(p.sheet, 0, 0).y;
                verify(y > lastY, keys[i] + " below the one before");
                lastY = y;
            }
            verify(!findChild(p.sheet, "news.empty").visible);
            // A notice without a body shows its title alone.
            verify(!findChild(findChild(p.sheet, "news.notice.n2"), "news.row.secondary").visible);
            verify(findChild(findChild(p.sheet, "news.notice.n1"), "news.row.secondary").visible);
            // Articles never show the dot.
            compare(findChild(findChild(p.sheet, "news.article.a1"), "news.row.dot").opacity, 0);

            const more = findChild(p.sheet, "news.more");
            verify(more.enabled);
            mouseClick(more);
            compare(p.model.calls, ["more"]);
            verify(!more.enabled);
            p.model.loadingMore = false;
            p.model.hasMore = false;
            verify(!findChild(p.sheet, "news.more").visible);
        }

        function test_tappingAnUnreadNoticeDropsTheDotAtOnce() {
            const p = open();
            const row = findChild(p.sheet, "news.notice.n1");
            compare(findChild(row, "news.row.dot").opacity, 1);
            mouseClick(row);
            compare(p.model.calls, ["notice:n1"]);
            compare(findChild(findChild(p.sheet, "news.notice.n1"), "news.row.dot").opacity, 0);
            mouseClick(findChild(p.sheet, "news.article.a2"));
            compare(p.model.calls, ["notice:n1", "article:a2"]);
        }

        function test_emptyFeedsSayNothingNewInBothLanguages() {
            const en = open({ notices: [], articles: [], hasMore: false });
            verify(findChild(en.sheet, "news.empty").visible);
            compare(findChild(en.sheet, "news.empty").text, "Nothing new yet");
            const ru = open({ notices: [], articles: [], hasMore: false, russian: true });
            compare(findChild(ru.sheet, "news.empty").text, "Пока ничего нового");
            compare(findChild(ru.sheet, "news.title").text, "Новости");
            const more = open({ russian: true });
            compare(findChild(more.sheet, "news.more").label, "Ещё");
        }

        function test_progressWhileLoading() {
            const p = open({ loading: true });
            verify(findChild(p.sheet, "news.loading").visible);
            verify(!findChild(p.sheet, "news.list").visible);
            verify(!findChild(p.sheet, "news.empty").visible);
        }
    }
}
