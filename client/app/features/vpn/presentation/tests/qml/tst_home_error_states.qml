import QtQuick
import QtTest
import Quellmark.Client

// Home in each error state, in the desktop frame at the window's usual size
// and at its smallest. At the usual size the orb stands whole, and the
// title, the detail (once) and every way out are in sight without
// scrolling, in no scrolling box of the status's own. At the smallest the
// page scrolls as one: the detail is not cut, and the ways out are reached
// by scrolling the page, not a box inside it.
Item {
    id: stage
    width: 1040
    height: 720

    Component {
        id: homeHost
        DesktopShellScaffold {
            property alias home: mockHome
            property alias picker: mockPicker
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
            MockHome {
                id: mockHome
                phase: "error"
                bandAutomatic: false
                bandPrimaryText: "Latvia"
                bandSecondaryText: "Riga"
                bandCountryCode: "LV"
                serverTitle: "Latvia"
                serverSubtitle: "Riga"
                serverCountryCode: "LV"
            }
            MockPicker { id: mockPicker }
        }
    }

    SettledLayout { id: settle }

    TestCase {
        name: "HomeErrorStates"
        when: windowShown

        // What the page model gives in each state, with the sentence that
        // says what to do (the detail).
        readonly property var states: [
            {
                name: "not available with your settings",
                detail: "This location can’t connect with your current settings, such as Block "
                    + "traffic without VPN. Choose another location or change the setting.",
                fields: {
                    heroTitle: "Not available with your settings",
                    customerStateMarker: "tunnel.protocol_unsupported|actionRequired|changeLocation",
                    primaryCtaLabel: "Change location",
                    bannerKind: "error",
                    bannerDismissible: true,
                    recoveryButtons: [
                        { key: "home.stopAfterFailure", label: "Disconnect", icon: "stop" },
                        { key: "home.privateServers", label: "My servers", icon: "server" },
                        { key: "home.secondaryRecoveryAction", label: "Open settings", icon: "" },
                        { key: "home.recovery.status", label: "Service status", icon: "" },
                        { key: "home.recovery.support", label: "Open support", icon: "" }
                    ]
                }
            },
            {
                name: "service stopped",
                detail: "The Quellmark service isn’t running. Start it to connect.",
                fields: {
                    heroTitle: "Quellmark service is stopped",
                    customerStateMarker: "service.stopped|actionRequired|repairProfile",
                    primaryCtaLabel: "Fix it",
                    bannerKind: "error",
                    bannerDismissible: true,
                    recoveryButtons: [
                        { key: "home.privateServers", label: "My servers", icon: "server" },
                        { key: "home.secondaryRecoveryAction", label: "Open diagnostics", icon: "" },
                        { key: "home.recovery.status", label: "Service status", icon: "" },
                        { key: "home.recovery.support", label: "Open support", icon: "" }
                    ]
                }
            },
            {
                name: "backend down",
                detail: "Check your internet or try again a little later.",
                fields: {
                    heroTitle: "No connection to Quellmark",
                    customerStateMarker: "network.api_unreachable|actionRequired|retryConnection",
                    primaryCtaLabel: "Try again",
                    bannerKind: "error",
                    bannerDismissible: true,
                    recoveryButtons: [
                        { key: "home.privateServers", label: "My servers", icon: "server" },
                        { key: "home.secondaryRecoveryAction", label: "Open diagnostics", icon: "" },
                        { key: "home.recovery.status", label: "Service status", icon: "" },
                        { key: "home.recovery.support", label: "Open support", icon: "" }
                    ]
                }
            },
            {
                name: "no internet",
                detail: "Connect to a network and try again.",
                fields: {
                    heroTitle: "No internet connection",
                    customerStateMarker: "network.offline|actionRequired|retryConnection",
                    primaryCtaLabel: "Try again",
                    bannerKind: "error",
                    bannerDismissible: true,
                    recoveryButtons: [
                        { key: "home.privateServers", label: "My servers", icon: "server" },
                        { key: "home.secondaryRecoveryAction", label: "Open diagnostics", icon: "" },
                        { key: "home.recovery.status", label: "Service status", icon: "" },
                        { key: "home.recovery.support", label: "Open support", icon: "" }
                    ]
                }
            },
            {
                name: "server unavailable",
                detail: "Latvia is unavailable right now. Choose another location or use Automatic.",
                fields: {
                    heroTitle: "Location unavailable",
                    customerStateMarker: "service.location_unavailable|actionRequired|changeLocation",
                    primaryCtaLabel: "Change location",
                    recoveryButtons: [
                        { key: "home.privateServers", label: "My servers", icon: "server" },
                        { key: "home.recovery.status", label: "Service status", icon: "" },
                        { key: "home.recovery.support", label: "Open support", icon: "" }
                    ]
                }
            }
        ]

        function show(size, state) {
            stage.width = size.width;
            stage.height = size.height;
            const host = createTemporaryObject(homeHost, stage);
            const fields = Object.assign({ heroDetail: state.detail, heroActionHint: state.detail,
                                           heroDetailOverride: state.detail }, state.fields);
            if (fields.bannerKind)
                fields.bannerText = state.detail;
            for (const key in fields)
                host.home[key] = fields[key];
            waitForRendering(host);
            if (size.width >= 760)
                tryVerify(() => findChild(host, "row.FI") !== null, 10000, "the list is shown");
            // The status lines have faded to the state's texts, and areas that
            // grow into place settle, however long the machine takes.
            for (const line of ["connectionHero.title", "connectionHero.detail"]) {
                const item = findChild(host, line);
                tryVerify(() => !item.fading, 10000, line + " has faded in");
            }
            tryVerify(() => settle.settled(host), 10000, "the layout settles");
            return host;
        }

        function shownItems(root, test) {
            const out = [];
            (function walk(item) {
                if (!item.visible || item.opacity === 0)
                    return;
                if (test(item))
                    out.push(item);
                for (let i = 0; i < item.children.length; ++i)
                    walk(item.children[i]);
            })(root);
            return out;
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

        function scrollsVertically(item) {
            return item.contentY !== undefined && item.contentHeight > item.height + 0.5;
        }

        function rows() {
            const out = [];
            for (const size of [{ name: "1040 x 720", width: 1040, height: 720 },
                                { name: "420 x 620", width: 420, height: 620 }]) {
                for (const state of states)
                    out.push({ tag: size.name + ", " + state.name, size: size, state: state });
            }
            return out;
        }

        // The list's note ("Latvia is unavailable…") stands above the rows,
        // and the list keeps room for the automatic choice under it: the
        // row is neither under the note nor cut off by the list's edge, with
        // a tall status above as well.
        function test_theNoteLeavesTheAutomaticRowWhole_data() {
            const out = [];
            for (const size of [{ name: "1040 x 720", width: 1040, height: 720 },
                                { name: "1040 x 704", width: 1040, height: 704 }]) {
                out.push({ tag: size.name + ", " + states[0].name, size: size, state: states[0] });
                out.push({ tag: size.name + ", " + states[4].name, size: size, state: states[4] });
            }
            return out;
        }
        function test_theNoteLeavesTheAutomaticRowWhole(data) {
            const host = show(data.size, data.state);
            host.picker.noticeText = "Latvia is unavailable. Choose another or use Automatic.";
            const isNote = item => item.objectName === "notice" && item.height > 0;
            tryVerify(() => shownItems(host, isNote).length === 1, 10000, "the note is shown");
            settle.unsettled();
            tryVerify(() => settle.settled(host), 10000, "the layout settles with the note");
            const notes = shownItems(host, isNote);
            const rows = shownItems(host, item => item.objectName === "row.automatic");
            compare(notes.length, 1);
            compare(rows.length, 1);
            const row = rows[0];
            let viewport = row.parent;
            while (viewport && viewport.contentY === undefined)
                viewport = viewport.parent;
            const note = notes[0].mapToItem(host, 0, 0, notes[0].width, notes[0].height);
            const top = viewport.mapToItem(host, 0, 0).y;
            verify(note.y + note.height <= top + 0.5, "the note stands above the rows");
            const r = row.mapToItem(viewport, 0, 0, row.width, row.height);
            verify(r.y >= -0.5 && r.y + r.height <= viewport.height + 0.5,
                   "the automatic row is whole: " + JSON.stringify(r) + " in " + viewport.height);
        }

        function test_theStatusAndItsWaysOut_data() {
            return rows();
        }
        function test_theStatusAndItsWaysOut(data) {
            const host = show(data.size, data.state);
            const full = data.size.width >= 760;
            const orb = findChild(host, "home.primaryActionButton");
            const title = findChild(host, "connectionHero.title");
            verify(orb !== null && title !== null);

            // The detail stands once, whole.
            const details = shownItems(host, item => item.truncated !== undefined
                                                     && item.text === data.state.detail);
            compare(details.length, 1, "the detail is shown once");
            verify(!details[0].truncated, "the detail is not cut");

            const cta = findChild(host, "home.primaryRecoveryCta");
            verify(cta !== null && cta.visible, "the call to action");
            const waysOut = [cta].concat(data.state.fields.recoveryButtons.map(b => findChild(host, b.key)));

            if (full) {
                // The orb is whole: no edge cuts it and the list starts below it.
                verify(inSight(orb), "the orb is whole");
                const list = findChild(host, "home.desktop.locationList");
                verify(list.mapToItem(host, 0, 0).y >= orb.mapToItem(host, 0, orb.height).y - 0.5,
                       "the list starts below the orb");
                // No box of the status's own scrolls it: the only area around
                // it that may is the page's, at rest with the status in sight.
                const page = findChild(host, "home.desktop.band");
                verify(page !== null, "the band");
                for (let p = orb.parent; p && p !== page; p = p.parent)
                    verify(!scrollsVertically(p), "a scrolling box around the status: " + p);
                compare(page.contentY, 0);
                verify(inSight(title), "the title is in sight");
                verify(inSight(details[0]), "the detail is in sight");
                for (const button of waysOut)
                    verify(button !== null && inSight(button), (button ? button.objectName : "?") + " is in sight");
            } else {
                // The page is the one area that scrolls, and everything of the
                // status is in it.
                const page = findChild(host, "home.desktop.compact");
                verify(page !== null, "the narrow frame");
                for (const box of shownItems(host, scrollsVertically))
                    compare(box, page, "only the page scrolls");
                for (const item of [orb, title, details[0]].concat(waysOut)) {
                    let box = item.parent;
                    while (box && box.contentY === undefined)
                        box = box.parent;
                    compare(box, page, "the page scrolls " + item.objectName);
                }
                verify(inSight(orb), "the orb is whole at the top");
                // The banner follows the status closely, so that its way out
                // is as high as it can be in a small window: no place kept
                // for a pause that a failure does not offer.
                const banner = findChild(host, "home.banner");
                if (banner !== null && banner.visible) {
                    let bottom = 0;
                    for (const line of [title, findChild(host, "connectionHero.detail")]) {
                        if (line.visible)
                            bottom = Math.max(bottom, line.mapToItem(host, 0, line.height).y);
                    }
                    const gap = banner.mapToItem(host, 0, 0).y - bottom;
                    verify(gap <= 24, "the banner stands " + gap + " below the status's last line");
                }
            }
        }
    }
}
