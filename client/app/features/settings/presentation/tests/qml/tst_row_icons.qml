import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// Every settings row of the settings page and of its sheets draws a glyph in
// its tile, shown or hidden, in every state the page or sheet builds rows in:
// an empty or unknown icon name leaves an empty grey square.
Item {
    id: stage
    width: 680
    height: 3200

    Component {
        id: screenComponent
        SettingsScreen { width: 680; height: 3200 }
    }
    Component {
        id: networksComponent
        TrustedNetworksSheet { width: 560 }
    }
    Component {
        id: networksModel
        MockTrustedNetworks {}
    }
    Component {
        id: protocolComponent
        ProtocolSheet { width: 560 }
    }
    Component {
        id: routingComponent
        RoutingModeSheet { width: 560 }
    }
    Component {
        id: siteRulesComponent
        SiteRulesSheet { width: 560 }
    }

    TestCase {
        name: "SettingsRowIcons"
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
                { tag: "settings page", minimum: 25, make: function() {
                    return createTemporaryObject(screenComponent, stage, {
                        screen: settingsScreenFixture.make({}) });
                } },
                { tag: "settings page in Russian", minimum: 25, make: function() {
                    return createTemporaryObject(screenComponent, stage, {
                        screen: settingsScreenFixture.make({ language: "ru" }) });
                } },
                { tag: "trusted networks sheet", minimum: 5, make: function() {
                    const model = createTemporaryObject(networksModel, stage, {
                        trusted: [{ id: "a1", label: "Office" }, { id: "b2", label: "" }] });
                    return createTemporaryObject(networksComponent, stage, { sheetModel: model });
                } },
                { tag: "protocol sheet", minimum: 3, make: function() {
                    return createTemporaryObject(protocolComponent, stage, {
                        current: "automatic", fastAvailable: true });
                } },
                { tag: "routing mode sheet", minimum: 2, make: function() {
                    return createTemporaryObject(routingComponent, stage, { current: "smart_tunnel" });
                } },
                { tag: "site rules sheet", minimum: 2, make: function() {
                    return createTemporaryObject(siteRulesComponent, stage, {
                        sheetModel: siteRulesFixture.make("a.com\n!b.com", false, "en") });
                } }
            ];
        }
        function test_everyRowHasAGlyph(data) {
            const view = data.make();
            verify(view !== null);
            waitForRendering(view);
            const found = survey(view);
            verify(found.rows >= data.minimum, "rows found: " + found.rows);
            compare(found.empty, []);
        }
    }
}
