import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// Every settings row of the account page draws a glyph in its tile, shown or
// hidden: an empty or unknown icon name leaves an empty grey square.
Item {
    id: stage
    width: 1100
    height: 1400

    Component {
        id: pageComponent
        AccountPage {}
    }
    Component {
        id: modelComponent
        MockAccountViewModel {}
    }

    TestCase {
        name: "AccountRowIcons"
        when: windowShown

        // The rows under `root` (hidden ones too) and those without a glyph.
        function survey(root) {
            const found = { rows: 0, empty: [] };
            const walk = function(item) {
                if (item.iconDrawn !== undefined) {
                    ++found.rows;
                    if (!item.iconDrawn)
                        found.empty.push((item.objectName || item.title) + " (\"" + item.icon + "\")");
                }
                for (let i = 0; i < item.children.length; ++i)
                    walk(item.children[i]);
            };
            walk(root);
            return found;
        }

        function test_everyRowHasAGlyph_data() {
            return [
                { tag: "subscribed with every action", model: { canLogoutAllDevices: true },
                  minimum: 10 },
                { tag: "never subscribed", model: { isNeverSubscribed: true, displayStatus: "expired" },
                  minimum: 10 }
            ];
        }
        function test_everyRowHasAGlyph(data) {
            const model = createTemporaryObject(modelComponent, stage, data.model);
            const page = createTemporaryObject(pageComponent, stage, {
                viewModel: model, width: 1000, height: 1400,
                onRefresh: function() {}, onManageSubscription: function() {},
                onSupport: function() {}, allowsSubscriptionManagement: true });
            verify(page !== null);
            waitForRendering(page);
            const found = survey(page);
            verify(found.rows >= data.minimum, "rows found: " + found.rows);
            compare(found.empty, []);
        }
    }
}
