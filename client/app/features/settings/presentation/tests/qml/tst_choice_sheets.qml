import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The protocol and routing mode sheets offscreen: which options they list,
// how they look, and what a tap hands back.
Item {
    id: stage
    width: 640
    height: 800

    Component {
        id: protocolComponent
        ProtocolSheet { width: 560 }
    }
    Component {
        id: routingComponent
        RoutingModeSheet { width: 560 }
    }
    QtObject {
        id: russianL10n
        property bool isRussian: true
    }

    TestCase {
        name: "ChoiceSheets"
        when: windowShown

        function make(component, properties) {
            const sheet = createTemporaryObject(component, stage, properties);
            verify(sheet !== null);
            waitForRendering(sheet);
            return sheet;
        }
        function option(sheet, key) { return findChild(sheet, key); }
        function results(sheet) {
            const seen = [];
            sheet.closeRequested.connect(function(result) { seen.push(result); });
            return seen;
        }
        function tap(row) { mouseClick(row, row.width / 2, row.height / 2); }

        function test_fastNoLongerOfferedStaysCheckedDimmedAndUntappable() {
            const sheet = make(protocolComponent, { current: "fast", fastAvailable: false });
            const seen = results(sheet);
            const fast = option(sheet, "protocol.option.fast");
            verify(fast !== null && fast.visible);
            compare(fast.selected, true);
            compare(fast.enabled, false);
            compare(fast.opacityFactor, 0.45);
            tap(fast);
            compare(seen.length, 0);
            // The others remain selectable.
            tap(option(sheet, "protocol.option.stable"));
            compare(seen, ["stable"]);
        }

        function test_fastNeitherOfferedNorCurrentLeavesTwoOptions() {
            const sheet = make(protocolComponent, { current: "stable", fastAvailable: false });
            verify(option(sheet, "protocol.option.automatic") !== null);
            verify(option(sheet, "protocol.option.stable") !== null);
            compare(option(sheet, "protocol.option.fast"), null);
        }

        function test_tappingTheCheckedOptionReturnsNothing_data() {
            return [
                { tag: "protocol", component: protocolComponent,
                  properties: { current: "automatic", fastAvailable: true },
                  key: "protocol.option.automatic" },
                { tag: "routing", component: routingComponent,
                  properties: { current: "full_tunnel" }, key: "routing.option.full_tunnel" }
            ];
        }
        function test_tappingTheCheckedOptionReturnsNothing(data) {
            const sheet = make(data.component, data.properties);
            const seen = results(sheet);
            tap(option(sheet, data.key));
            compare(seen, [null]);
        }

        function test_fastThatStillNeedsFullTunnelIsReturnedAgain() {
            const sheet = make(protocolComponent,
                               { current: "fast", fastAvailable: true, fastNeedsFullTunnel: true });
            const seen = results(sheet);
            tap(option(sheet, "protocol.option.fast"));
            compare(seen, ["fast"]);
        }

        function test_windowsTexts() {
            const sheet = make(protocolComponent, { current: "automatic", fastAvailable: true });
            const fast = option(sheet, "protocol.option.fast");
            compare(fast.subtitle, "AmneziaWG 3.1 · Top speed on unrestricted networks");
            compare(fast.selected, false);
            compare(option(sheet, "protocol.option.automatic").selected, true);
            compare(findChild(sheet, "protocol.title").text, "Protocol");

            const routing = make(routingComponent, { current: "smart_tunnel" });
            const seen = results(routing);
            const smart = option(routing, "routing.option.smart_tunnel");
            compare(smart.title, "Smart");
            compare(smart.enabled, true);
            compare(option(routing, "routing.option.full_tunnel").title, "All traffic through VPN");
            compare(findChild(routing, "routing.title").text, "VPN traffic");
            tap(option(routing, "routing.option.full_tunnel"));
            compare(seen, ["full_tunnel"]);
        }

        function test_russianTitles() {
            const sheet = make(routingComponent, { current: "smart_tunnel", l10n: russianL10n });
            compare(findChild(sheet, "routing.title").text, "Трафик через VPN");
            compare(option(sheet, "routing.option.smart_tunnel").title, "Умный режим");
        }
    }
}
