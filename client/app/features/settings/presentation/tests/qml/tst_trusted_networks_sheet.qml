import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The trusted networks sheet offscreen over a scripted model.
Item {
    id: stage
    width: 640
    height: 1000

    Component {
        id: sheetComponent
        TrustedNetworksSheet { width: 560 }
    }
    Component {
        id: modelComponent
        MockTrustedNetworks {}
    }
    QtObject {
        id: russianL10n
        property bool isRussian: true
    }

    TestCase {
        name: "TrustedNetworksSheet"
        when: windowShown

        function make(modelProperties, sheetProperties) {
            const model = createTemporaryObject(modelComponent, stage, modelProperties || {});
            const properties = sheetProperties || {};
            properties.sheetModel = model;
            const sheet = createTemporaryObject(sheetComponent, stage, properties);
            verify(sheet !== null);
            waitForRendering(sheet);
            return { sheet: sheet, model: model };
        }
        function part(item, name) { return findChild(item, name); }
        function shown(item, name) {
            const found = part(item, name);
            return found !== null && found.visible;
        }
        function home(extra) {
            const network = { available: true, type: "wifi", label: "Home", canTrust: true,
                              notVerified: false, trusted: false };
            for (const key in extra || {}) network[key] = extra[key];
            return network;
        }

        function test_loadingPolicy() {
            const made = make({ policyLoaded: false });
            for (const type of ["wifi", "mobile", "ethernet"]) {
                const toggle = part(made.sheet, "networks.toggle." + type);
                verify(toggle !== null, type);
                compare(toggle.value, false);
                compare(toggle.enabled, false);
            }
            compare(part(made.sheet, "networks.empty").text,
                    "None yet. Protection doesn't turn on by itself on trusted networks.");
            verify(shown(made.sheet, "networks.notConnected"));
            compare(part(made.sheet, "networks.trust"), null);
        }

        function test_currentNetworkCard_data() {
            return [
                { tag: "wifi", network: home(), title: "Wi-Fi “Home”", trust: true, untrust: false,
                  subtitle: "" },
                { tag: "wifi ru", network: home(), russian: true, title: "Wi-Fi «Home»",
                  trust: true, untrust: false, subtitle: "" },
                { tag: "unnamed", network: home({ label: "" }), title: "Wi-Fi network",
                  trust: true, untrust: false, subtitle: "" },
                { tag: "ethernet", network: home({ type: "ethernet", label: "" }), title: "Ethernet",
                  trust: true, untrust: false, subtitle: "" },
                { tag: "portal", network: home({ notVerified: true, canTrust: false }),
                  title: "Wi-Fi “Home”", trust: false, untrust: false,
                  subtitle: "This network isn't verified yet. If it asks you to sign in, do that first, then you can trust it." },
                { tag: "unrecognised", network: home({ canTrust: false }), title: "Wi-Fi “Home”",
                  trust: false, untrust: false,
                  subtitle: "This network can't be trusted: it can't be recognized reliably." },
                { tag: "trusted", network: home({ trusted: true }), title: "Wi-Fi “Home”",
                  trust: false, untrust: true,
                  subtitle: "You trust this network, so protection doesn't turn on here by itself." },
                { tag: "other", network: home({ type: "other" }), title: "Other network",
                  trust: true, untrust: false, subtitle: "" }
            ];
        }
        function test_currentNetworkCard(data) {
            const made = make({ network: data.network },
                              data.russian ? { l10n: russianL10n } : {});
            compare(part(made.sheet, "networks.current").text, data.title);
            compare(shown(made.sheet, "networks.currentSubtitle"), data.subtitle.length > 0);
            if (data.subtitle.length > 0) {
                compare(part(made.sheet, "networks.currentSubtitle").text, data.subtitle);
            }
            compare(part(made.sheet, "networks.trust") !== null, data.trust);
            compare(part(made.sheet, "networks.untrust") !== null, data.untrust);
            verify(!shown(made.sheet, "networks.notConnected"));
        }

        function test_aFailedTrustShowsTheRetryMessageUntilTheNextAction() {
            const made = make({ network: home(), nextResult: false, autoFinish: false });
            const trust = part(made.sheet, "networks.trust");
            trust.pressAction();
            compare(made.model.calls, ["trustCurrentNetwork"]);
            // While it runs, every control is disabled.
            compare(trust.enabled, false);
            compare(part(made.sheet, "networks.toggle.wifi").enabled, false);
            made.model.finishPending(false);
            compare(part(made.sheet, "networks.message").text, "That didn't work. Try again.");
            verify(shown(made.sheet, "networks.message"));
            compare(trust.enabled, true);
            // The next action clears it before it runs.
            part(made.sheet, "networks.toggle.wifi").toggleAction(true);
            verify(!shown(made.sheet, "networks.message"));
            compare(made.model.calls, ["trustCurrentNetwork", "setAutoConnectOn:[\"wifi\"]"]);
            made.model.finishPending(true);
            verify(!shown(made.sheet, "networks.message"));
        }

        // Trust pressed by a key: the button goes grey while it runs and is
        // replaced by "Stop trusting" once the network is trusted; the focus
        // then lands on what stands in its place, or back on the button
        // when the action failed.
        function test_theFocusStaysOnTheCurrentNetworksAction_data() {
            return [
                { tag: "trusted", ok: true, next: "networks.untrust" },
                { tag: "failed", ok: false, next: "networks.trust" },
            ];
        }
        function test_theFocusStaysOnTheCurrentNetworksAction(data) {
            const made = make({ network: home(), autoFinish: false });
            const trust = part(made.sheet, "networks.trust");
            trust.forceActiveFocus(Qt.TabFocusReason);
            keyClick(Qt.Key_Return);
            compare(made.model.calls, ["trustCurrentNetwork"]);
            if (data.ok)
                made.model.network = home({ trusted: true });
            made.model.finishPending(data.ok);
            tryVerify(() => stage.Window.activeFocusItem
                            && stage.Window.activeFocusItem.objectName === data.next, 2000,
                      "focus on " + (stage.Window.activeFocusItem
                                     ? stage.Window.activeFocusItem.objectName : "nothing"));
        }

        function test_removeIsACloseIconNamedByItsTooltip_data() {
            return [
                { tag: "en", l10n: null, tooltip: "Remove from trusted" },
                { tag: "ru", l10n: russianL10n, tooltip: "Убрать из доверенных" }
            ];
        }
        function test_removeIsACloseIconNamedByItsTooltip(data) {
            const made = make({ trusted: [{ id: "a1", label: "Office" }] }, { l10n: data.l10n });
            const remove = part(made.sheet, "networks.remove.a1");
            compare(remove.icon, "close");
            compare(remove.tooltip, data.tooltip);
            compare(remove.Accessible.name, data.tooltip);
            mouseMove(remove);
            tryVerify(function() { return remove.tooltipShown; });
        }

        function test_trustedRowsAndTypes() {
            const made = make({ autoConnectOn: ["ethernet"],
                                trusted: [{ id: "a1", label: "Office" }, { id: "b2", label: "" }] });
            compare(part(made.sheet, "networks.trusted.a1").title, "Office");
            compare(part(made.sheet, "networks.trusted.b2").title, "Unnamed network");
            verify(!shown(made.sheet, "networks.empty"));
            compare(part(made.sheet, "networks.toggle.ethernet").value, true);
            compare(part(made.sheet, "networks.toggle.wifi").value, false);
            part(made.sheet, "networks.toggle.wifi").toggleAction(true);
            tryCompare(made.sheet, "busy", false);
            part(made.sheet, "networks.toggle.ethernet").toggleAction(false);
            tryCompare(made.sheet, "busy", false);
            part(made.sheet, "networks.remove.b2").pressAction();
            tryCompare(made.sheet, "busy", false);
            compare(made.model.calls, ["setAutoConnectOn:[\"ethernet\",\"wifi\"]",
                                       "setAutoConnectOn:[]", "untrust:\"b2\""]);
        }
    }
}
