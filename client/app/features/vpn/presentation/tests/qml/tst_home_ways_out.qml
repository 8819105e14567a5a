import QtQuick
import QtTest
import Quellmark.Client

// The ways out of a failed connect, in the desktop frame at the usual window
// size and at the window's smallest: the call to action and every recovery
// button stand in sight, or the area they are in shows that it scrolls.
Item {
    id: stage
    width: 1040
    height: 720

    Component {
        id: homeHost
        DesktopShellScaffold {
            property alias home: mockHome
            anchors.fill: parent
            model: MockShell {}
            HomePage {
                anchors.fill: parent
                home: mockHome
                locationList: QtObject {
                    property string status: "shown"
                    property var texts: ({ location: "Location" })
                    property QtObject picker: mockPicker
                    function retry() {}
                }
            }
            // The backend cannot be reached: what the page model gives for
            // a connect to Germany that failed there.
            MockHome {
                id: mockHome
                phase: "error"
                heroTitle: "No connection to Quellmark"
                heroDetail: "Check your internet or try again a little later."
                heroActionHint: "Check your internet or try again a little later."
                heroDetailOverride: "Check your internet or try again a little later."
                customerStateMarker: "network.api_unreachable|actionRequired|retryConnection"
                primaryCtaLabel: "Try again"
                bannerKind: "error"
                bannerText: "Check your internet or try again a little later."
                bannerDismissible: true
                recoveryButtons: [
                    { key: "home.privateServers", label: "My servers", icon: "server" },
                    { key: "home.secondaryRecoveryAction", label: "Open diagnostics", icon: "" },
                    { key: "home.recovery.status", label: "Service status", icon: "" },
                    { key: "home.recovery.support", label: "Open support", icon: "" }
                ]
                serverTitle: "Germany"
                serverSubtitle: "Frankfurt"
                serverCountryCode: "DE"
                bandAutomatic: false
                bandPrimaryText: "Germany"
                bandSecondaryText: "Frankfurt"
                bandCountryCode: "DE"
            }
            MockPicker { id: mockPicker }
        }
    }

    SettledLayout { id: settle }

    TestCase {
        name: "HomeWaysOut"
        when: windowShown

        function show(size) {
            stage.width = size.width;
            stage.height = size.height;
            const host = createTemporaryObject(homeHost, stage);
            waitForRendering(host);
            // Areas that grow into place settle, however long the machine takes.
            tryVerify(() => settle.settled(host), 10000, "the layout settles");
            return host;
        }

        // The item lies whole inside every clipping area it is drawn in and
        // inside the window.
        function inSight(item) {
            for (let p = item.parent; p; p = p.parent) {
                if (!p.clip && p.parent)
                    continue;
                const r = item.mapToItem(p, 0, 0, item.width, item.height);
                if (r.x < -0.5 || r.y < -0.5 || r.x + r.width > p.width + 0.5
                        || r.y + r.height > p.height + 0.5)
                    return false;
            }
            return true;
        }

        // The nearest scrolling area around the item shows a scroll bar at
        // rest.
        function scrollShown(item) {
            let p = item.parent;
            while (p && p.contentY === undefined)
                p = p.parent;
            if (!p)
                return false;
            for (let i = 0; i < p.children.length; ++i) {
                const child = p.children[i];
                if (String(child.objectName).endsWith("ScrollBar") && child.visible
                        && child.contentItem && child.contentItem.opacity > 0)
                    return true;
            }
            return false;
        }

        function test_everyWayOutIsInSightOrItsAreaShowsItScrolls_data() {
            return [
                { tag: "1040 x 720", width: 1040, height: 720 },
                { tag: "420 x 620", width: 420, height: 620 },
            ];
        }
        function test_everyWayOutIsInSightOrItsAreaShowsItScrolls(data) {
            const host = show(data);
            for (const key of ["home.primaryRecoveryCta", "home.privateServers",
                               "home.secondaryRecoveryAction", "home.recovery.status",
                               "home.recovery.support"]) {
                const button = findChild(host, key);
                verify(button !== null && button.visible, key);
                verify(inSight(button) || scrollShown(button),
                       key + " is cut off in an area that does not show it scrolls");
            }
        }
    }
}
