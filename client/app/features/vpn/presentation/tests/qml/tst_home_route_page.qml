import QtQuick
import QtTest
import Quellmark.Client

// The "/home" page hands its item to the page object it shows: the root view
// keeps one page item while the router replaces the page (going to "/home"
// again builds a new page object), so the item follows each new one.
Item {
    id: stage
    width: 800
    height: 600

    Component {
        id: routePageComponent
        HomeRoutePage {}
    }
    Component {
        id: pageObjectComponent
        QtObject {
            property QtObject model: QtObject {
                property var hostItem: null
                property QtObject viewModel: null
                property QtObject home: null
                property QtObject locationList: null
            }
            property QtObject scaffold: null
        }
    }

    TestCase {
        name: "HomeRoutePage"
        when: windowShown

        function test_the_item_follows_a_new_page_object() {
            const first = pageObjectComponent.createObject(stage);
            const second = pageObjectComponent.createObject(stage);
            const routePage = createTemporaryObject(routePageComponent, stage,
                                                    { page: first, width: 800, height: 600 });
            compare(first.model.hostItem, routePage);

            routePage.page = second;
            compare(second.model.hostItem, routePage, "the new page object has the item");
            compare(first.model.hostItem, null, "the one left has it no more");

            routePage.destroy();
            wait(0);
            compare(second.model.hostItem, null, "a page item gone is nobody's");
            first.destroy();
            second.destroy();
        }
    }
}
