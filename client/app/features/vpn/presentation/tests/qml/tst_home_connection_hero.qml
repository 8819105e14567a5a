import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The connection hero offscreen: its detail line by phase, its live region's
// announcements and action, its two layouts and its cross-fades.
Item {
    id: stage
    width: 1100
    height: 700

    Component {
        id: heroComponent
        HomeConnectionHero { width: 520 }
    }
    Component {
        id: wideTrailing
        Rectangle { objectName: "trailingContent"; implicitWidth: 900; implicitHeight: 40 }
    }

    TestCase {
        name: "HomeConnectionHero"
        when: windowShown

        function make(properties) {
            const hero = createTemporaryObject(heroComponent, stage, properties);
            verify(hero !== null);
            waitForRendering(hero);
            return hero;
        }
        function part(hero, name) {
            const found = findChild(hero, name);
            verify(found !== null, name);
            return found;
        }
        function sameColour(a, b) { return Qt.colorEqual(a, b); }

        function test_detailLine_data() {
            return [
                { tag: "degraded ignores its detail", phase: "degraded", detail: "Online 2 min",
                  text: "VPN is on. Checking the internet…", tone: "warning" },
                { tag: "degraded in Russian", phase: "degraded", detail: "x", russian: true,
                  text: "VPN включён. Проверяем интернет…", tone: "warning" },
                { tag: "connected without an address", phase: "connected", detail: "Germany",
                  text: "Tap to disconnect", tone: "secondary" },
                { tag: "connected with an address", phase: "connected", detail: "Germany",
                  maskedIp: "185.22.•.•", text: "IP: 185.22.•.•", tone: "secondary", mono: true },
                { tag: "error override in danger", phase: "error", detail: "Failed",
                  detailOverride: "Renew to connect", text: "Renew to connect", tone: "danger" },
                { tag: "connecting override in secondary", phase: "connecting", detail: "Finding a server",
                  detailOverride: "Renew to connect", text: "Renew to connect", tone: "secondary" },
                { tag: "error detail in danger", phase: "error", detail: "Server unreachable",
                  text: "Server unreachable", tone: "danger" },
                { tag: "disconnected hint", phase: "disconnected", actionHint: "Choose a plan",
                  text: "Choose a plan", tone: "secondary" },
                { tag: "disconnected without hint", phase: "disconnected",
                  text: "Tap to connect", tone: "secondary" },
                { tag: "disconnected without hint in Russian", phase: "disconnected", russian: true,
                  text: "Нажмите, чтобы подключиться", tone: "secondary" },
            ];
        }
        function test_detailLine(data) {
            const hero = make({
                phase: data.phase, title: "Status", detail: data.detail || "",
                maskedIp: data.maskedIp || "", detailOverride: data.detailOverride || "",
                actionHint: data.actionHint || "",
                l10n: data.russian ? { isRussian: true } : null
            });
            const line = part(hero, "connectionHero.detail");
            compare(line.text, data.text);
            const tones = { warning: CalyraTheme.warning, danger: CalyraTheme.danger,
                            secondary: CalyraTheme.textSecondary };
            verify(sameColour(line.color, tones[data.tone]), data.tone + " got " + line.color);
            compare(line.role, data.mono ? "dataMono" : "bodyMedium");
            compare(line.font.family, data.mono ? "JetBrainsMono" : "Inter");
        }

        function test_liveRegionAnnouncesOnItsKeyOnly_data() {
            return [
                { tag: "detail", change: { detail: "Finland" }, announces: true },
                { tag: "title", change: { title: "Connecting…" }, announces: true },
                { tag: "masked address", change: { maskedIp: "10.•.•.•" }, announces: true },
                { tag: "phase", change: { phase: "degraded" }, announces: true },
                { tag: "orb key", change: { orbKey: "other.orb" }, announces: false },
                { tag: "action hint", change: { actionHint: "Tap" }, announces: false },
                { tag: "override", change: { detailOverride: "Renew" }, announces: false },
            ];
        }
        function test_liveRegionAnnouncesOnItsKeyOnly(data) {
            const hero = make({ phase: "connected", title: "Connected", detail: "Germany",
                                maskedIp: "185.22.•.•", orbKey: "home.primaryActionButton" });
            const region = part(hero, "connectionHero.liveRegion");
            compare(region.capturedKey, "connected|Connected|Germany|185.22.•.•");
            compare(region.capturedLabel, "Connection status: Connected");
            compare(region.capturedValue, "Germany");
            const spy = createTemporaryObject(signalSpyComponent, this,
                                              { target: region, signalName: "capturedKeyChanged" });
            for (const key in data.change)
                hero[key] = data.change[key];
            wait(30);
            compare(spy.count, data.announces ? 1 : 0);
            compare(region.capturedKey, hero.announcementKey);
            compare(region.capturedValue, hero.detail);
            compare(region.capturedLabel, "Connection status: " + hero.title);
        }
        Component { id: signalSpyComponent; SignalSpy {} }

        function test_russianLabel() {
            const hero = make({ phase: "connected", title: "Подключено", l10n: { isRussian: true } });
            compare(part(hero, "connectionHero.liveRegion").capturedLabel,
                    "Статус подключения: Подключено");
        }

        function test_primaryAction_data() {
            return [
                { tag: "with an action", action: true, layout: false },
                { tag: "without an action", action: false, layout: false },
                { tag: "horizontal, with an action", action: true, layout: true },
                { tag: "horizontal, without an action", action: false, layout: true },
            ];
        }
        function test_primaryAction(data) {
            let taps = 0;
            const hero = make({ phase: "disconnected", title: "Not connected", horizontal: data.layout,
                                orbKey: "home.primaryActionButton", orbAutofocus: true,
                                primaryAction: data.action ? function() { ++taps; } : null });
            const region = part(hero, "connectionHero.liveRegion");
            const orb = part(hero, "home.primaryActionButton");
            compare(orb.activeFocus, data.action);  // autofocus only with an action
            compare(region.Accessible.role, Accessible.Button);
            compare(region.enabled, data.action);
            compare(orb.activeFocusOnTab, data.action);
            mouseClick(orb);
            compare(taps, data.action ? 1 : 0);
            region.activate();
            compare(taps, data.action ? 2 : 0);
            orb.forceActiveFocus();
            compare(orb.activeFocus, data.action);
            keyClick(Qt.Key_Return);
            compare(taps, data.action ? 3 : 0);
        }

        function test_layouts_data() {
            return [
                { tag: "stacked", compact: false, horizontal: false, orb: 236, gap: 28, minimum: 96 },
                { tag: "stacked compact", compact: true, horizontal: false, orb: 208, gap: 20, minimum: 84 },
                { tag: "side by side", compact: true, horizontal: true, orb: 212, gap: 40, minimum: 64 },
            ];
        }
        function test_layouts(data) {
            const hero = make({ phase: "connected", title: "Connected", compact: data.compact,
                                horizontal: data.horizontal, orbKey: "orb", width: 1000,
                                trailing: wideTrailing });
            const orb = part(hero, "orb");
            const block = part(hero, "connectionHero.statusBlock");
            const title = part(hero, "connectionHero.title");
            compare(orb.width, data.orb);
            compare(orb.size, data.orb);
            verify(block.height >= data.minimum);
            compare(block.height, Math.max(data.minimum, block.implicitHeight));
            const orbBox = orb.mapToItem(hero, 0, 0, orb.width, orb.height);
            const blockBox = block.mapToItem(hero, 0, 0, block.width, block.height);
            const trailing = findChild(hero, "trailingContent");
            if (data.horizontal) {
                compare(blockBox.x - (orbBox.x + orbBox.width), data.gap);
                compare(title.alignment, Text.AlignLeft);
                compare(title.role, "displayLarge");  // never compact beside the orb
                verify(trailing !== null && trailing.visible);
                compare(trailing.width, 420);
                compare(trailing.mapToItem(hero, 0, 0).y - (blockBox.y + blockBox.height), 20);
            } else {
                compare(blockBox.y - (orbBox.y + orbBox.height), data.gap);
                compare(title.alignment, Text.AlignHCenter);
                compare(title.role, data.compact ? "displaySmall" : "displayLarge");
                verify(trailing === null || !trailing.visible);
            }
        }

        function test_crossFades_data() {
            return [
                { tag: "title", change: { title: "Disconnecting…" }, title: true, detail: false },
                { tag: "phase", change: { phase: "degraded" }, title: false, detail: true },
                { tag: "masked address", change: { maskedIp: "10.•.•.•" }, title: false, detail: true },
                { tag: "detail", change: { detail: "Finland" }, title: false, detail: true },
                { tag: "override", change: { detailOverride: "Renew" }, title: false, detail: false },
                { tag: "orb key", change: { orbKey: "x" }, title: false, detail: false },
                { tag: "reduced motion", change: { title: "Disconnecting…" }, title: true, detail: false,
                  reduce: true },
            ];
        }
        function test_crossFades(data) {
            const hero = make({ phase: "connected", title: "Connected", detail: "Germany",
                                maskedIp: "185.22.•.•", reduceMotion: !!data.reduce });
            const title = part(hero, "connectionHero.title");
            const detail = part(hero, "connectionHero.detail");
            for (const key in data.change)
                hero[key] = data.change[key];
            compare(title.fading, data.title);
            compare(detail.fading, data.detail);
            compare(title.fadeDuration, data.reduce ? 120 : 220);
            compare(detail.fadeDuration, data.reduce ? 120 : 220);
            tryCompare(title, "fading", false, 1000);
            tryCompare(detail, "fading", false, 1000);
        }

        // A banner beside the hero that already says the detail: the whole
        // banner, or its last sentence after a title of its own (the
        // stopped service's notice is its title, ". " and the detail). The
        // sentence is not said twice; a banner saying something else, or
        // the detail only in passing, leaves the line.
        function test_detailShownElsewhere_data() {
            const detail = "The connection service isn’t running. Tap Fix it.";
            return [
                { tag: "the banner is the detail", banner: detail, shown: false },
                { tag: "the banner ends with it after its title",
                  banner: "The VPN service isn’t running. " + detail, shown: false },
                { tag: "another banner", banner: "Couldn’t connect. Try again.", shown: true },
                { tag: "the detail within a longer sentence",
                  banner: "Say: " + detail + " Then wait.", shown: true },
                { tag: "no banner", banner: "", shown: true },
            ];
        }
        function test_detailShownElsewhere(data) {
            const hero = make({ phase: "error", title: "The VPN service isn’t running",
                                detailOverride: "The connection service isn’t running. Tap Fix it.",
                                detailShownElsewhere: data.banner });
            compare(part(hero, "connectionHero.detail").visible, data.shown);
        }

        function test_actionHintUpdatesInPlace() {
            const hero = make({ phase: "disconnected", title: "Not connected" });
            const detail = part(hero, "connectionHero.detail");
            compare(detail.text, "Tap to connect");
            hero.actionHint = "Choose a plan to connect";
            compare(detail.text, "Choose a plan to connect");
            verify(!detail.fading);
        }
    }
}
